/*
 * Starts one shared message thread on the first call and gives each caller its id.
 */
#include "X1SocketWindowThread.h"

#include "TestThread.h"
#include "net/X1Socket.h"

#include <mutex>

px::ThreadId StartX1SocketWindowThread()
{
    static std::once_flag once;
    static TestThread* thread = nullptr; // lives as long as the process
    std::call_once(once, [] {
        thread = new TestThread;
        thread->SetRecording(false);
        // Call waits, so the notifications are set up before an id is returned.
        thread->Call([] { X1Socket::InitializeNotifications(); });
    });
    return thread->Id();
}
