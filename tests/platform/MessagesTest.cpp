/*
 * Exercises per-thread message queues and the windows, timers and sends built on them. Posted
 * messages wait in the queue of the target thread, or of the thread that created the target
 * window, until that thread fetches them and dispatches them to the window procedure. Sends return
 * the procedure's result, across threads as well. Tests of a single queue run on a new thread, so
 * nothing is left over from another test, and tests across threads use a fixture thread that pumps
 * messages until WM_QUIT.
 */
#include "platform/Messages.h"
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace px;

namespace {

// Runs fn on a fresh thread (a fresh queue) and waits for it.
template <typename Fn>
void OnNewThread(Fn fn)
{
    // Joining before the return lets callers capture their locals by reference. A failed ASSERT
    // inside fn leaves fn, not the calling test.
    std::thread t(fn);
    t.join();
}

// A thread that creates a window and pumps messages until WM_QUIT.
class WindowThreadFixture {
public:
    explicit WindowThreadFixture(WindowProc proc)
        : thread_([this, proc] {
              // The window is created on this thread, which makes it the owner that has to pump
              // the messages. window_ and id_ are written before ready_ is set and the constructor
              // waits for that, so the accessors need no lock.
              window_ = CreateWindow("fixture", proc);
              id_ = CurrentThreadId();
              ready_.Set();
              Message msg;
              while (GetMessage(msg))
                  DispatchMessage(msg);
          })
    {
        ready_.Wait(INFINITE);
    }
    ~WindowThreadFixture()
    {
        // WM_QUIT makes GetMessage return false, which ends the loop. The join comes before the
        // members used by the thread are destroyed.
        PostThreadMessage(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    WindowHandle window() const { return window_; }
    ThreadId id() const { return id_; }

private:
    Event ready_{true, false};
    WindowHandle window_ = 0;
    ThreadId id_ = 0;
    // Declared last, so that ready_, window_ and id_ are initialised before the thread starts to
    // use them.
    std::thread thread_;
};

} // namespace

TEST(Messages, PostedMessagesComeBackInOrderAndPeekCanLeaveThemQueued)
{
    OnNewThread([] {
        ThreadId self = CurrentThreadId();
        ASSERT_NE(self, 0u);
        // The negative lParam checks that the sign survives. The three messages are then read as
        // 1, 1 again, 1 taken out, 2 and 3, which leaves the queue empty.
        for (WPARAM i = 1; i <= 3; ++i)
            ASSERT_TRUE(PostThreadMessage(self, WM_USER + 7, i, -static_cast<LPARAM>(i)));
        Message msg;
        ASSERT_TRUE(PeekMessage(msg, false));
        EXPECT_EQ(msg.wParam, 1u);
        ASSERT_TRUE(PeekMessage(msg, false));
        EXPECT_EQ(msg.wParam, 1u) << "peek without remove must leave the message";
        ASSERT_TRUE(GetMessage(msg));
        EXPECT_EQ(msg.message, WM_USER + 7);
        EXPECT_EQ(msg.window, 0u);
        EXPECT_EQ(msg.wParam, 1u);
        EXPECT_EQ(msg.lParam, -1);
        ASSERT_TRUE(PeekMessage(msg, true));
        EXPECT_EQ(msg.wParam, 2u);
        ASSERT_TRUE(GetMessage(msg));
        EXPECT_EQ(msg.wParam, 3u);
        EXPECT_FALSE(PeekMessage(msg, true));
    });
}

TEST(Messages, QuitEndsGetMessageWithTheExitCode)
{
    OnNewThread([] {
        // Posted first to show that quit doesn't overtake it. The second GetMessage returns false
        // but still fills msg, with the exit code in wParam.
        PostThreadMessage(CurrentThreadId(), WM_USER, 0, 0);
        PostQuitMessage(42);
        Message msg;
        EXPECT_TRUE(GetMessage(msg));
        EXPECT_FALSE(GetMessage(msg));
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 42u);
    });
}

TEST(Messages, PostToAThreadThatNeverExistedOrHasEndedFailsWith1444)
{
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    ThreadId ended = 0;
    // The thread has an id and has been joined when the post is made, so the id was valid once but
    // its queue is gone.
    OnNewThread([&] { ended = CurrentThreadId(); });
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, ThreadIdsAreNeverReused)
{
    std::set<ThreadId> seen;
    for (int i = 0; i < 50; ++i) {
        ThreadId id = 0;
        OnNewThread([&] { id = CurrentThreadId(); });
        // insert reports false in second when the id is already in the set. The threads run one
        // after another, which is when an id would be most likely to come back.
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " came back";
    }
}

TEST(Messages, WaitMessageTimesOutOnAnEmptyQueueAndWakesOnAPost)
{
    OnNewThread([] {
        EXPECT_FALSE(WaitMessage(20));
        ThreadId self = CurrentThreadId();
        // Either side may be first: if the post comes before the wait, WaitMessage returns at
        // once. It takes nothing out, so PeekMessage still finds the message.
        std::thread poster([self] { PostThreadMessage(self, WM_USER + 1, 0, 0); });
        EXPECT_TRUE(WaitMessage(10000));
        poster.join();
        Message msg;
        ASSERT_TRUE(PeekMessage(msg, true));
        EXPECT_EQ(msg.message, WM_USER + 1);
    });
}

TEST(Messages, WindowProceduresRunOnTheThreadThatCreatedTheWindow)
{
    // Declared before owner and so destroyed after it, since the procedure uses these by reference
    // until the owner's thread has been joined.
    std::atomic<ThreadId> ranOn{0};
    std::atomic<int> calls{0};
    Event got(true, false);
    WindowThreadFixture owner([&](WindowHandle, std::uint32_t m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_USER + 3) {
            ranOn = CurrentThreadId();
            // The event is set on the second call, so the test waits until both posts have been
            // handled.
            if (++calls == 2)
                got.Set();
        }
        return 0;
    });
    EXPECT_EQ(WindowThread(owner.window()), owner.id());
    ASSERT_TRUE(PostMessage(owner.window(), WM_USER + 3, 1, 0));
    ASSERT_TRUE(PostMessage(owner.window(), WM_USER + 3, 2, 0));
    ASSERT_EQ(got.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(ranOn.load(), owner.id());
    EXPECT_NE(ranOn.load(), CurrentThreadId());
}

TEST(Messages, PostToADestroyedWindowOrAWindowOfAnEndedThreadFailsWith1400)
{
    OnNewThread([] {
        WindowHandle w = CreateWindow("gone", [](WindowHandle, std::uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
        ASSERT_NE(w, 0u);
        // Left unread, so that DestroyWindow has a waiting message to discard.
        ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
        ASSERT_TRUE(DestroyWindow(w));
        Message msg;
        EXPECT_FALSE(PeekMessage(msg, true)) << "messages for a destroyed window go with it";
        SetLastError(0);
        EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(WindowThread(w), 0u);
    });

    WindowHandle orphan = 0;
    OnNewThread([&] {
        // The thread ends without calling DestroyWindow, and the window has to go with it.
        orphan = CreateWindow("orphan", [](WindowHandle, std::uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    });
    SetLastError(0);
    EXPECT_FALSE(PostMessage(orphan, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessage(0, WM_USER, 0, 0));
}

TEST(Messages, OnlyTheOwningThreadMayDestroyAWindow)
{
    WindowThreadFixture owner([](WindowHandle, std::uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    EXPECT_FALSE(DestroyWindow(owner.window()));
    // 5 is the access-denied error. The post that follows shows that the refused call left the
    // window in place.
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_TRUE(PostMessage(owner.window(), WM_USER, 0, 0));
}

TEST(Messages, FindWindowMatchesTheTitleIgnoringCase)
{
    OnNewThread([] {
        // A null procedure is accepted here; the test looks the window up and sends it nothing.
        WindowHandle w = CreateWindow("Pontrix Callback Window", nullptr);
        EXPECT_EQ(FindWindow("pontrix callback WINDOW"), w);
        EXPECT_EQ(FindWindow("no such window title"), 0u);
        DestroyWindow(w);
        EXPECT_EQ(FindWindow("Pontrix Callback Window"), 0u);
    });
}

TEST(Messages, RegisteredMessagesAreSharedByNameIgnoringCase)
{
    std::uint32_t a = RegisterWindowMessage("PontrixTest.Notify");
    std::uint32_t b = RegisterWindowMessage("pontrixtest.NOTIFY");
    std::uint32_t c = RegisterWindowMessage("PontrixTest.Other");
    // Registered numbers lie between 0xC000 and 0xFFFF, which keeps them apart from numbers
    // counted up from WM_USER. An empty name gives 0.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::uint32_t fromOther = 0;
    OnNewThread([&] { fromOther = RegisterWindowMessage("PONTRIXTEST.notify"); });
    EXPECT_EQ(fromOther, a);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(Messages, ThreadTimerDeliversCoalescedTimerMessagesUntilKilled)
{
    OnNewThread([] {
        // With no window and an id of 0, SetTimer picks the id. The second timer must get a
        // different one, and at 10 seconds it is too slow to fire during the test.
        std::uint32_t id = SetTimer(0, 0, 10);
        ASSERT_NE(id, 0u);
        std::uint32_t other = SetTimer(0, 0, 10000);
        EXPECT_NE(other, id);

        Message msg;
        ASSERT_TRUE(GetMessage(msg));
        EXPECT_EQ(msg.message, WM_TIMER);
        EXPECT_EQ(msg.wParam, id);
        EXPECT_EQ(msg.window, 0u);

        // Many periods pass without anyone looking: still one message waiting.
        Sleep(120);
        // About twelve periods of 10 ms fit into the sleep. The loop empties the queue and counts
        // the messages of this timer, so a queue that kept one per period would give about 12.
        int timers = 0;
        while (PeekMessage(msg, true))
            timers += (msg.message == WM_TIMER && msg.wParam == id);
        EXPECT_EQ(timers, 1);

        EXPECT_TRUE(KillTimer(0, id));
        // The timer is gone after the first call, so killing it again reports false.
        EXPECT_FALSE(KillTimer(0, id));
        Sleep(30);
        EXPECT_FALSE(WaitMessage(100)) << "no WM_TIMER after KillTimer";
        EXPECT_TRUE(KillTimer(0, other));
    });
}

TEST(Messages, KillTimerTakesAWaitingTimerMessageOutOfTheQueue)
{
    OnNewThread([] {
        std::uint32_t id = SetTimer(0, 5, 10);
        EXPECT_EQ(id, 5u);
        // Returns once the timer message is waiting and leaves it unread. KillTimer then has to
        // remove that message as well as stop the timer.
        ASSERT_TRUE(WaitMessage(10000));
        ASSERT_TRUE(KillTimer(0, id));
        Message msg;
        EXPECT_FALSE(PeekMessage(msg, true));
    });
}

TEST(Messages, WindowTimerGoesToTheWindowProcedure)
{
    std::atomic<int> ticks{0};
    std::atomic<ThreadId> ranOn{0};
    Event ticked(true, false);
    WindowThreadFixture owner([&](WindowHandle, std::uint32_t m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_TIMER && w == 77) {
            ranOn = CurrentThreadId();
            // Three ticks show that the timer repeats and doesn't fire just once.
            if (++ticks == 3)
                ticked.Set();
        }
        return 0;
    });
    // Set from another thread: the owner, blocked in GetMessage, must notice.
    ASSERT_EQ(SetTimer(owner.window(), 77, 10), 77u);
    ASSERT_EQ(ticked.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(ranOn.load(), owner.id());
    EXPECT_TRUE(KillTimer(owner.window(), 77));
    // A handle that belongs to no window gives 0, the failure value.
    EXPECT_EQ(SetTimer(0xFFFFFFFFu, 1, 10), 0u);
}

TEST(Messages, SendMessageAcrossThreadsWaitsForTheOwnersResult)
{
    std::atomic<ThreadId> ranOn{0};
    WindowThreadFixture owner([&](WindowHandle, std::uint32_t m, WPARAM w, LPARAM l) -> LRESULT {
        ranOn = CurrentThreadId();
        // Both parameters go into the result, 4 * 100 + 2 = 402, so a lost or swapped one would
        // give a different number.
        return static_cast<LRESULT>(w) * 100 + l;
    });
    EXPECT_EQ(SendMessage(owner.window(), WM_USER + 9, 4, 2), 402);
    EXPECT_EQ(ranOn.load(), owner.id());
    // SendMessage also returns 0 for an unknown window, so the last error is what tells that from
    // a procedure that returned 0.
    SetLastError(0);
    EXPECT_EQ(SendMessage(0xFFFFFFFFu, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Messages, SendMessageOnTheOwningThreadCallsDirectly)
{
    OnNewThread([] {
        WindowHandle w = CreateWindow("direct", [](WindowHandle, std::uint32_t, WPARAM w, LPARAM) -> LRESULT {
            return static_cast<LRESULT>(w) + 1;
        });
        // This thread runs no message loop, so a send that waited in its queue would not return.
        // The result 41 + 1 = 42 shows that the procedure was called directly.
        EXPECT_EQ(SendMessage(w, WM_USER, 41, 0), 42);
        DestroyWindow(w);
    });
}

TEST(Messages, ThreadsSendingToEachOtherDoNotDeadlock)
{
    // A's procedure sends to B's window while B is sending to A's window.
    std::atomic<WindowHandle> bWindow{0};
    WindowThreadFixture a([&](WindowHandle, std::uint32_t m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_USER + 1)
            return SendMessage(bWindow.load(), WM_USER + 2, w, 0) + 1;
        return 0;
    });
    // Copied before b starts, so B's procedure can use it from its first message on.
    WindowHandle aWindow = a.window();
    WindowThreadFixture b([&](WindowHandle, std::uint32_t m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_USER + 2)
            return static_cast<LRESULT>(w) * 2;
        if (m == WM_USER + 3)
            return SendMessage(aWindow, WM_USER + 1, w, 0);
        return 0;
    });
    // Stored before the first send, so A's procedure finds a real handle. With w = 5, B's +2 gives
    // 10, A adds 1, and B passes 11 back. While B waits for A it has to serve A's send, or both
    // would wait forever.
    bWindow = b.window();
    // Main -> B (+3) -> A (+1) -> B (+2): B is inside a send when A sends to it.
    EXPECT_EQ(SendMessage(b.window(), WM_USER + 3, 5, 0), 11);
}

TEST(Messages, SendMessageReturnsZeroWhenTheOwnerEndsWithoutHandlingIt)
{
    Event release(true, false);
    Event ready(true, false);
    std::atomic<WindowHandle> window{0};
    std::thread owner([&] {
        // 99 would be the result if the procedure ran, so the 0 expected below shows that it
        // didn't.
        window = CreateWindow("busy", [](WindowHandle, std::uint32_t, WPARAM, LPARAM) -> LRESULT { return 99; });
        ready.Set();
        release.Wait(INFINITE); // busy: never pumps messages, then ends
    });
    ready.Wait(INFINITE);
    // Starts at -1 so that a final 0 must have been stored by the sender.
    std::atomic<LRESULT> result{-1};
    Event sent(true, false);
    std::thread sender([&] {
        result = SendMessage(window.load(), WM_USER, 0, 0);
        sent.Set();
    });
    EXPECT_EQ(sent.Wait(50), WAIT_TIMEOUT); // still waiting for the busy owner
    // Lets the owner end with the send still unanswered, which has to wake the sender.
    release.Set();
    EXPECT_EQ(sent.Wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
    sender.join();
    owner.join();
}

TEST(Messages, ManyPostersLoseNothingAndKeepEachPostersOrder)
{
    constexpr int kPosters = 4;
    constexpr int kEach = 2000;
    OnNewThread([] {
        ThreadId self = CurrentThreadId();
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p)
            posters.emplace_back([self, p] {
                // wParam names the poster and lParam is its running number, so the reader can
                // follow the four sequences separately however they interleave.
                for (int i = 0; i < kEach; ++i)
                    PostThreadMessage(self, WM_USER, static_cast<WPARAM>(p), i);
            });
        std::vector<LPARAM> next(kPosters, 0);
        Message msg;
        for (int n = 0; n < kPosters * kEach; ++n) {
            ASSERT_TRUE(GetMessage(msg));
            // Guards the index into next on the following line.
            ASSERT_LT(msg.wParam, static_cast<WPARAM>(kPosters));
            EXPECT_EQ(msg.lParam, next[msg.wParam]++);
        }
        for (auto& t : posters)
            t.join();
        // After 4 * 2000 = 8000 messages the queue must be empty, so nothing was delivered twice.
        EXPECT_FALSE(PeekMessage(msg, false));
    });
}
