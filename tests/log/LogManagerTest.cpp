/*
 * Posts lines to a log manager whose writer thread appends them to a sink in memory, to one that
 * blocks on demand, or to a real file. Each fixture test starts with a running manager and a fixed
 * clock, posts through the Write calls and then drains, which stops and joins the writer, so that
 * the result can be compared without racing it. The Write calls answer true when a line was posted
 * and false when the options, the kind or a missing file rule it out. The LogFile tests use files
 * without a manager, and the last test looks the log classes up by name.
 */
#include "support/Files.h"
#include "support/FixedTime.h"
#include "support/TempDir.h"

#include "log/LogManager.h"
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Collects what the writer thread appends.
class MemorySink : public CLogFile {
public:
    // Runs on the writer thread while the test may call Lines, hence the mutex in both. The view
    // owns no bytes, so each line is copied into a string of its own.
    bool Append(std::string_view bytes) override
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.emplace_back(bytes);
        return true;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Blocks the writer thread in its first append until released.
class StuckSink : public MemorySink {
public:
    px::Event entered{true, false};
    // Must stay signalled once set: a single Set has to let the first append and all those queued
    // behind it through the wait.
    px::Event release{true, false};
    bool Append(std::string_view bytes) override
    {
        entered.Set();
        release.Wait(px::INFINITE);
        return MemorySink::Append(bytes);
    }
};

class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any line is posted, so that each time in the expected lines is the fixed text
        // "Fri Dec 31 23:59:58 1999".
        log.SetLocalTimeSource(&FixedNow);
        ASSERT_TRUE(log.Start());
    }
    // Everything posted so far is written once this returns.
    void Drain()
    {
        log.Stop();
        // The limit turns a writer that hangs into a failed test instead of a run that never ends.
        // Later posts are refused, so a test drains once, after its last line.
        ASSERT_EQ(log.Join(10000), px::WAIT_OBJECT_0);
    }
    SessionLogFields Session() const
    {
        SessionLogFields s;
        s.client = "10.0.0.7";
        s.user = "bob";
        s.number = 42;
        s.description = "Telnet: host.example.com";
        return s;
    }

    CLogManager log;
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

} // namespace

TEST_F(LogManagerTest, DefaultServiceOptionsWriteRequestedAndTrafficButNotCreatedOrTerminated)
{
    const std::uint32_t options = ServiceLogKind::DefaultOptions;
    const SessionLogFields s = Session();
    EXPECT_FALSE(log.WriteSessionLog(sink, options, ServiceLogKind::Created, s, ""));
    EXPECT_TRUE(log.WriteSessionLog(sink, options, ServiceLogKind::Requested, s, ""));
    EXPECT_TRUE(log.WriteSessionLog(sink, options, ServiceLogKind::Traffic, s, ""));
    EXPECT_FALSE(log.WriteSessionLog(sink, options, ServiceLogKind::Terminated, s, "exit code 0"));
    EXPECT_FALSE(log.WriteSessionLog(sink, options, ServiceLogKind::Debug, s, "x"));
    EXPECT_TRUE(log.WriteServiceLog(sink, options, ServiceLogKind::ServiceMessage, "Service started"));
    EXPECT_FALSE(log.WriteServiceLog(sink, options, ServiceLogKind::Terminated, "not a service line"));
    Drain();
    // The session number 42 is padded to ten digits. The traffic counts are all zero because
    // Session() leaves them unset.
    const std::string head = "Fri Dec 31 23:59:58 1999\t10.0.0.7\tbob\t0000000042\t";
    EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                                 head + "Requested:\tTelnet: host.example.com\r\n",
                                 head + "Traffic\t 0\t0\t0\t0\t0s\r\n",
                                 "Fri Dec 31 23:59:58 1999\tService started\r\n",
                             }));
}

TEST_F(LogManagerTest, AuditNeedsAuditUserTheKindBitAndAFile)
{
    const SessionLogFields s = Session();
    EXPECT_FALSE(log.WriteUserLog(sink, false, 0xFFFFFFFFu, AuditLogKind::LoggedIn, s, ""))
        << "no AuditUser: nothing even with every option bit";
    EXPECT_TRUE(log.WriteUserLog(sink, true, AuditLogKind::LoggedIn, AuditLogKind::LoggedIn, s, ""));
    // The mask holds just the LoggedIn bit, so LoggedOut is dropped although auditing is on.
    EXPECT_FALSE(log.WriteUserLog(sink, true, AuditLogKind::LoggedIn, AuditLogKind::LoggedOut, s, ""));
    EXPECT_FALSE(log.WriteUserLog(nullptr, true, 0xFFFFFFFFu, AuditLogKind::LoggedIn, s, ""));
    // A kind from the service log is no audit kind, so even a mask with every bit set does not let
    // it through.
    EXPECT_FALSE(log.WriteUserLog(sink, true, 0xFFFFFFFFu, ServiceLogKind::Error, s, "no such audit kind"));
    Drain();
    // An audit line has no user column, unlike a session line: the client is followed directly by
    // the number.
    EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                                 "Fri Dec 31 23:59:58 1999\t10.0.0.7\t0000000042\tLogged in\r\n"}));
}

TEST_F(LogManagerTest, WithoutAnOpenFileNothingIsWrittenAndNothingRaised)
{
    LogFilePtr none;
    EXPECT_FALSE(log.WriteServiceLog(none, 0xFFFFFFFFu, ServiceLogKind::Error, "x"));
    EXPECT_FALSE(log.WriteSessionLog(none, 0xFFFFFFFFu, ServiceLogKind::Error, Session(), "x"));
    EXPECT_FALSE(log.Write(none, "%s\r\n", "x"));
    Drain();
}

TEST_F(LogManagerTest, WriteCutsLongTextAt2047Bytes)
{
    // Both forms of line overrun the limit with this text. The cut falls in the text and spares
    // the ending: the last two of the kMaxLogText bytes are still CR LF, so a cut line cannot run
    // into the next one.
    const std::string big(4000, 'q');
    EXPECT_TRUE(log.Write(sink, "%s\t%s\r\n", log.TimeText().c_str(), big.c_str()));
    EXPECT_TRUE(log.WriteSessionLog(sink, 0xFFFFFFFFu, ServiceLogKind::Error, Session(), big));
    Drain();
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), kMaxLogText);
    EXPECT_EQ(lines[0].substr(kMaxLogText - 2), "\r\n");
    EXPECT_EQ(lines[1].size(), kMaxLogText);
    EXPECT_EQ(lines[1].substr(kMaxLogText - 2), "\r\n");
}

TEST_F(LogManagerTest, AStrayLogMessageIsIgnored)
{
    // Neither 12345 nor 0 refers to a posted entry. The writer must skip both messages without
    // using the value; the line written after them shows that the thread lived on.
    px::PostThreadMessage(log.Id(), CLogManager::WM_LOG_ENTRY, 0, 12345);
    px::PostThreadMessage(log.Id(), CLogManager::WM_LOG_ENTRY, 0, 0);
    EXPECT_TRUE(log.WriteServiceLog(sink, 64, 64, "still alive"));
    Drain();
    EXPECT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(log.ExitCode(), 0);
}

TEST_F(LogManagerTest, LinesPostedAfterStopAreNotWritten)
{
    EXPECT_TRUE(log.WriteServiceLog(sink, 64, 64, "before"));
    Drain();
    // The post itself answers false, so a caller can tell that the line was dropped.
    EXPECT_FALSE(log.WriteServiceLog(sink, 64, 64, "after"));
    EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST_F(LogManagerTest, PostingNeverWaitsForASlowWriter)
{
    auto stuck = std::make_shared<StuckSink>();
    constexpr int kLines = 20000;
    ASSERT_TRUE(log.WriteServiceLog(stuck, 64, 64, "first"));
    // Without this wait the loop could finish before the writer reached its first append, and the
    // test would prove nothing.
    ASSERT_EQ(stuck->entered.Wait(10000), px::WAIT_OBJECT_0);
    // The writer is stuck inside its first append; every post must still return.
    int posted = 0;
    for (int i = 0; i < kLines; ++i)
        posted += log.WriteServiceLog(stuck, 64, 64, "line") ? 1 : 0;
    EXPECT_EQ(posted, kLines);
    // This read does not block: the stuck append waits for its release before it takes the sink's
    // mutex.
    EXPECT_TRUE(stuck->Lines().empty()) << "the writer was still stuck while we posted";
    // Must come before Drain, or the join would run into its limit.
    stuck->release.Set();
    Drain();
    EXPECT_EQ(stuck->Lines().size(), static_cast<std::size_t>(kLines + 1));
}

TEST_F(LogManagerTest, LinesFromManyThreadsKeepEachThreadsOrderInTheFile)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    LogFilePtr file = CLogFile::Open(dir.Path() + "/Logs", "WWW");
    ASSERT_TRUE(file);
    constexpr int kThreads = 6;
    constexpr int kEach = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                log.Write(file, "%d\t%d\r\n", t, i);
        });
    // All posts must be in before Drain stops the manager, because later ones would be refused and
    // the total would fall short of 6 * 1500 = 9000.
    for (auto& w : writers)
        w.join();
    file.reset(); // the owner closes; the queued lines keep the file
    Drain();

    std::istringstream in(ReadFile(dir.Path() + "/Logs/WWW.log"));
    // The number expected next from each thread. Lines of different threads may mix freely, but
    // those of one thread must count 0, 1, 2 and so on without a gap or a repeat.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        // getline removes the line feed only, so a whole line still ends in its carriage return; a
        // torn one would fail here or in the scan below.
        ASSERT_EQ(line.back(), '\r');
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d\t%d", &t, &i), 2) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kEach);
}

TEST(LogFile, OpenCreatesOneDirectoryLevelAndAppends)
{
    TempDir dir;
    {
        // The block closes the file at its end, so the second Open meets an existing file and has
        // to append to it instead of emptying it.
        LogFilePtr f = CLogFile::Open(dir.Path() + "/Audit", "alice");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->Path(), dir.Path() + "/Audit/alice.log");
        f->Append("one\r\n");
    }
    {
        LogFilePtr f = CLogFile::Open(dir.Path() + "/Audit", "alice");
        ASSERT_TRUE(f);
        f->Append("two\r\n");
    }
    EXPECT_EQ(ReadFile(dir.Path() + "/Audit/alice.log"), "one\r\ntwo\r\n");
}

TEST(LogFile, OpenFailsForUnusableDirectoriesNamesAndNonFiles)
{
    TempDir dir;
    EXPECT_FALSE(CLogFile::Open(dir.Path() + "/missing/Logs", "WWW")) << "only the last level is created";
    // The name must be a single path component: anything that is empty, a dot entry or contains a
    // slash is refused.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"})
        EXPECT_FALSE(CLogFile::Open(dir.Path(), bad)) << "name '" << bad << "'";
    std::string fifo = dir.Path() + "/pipe.log";
    // Nobody reads this FIFO, and a blocking open for writing would wait for a reader, so the
    // refusal must also come without waiting.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(CLogFile::Open(dir.Path(), "pipe"));
    std::filesystem::create_directory(dir.Path() + "/dir.log");
    EXPECT_FALSE(CLogFile::Open(dir.Path(), "dir"));
}

TEST(LogManagerClass, IsCreatableByNameAndSerialisableWithSchema1)
{
    const px::RuntimeClass* cls = px::RuntimeClass::FromName("CLogManager");
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(cls->IsSerializable());
    EXPECT_EQ(cls->Schema(), 1);
    std::unique_ptr<CLogManager> made = px::CreateObjectAs<CLogManager>("CLogManager");
    ASSERT_TRUE(made);
    // Creating a manager by name does not start its thread; that takes a call of Start.
    EXPECT_FALSE(made->IsRunning());

    const px::RuntimeClass* entry = px::RuntimeClass::FromName("CLogEntry");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->IsCreatable());
    EXPECT_FALSE(entry->IsSerializable());
}
