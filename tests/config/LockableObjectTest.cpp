/*
 * Checks the shared and exclusive lock of CLockableObject: who gets in, who waits, who is refused
 * and what an unlock releases. Ownership goes by thread, so most tests hold a lock on one thread
 * and ask from another. TryOnOtherThread makes a single attempt on a short-lived thread, while a
 * LockWorker keeps its thread, and with it the lock, alive between steps. Lock gives 0 when taken,
 * kTimedOut when not obtained and -1 for an unknown mode. The last test mixes all of this under
 * load and counts violations instead of asserting inside the threads.
 */
#include "config/LockableObject.h"

#include "LockWorker.h"
#include "platform/Archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kShared = CLockableObject::kShared;
constexpr int kExclusive = CLockableObject::kExclusive;
constexpr int kTimedOut = static_cast<int>(px::WAIT_TIMEOUT);

// Lock and, when taken, unlock again, on a thread of its own: may another
// thread have the lock now?
int TryOnOtherThread(const CLockableObject& obj, int mode, std::uint32_t timeoutMs = 0)
{
    // Differs from both 0 and -1, so a result that was not set cannot pass for a lock taken or a
    // mode refused.
    int result = -2;
    std::thread([&] {
        result = obj.Lock(mode, timeoutMs);
        if (result == 0)
            obj.Unlock(mode);
    }).join();
    return result;
}

// Waits until a writer has asked for the lock: from then on new readers are
// refused.
bool WaitUntilReadersAreRefused(const CLockableObject& obj)
{
    // The probe has no time-out of its own and gives back a lock it gets, so polling does not hold
    // the writer up for long. After ten seconds the caller gets false instead of a hang.
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        if (TryOnOtherThread(obj, kShared) == kTimedOut)
            return true;
    }
    return false;
}

TEST(LockableObjectTest, ModesOtherThanSharedAndExclusiveAreRefused)
{
    CLockableObject obj;
    for (int mode : {-1, 2, 7}) {
        EXPECT_EQ(obj.Lock(mode, 0), -1) << mode;
        // An unknown mode has to be rejected before any waiting, even with an endless time-out.
        // The unlock with the same mode must not disturb the lock either.
        EXPECT_EQ(obj.Lock(mode, px::INFINITE), -1) << mode;
        obj.Unlock(mode);
    }
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
}

TEST(LockableObjectTest, ReadersShareAndWritersExclude)
{
    struct Case {
        int held;
        int asked;
        int expected;
    } cases[] = {
        {kShared, kShared, 0},
        {kShared, kExclusive, kTimedOut},
        {kExclusive, kShared, kTimedOut},
        {kExclusive, kExclusive, kTimedOut},
    };
    // A new object for each pair, so that nothing left over from one case can affect the next.
    for (const Case& c : cases) {
        CLockableObject obj;
        ASSERT_EQ(obj.Lock(c.held, 0), 0);
        auto start = Clock::now();
        EXPECT_EQ(TryOnOtherThread(obj, c.asked, 60), c.expected) << c.held << " " << c.asked;
        if (c.expected == kTimedOut) {
            // The request waits 60 ms; the bound is slightly lower to allow for timer rounding. It
            // shows that the refusal came after waiting and not at once.
            EXPECT_GE(Clock::now() - start, 55ms);
        }
        obj.Unlock(c.held);
        EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
    }
}

// A waiting writer holds back new readers, so a steady stream of them cannot starve it, but a
// thread that is already reading may still nest its lock.
TEST(LockableObjectTest, SharedLockRequestedWhileAWriterWaitsTimesOut)
{
    CLockableObject obj;
    // Declared after obj, so both workers are joined before the lock they use is destroyed.
    LockWorker reader, writer;
    ASSERT_EQ(reader.Call([&] { return obj.Lock(kShared, 0); }), 0);
    // A long time-out rather than none: a broken lock fails the test instead of hanging it.
    std::future<int> written = writer.Post([&] { return obj.Lock(kExclusive, 10000); });
    ASSERT_TRUE(WaitUntilReadersAreRefused(obj));

    auto start = Clock::now();
    EXPECT_EQ(obj.Lock(kShared, 150), kTimedOut);
    EXPECT_GE(Clock::now() - start, 145ms);
    // Still pending: the writer has neither got the lock nor used up its ten seconds.
    EXPECT_EQ(written.wait_for(0s), std::future_status::timeout);

    // The reader already inside may read again: the writer waits for it, so
    // it must not wait for the writer.
    EXPECT_EQ(reader.Call([&] { return obj.Lock(kShared, 0); }), 0);
    // Two unlocks for the two shared locks of this thread; after only one the writer would go on
    // waiting.
    reader.Call([&] { obj.Unlock(kShared); obj.Unlock(kShared); return 0; });

    EXPECT_EQ(written.get(), 0);
    EXPECT_EQ(TryOnOtherThread(obj, kShared), kTimedOut);
    // The unlock has to run on the worker, because the lock belongs to the thread that took it.
    writer.Call([&] { obj.Unlock(kExclusive); return 0; });
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);
}

TEST(LockableObjectTest, AWriterThatTimesOutLetsReadersInAgain)
{
    CLockableObject obj;
    LockWorker reader, writer;
    ASSERT_EQ(reader.Call([&] { return obj.Lock(kShared, 0); }), 0);
    auto start = Clock::now();
    EXPECT_EQ(writer.Call([&] { return obj.Lock(kExclusive, 80); }), kTimedOut);
    EXPECT_GE(Clock::now() - start, 75ms);
    // The writer's request must be withdrawn when it times out; if it still counted as waiting,
    // new readers would stay refused with no writer left to come.
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);

    // A writer that times out behind another writer leaves no trace either.
    reader.Call([&] { obj.Unlock(kShared); return 0; });
    ASSERT_EQ(writer.Call([&] { return obj.Lock(kExclusive, 0); }), 0);
    // Here the probe itself is the second writer, giving up after 30 ms behind the one that holds
    // the lock.
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive, 30), kTimedOut);
    writer.Call([&] { obj.Unlock(kExclusive); return 0; });
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
}

// Three locks are taken on one thread and released one by one. The lock is free for others only
// after the third unlock, whichever mode goes last.
TEST(LockableObjectTest, TheWriterMayLockAgainAndHoldsUntilItsLastUnlock)
{
    CLockableObject obj;
    ASSERT_EQ(obj.Lock(kExclusive, 0), 0);
    ASSERT_EQ(obj.Lock(kExclusive, 0), 0);
    ASSERT_EQ(obj.Lock(kShared, 0), 0);
    obj.Unlock(kExclusive);
    EXPECT_EQ(TryOnOtherThread(obj, kShared), kTimedOut);
    obj.Unlock(kExclusive);
    // The shared lock taken while writing still keeps everyone else out.
    EXPECT_EQ(TryOnOtherThread(obj, kShared), kTimedOut);
    obj.Unlock(kShared);
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
}

TEST(LockableObjectTest, AReaderCannotUpgradeAndIsToldAtOnce)
{
    CLockableObject obj;
    ASSERT_EQ(obj.Lock(kShared, 0), 0);
    // Waiting would mean waiting for this thread's own shared lock, which could never end. So the
    // answer is kTimedOut at once, even though the time-out is endless.
    EXPECT_EQ(obj.Lock(kExclusive, px::INFINITE), kTimedOut);
    // The refused request did not hold back other readers.
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);
    obj.Unlock(kShared);
    EXPECT_EQ(obj.Lock(kExclusive, 0), 0);
    obj.Unlock(kExclusive);
}

TEST(LockableObjectTest, UnlocksWithoutALockDoNothing)
{
    CLockableObject obj;
    obj.Unlock(kShared);
    obj.Unlock(kExclusive);
    ASSERT_EQ(obj.Lock(kExclusive, 0), 0);
    // Another thread cannot release the writer's lock.
    std::thread([&] { obj.Unlock(kExclusive); obj.Unlock(kShared); }).join();
    EXPECT_EQ(TryOnOtherThread(obj, kShared), kTimedOut);
    obj.Unlock(kExclusive);
    ASSERT_EQ(obj.Lock(kShared, 0), 0);
    obj.Unlock(kShared);
    // The surplus must not be remembered. If the count of readers went to -1, the next shared lock
    // would bring it to 0 and the writer tried below would get in beside the reader.
    obj.Unlock(kShared);  // one too many
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
    ASSERT_EQ(obj.Lock(kShared, 0), 0);
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), kTimedOut);
    obj.Unlock(kShared);
}

TEST(LockableObjectTest, ScopeGuardUnlocksAndReportsTheResult)
{
    CLockableObject obj;
    try {
        CObjectLock lock(obj, kExclusive);
        ASSERT_TRUE(lock);
        EXPECT_EQ(TryOnOtherThread(obj, kShared), kTimedOut);
        // Leaves the scope by an exception, so only the destructor of the guard can release the
        // lock.
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);

    LockWorker writer;
    ASSERT_EQ(writer.Call([&] { return obj.Lock(kExclusive, 0); }), 0);
    {
        // The guard is built although the lock was not obtained; callers have to test it or read
        // Result before relying on it.
        CObjectLock lock(obj, kShared, 20);
        EXPECT_FALSE(lock);
        EXPECT_EQ(lock.Result(), kTimedOut);
    }
    {
        CObjectLock lock(obj, 5);
        EXPECT_EQ(lock.Result(), -1);
    }
    writer.Call([&] { obj.Unlock(kExclusive); return 0; });
    CObjectLock lock(obj, kShared, 0);
    EXPECT_TRUE(lock);
    // An early release also turns the guard false, although the object itself lives on to the end
    // of the test.
    lock.Unlock();
    EXPECT_FALSE(lock);
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
}

TEST(LockableObjectTest, ACopyHasAnUnlockedLockOfItsOwn)
{
    CLockableObject original;
    ASSERT_EQ(original.Lock(kExclusive, 0), 0);
    CLockableObject copy(original);
    EXPECT_EQ(TryOnOtherThread(copy, kExclusive), 0);
    // Assignment must leave the locks of both sides alone: the copy stays free and the original
    // stays held by this thread.
    copy = original;
    EXPECT_EQ(TryOnOtherThread(copy, kExclusive), 0);
    EXPECT_EQ(TryOnOtherThread(original, kShared), kTimedOut);
    original.Unlock(kExclusive);
}

TEST(LockableObjectTest, IsCreatableByNameAndStoresNoFields)
{
    std::unique_ptr<px::Object> made = px::RuntimeClass::CreateObject("CLockableObject");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetRuntimeClass()->Schema(), 1);
    auto* persistent = dynamic_cast<CRegistryPersistent*>(made.get());
    ASSERT_NE(persistent, nullptr);

    px::Archive out;
    out.WriteObject(made.get());
    // The class identity only: 0xFFFF, schema, name length, name.
    std::vector<std::uint8_t> bytes = out.TakeBytes();
    // 2 + 2 + 2 + 15 = 21 bytes; a field added to the stored form would make the total larger.
    EXPECT_EQ(bytes.size(), 2u + 2u + 2u + std::string("CLockableObject").size());
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    std::unique_ptr<px::Object> back(in.ReadObject(PX_RUNTIME_CLASS(CLockableObject)));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(in.AtEnd());
}

// Writers change two counters one after the other under the exclusive lock;
// readers must never see them differ, and no reader may be inside while a
// writer is. Requests with short time-outs and nested locks mix in, so the
// give-up paths run under contention too.
TEST(LockableObjectTest, ExclusionHoldsUnderContention)
{
    CLockableObject obj;
    long first = 0, second = 0;  // guarded by obj's lock only
    std::atomic<int> writersInside{0}, readersInside{0}, violations{0};
    std::atomic<long> writes{0}, reads{0};
    std::atomic<int> writersLeft{4};
    constexpr int kWritesPerWriter = 1500;

    auto enterWrite = [&] {
        // fetch_add gives the count before this writer, so anything but 0 means another one is
        // inside. Writers and readers each announce themselves before looking at the other count,
        // so when they overlap at least one side sees it.
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0)
            ++violations;
    };
    auto enterRead = [&] {
        readersInside.fetch_add(1);
        if (writersInside.load() != 0)
            ++violations;
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWritesPerWriter; ++i) {
                // One attempt in seven (i = 3, 10, 17 and so on) waits at most 1 ms and may give
                // up. Such a round changes nothing, which is why the totals are compared with
                // writes and not with 4 * 1500.
                std::uint32_t timeout = (i % 7 == 3) ? 1 : px::INFINITE;
                int result = obj.Lock(kExclusive, timeout);
                if (result != 0) {
                    if (result != kTimedOut)
                        ++violations;
                    continue;
                }
                enterWrite();
                ++first;
                // Staggers the nested rounds: writer 0 nests at i = 0, 5, 10 and writer 1 at i =
                // 1, 6, 11.
                if (i % 5 == w % 5) {
                    // Re-entry and a read inside the write.
                    if (obj.Lock(kExclusive, 0) != 0 || obj.Lock(kShared, 0) != 0)
                        ++violations;
                    obj.Unlock(kShared);
                    obj.Unlock(kExclusive);
                }
                // Gives other threads a chance to run while first is one ahead of second, when a
                // reader let in by mistake would see the difference.
                std::this_thread::yield();
                ++second;
                ++writes;
                // Has to precede the unlock; otherwise the next thread could enter while this
                // writer still counts as inside and report a false violation.
                writersInside.fetch_sub(1);
                obj.Unlock(kExclusive);
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            // Readers go on until the last writer has finished, and for at least 200 rounds, so
            // writers meet competition throughout.
            for (int i = 0; writersLeft.load() > 0 || i < 200; ++i) {
                std::uint32_t timeout = (i % 4 == r) ? 0 : px::INFINITE;
                int result = obj.Lock(kShared, timeout);
                if (result != 0) {
                    if (result != kTimedOut)
                        ++violations;
                    continue;
                }
                enterRead();
                if (first != second)
                    ++violations;
                if (i % 3 == 0) {
                    // Waits without limit while writers may be queued. If nested readers were held
                    // back like new ones, reader and writer would wait for each other and the test
                    // would hang.
                    if (obj.Lock(kShared, px::INFINITE) != 0)
                        ++violations;
                    if (first != second)
                        ++violations;
                    obj.Unlock(kShared);
                }
                ++reads;
                readersInside.fetch_sub(1);
                obj.Unlock(kShared);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(violations.load(), 0);
    // Both counters are plain longs, so two writers inside together could lose an increment and
    // leave them short of the atomic total.
    EXPECT_EQ(first, writes.load());
    EXPECT_EQ(second, writes.load());
    EXPECT_GT(writes.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // Nothing left held.
    EXPECT_EQ(TryOnOtherThread(obj, kExclusive), 0);
    EXPECT_EQ(TryOnOtherThread(obj, kShared), 0);
}

} // namespace
