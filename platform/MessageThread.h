// A thread with its own message queue (the class library's thread object).
#pragma once

#include "platform/Messages.h"

#include <cstddef>
#include <memory>

namespace px {

struct MessageThreadRunner;

// A non-auto-delete object must outlive its thread: stop it (post WM_QUIT)
// and Join before destroying it; derived classes do that in their destructor.
// (The base destructor, as a last resort, posts WM_QUIT and waits.)
class MessageThread {
public:
    MessageThread();
    virtual ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    // Starts the thread (stackBytes 0 = the system default). The new thread
    // has its queue before CreateThread returns, so messages may be posted to
    // Id() at once. Runs InitInstance; if true, Run; then ExitInstance.
    bool CreateThread(std::size_t stackBytes = 0);

    // Overridables, called on the thread.
    virtual bool InitInstance();
    // Default: GetMessage loop; thread messages go to OnThreadMessage, window
    // messages to DispatchMessage; returns ExitInstance() after WM_QUIT.
    virtual int Run();
    // A thread message (window 0). Return true when handled.
    virtual bool OnThreadMessage(const Message& msg);
    // Result becomes the thread's exit code.
    virtual int ExitInstance();

    ThreadId Id() const;
    bool IsRunning() const;

    // Waits until the thread function has returned. WAIT_OBJECT_0 or WAIT_TIMEOUT
    // (WAIT_FAILED when called on the thread itself). A thread never started
    // counts as ended. After it returns the thread's queue is gone.
    std::uint32_t Join(std::uint32_t timeoutMs = 0xFFFFFFFFu);
    int ExitCode() const; // meaningful once the thread has ended

    // Message threads started and not yet ended, in the whole process. (A
    // system thread whose message thread has ended may wait a while to run
    // the next one: counting system threads tells nothing.)
    static std::size_t RunningThreads();

    // When set before the thread ends, the object deletes itself after
    // ExitInstance (sessions own themselves this way). Default false.
    void SetAutoDelete(bool autoDelete);

private:
    friend struct MessageThreadRunner;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace px
