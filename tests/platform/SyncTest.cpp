/*
 * Runs the blocking primitives against real threads: a recursive mutex bound to its owner,
 * manual-reset and auto-reset events, and the wait that covers several objects at once. Outcomes
 * are compared with the Win32 wait codes. Plain locals written by a helper thread are read only
 * after join(), while counts read as threads run are atomic. Checks that expect a timeout use
 * short limits, and waits that expect a signal get 10000 ms or no explicit limit, so a slow
 * machine delays them instead of failing them.
 */
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace px;

TEST(Sync, MutexIsRecursiveAndOnlyTheOwnerReleasesIt)
{
    Mutex m;
    EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
    bool otherReleased = true;
    // The owner holds two levels here. A refused release from another thread must not use one up,
    // so two releases still succeed below and the third fails.
    std::thread([&] { otherReleased = m.Release(); }).join();
    EXPECT_FALSE(otherReleased);
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release()) << "released more often than taken";
}

TEST(Sync, MutexHeldByAnotherThreadTimesOutWith258UntilReleased)
{
    Mutex m;
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    std::uint32_t zero = 0, timed = 0;
    std::thread([&] {
        zero = m.Wait(0);
        timed = m.Wait(30);
    }).join();
    EXPECT_EQ(zero, WAIT_TIMEOUT);
    EXPECT_EQ(timed, WAIT_TIMEOUT);

    Event waiting(true, false);
    // Starts at 1 because WAIT_OBJECT_0 is 0; a wait that never stored its result would fail the
    // check.
    std::uint32_t later = 1;
    std::thread t([&] {
        waiting.Set();
        later = m.Wait(10000);
        m.Release();
    });
    waiting.Wait();
    // Gives the thread time to block inside Wait. The result is the same if it arrives later and
    // finds the mutex free.
    Sleep(10);
    EXPECT_TRUE(m.Release());
    t.join();
    EXPECT_EQ(later, WAIT_OBJECT_0);
}

TEST(Sync, MutexGivesMutualExclusionAsALockable)
{
    Mutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<Mutex> g(m);
                // A plain long, so without mutual exclusion updates could be lost and the total
                // would fall short of 4 * 5000 = 20000.
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);
}

TEST(Sync, AutoResetEventReleasesExactlyOneWaiterPerSet)
{
    constexpr int kWaiters = 4;
    Event ev(false, false);
    std::atomic<int> passed{0};
    Event anyPassed(false, false);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            ASSERT_EQ(ev.Wait(10000), WAIT_OBJECT_0);
            // Counted before anyPassed is set, so the main thread sees the new value as soon as
            // its wait returns.
            ++passed;
            anyPassed.Set();
        });
    Sleep(20); // let them block (not required for correctness)
    for (int round = 1; round <= kWaiters; ++round) {
        ev.Set();
        ASSERT_EQ(anyPassed.Wait(10000), WAIT_OBJECT_0);
        // A second waiter let through by the same Set would have time to show up: round 1 expects
        // 1 although three others are still waiting.
        Sleep(20);
        EXPECT_EQ(passed.load(), round);
        EXPECT_FALSE(ev.IsSet()) << "the released waiter resets it";
    }
    for (auto& t : waiters)
        t.join();
}

TEST(Sync, ManualResetEventReleasesEveryoneUntilReset)
{
    Event ev(true, false);
    EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (ev.Wait(10000) == WAIT_OBJECT_0)
                ++passed;
        });
    // One Set serves all three threads, including one that reaches Wait only afterwards, because
    // the event stays set until Reset.
    ev.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_TRUE(ev.IsSet());
    EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
    ev.Reset();
    EXPECT_EQ(ev.Wait(10), WAIT_TIMEOUT);
}

TEST(Sync, WaitForAnyGivesTheIndexOfTheSignalledObject)
{
    Event a(true, false), b(false, false), c(true, false);
    Waitable* objects[] = {&a, &b, &c};
    EXPECT_EQ(WaitForMultiple(objects, 3, false, 20), WAIT_TIMEOUT);

    std::thread setter([&] {
        Sleep(10);
        b.Set();
    });
    EXPECT_EQ(WaitForMultiple(objects, 3, false, 10000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_FALSE(b.IsSet()) << "auto-reset event consumed by the wait";

    a.Set();
    c.Set();
    EXPECT_EQ(WaitForMultiple(objects, 3, false, 0), WAIT_OBJECT_0) << "lowest index first";
}

TEST(Sync, WaitForAllTakesEverythingAtOnceOrNothing)
{
    Event a(false, true), b(false, false);
    Mutex m;
    Waitable* objects[] = {&a, &b, &m};
    EXPECT_EQ(WaitForMultiple(objects, 3, true, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(a.IsSet()) << "nothing is taken while the others are missing";
    std::uint32_t mutexFree = 1;
    // Probed from another thread because the mutex is recursive: this thread could take it even if
    // the wait had left it held.
    std::thread([&] { mutexFree = m.Wait(0); if (mutexFree == 0) m.Release(); }).join();
    EXPECT_EQ(mutexFree, WAIT_OBJECT_0) << "the mutex is not held during the wait";

    std::thread setter([&] {
        Sleep(10);
        b.Set();
    });
    EXPECT_EQ(WaitForMultiple(objects, 3, true, 10000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_FALSE(a.IsSet());
    EXPECT_FALSE(b.IsSet());
    EXPECT_TRUE(m.Release()) << "the wait took the mutex";
}

TEST(Sync, WaitForAllWaitsForAMutexHeldElsewhere)
{
    Mutex m;
    Event e(true, true);
    Event held(true, false), release(true, false);
    std::thread owner([&] {
        m.Wait();
        held.Set();
        release.Wait();
        m.Release();
    });
    // Without this handshake the wait for all could run before the owner has the mutex, and
    // succeed.
    held.Wait();
    Waitable* objects[] = {&e, &m};
    EXPECT_EQ(WaitForMultiple(objects, 2, true, 20), WAIT_TIMEOUT);
    release.Set();
    EXPECT_EQ(WaitForMultiple(objects, 2, true, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(m.Release());
    owner.join();
}

TEST(Sync, WaitForMultipleRejectsBadArguments)
{
    Event a(true, true);
    Waitable* twice[] = {&a, &a};
    EXPECT_EQ(WaitForMultiple(twice, 0, false, 0), WAIT_FAILED);
    // The same object twice is refused when all are wanted but accepted when any one will do.
    EXPECT_EQ(WaitForMultiple(twice, 2, true, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultiple(twice, 2, false, 0), WAIT_OBJECT_0);
    Waitable* withNull[] = {&a, nullptr};
    // The null entry is refused even though the first object is set and could have ended the wait.
    EXPECT_EQ(WaitForMultiple(withNull, 2, false, 0), WAIT_FAILED);
}

TEST(Sync, TickCountAdvancesAcrossSleep)
{
    std::uint32_t before = GetTickCount();
    Sleep(25);
    std::uint32_t elapsed = GetTickCount() - before; // wraps correctly as unsigned
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 60000u);
}
