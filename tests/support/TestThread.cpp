/*
 * Runs test code on a message thread and keeps the messages that arrive there. Call posts a
 * pointer to a task and blocks on a future until OnThreadMessage has run it. Other thread
 * messages, and those of windows from MakeWindow, go through Record into one list guarded by m_mu.
 * WaitFor takes matches out of that list, sleeping on m_cv until Record adds something.
 */
#include "TestThread.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/X1SocketException.h"

namespace {
constexpr std::uint32_t kCallMessage = px::WM_USER + 900;

// An exception crosses to the calling thread as a copy made on the thread
// that caught it, so no exception object is shared between two threads.
struct CallTask {
    std::function<void()> fn;
    std::promise<void> done;
    std::optional<X1SocketException> socketError;
    std::optional<std::string> otherError;
};
} // namespace

TestThread::TestThread() { CreateThread(); }

TestThread::~TestThread()
{
    // The join must happen here and not later, since the running thread still uses the members and
    // the override of this class.
    px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
    Join();
}

void TestThread::Call(const std::function<void()>& fn)
{
    // The task lives on this stack frame and only its address is posted, so the frame must stay
    // until the promise is set. Calling this from the thread itself would block the loop that has
    // to run the task.
    CallTask task;
    task.fn = fn;
    std::future<void> f = task.done.get_future();
    px::PostThreadMessage(Id(), kCallMessage, reinterpret_cast<px::WPARAM>(&task), 0);
    f.get();
    if (task.socketError)
        throw *task.socketError;
    if (task.otherError)
        throw std::runtime_error(*task.otherError);
}

px::WindowHandle TestThread::MakeWindow(const std::string& title)
{
    px::WindowHandle window = 0;
    Call([&] {
        // Created inside Call so that the window belongs to the message thread. The callback holds
        // this, and answers 0 to every message.
        window = px::CreateWindow(title, [this](px::WindowHandle w, std::uint32_t message, px::WPARAM wParam,
                                                px::LPARAM lParam) {
            Record(px::Message{w, message, wParam, lParam, 0});
            return px::LRESULT(0);
        });
    });
    return window;
}

bool TestThread::OnThreadMessage(const px::Message& msg)
{
    if (msg.message == kCallMessage) {
        auto* task = reinterpret_cast<CallTask*>(msg.wParam);
        try {
            task->fn();
        } catch (const X1SocketException& e) {
            task->socketError = e;
        } catch (const std::exception& e) {
            task->otherError = e.what();
        } catch (...) {
            task->otherError = "unknown exception";
        }
        // Comes after the error fields are written, because it wakes Call, which reads them at
        // once.
        task->done.set_value();
        return true;
    }
    Record(msg);
    return true;
}

void TestThread::SetRecording(bool on)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_recording = on;
}

void TestThread::Record(const px::Message& msg)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (!m_recording)
        return;
    m_messages.push_back(msg);
    m_cv.notify_all();
}

bool TestThread::WaitFor(const std::function<bool(const px::Message&)>& match, std::uint32_t timeoutMs,
                         px::Message* found)
{
    std::unique_lock<std::mutex> g(m_mu);
    // Fixed once, so messages that do not match cannot lengthen the wait: with 500 ms, one
    // arriving after 300 ms leaves 200.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            // The oldest match wins. The function runs with m_mu held, so it must not call back
            // into WaitFor, Count or Clear.
            if (match(*it)) {
                if (found)
                    *found = *it;
                m_messages.erase(it);
                return true;
            }
        }
        if (m_cv.wait_until(g, deadline) == std::cv_status::timeout) {
            // One last look after the time-out.
            for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
                if (match(*it)) {
                    if (found)
                        *found = *it;
                    m_messages.erase(it);
                    return true;
                }
            }
            return false;
        }
    }
}

int TestThread::Count(const std::function<bool(const px::Message&)>& match)
{
    std::lock_guard<std::mutex> g(m_mu);
    int n = 0;
    for (const auto& m : m_messages)
        n += match(m) ? 1 : 0;
    return n;
}

void TestThread::Clear()
{
    std::lock_guard<std::mutex> g(m_mu);
    m_messages.clear();
}

std::function<bool(const px::Message&)> TestThread::Is(std::uint32_t message, px::WPARAM wParam)
{
    return [message, wParam](const px::Message& m) {
        return m.message == message && (wParam == ~px::WPARAM(0) || m.wParam == wParam);
    };
}
