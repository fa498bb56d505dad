// Threads with message queues, hidden windows, thread timers.
//
// Every thread gets a message queue the first time it calls one of these
// functions (or when it is started as a px::MessageThread). A window is a
// procedure bound to the queue of the thread that created it; messages posted
// to a window are delivered on that thread by DispatchMessage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace px {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using ThreadId = std::uint32_t;      // 0 is never a thread
using WindowHandle = std::uintptr_t; // 0 is never a window

constexpr std::uint32_t WM_NULL = 0x0000;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_USER = 0x0400;

constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr std::uint32_t ERROR_INVALID_THREAD_ID = 1444;

struct Message {
    WindowHandle window = 0; // 0 for a thread message
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::uint32_t time = 0;  // tick count when posted
};

// Per-thread last error, as GetLastError/SetLastError.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

// Id of the calling thread (creates its queue).
ThreadId CurrentThreadId();

// Posts to a thread's queue. False with last error 1444 when no live thread
// has that id (never started, or ended).
bool PostThreadMessage(ThreadId thread, std::uint32_t message, WPARAM wParam, LPARAM lParam);

// Posts to a window's queue (the queue of the window's thread). False with
// last error 1400 when the window does not exist (any more).
bool PostMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

// Blocks until a message arrives; false when it is WM_QUIT (msg still filled).
bool GetMessage(Message& msg);

// Looks for a message without waiting; with remove it is taken off the queue.
bool PeekMessage(Message& msg, bool remove);

// Waits until the queue has a message or the time-out passes (ms; 0xFFFFFFFF
// waits forever). True when a message is waiting.
bool WaitMessage(std::uint32_t timeoutMs);

// Posts WM_QUIT (wParam = exit code) to the calling thread.
void PostQuitMessage(int exitCode);

// Calls the procedure of msg.window (on the calling thread, which must be the
// window's thread). Returns its result, 0 for thread messages.
LRESULT DispatchMessage(const Message& msg);

// Hidden windows.
using WindowProc = std::function<LRESULT(WindowHandle, std::uint32_t, WPARAM, LPARAM)>;
WindowHandle CreateWindow(const std::string& title, WindowProc proc);
// Only the window's own thread may destroy it (else false, last error 5,
// ERROR_ACCESS_DENIED);
// messages still queued for it and its timers go with it. A window also goes
// when its thread ends.
bool DestroyWindow(WindowHandle window);
ThreadId WindowThread(WindowHandle window); // 0 if no such window
WindowHandle FindWindow(const std::string& title);

// Calls the window procedure synchronously: directly when called on the
// window's thread, otherwise it is queued to that thread and the caller waits
// for the result (the window's thread must be pumping messages). While it
// waits the caller handles messages sent to its own windows, so two threads
// sending to each other do not deadlock. 0 with last error 1400 when the window
// does not exist; 0 when its thread ends before handling the message.
LRESULT SendMessage(WindowHandle window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

// Registered window messages: the same name gives the same number (0xC000-0xFFFF)
// everywhere in the process.
std::uint32_t RegisterWindowMessage(const std::string& name);

// Timers. With window 0 a thread timer on the calling thread: WM_TIMER with
// wParam = the id arrives in its queue every elapse ms. With a window, WM_TIMER
// goes to that window. Setting an existing id again restarts it.
// Id 0 asks for a fresh id. Elapse is kept within 10 ms .. 0x7FFFFFFF ms.
// At most one WM_TIMER per timer waits in a queue; while one waits, further
// expiries are merged into it. KillTimer also takes a waiting WM_TIMER of that
// timer out of the queue, so none arrives after it.
// Returns the id (non-zero) or 0 on failure.
std::uint32_t SetTimer(WindowHandle window, std::uint32_t id, std::uint32_t elapseMs);
bool KillTimer(WindowHandle window, std::uint32_t id);

} // namespace px
