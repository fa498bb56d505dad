// Sessions on real loopback connections: accept, registration and numbers,
// the lines of both logs, refused access, idle time-outs, the single end,
// session values, and a thread that ends without an end.

#include "support/FrameworkFixture.h"

#include "framework/TCPSession.h"
#include "net/X1SocketException.h"
#include "platform/Currency.h"
#include "policy/Right.h"
#include "remote/PXDataObject.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

namespace {

using Sessions = FrameworkFixture;

// A session whose first protocol step fails.
class CFailingStartSession : public CEchoTestSession {
public:
    // The callable is taken by value and moved into the member, so the session holds a copy of its
    // own and does not depend on how long the caller's lives.
    CFailingStartSession(px::SOCKET handle, std::function<void()> raise)
        : CEchoTestSession(handle), raise_(std::move(raise))
    {
    }
    // Throws whatever raise_ throws. The base version is not called, so the failure comes before
    // any protocol step of the echo session could send text; the test that uses this class expects
    // the client to receive nothing at all.
    void Initialize() override { raise_(); }

private:
    std::function<void()> raise_;
};

// Reads the decimal digits at the start of the text. Leading zeros do no harm, as the base is ten:
// "0000000012" gives 12. Text without a leading number makes std::stoul throw, which fails the
// test that called it.
std::uint32_t Number(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text)); }

// Two clients of one service from the same address make two sessions under one machine. The events
// are read straight after the second echo, without a wait, so creation must be recorded before a
// session answers its client.
TEST_F(Sessions, AcceptedClientsAreRegisteredAndNumberedInTurn)
{
    CTestService& service = StartService("Echo");
    px::SOCKET a = Connect(service);
    Echo(a, "hello\n");
    px::SOCKET b = Connect(service);
    Echo(b, "again\n");

    auto created = engine_->Events(EngineEvent::SessionCreated);
    ASSERT_EQ(created.size(), 2u);
    // The set drops duplicates and sorts, so a size of two proves the numbers differ, and rbegin
    // against begin compares larger with smaller whichever event came first. With 5 and 6 the
    // check is 6 == 5 + 1. The values themselves are not fixed, because earlier tests in the
    // process may have used up numbers.
    std::set<std::uint32_t> numbers{Number(created[0].text2), Number(created[1].text2)};
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(*numbers.rbegin(), *numbers.begin() + 1);
    EXPECT_EQ(created[0].text1, "127.0.0.1");

    auto added = engine_->Events(EngineEvent::MachineAdded);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].text1, "127.0.0.1");
    EXPECT_EQ(added[0].text2, "Guest");
    EXPECT_EQ(added[0].text3, "0");
    WithSession("127.0.0.1", [&](CSession& s) {
        EXPECT_EQ(s.GetUserName(), "Guest");
        EXPECT_EQ(s.GetAuthenticationLevel(), 0);
        EXPECT_EQ(s.GetMachine()->SessionCount(), 2u);
    });

    CloseClient(a);
    CloseClient(b);
    // The wait is for the machine, and the SessionEnded events are then counted without another
    // wait. Both ends must therefore be recorded before the machine's removal is announced.
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::MachineRemoved, {}, kWait));
    EXPECT_EQ(engine_->Events(EngineEvent::SessionEnded).size(), 2u);
    EXPECT_TRUE(engine_->WaitForNoMachines(kWait));
}

// The first session of a process is number 1: checked in a fresh process.
TEST_F(Sessions, FirstSessionOfTheProcessIsNumberOne)
{
    // The test body runs twice. The parent finds the variable unset and goes on to start this same
    // program again; the child finds it set, makes the real check and returns here, which keeps it
    // from starting a further child.
    if (std::getenv("PX_FIRST_SESSION_CHILD") != nullptr) {
        CTestService& service = StartService("First");
        px::SOCKET c = Connect(service);
        Echo(c, "x\n");
        auto created = engine_->Events(EngineEvent::SessionCreated);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].text2, "1");
        return;
    }
    // The child inherits the variable through the environment, so it must be set before the
    // program starts. It is removed again afterwards, so that a repeated run of this test in the
    // parent does not take the child's branch.
    setenv("PX_FIRST_SESSION_CHILD", "1", 1);
    // /proc/self/exe is the Linux link to the running program, so no path has to be known. The
    // filter repeats this test's suite and name as text and must be changed along with them.
    ProgramResult r = RunProgram("/proc/self/exe", {"--gtest_filter=Sessions.FirstSessionOfTheProcessIsNumberOne"});
    unsetenv("PX_FIRST_SESSION_CHILD");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A filter that matches no test can also end with exit code 0. The summary line shows that one
    // test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// One row of the log test: the option value given to the service and the optional lines it lets
// through. The Traffic line has no flag here because both rows expect it.
struct LogCase {
    std::uint32_t options;
    bool created;    // bit 4
    bool terminated; // bit 32
};

// WithParamInterface adds GetParam() to the usual fixture, so the parameterised test keeps the
// engine, the service helpers and the log paths.
class SessionLogLines : public FrameworkFixture, public ::testing::WithParamInterface<LogCase> {};

// Runs one session of four bytes, builds the rows the options should allow and compares them with
// the service's log in order. The audit log is then compared with one fixed list for both
// parameters.
TEST_P(SessionLogLines, BothLogsGetTheLinesTheirOptionsAllow)
{
    const LogCase& param = GetParam();
    AuditUser("Guest");
    CTestService& service = StartService("Logged", [&](CTestService& s) { s.m_LogOptions = param.options; });
    px::SOCKET c = Connect(service);
    Echo(c, "abcd");
    CloseClient(c);
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait));
    std::uint32_t number = Number(engine_->Events(EngineEvent::SessionCreated).at(0).text2);
    // Both logs show the number padded with zeros to ten digits, so 12 becomes 0000000012. The
    // largest 32-bit value, 4294967295, has exactly ten digits, so ten characters and the end mark
    // fit into the sixteen.
    char numberText[16];
    std::snprintf(numberText, sizeof numberText, "%010u", number);

    // The condition must match the options. With Terminated switched off, waiting for that line
    // would run into the time limit, so the Traffic line is enough there; otherwise both must have
    // arrived before the lines are read.
    auto serviceLines = LogLinesWhen(LogPath("Logged"), [&](const std::string& t) {
        return Contains(t, "Traffic") && (!param.terminated || Contains(t, "Terminated"));
    });
    std::vector<std::vector<std::string>> sessionLines;
    for (auto& line : serviceLines) {
        auto f = Fields(line);
        // The shortest session row, Terminated, has four expected columns after the leading one,
        // five in all. A higher limit would lose it, and a lower one could let the service's own
        // lines in.
        if (f.size() >= 5)
            sessionLines.push_back(f);
    }
    std::vector<std::vector<std::string>> expected;
    if (param.created)
        expected.push_back({"127.0.0.1", "Guest", numberText, "Created:", ""});
    // The columns are compared as exact text, including the blank in front of the first 4. The
    // four bytes of "abcd" went each way, which gives the two fours.
    expected.push_back({"127.0.0.1", "Guest", numberText, "Traffic", " 4", "4", "0", "0"});
    if (param.terminated)
        expected.push_back({"127.0.0.1", "Guest", numberText, "Terminated exit code 0"});
    // Stops the test when the counts differ, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(sessionLines.size(), expected.size()) << ReadWholeFile(LogPath("Logged"));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Drops the leading column, which is not compared. What is left starts with the client's
        // address, as the expected rows do.
        std::vector<std::string> got(sessionLines[i].begin() + 1, sessionLines[i].end());
        if (expected[i][3] == "Traffic") {
            // Eight expected columns plus the duration make nine. The duration changes from run to
            // run, so its unit is checked and the column is then removed before the comparison.
            ASSERT_EQ(got.size(), 9u);
            EXPECT_EQ(got.back().back(), 's'); // seconds since the start
            got.pop_back();
        }
        EXPECT_EQ(got, expected[i]);
    }

    // The audit log does not depend on the service's options.
    auto audit = LogLinesWhen(AuditPath("Guest"), [](const std::string& t) { return Contains(t, "Terminated"); });
    std::vector<std::string> kinds;
    for (auto& line : audit) {
        auto f = Fields(line);
        // An audit line has no user column, so everything after the address sits one place further
        // left than in the service's log: the number is at index 2 and the kind at index 3.
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[1], "127.0.0.1");
        EXPECT_EQ(f[2], numberText);
        kinds.push_back(f[3]);
        if (f[3] == "Traffic") {
            EXPECT_EQ(std::vector<std::string>(f.begin() + 4, f.end() - 1),
                      (std::vector<std::string>{" 4", "4", "0", "0"}));
        }
    }
    // The audit log writes Created without the colon that the service's log has. All three kinds
    // are expected even for the row whose options suppress two of them in the service's log.
    EXPECT_EQ(kinds, (std::vector<std::string>{"Created", "Traffic", "Terminated exit code 0"}));
}

// 255 sets all eight low bits. 219 is 255 - 4 - 32, so it differs from the first value in just the
// two bits under test.
INSTANTIATE_TEST_SUITE_P(Options, SessionLogLines,
                         ::testing::Values(LogCase{219, false, false}, LogCase{255, true, true}));

// A refused client still gets a full session: it is created, told of the refusal and ended with
// code 1, and both logs show these steps in the same order.
TEST_F(Sessions, RefusedClientGetsTheLinesInOrderAndCodeOne)
{
    AuditUser("Guest");
    CTestService& service = StartService("Closed", [](CTestService& s) {
        s.m_LogOptions = 255;
        s.GetAccessRights().SetIncludeDefaultRights(0); // and no recipient of its own
    });
    px::SOCKET c = Connect(service);
    bool closed = false;
    // The comparison covers everything received up to the close, so a greeting or an echo before
    // the refusal would fail it. The flag tells a real close from a wait that ran out.
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "Access Denied\r\n");
    EXPECT_TRUE(closed);

    auto lines = LogLinesWhen(LogPath("Closed"), [](const std::string& t) { return Contains(t, "Terminated"); });
    std::vector<std::string> kinds;
    for (auto& line : lines) {
        auto f = Fields(line);
        // Joining the following column to the kind makes the comparison below demand that this
        // column is empty, since the expected entry is the bare "Failed authorisation:".
        if (f.size() >= 5)
            kinds.push_back(f[4] == "Failed authorisation:" ? f[4] + f[5] : f[4]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Created:", "Failed authorisation:", "Traffic",
                                               "Terminated exit code 1"}));
    auto audit = LogLinesWhen(AuditPath("Guest"), [](const std::string& t) { return Contains(t, "Terminated"); });
    std::vector<std::string> auditKinds;
    for (auto& line : audit)
        auditKinds.push_back(Fields(line).at(3));
    EXPECT_EQ(auditKinds, (std::vector<std::string>{"Created", "Failed authorisation:", "Traffic",
                                                    "Terminated exit code 1"}));
}

TEST_F(Sessions, IdleSessionEndsWithCodeTwoAtTheWalk)
{
    CTestService& service = StartService("Idle", [](CTestService& s) {
        s.m_LogOptions = 255;
        s.m_SessionTimeout = 1;
    });
    px::SOCKET c = Connect(service);
    Echo(c, "start\n");
    // Taken after the echo has come back, so the session's idle time began a little earlier than
    // this clock. That is why the lower bound below is 900 ms and not the full 1000.
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    RecvUntilClosed(c, 1000 + 2000 + kWait, &closed); // the time-out, the walk, and slack
    auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(idle, std::chrono::milliseconds(900)); // not before its time-out
    auto lines = LogLinesWhen(LogPath("Idle"), [](const std::string& t) { return Contains(t, "Terminated"); });
    EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 2"));
}

TEST_F(Sessions, WithoutTimeOutSessionsNoSessionEndsForIdleness)
{
    CTestService& service = StartService("Awake", [](CTestService& s) {
        s.m_TimeOutSessions = 0;
        s.m_SessionTimeout = 1;
    });
    px::SOCKET c = Connect(service);
    Echo(c, "start\n");
    // Longer than the one-second time-out, so the session would be due if time-outs counted for
    // it. The walk and the message to its thread are then both tried, and neither may end it.
    px::Sleep(1300);
    engine_->machines.CheckIdleTimeouts();
    WithSession("127.0.0.1", [](CSession& s) { px::PostThreadMessage(s.Id(), CSession::WM_SESSION_CHECK_IDLE, 0, 0); });
    Echo(c, "still here\n");
    EXPECT_TRUE(engine_->Events(EngineEvent::SessionEnded).empty());
}

// Fixture for tests that decide themselves when idleness is checked. With the regular walk
// running, a session could end before the step that is meant to end it.
class OwnThreadIdleCheck : public FrameworkFixture {
protected:
    // Set in the constructor because GoogleTest calls SetUp after it, so the choice is already
    // made when the fixture is set up.
    OwnThreadIdleCheck() { idleWalk_ = false; }
};

// The walk remembers the earliest deadline of a machine's sessions: what
// comes later (a session with a shorter time-out, a time-out shortened in
// place) must still be seen by the next walk.
TEST_F(OwnThreadIdleCheck, TheWalkSeesDeadlinesThatComeAfterItLooked)
{
    for (bool shortenInPlace : {false, true}) {
        SCOPED_TRACE(shortenInPlace ? "time-out shortened in place" : "second session with a short time-out");
        // Gives each round service names of its own: LongA and ShortA, then LongB.
        std::string suffix = shortenInPlace ? "B" : "A";
        CTestService& lasting = StartService("Long" + suffix, [](CTestService& s) { s.m_SessionTimeout = 3600; });
        px::SOCKET keep = Connect(lasting);
        Echo(keep, "start\n");
        engine_->machines.CheckIdleTimeouts(); // nothing due for an hour
        px::SOCKET brief = px::INVALID_SOCKET;
        if (shortenInPlace) {
            // Shortens the time-out of the session the earlier walk has already looked at, from
            // 3600 seconds to one, without adding a session to the machine.
            WithSession("127.0.0.1", [](CSession& s) { s.SetIdleTimeout(true, 1); });
        } else {
            CTestService& quick = StartService("Short" + suffix, [](CTestService& s) { s.m_SessionTimeout = 1; });
            brief = Connect(quick);
            Echo(brief, "start\n");
        }
        px::Sleep(1300);
        engine_->machines.CheckIdleTimeouts();
        bool closed = false;
        // The session that must end differs by round: the long-lived one whose time-out was
        // shortened, or the second, short one. The other round's socket would never be closed
        // here.
        RecvUntilClosed(shortenInPlace ? keep : brief, kWait, &closed);
        EXPECT_TRUE(closed);
        if (!shortenInPlace)
            Echo(keep, "still here\n"); // the long one is left alone
        CloseClient(keep);
        if (brief != px::INVALID_SOCKET)
            CloseClient(brief);
        // Waits up to 500 times 10 ms, five seconds, for the machine to go. The next round must
        // start with a new machine, not with one that still remembers a deadline from this round.
        for (int i = 0; i < 500 && engine_->machines.FindMachine("127.0.0.1") != nullptr; ++i)
            px::Sleep(10);
    }
}

TEST_F(OwnThreadIdleCheck, MessageToTheSessionThreadChecksIdleness)
{
    CTestService& service = StartService("Self", [](CTestService& s) { s.m_SessionTimeout = 1; });
    px::SOCKET c = Connect(service);
    Echo(c, "start\n");
    // Before the deadline the check lets the session be.
    WithSession("127.0.0.1", [](CSession& s) { px::PostThreadMessage(s.Id(), CSession::WM_SESSION_CHECK_IDLE, 0, 0); });
    // Shows that the early check left the session alone. The sleep starts after this answer, so
    // its 1200 ms exceed the one-second time-out even if the echo restarted the idle time.
    Echo(c, "early\n");
    px::Sleep(1200);
    WithSession("127.0.0.1", [](CSession& s) { px::PostThreadMessage(s.Id(), CSession::WM_SESSION_CHECK_IDLE, 0, 0); });
    StandInEngine::Event ended;
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait, &ended));
    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
}

TEST_F(Sessions, EndingTwiceWritesTheEndLinesOnce)
{
    AuditUser("Guest");
    CTestService& service = StartService("Twice", [](CTestService& s) { s.m_LogOptions = 255; });
    px::SOCKET c = Connect(service);
    Echo(c, "x\n");
    ASSERT_TRUE(SendText(c, "END2\n"));
    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(engine_->WaitForNoMachines(kWait));
    // Gives a surplus end line time to reach the files. Counting at once could miss a second line
    // that was still on its way.
    px::Sleep(100);
    std::string log = WaitForFile(LogPath("Twice"), [](const std::string& t) { return Contains(t, "Terminated"); }, kWait);
    // Counts the places where part occurs. Each search starts one character after the last hit,
    // and text without a hit gives 0 because the first find already returns npos.
    auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(log, "\tTraffic\t"), 1);
    EXPECT_EQ(count(log, "\tTerminated "), 1);
    EXPECT_EQ(count(ReadWholeFile(AuditPath("Guest")), "\tTerminated "), 1);
    EXPECT_EQ(engine_->Events(EngineEvent::SessionEnded).size(), 1u);
}

// The engine's walk and the session's own protocol end the same session at
// the same moment, many times over: exactly one end each time.
TEST_F(Sessions, ConcurrentEndsActOnce)
{
    CTestService& service = StartService("Race", [](CTestService& s) { s.m_LogOptions = 255; });
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        px::SOCKET c = Connect(service);
        Echo(c, "go\n");
        // The guard keeps the machine and its list of sessions in place while the loop runs. The
        // null check is needed because the protocol's own end may win the race and the machine may
        // be gone already.
        std::thread ender([&] {
            CMachineMap::Guard lock(engine_->machines);
            if (CMachine* m = engine_->machines.FindMachine("127.0.0.1"))
                for (CSession* s : m->Sessions())
                    s->EndSession(CSession::kExitIdle);
        });
        // The result is not checked: the other thread may have ended the session first, and a
        // failed send is then a normal outcome.
        SendText(c, "END2\n");
        // The thread uses this test's variables by reference and must be finished before the round
        // goes on.
        ender.join();
        bool closed = false;
        RecvUntilClosed(c, kWait, &closed);
        EXPECT_TRUE(closed);
        CloseClient(c);
        // With the table empty, the next round's ending thread can meet no session but the new
        // one.
        ASSERT_TRUE(engine_->WaitForNoMachines(kWait));
    }
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
    EXPECT_EQ(engine_->Events(EngineEvent::SessionEnded).size(), static_cast<std::size_t>(kRounds));
    std::string log = WaitForFile(
        LogPath("Race"),
        [&](const std::string& t) {
            int n = 0;
            for (std::size_t at = t.find("\tTerminated "); at != std::string::npos; at = t.find("\tTerminated ", at + 1))
                ++n;
            // Accepts more than the expected number, so that a surplus line reaches the exact
            // comparison below instead of being hidden by a time-out.
            return n >= kRounds;
        },
        kWait);
    int terminated = 0;
    for (std::size_t at = log.find("\tTerminated "); at != std::string::npos; at = log.find("\tTerminated ", at + 1))
        ++terminated;
    EXPECT_EQ(terminated, kRounds);
}

TEST_F(Sessions, SessionValuesComeFromTheSessionAndItsUser)
{
    {
        // The inner block releases the lock on the user database before the service starts and a
        // session needs the Guest record.
        CGroupMemberDatabase::Guard lock(engine_->users);
        CUser* guest = engine_->users.GetUser("Guest");
        ASSERT_NE(guest, nullptr);
        // These five values equal the property numbers under which the session reports them, so
        // the loop further down can compare each property with its own number.
        guest->m_ClientSendTraffic = 6;
        guest->m_ClientRecvTraffic = 7;
        guest->m_NonClientSendTraffic = 8;
        guest->m_NonClientRecvTraffic = 9;
        guest->m_TimeOnLine = 10;
        // The count is in ten-thousandths, so -25000 is -2.5. A fraction on a negative amount
        // tells truncation, which gives -2, from rounding down, which would give -3.
        guest->m_OpeningBalance = px::Currency::FromCount(-25000); // -2.5000
    }
    CTestService& service = StartService("Values");
    px::SOCKET c = Connect(service);
    Echo(c, "v\n");
    // The client's own port is what the session sees as the remote port, and property 1 must
    // report it.
    px::SocketAddress local;
    ASSERT_EQ(px::GetSockName(c, local), 0);

    WithSession("127.0.0.1", [&](CSession& s) {
        auto value = [&](std::uint32_t property) {
            CPXDataObject v;
            s.GetSessionValue(property, v);
            return v;
        };
        EXPECT_EQ(value(0).GetDataType(), CPXDataObject::kText);
        EXPECT_EQ(value(0).GetText(), "127.0.0.1");
        EXPECT_EQ(value(1).GetDataType(), CPXDataObject::kUnsigned);
        EXPECT_EQ(value(1).GetUnsigned(), local.port);
        EXPECT_EQ(value(2).GetUnsigned(), 0u);
        EXPECT_EQ(value(4).GetText(), "Guest");
        EXPECT_EQ(value(5).GetDataType(), CPXDataObject::kSigned);
        EXPECT_EQ(value(5).GetInteger(), 0);
        for (std::uint32_t p = 6; p <= 10; ++p) {
            EXPECT_EQ(value(p).GetDataType(), CPXDataObject::kUnsigned) << p;
            EXPECT_EQ(value(p).GetUnsigned(), p) << p;
        }
        EXPECT_EQ(value(11).GetDataType(), CPXDataObject::kSigned);
        EXPECT_EQ(value(11).GetInteger(), -2); // -2.5 truncated toward zero
        // A property number outside the known ones reads as 0.
        EXPECT_EQ(value(77).GetUnsigned(), 0u);
    });

    // Without a user record the user's values stay empty.
    engine_->users.Remove("Guest");
    WithSession("127.0.0.1", [&](CSession& s) {
        CPXDataObject v;
        s.GetSessionValue(6, v);
        EXPECT_EQ(v.GetDataType(), CPXDataObject::kText);
        EXPECT_EQ(v.GetText(), "");
    });
}

TEST_F(Sessions, SessionHandedOverWithANumberKeepsItAndIsNotAnnounced)
{
    // Fits into 32 unsigned bits but lies above 2147483647, so any step that treated the number as
    // signed would show up.
    constexpr std::uint32_t kNumber = 3999999999u;
    CTestService& service = StartService("Handed", {}, [](px::SOCKET handle) -> CTCPSession* {
        // The number is set before the service receives the session, so it is there when the
        // session is registered. Registration must keep it and leave out the SessionCreated event,
        // while the end is still announced with this number.
        auto* session = new CEchoTestSession(handle);
        session->SetSessionNumber(kNumber);
        return session;
    });
    px::SOCKET c = Connect(service);
    Echo(c, "n\n");
    EXPECT_TRUE(engine_->Events(EngineEvent::SessionCreated).empty());
    WithSession("127.0.0.1", [&](CSession& s) { EXPECT_EQ(s.GetSessionNumber(), kNumber); });
    CloseClient(c);
    StandInEngine::Event ended;
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait, &ended));
    EXPECT_EQ(ended.text2, "3999999999");
}

// The exception leaves the protocol without any call to end the session. The test expects the
// cleanup all the same: the machine removed, an error line, a last line with code 1 and no session
// object left.
TEST_F(Sessions, ThreadThatEndsWithoutAnEndStillLeavesItsMachine)
{
    CTestService& service = StartService("Faulty", [](CTestService& s) { s.m_LogOptions = 255; });
    px::SOCKET c = Connect(service);
    Echo(c, "fine\n");
    ASSERT_TRUE(SendText(c, "THROW\n"));
    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::MachineRemoved, {}, kWait));
    auto lines = LogLinesWhen(LogPath("Faulty"), [](const std::string& t) { return Contains(t, "Terminated"); });
    bool error = false;
    for (auto& line : lines)
        error = error || Contains(line, "\tError:\tCaught unknown exception in CTCPSession::Run() - terminating");
    EXPECT_TRUE(error);
    EXPECT_TRUE(Contains(lines.back(), "\tTerminated exit code 1"));
    EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
}

TEST_F(Sessions, FailureWhileTheThreadStartsIsLoggedAndEndsWithCodeOne)
{
    struct Case {
        const char* service;
        std::function<void()> raise;
        const char* message;
    };
    // One case throws the socket exception, whose text must appear in the log. The other throws an
    // int, which no handler for an exception class would catch, so it reaches the general handler
    // and has no text to show.
    const Case cases[] = {
        {"StartSocket", [] { throw X1SocketException(0, "greeting lost"); },
         "Caught socket exception in CTCPSession::InitInstance() greeting lost - terminating"},
        {"StartUnknown", [] { throw 7; }, "Caught unknown exception in CTCPSession::InitInstance() - terminating"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.service);
        // A copy for the factory to capture by value, so the factory does not refer to the table
        // of cases.
        auto raise = k.raise;
        CTestService& service = StartService(
            k.service, [](CTestService& s) { s.m_LogOptions = 255; },
            [raise](px::SOCKET handle) -> CTCPSession* { return new CFailingStartSession(handle, raise); });
        px::SOCKET c = Connect(service);
        bool closed = false;
        EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "");
        EXPECT_TRUE(closed);
        auto lines = LogLinesWhen(LogPath(k.service), [](const std::string& t) { return Contains(t, "Terminated"); });
        std::vector<std::string> kinds;
        for (auto& line : lines) {
            auto f = Fields(line);
            if (f.size() < 5)
                continue; // the service's own lines
            kinds.push_back(f[4]);
            if (f[4] == "Error:") {
                // The message is the sixth column, after the leading one, the address, the user,
                // the number and the kind. The assertion protects the access to f[5].
                ASSERT_EQ(f.size(), 6u);
                EXPECT_EQ(f[5], k.message);
            }
        }
        // A session that fails at its start writes its Traffic and Terminated lines like any
        // other, after the error.
        EXPECT_EQ(kinds, (std::vector<std::string>{"Created:", "Error:", "Traffic", "Terminated exit code 1"}));
        EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
    }
}

} // namespace
