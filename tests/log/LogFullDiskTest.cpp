// Log files on a full disk: each line is written whole or not at all, lost
// lines are counted, and the first line that fits again is preceded by
// "N log lines lost (disk full)" and an event-log warning.
//
// Two disks: a file whose writes are cut short and then refused (ENOSPC) at
// a byte budget the test sets, and a real tmpfs of a few pages mounted in a
// mount namespace of a child process (reached through /proc/<child>/root).
#include "support/Files.h"
#include "support/FixedTime.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include "log/LogManager.h"
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kTime = "Fri Dec 31 23:59:58 1999";

// A real file whose writes move at most 7 bytes at a time, are interrupted
// now and then, and fail with ENOSPC once the budget is spent.
class FillingFile : public CLogFile {
public:
    FillingFile(int fd, std::string path) : CLogFile(fd, std::move(path)) {}
    std::atomic<long> budget{0};

protected:
    long WriteSome(const char* data, std::size_t size) override
    {
        if (++calls_ % 5 == 0) {
            errno = EINTR;
            return -1;
        }
        long room = budget.load();
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        long n = std::min<long>({static_cast<long>(size), 7, room});
        budget -= n;
        return CLogFile::WriteSome(data, static_cast<std::size_t>(n));
    }

private:
    int calls_ = 0;
};

class LogFullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        log.SetLocalTimeSource(&FixedNow);
        log.SetWarningReporter([this](const std::string& text) {
            std::lock_guard<std::mutex> g(mu);
            warnings.push_back(text);
        });
        ASSERT_TRUE(log.Start());
    }
    void Drain()
    {
        log.Stop();
        ASSERT_EQ(log.Join(10000), px::WAIT_OBJECT_0);
    }
    static std::string Line(int i)
    {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s\tline %04d %s\r\n", kTime.c_str(), i, std::string(70, 'x').c_str());
        return buf; // 107 bytes
    }
    static std::string Notice(std::uint64_t lost)
    {
        return kTime + "\t" + std::to_string(lost) + " log lines lost (disk full)\r\n";
    }
    std::vector<std::string> Warnings()
    {
        std::lock_guard<std::mutex> g(mu);
        return warnings;
    }

    CLogManager log;
    std::mutex mu;
    std::vector<std::string> warnings;
};

} // namespace

TEST_F(LogFullDisk, ShortWritesAndAFullDiskLeaveOnlyWholeLinesAndTheCountOfTheLostOnes)
{
    TempDir dir;
    const std::string path = dir.Path() + "/Telnet.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    auto file = std::make_shared<FillingFile>(fd, path);
    file->budget = 5 * 107 + 50; // five lines and half of the sixth

    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(log.WriteText(file, Line(i)));
    ASSERT_TRUE(WaitUntil([&] { return file->LostLines() == 5; })) << file->LostLines();
    EXPECT_TRUE(Warnings().empty());

    // Still full: the notice does not fit either (cut after 30 bytes), and the
    // line behind it is lost too.
    file->budget = 30;
    ASSERT_TRUE(log.WriteText(file, Line(11)));
    ASSERT_TRUE(WaitUntil([&] { return file->LostLines() == 6; }));

    file->budget = 1 << 20;
    ASSERT_TRUE(log.WriteText(file, Line(12)));
    ASSERT_TRUE(log.WriteText(file, Line(13)));
    Drain();

    std::string expected;
    for (int i = 1; i <= 5; ++i)
        expected += Line(i);
    expected += Notice(6) + Line(12) + Line(13);
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(file->LostLines(), 0u);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"6 log lines lost (disk full) in " + path});
}

namespace {

// A tmpfs of a few pages, mounted on `dir` in the mount namespace of a child
// process that only waits; Path() reaches it from this process.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& dir, const char* options)
    {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        char uidMap[64], gidMap[64];
        std::snprintf(uidMap, sizeof uidMap, "0 %u 1\n", static_cast<unsigned>(uid));
        std::snprintf(gidMap, sizeof gidMap, "0 %u 1\n", static_cast<unsigned>(gid));
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            auto put = [](const char* file, const char* text) {
                int f = ::open(file, O_WRONLY);
                bool ok = f >= 0 && ::write(f, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
                if (f >= 0)
                    ::close(f);
                return ok;
            };
            char ok = 0;
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
                put("/proc/self/uid_map", uidMap) && put("/proc/self/gid_map", gidMap) &&
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("pontrix-test", dir.c_str(), "tmpfs", 0, options) == 0)
                ok = 1;
            ssize_t w = ::write(ready[1], &ok, 1);
            (void)w;
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char ok = 0;
        mounted_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        path_ = "/proc/" + std::to_string(pid_) + "/root" + dir;
    }
    ~SmallTmpfs()
    {
        if (hold_ >= 0)
            ::close(hold_); // the child ends, and its namespace with it
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool Mounted() const { return mounted_; }
    const std::string& Path() const { return path_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool mounted_ = false;
    std::string path_;
};

// Fills the file system at dir with one file, then frees one page of it.
// The file's path, or "" when it could not.
std::string FillAllButOnePage(const std::string& dir)
{
    const std::string path = dir + "/filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return {};
    const std::string page(4096, 'f');
    off_t size = 0;
    for (;;) {
        ssize_t n = ::write(fd, page.data(), page.size());
        if (n <= 0)
            break;
        size += n;
    }
    bool ok = errno == ENOSPC && size >= 4096 && ::ftruncate(fd, size - 4096) == 0;
    ::close(fd);
    return ok ? path : std::string();
}

} // namespace

TEST_F(LogFullDisk, OnARealFullTmpfsLinesAreLostWholeAndCountedWhenSpaceReturns)
{
    TempDir dir;
    const std::string mountPoint = dir.Path() + "/Logs";
    ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
    SmallTmpfs disk(mountPoint, "size=64k,mode=0777");
    if (!disk.Mounted())
        GTEST_SKIP() << "user and mount namespaces are not available here";
    const std::string filler = FillAllButOnePage(disk.Path());
    ASSERT_FALSE(filler.empty());

    LogFilePtr file = CLogFile::Open(disk.Path(), "Telnet");
    ASSERT_TRUE(file);
    // Lines of 107 bytes into one free page: about 38 fit, the rest do not.
    constexpr int kPosted = 50;
    const std::size_t kLine = Line(1).size();
    for (int i = 1; i <= kPosted; ++i)
        ASSERT_TRUE(log.WriteText(file, Line(i)));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(file->Path()).size() / kLine + file->LostLines() == kPosted; }))
        << file->LostLines() << " lost, file size " << ReadFile(file->Path()).size();
    const std::uint64_t lost = file->LostLines();
    const int written = kPosted - static_cast<int>(lost);
    ASSERT_GT(lost, 0u) << "the disk did not fill";
    ASSERT_GT(written, 0);
    EXPECT_EQ(ReadFile(file->Path()).size(), static_cast<std::size_t>(written) * kLine) << "a fragment was left";
    EXPECT_TRUE(Warnings().empty());

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(log.WriteText(file, Line(51)));
    ASSERT_TRUE(log.WriteText(file, Line(52)));
    Drain();

    std::string expected;
    for (int i = 1; i <= written; ++i)
        expected += Line(i);
    expected += Notice(lost) + Line(51) + Line(52);
    EXPECT_EQ(ReadFile(file->Path()), expected);
    EXPECT_EQ(Warnings(), std::vector<std::string>{std::to_string(lost) + " log lines lost (disk full) in " +
                                                   file->Path()});
}
