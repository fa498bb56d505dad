/*
 * The tests drive named mutexes through the handles returned by CreateNamedMutex and
 * OpenNamedMutex, first inside one process and then against a forked child. HolderProcess returns
 * from its constructor only after the child has sent its creation result through a pipe, so the
 * mutex is in place before a test looks for it. Each test runs inside a TempMachine, which keeps
 * its names apart from those of another TempMachine. Handle lifetime matters throughout: an object
 * lasts while some handle to it is open, so the tests close or keep handles deliberately before
 * checking the error code.
 */
#include "platform/NamedObjects.h"
#include "platform/Messages.h"

#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A child process that creates a named mutex (initially owned), reports the
// error it got through a pipe and then waits to be killed.
class HolderProcess {
public:
    // Blocks until the child reports or dies. If pipe() or fork() fails, pid_ stays at or becomes
    // -1 and error_ keeps or regains 0xFFFFFFFF, so Started() is false.
    HolderProcess(const std::string& name, bool owned)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::uint32_t error = 0xFFFFFFFFu;
            auto mutex = px::CreateNamedMutex(name, owned, &error);
            // _exit leaves without running the exit handlers or flushing the stdio buffers the
            // child inherited from the test program.
            if (write(fds[1], &error, sizeof error) != sizeof error)
                _exit(2);
            // The child never leaves this loop, so the destructor of its mutex handle never runs
            // and only the death of the process can end its hold.
            for (;;)
                pause();
        }
        // The parent must drop its own write end, or the read below would block forever when the
        // child dies without writing: end of file comes only once no write end is open.
        close(fds[1]);
        if (read(fds[0], &error_, sizeof error_) != sizeof error_)
            error_ = 0xFFFFFFFFu;
        close(fds[0]);
    }
    ~HolderProcess() { Kill(); }

    std::uint32_t Error() const { return error_; }
    // True once the child has reported anything, including a failed creation, so tests check
    // Error() separately.
    bool Started() const { return pid_ > 0 && error_ != 0xFFFFFFFFu; }
    // SIGKILL gives the child no chance to clean up, and waitpid makes sure it is gone before the
    // caller goes on. Resetting pid_ makes a second call, such as the one from the destructor, do
    // nothing. The guard also keeps -1 away from kill(), where it would address every process the
    // user may signal.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::uint32_t error_ = 0xFFFFFFFFu;
};

class NamedMutexTest : public ::testing::Test {
protected:
    TempMachine machine_;
};

} // namespace

TEST_F(NamedMutexTest, SecondCreateInTheSameProcessFindsTheFirst)
{
    // Starts at a value no check expects, so the 0 below proves that the call wrote it.
    std::uint32_t error = 99;
    auto first = px::CreateNamedMutex("PontrixEngineApp", true, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(px::GetLastError(), 0u);
    EXPECT_TRUE(first->IsOwnedByCaller());

    auto second = px::CreateNamedMutex("PontrixEngineApp", true, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(px::GetLastError(), px::ERROR_ALREADY_EXISTS);
    // The existing mutex is not taken over: the first handle still owns it.
    EXPECT_FALSE(second->IsOwnedByCaller());
    // The same thread already owns the mutex through first, yet this wait times out: ownership
    // belongs to the handle as well as to the thread.
    EXPECT_EQ(second->Wait(0), px::WAIT_TIMEOUT);

    EXPECT_TRUE(first->Release());
    EXPECT_EQ(second->Wait(0), px::WAIT_OBJECT_0);
    EXPECT_TRUE(second->Release());

    // Names are case-sensitive, as kernel object names are.
    auto other = px::CreateNamedMutex("pontrixengineapp", false, &error);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(error, 0u);
}

TEST_F(NamedMutexTest, AnotherProcessSeesTheMutexUntilItsHolderIsKilled)
{
    HolderProcess holder("PontrixEngineApp", true);
    ASSERT_TRUE(holder.Started());
    EXPECT_EQ(holder.Error(), 0u);

    std::uint32_t error = 0;
    {
        // The enclosing block closes this handle before the holder is killed. Left open, it would
        // keep the object alive and the last creation would report ERROR_ALREADY_EXISTS.
        auto mine = px::CreateNamedMutex("PontrixEngineApp", true, &error);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(mine->IsOwnedByCaller());
        EXPECT_EQ(mine->Wait(50), px::WAIT_TIMEOUT);
    }
    auto opened = px::OpenNamedMutex("PontrixEngineApp", &error);
    EXPECT_NE(opened, nullptr);
    // Closed for the same reason as mine: after the kill no handle may remain.
    opened.reset();

    holder.Kill();
    auto after = px::CreateNamedMutex("PontrixEngineApp", true, &error);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(after->IsOwnedByCaller());
}

TEST_F(NamedMutexTest, OwnershipOfAKilledOwnerPassesOnAsAbandoned)
{
    HolderProcess holder("Shared", true);
    ASSERT_TRUE(holder.Started());
    std::uint32_t error = 0;
    // This handle stays open across the kill, so the object outlives its owner and the waiter
    // learns of the abandonment instead of finding a fresh mutex.
    auto mine = px::CreateNamedMutex("Shared", false, &error);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(mine->Wait(20), px::WAIT_TIMEOUT);
    holder.Kill();
    // WAIT_ABANDONED still grants ownership, which is why the Release below succeeds.
    EXPECT_EQ(mine->Wait(10000), px::WAIT_ABANDONED);
    EXPECT_TRUE(mine->Release());
    // Released properly, it is no longer abandoned.
    EXPECT_EQ(mine->Wait(0), px::WAIT_OBJECT_0);
    EXPECT_TRUE(mine->Release());
}

TEST_F(NamedMutexTest, AHolderWithoutOwnershipStillKeepsTheObject)
{
    HolderProcess holder("Held", false);
    ASSERT_TRUE(holder.Started());
    EXPECT_EQ(holder.Error(), 0u);
    std::uint32_t error = 0;
    // Initial ownership is requested but not granted, because the object already exists; the Wait
    // below takes it.
    auto mine = px::CreateNamedMutex("Held", true, &error);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS);
    // Not owned by anyone: free to take.
    EXPECT_EQ(mine->Wait(0), px::WAIT_OBJECT_0);
    EXPECT_TRUE(mine->Release());
}

TEST_F(NamedMutexTest, TwoMachinesDoNotCollide)
{
    std::uint32_t error = 99;
    auto inFirst = px::CreateNamedMutex("PontrixEngineApp", true, &error);
    ASSERT_NE(inFirst, nullptr);
    EXPECT_EQ(error, 0u);
    {
        // While this second machine lives, names resolve in it. Once the block ends the first
        // machine is in use again, so the same name finds inFirst.
        TempMachine second;
        auto inSecond = px::CreateNamedMutex("PontrixEngineApp", true, &error);
        ASSERT_NE(inSecond, nullptr);
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(inSecond->IsOwnedByCaller());
    }
    auto again = px::CreateNamedMutex("PontrixEngineApp", true, &error);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS);
}

TEST_F(NamedMutexTest, ClosingTheLastHandleEndsTheObject)
{
    std::uint32_t error = 0;
    auto missing = px::OpenNamedMutex("Gone", &error);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(error, 2u);

    auto a = px::CreateNamedMutex("Gone", false, &error);
    auto b = px::OpenNamedMutex("Gone", &error);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(error, 0u);
    a.reset();
    auto c = px::CreateNamedMutex("Gone", false, &error);
    EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS); // b still holds it
    b.reset();
    // Both remaining handles have to go before the next creation can start a new object and report
    // 0.
    c.reset();
    auto d = px::CreateNamedMutex("Gone", false, &error);
    EXPECT_EQ(error, 0u);
}

TEST_F(NamedMutexTest, NamesAreCheckedAndStoredSafely)
{
    std::uint32_t error = 0;
    EXPECT_EQ(px::CreateNamedMutex("", false, &error), nullptr);
    EXPECT_EQ(error, px::ERROR_INVALID_NAME);
    // One character over the limit: the names of exactly 260 characters below are accepted.
    EXPECT_EQ(px::CreateNamedMutex(std::string(261, 'n'), false, &error), nullptr);
    EXPECT_EQ(error, px::ERROR_INVALID_NAME);

    // Separators and escapes cannot reach outside the namespace or alias
    // another name.
    const std::string names[] = {
        "../../escape", "a/b", "a%2Fb", "Global\\PontrixEngineApp", ".hidden", "..",
        std::string(260, '/'), std::string(259, 'x') + "y", std::string(259, 'x') + "z",
    };
    // Keeping every mutex open exposes aliasing, because two names stored as one would make the
    // later creation report ERROR_ALREADY_EXISTS. The last two names differ only in their 260th
    // character, so cutting names short would show up too.
    std::vector<std::unique_ptr<px::NamedMutex>> held;
    for (const std::string& name : names) {
        auto m = px::CreateNamedMutex(name, true, &error);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(error, 0u) << name;
        EXPECT_EQ(m->Name(), name);
        held.push_back(std::move(m));
    }
    for (const std::string& name : names) {
        auto m = px::CreateNamedMutex(name, false, &error);
        EXPECT_EQ(error, px::ERROR_ALREADY_EXISTS) << name;
    }
    // A name that climbed out of its directory into this one would leave an entry beside
    // "objects".
    for (const auto& entry : std::filesystem::directory_iterator(machine_.Directory()))
        EXPECT_EQ(entry.path().filename(), "objects") << entry.path();
}

TEST_F(NamedMutexTest, OwnershipIsPerThreadAndRecursive)
{
    auto mutex = px::CreateNamedMutex("Threads", true);
    ASSERT_NE(mutex, nullptr);
    // The creation counted once and this wait counts again, so two releases are needed before
    // another thread can get in.
    EXPECT_EQ(mutex->Wait(0), px::WAIT_OBJECT_0); // recursive
    std::atomic<int> state{0};
    std::thread other([&] {
        EXPECT_FALSE(mutex->Release());
        EXPECT_EQ(px::GetLastError(), px::ERROR_NOT_OWNER);
        EXPECT_EQ(mutex->Wait(0), px::WAIT_TIMEOUT);
        state = 1;
        EXPECT_EQ(mutex->Wait(px::INFINITE), px::WAIT_OBJECT_0);
        state = 2;
        EXPECT_TRUE(mutex->Release());
    });
    // State 1 means the other thread has been refused and is about to wait without a limit.
    while (state.load() != 1)
        std::this_thread::yield();
    EXPECT_TRUE(mutex->Release());
    EXPECT_TRUE(mutex->IsOwnedByCaller()); // still once
    // The first release only lowers the count from two to one, so the other thread is still
    // blocked.
    EXPECT_EQ(state.load(), 1);
    EXPECT_TRUE(mutex->Release());
    other.join();
    EXPECT_EQ(state.load(), 2);
    // The count is already zero, so a third release is refused.
    EXPECT_FALSE(mutex->Release());
}
