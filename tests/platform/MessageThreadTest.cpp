#include "platform/MessageThread.h"
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace px;

namespace {

class Counter : public MessageThread {
public:
    std::atomic<int> count{0};
    std::atomic<int> sum{0};
    std::atomic<bool> ranRun{false};
    bool init = true;
    ~Counter() override
    {
        // The thread is stopped here, while the counters and overrides of this class still exist;
        // in the base destructor they would be gone. If the thread has already ended, the post
        // fails and the result is ignored.
        PostThreadMessage(Id(), WM_QUIT, 0, 0);
        Join();
    }
    bool InitInstance() override { return init; }
    int Run() override
    {
        ranRun = true;
        return MessageThread::Run();
    }
    bool OnThreadMessage(const Message& msg) override
    {
        if (msg.message != WM_USER)
            return false;
        ++count;
        sum += static_cast<int>(msg.wParam);
        return true;
    }
};

} // namespace

TEST(MessageThread, MessagesPostedRightAfterCreateAreDeliveredAndQuitGivesTheExitCode)
{
    Counter t;
    ASSERT_TRUE(t.CreateThread());
    ThreadId id = t.Id();
    ASSERT_NE(id, 0u);
    // The queue must accept posts as soon as CreateThread returns. WM_QUIT is queued behind these
    // messages, so all are counted first: 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050.
    for (int i = 1; i <= 100; ++i)
        ASSERT_TRUE(PostThreadMessage(id, WM_USER, static_cast<WPARAM>(i), 0));
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 17, 0));
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    EXPECT_EQ(t.count.load(), 100);
    EXPECT_EQ(t.sum.load(), 5050);
    EXPECT_EQ(t.ExitCode(), 17);
    EXPECT_FALSE(t.IsRunning());

    // Cleared so that the error checked below can't be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0)) << "queue must be gone after Join";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageThread, JoinTimesOutWhileTheThreadRuns)
{
    Counter t;
    ASSERT_TRUE(t.CreateThread());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_EQ(t.Join(20), WAIT_TIMEOUT);
    EXPECT_FALSE(t.CreateThread()) << "already running";
    PostThreadMessage(t.Id(), WM_QUIT, 0, 0);
    EXPECT_EQ(t.Join(10000), WAIT_OBJECT_0);
    // Joining a finished thread again succeeds at once, even with no time to wait.
    EXPECT_EQ(t.Join(0), WAIT_OBJECT_0);
}

TEST(MessageThread, FailedInitInstanceSkipsRunAndEndsWithExitInstance)
{
    class Failing : public Counter {
    public:
        int ExitInstance() override { return 3; }
    } t;
    // Set before CreateThread because the new thread reads it in InitInstance. ExitInstance still
    // runs on this path and supplies the exit code.
    t.init = false;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(t.ranRun.load());
    EXPECT_EQ(t.ExitCode(), 3);
}

TEST(MessageThread, WindowMessagesAreDispatchedByTheDefaultLoop)
{
    class WithWindow : public MessageThread {
    public:
        Event created{true, false};
        Event handled{true, false};
        std::atomic<WindowHandle> window{0};
        std::atomic<ThreadId> ranOn{0};
        ~WithWindow() override
        {
            // Ends the thread before the events and atomics used by the window procedure are
            // destroyed, even when an assertion leaves the test early.
            PostThreadMessage(Id(), WM_QUIT, 0, 0);
            Join();
        }
        bool InitInstance() override
        {
            window = CreateWindow("thread window", [this](WindowHandle, std::uint32_t m, WPARAM, LPARAM) -> LRESULT {
                if (m == WM_USER + 5) {
                    ranOn = CurrentThreadId();
                    handled.Set();
                }
                return 0;
            });
            // Signalled after window is stored, so the waiting test finds a handle it can post to.
            created.Set();
            return true;
        }
    } t;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_EQ(t.created.Wait(10000), WAIT_OBJECT_0);
    ASSERT_TRUE(PostMessage(t.window.load(), WM_USER + 5, 0, 0));
    ASSERT_EQ(t.handled.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(t.ranOn.load(), t.Id());
    PostThreadMessage(t.Id(), WM_QUIT, 0, 0);
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    EXPECT_FALSE(PostMessage(t.window.load(), WM_USER + 5, 0, 0)) << "window ends with its thread";
}

TEST(MessageThread, AutoDeleteObjectDeletesItselfAfterExitInstance)
{
    // Static because a local class can't use the function's automatic variables, and because these
    // must outlive the object that deletes itself.
    static Event destroyed(true, false);
    static std::atomic<bool> exitRanBeforeDelete{false};
    class Session : public MessageThread {
    public:
        bool exited = false;
        int ExitInstance() override
        {
            exited = true;
            return 5;
        }
        ~Session() override
        {
            exitRanBeforeDelete = exited;
            destroyed.Set();
        }
    };
    destroyed.Reset();
    exitRanBeforeDelete = false;
    auto* s = new Session;
    s->SetAutoDelete(true);
    ASSERT_TRUE(s->CreateThread(256 * 1024));
    ThreadId id = s->Id(); // taken before anything can end it
    // From this post on, s may already be deleted, so the rest of the test uses id and the static
    // variables.
    ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    ASSERT_EQ(destroyed.Wait(10000), WAIT_OBJECT_0);
    EXPECT_TRUE(exitRanBeforeDelete.load());
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageThread, StackSizeIsApplied)
{
    class StackProbe : public MessageThread {
    public:
        // Stays 0 if the attributes can't be read, which then fails the lower bound.
        std::size_t stack = 0;
        bool InitInstance() override
        {
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            // Ends the thread without entering the loop, so no WM_QUIT is needed.
            return false;
        }
    } t;
    ASSERT_TRUE(t.CreateThread(256 * 1024));
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    // The request is 262144 bytes. The upper bound allows some rounding up but catches a request
    // ignored in favour of a much larger default.
    EXPECT_GE(t.stack, 256u * 1024u);
    EXPECT_LT(t.stack, 1024u * 1024u);
}

TEST(MessageThread, AThreadCanBeStartedAgainWithANewId)
{
    Counter t;
    ASSERT_TRUE(t.CreateThread());
    ThreadId first = t.Id();
    PostThreadMessage(first, WM_QUIT, 0, 0);
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    ASSERT_TRUE(t.CreateThread());
    EXPECT_NE(t.Id(), first);
    ASSERT_TRUE(PostThreadMessage(t.Id(), WM_USER, 1, 0));
    PostThreadMessage(t.Id(), WM_QUIT, 0, 0);
    ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    // The count carries over between runs of one object; it is 1 because the first run was sent no
    // WM_USER.
    EXPECT_EQ(t.count.load(), 1);
}

// A message thread may run on the system thread of one that has ended: it
// must find nothing of its predecessor (queue, id, last error, name, locks).
TEST(MessageThread, AThreadThatRunsWhereAnotherEndedStartsClean)
{
    struct Seen {
        pid_t system = 0;
        ThreadId id = 0;
        std::uint32_t lastError = 0;
        char name[16] = {};
        bool tookLeftLock = false;
    };
    Mutex leftLocked;
    class Probe : public MessageThread {
    public:
        Probe(Seen& run, Mutex& lock, bool first) : run_(run), lock_(lock), first_(first) {}
        bool InitInstance() override
        {
            run_.system = static_cast<pid_t>(::gettid());
            run_.id = CurrentThreadId();
            run_.lastError = GetLastError();
            pthread_getname_np(pthread_self(), run_.name, sizeof run_.name);
            if (first_) {
                SetLastError(1444);
                pthread_setname_np(pthread_self(), "first-run");
                lock_.Wait(); // left locked when this thread ends
            } else {
                run_.tookLeftLock = lock_.Wait(0) == WAIT_OBJECT_0;
            }
            return false;
        }

    private:
        Seen& run_;
        Mutex& lock_;
        bool first_;
    };
    Seen first, later;
    {
        Probe t(first, leftLocked, true);
        ASSERT_TRUE(t.CreateThread());
        ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    }
    // Started one after another, the second is meant to reuse the first's
    // system thread; the checks hold either way. An ended thread's system
    // thread joins the spares a moment after Join returns, and the spare
    // handed out is the latest: each attempt gives it that moment.
    for (int attempt = 0; attempt < 20 && later.system != first.system; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Probe t(later, leftLocked, false);
        ASSERT_TRUE(t.CreateThread());
        ASSERT_EQ(t.Join(10000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(later.system, first.system) << "ended threads' system threads are not reused";
    EXPECT_NE(later.id, first.id);
    EXPECT_FALSE(PostThreadMessage(first.id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    EXPECT_EQ(later.lastError, 0u);
    EXPECT_STRNE(later.name, "first-run");
    EXPECT_FALSE(later.tookLeftLock) << "a lock its predecessor left was taken for its own";
}
