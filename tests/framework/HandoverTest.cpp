// Sessions that change hands while they run: a session handed over to
// another with its number (as the SOCKS proxy hands HTTP requests to a WWW
// session), and a session whose machine logs a user in.

#include "support/FrameworkFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include "platform/MessageThread.h"

#include <filesystem>

namespace {

using Handover = FrameworkFixture;

// Sets the ten low bits of the log options. A CTCPService starts with 219, which leaves 4, 32, 256
// and 512 clear, and the tests that pass this function count Terminated lines.
void AllLines(CTestService& service) { service.m_LogOptions = 0x3FF; }

// Message threads still running (an ended session's system thread may stay
// to run a later one, so system threads are not counted).
std::size_t ThreadCount() { return px::MessageThread::RunningThreads(); }

TEST_F(Handover, TwoLiveSessionsWithOneNumberEachEndOnTheirOwn)
{
    // The session made next takes the number given here, as a handed-over
    // session does.
    std::atomic<std::uint32_t> handOverNumber{0};
    CTestService& service = StartService("Handover", AllLines, [&](px::SOCKET handle) {
        CTCPSession* session = MakeEchoSession(handle);
        // exchange(0) gives the number to one session and clears it, so a later session cannot
        // take it by accident. The first session is given 0 here and still ends up with a number
        // of its own, as the nonzero check below shows.
        session->SetSessionNumber(handOverNumber.exchange(0));
        return session;
    });
    px::SOCKET first = Connect(service);
    Echo(first, "first\n");
    std::uint32_t number = 0;
    WithSession("127.0.0.1", [&](CSession& s) { number = s.GetSessionNumber(); });
    ASSERT_NE(number, 0u);
    // Taken after the first echo, when the first session is already at work. The count must come
    // back to this value once one of the two sessions has gone.
    const std::size_t threadsWithOne = ThreadCount();
    const std::size_t createdEvents = engine_->Events(EngineEvent::SessionCreated).size();

    // Must be set before the connect, because the factory reads it when the connection arrives.
    handOverNumber = number;
    px::SOCKET second = Connect(service);
    Echo(second, "second\n");
    {
        // The table stays locked while the machine pointer and its session list are in use. The
        // inner block ends the lock before the echoes and waits that follow.
        CMachineMap::Guard lock(engine_->machines);
        CMachine* m = engine_->machines.FindMachine("127.0.0.1");
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->SessionCount(), 2u);
        EXPECT_EQ(m->FindSessions(number).size(), 2u);
    }
    // A session handed over with its number is not announced again.
    EXPECT_EQ(engine_->Events(EngineEvent::SessionCreated).size(), createdEvents);
    EXPECT_EQ(service.LiveSessions(), 2u);

    // The first ends; the second client keeps working.
    CloseClient(first);
    // The end of the first session must have been reported before the second is used again. Had
    // the shared number ended both, the echoes below would fail.
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait));
    Echo(second, "still here\n");
    Echo(second, "and here\n");
    // WaitForZero waits until the function gives 0, so the condition is turned round: 0 once it
    // holds, 1 until then.
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions() == 1 ? 0u : 1u; }, kWait));
    EXPECT_TRUE(StandInEngine::WaitForZero(
        [&] { return ThreadCount() == threadsWithOne ? 0u : 1u; }, kWait))
        << ThreadCount() << " threads, " << threadsWithOne << " with one session";

    CloseClient(second);
    ASSERT_TRUE(engine_->WaitForNoMachines(kWait));
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));

    // Each end was logged and booked once, under the shared number.
    std::vector<std::string> lines = LogLinesWhen(LogPath("Handover"), [](const std::string& text) {
        std::size_t first = text.find("\tTerminated ");
        return first != std::string::npos && text.find("\tTerminated ", first + 1) != std::string::npos;
    });
    std::size_t terminated = 0;
    char numberText[16];
    // The log pads the number to ten digits, so 42 would be looked for as 0000000042. A 32-bit
    // value has at most ten digits, which fits the buffer with its end mark.
    std::snprintf(numberText, sizeof numberText, "%010u", number);
    for (const std::string& line : lines) {
        if (!Contains(line, "\tTerminated "))
            continue;
        ++terminated;
        EXPECT_TRUE(Contains(line, numberText)) << line;
        EXPECT_TRUE(Contains(line, "exit code 0")) << line;
    }
    EXPECT_EQ(terminated, 2u);
    auto ended = engine_->Events(EngineEvent::SessionEnded);
    ASSERT_EQ(ended.size(), 2u);
    // The event carries the number in plain decimal, without the leading zeros of the log.
    EXPECT_EQ(ended[0].text2, std::to_string(number));
    EXPECT_EQ(ended[1].text2, std::to_string(number));
    std::set<std::string> traffic{ended[0].text3, ended[1].text3};
    // The first client echoed 6 bytes, the second 7 + 11 + 9 = 27, the same in both directions.
    // The last two figures stay 0 because an echo session has no server side.
    EXPECT_EQ(traffic, (std::set<std::string>{"6 6 0 0", "27 27 0 0"}));
}

TEST_F(Handover, TerminatingANumberEndsItsSessionsWithTheCodeGiven)
{
    CTestService& service = StartService("Terminate", AllLines);
    px::SOCKET kept = Connect(service);
    Echo(kept, "kept\n");
    px::SOCKET ended = Connect(service);
    Echo(ended, "ended\n");
    std::uint32_t number = 0;
    {
        CMachineMap::Guard lock(engine_->machines);
        CMachine* m = engine_->machines.FindMachine("127.0.0.1");
        ASSERT_NE(m, nullptr);
        // The list is in order of arrival, so back() is the session of the second connect.
        number = m->Sessions().back()->GetSessionNumber();
        // The machine finds the session by its number and ends it with this code, which the log
        // shows as exit code 2.
        m->SessionEnded(number, CSession::kExitIdle);
    }
    bool closed = false;
    RecvUntilClosed(ended, kWait, &closed);
    EXPECT_TRUE(closed);
    Echo(kept, "kept still\n");
    std::vector<std::string> lines = LogLinesWhen(LogPath("Terminate"), [](const std::string& text) {
        return Contains(text, "\tTerminated ");
    });
    std::size_t terminated = 0;
    for (const std::string& line : lines) {
        if (Contains(line, "\tTerminated ")) {
            ++terminated;
            EXPECT_TRUE(Contains(line, "\tTerminated exit code 2")) << line;
        }
    }
    EXPECT_EQ(terminated, 1u);
}

TEST_F(Handover, ALogInOnTheMachineGivesTheSessionItsUserAndLevel)
{
    CTestService& service = StartService("Login");
    px::SOCKET c = Connect(service);
    Echo(c, "x\n");
    WithSession("127.0.0.1", [](CSession& s) {
        EXPECT_EQ(s.GetUserName(), "Guest");
        // A log-in made through the session changes the session and its machine record alike, so
        // both are read back.
        EXPECT_TRUE(s.SetMachineUser("Administrator", CMachine::kLevelLoggedIn));
        EXPECT_EQ(s.GetUserName(), "Administrator");
        EXPECT_EQ(s.GetAuthenticationLevel(), CMachine::kLevelLoggedIn);
        EXPECT_EQ(s.GetMachine()->GetUserName(), "Administrator");
        EXPECT_EQ(s.GetMachine()->GetAuthenticationLevel(), CMachine::kLevelLoggedIn);
    });
    StandInEngine::Event levelSet;
    // Filtered by user because a new machine already raises a level event for Guest, and an
    // unfiltered wait could end on that one.
    ASSERT_TRUE(engine_->WaitForEvent(
        EngineEvent::MachineLevelSet, [](const StandInEngine::Event& e) { return e.text2 == "Administrator"; },
        kWait, &levelSet));
    EXPECT_EQ(levelSet.text1, "127.0.0.1");
    EXPECT_EQ(levelSet.text3, "2");

    // The machine's next session is known so too.
    px::SOCKET next = Connect(service);
    Echo(next, "y\n");
    {
        CMachineMap::Guard lock(engine_->machines);
        CMachine* m = engine_->machines.FindMachine("127.0.0.1");
        ASSERT_NE(m, nullptr);
        // The first client is still connected, so its record lives on and the new session takes
        // user and level from there.
        CSession* latest = m->Sessions().back();
        EXPECT_EQ(latest->GetUserName(), "Administrator");
        EXPECT_EQ(latest->GetAuthenticationLevel(), CMachine::kLevelLoggedIn);
    }

    // A session held by no machine changes nothing.
    CEchoTestSession unregistered;
    EXPECT_FALSE(unregistered.SetMachineUser("Administrator", CMachine::kLevelLoggedIn));
    EXPECT_EQ(unregistered.GetUserName(), "Guest");
}

} // namespace
