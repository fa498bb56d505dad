// The client machine table: records shared by the sessions of one address,
// users from locations, booking of traffic and time, removal with live
// sessions, and the archive form.

#include "support/FrameworkFixture.h"

#include "platform/Archive.h"
#include "policy/Location.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Machines = FrameworkFixture;

// The second argument of Connect is the address the client connects from. Records are kept by that
// address, so both connections land in one record.
TEST_F(Machines, TwoSessionsOfOneAddressShareARecordThatBooksItsTimeOnce)
{
    CTestService& service = StartService("Shared");
    // Bookings are checked as differences from this snapshot, so earlier traffic of Guest would
    // not disturb them.
    StandInEngine::Counters before = engine_->UserCounters("Guest");
    px::SOCKET a = Connect(service, "127.0.0.2");
    px::SOCKET b = Connect(service, "127.0.0.2");
    Echo(a, "12345");
    Echo(b, "123");
    WithSession("127.0.0.2", [](CSession& s) { EXPECT_EQ(s.GetMachine()->SessionCount(), 2u); });
    px::Sleep(1100); // the record's lifetime is counted in whole seconds

    CloseClient(a);
    // The close is noticed by the session, not by this thread, so the session count is read after
    // the end event.
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait));
    {
        CMachineMap::Guard lock(engine_->machines);
        CMachine* m = engine_->machines.FindMachine("127.0.0.2");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->SessionCount(), 1u);
    }
    // A record outlives its sessions one by one and goes with the last of them.
    EXPECT_TRUE(engine_->Events(EngineEvent::MachineRemoved).empty());

    CloseClient(b);
    StandInEngine::Event removed;
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::MachineRemoved, {}, kWait, &removed));
    ASSERT_TRUE(engine_->WaitForNoMachines(kWait));
    EXPECT_EQ(engine_->Events(EngineEvent::MachineRemoved).size(), 1u);
    EXPECT_EQ(removed.text1, "127.0.0.2");
    EXPECT_EQ(removed.text3, "");
    // The removal event carries the record's lifetime in whole seconds. The pause of 1100 ms above
    // makes it at least 1.
    std::uint32_t seconds = static_cast<std::uint32_t>(std::stoul(removed.text2));
    EXPECT_GE(seconds, 1u);

    StandInEngine::Counters after = engine_->UserCounters("Guest");
    // Both sessions were open during the pause, yet the user is charged the lifetime of the record
    // once. Booking time per session would give about twice this value.
    EXPECT_EQ(after.timeOnLine - before.timeOnLine, seconds);
    // 5 bytes from one client and 3 from the other make 8, and the echo makes the other direction
    // equal.
    EXPECT_EQ(after.clientSend - before.clientSend, 8u);
    EXPECT_EQ(after.clientRecv - before.clientRecv, 8u);
    EXPECT_EQ(after.nonClientSend, before.nonClientSend); // no server side
    auto ended = engine_->Events(EngineEvent::SessionEnded);
    ASSERT_EQ(ended.size(), 2u);
    std::set<std::string> traffic{ended[0].text3, ended[1].text3};
    // Each end event carries the traffic of its own session, while the counters above hold the
    // sum. A set is compared, so the order of the two ends does not matter.
    EXPECT_EQ(traffic, (std::set<std::string>{"5 5 0 0", "3 3 0 0"}));
}

// Each echo finishes before the next client connects, so the events are raised in the order of the
// connects and can be compared as whole lists.
TEST_F(Machines, LocationGivesTheUserAndTheLevel)
{
    engine_->users.Add(std::make_unique<CUser>("alice", "Alice", "", ""));
    engine_->locations.AddLocation(new CLocation("127.0.0.3", "alice"));
    engine_->locations.AddLocation(new CLocation("127.0.0.4", "Guest"));
    CTestService& service = StartService("Located");

    px::SOCKET a = Connect(service, "127.0.0.3");
    Echo(a, "a\n");
    WithSession("127.0.0.3", [](CSession& s) {
        EXPECT_EQ(s.GetUserName(), "alice");
        // A location that names a user is enough for level 1, without any log-in.
        EXPECT_EQ(s.GetAuthenticationLevel(), 1);
    });
    px::SOCKET g = Connect(service, "127.0.0.4");
    Echo(g, "g\n");
    WithSession("127.0.0.4", [](CSession& s) {
        EXPECT_EQ(s.GetUserName(), "Guest");
        // Guest stays at level 0 even when a location names it.
        EXPECT_EQ(s.GetAuthenticationLevel(), 0);
    });
    px::SOCKET n = Connect(service, "127.0.0.5");
    Echo(n, "n\n");

    std::vector<std::string> levels;
    for (auto& e : engine_->Events(EngineEvent::MachineLevelSet))
        levels.push_back(e.text1 + " " + e.text2 + " " + e.text3);
    // The second address shows two steps: the location first sets Guest at level 1, then the level
    // is put back to 0. The address without a location goes straight to Guest at 0.
    EXPECT_EQ(levels, (std::vector<std::string>{"127.0.0.3 alice 1", "127.0.0.4 Guest 1", "127.0.0.4 Guest 0",
                                                "127.0.0.5 Guest 0"}));
    std::vector<std::string> added;
    for (auto& e : engine_->Events(EngineEvent::MachineAdded))
        added.push_back(e.text1 + " " + e.text2 + " " + e.text3);
    // The machine is announced once, after its user and level are settled, so the passing level 1
    // of the second address does not appear here.
    EXPECT_EQ(added, (std::vector<std::string>{"127.0.0.3 alice 1", "127.0.0.4 Guest 0", "127.0.0.5 Guest 0"}));
}

TEST_F(Machines, DeletedUserGetsNoBookingAndZerosInTheEndEvent)
{
    engine_->users.Add(std::make_unique<CUser>("bob", "Bob", "", ""));
    engine_->locations.AddLocation(new CLocation("127.0.0.6", "bob"));
    CTestService& service = StartService("Gone");
    px::SOCKET c = Connect(service, "127.0.0.6");
    Echo(c, "traffic\n");
    // The user goes while its session is still open, so the session's end finds no account to book
    // to.
    ASSERT_TRUE(engine_->users.Remove("bob"));
    CloseClient(c);
    StandInEngine::Event ended;
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::SessionEnded, {}, kWait, &ended));
    EXPECT_EQ(ended.text1, "127.0.0.6");
    // Eight bytes went each way, but with the user gone the event reports zeros instead of the
    // traffic.
    EXPECT_EQ(ended.text3, "0 0 0 0");
    ASSERT_TRUE(engine_->WaitForEvent(EngineEvent::MachineRemoved, {}, kWait));
    // Booking must not bring the deleted user back as a new account.
    EXPECT_FALSE(engine_->UserCounters("bob").exists);
}

TEST_F(Machines, RemovingARecordEndsItsSessionsAndBooksThemWithoutEndEvents)
{
    CTestService& service = StartService("Removed", [](CTestService& s) { s.m_LogOptions = 255; });
    px::SOCKET a = Connect(service, "127.0.0.7");
    px::SOCKET b = Connect(service, "127.0.0.7");
    Echo(a, "aa");
    Echo(b, "bbb");
    // The client can see the echo before the session's send has returned.
    ASSERT_TRUE(StandInEngine::WaitForZero(
        [&] {
            // The lock is taken anew on each try and released between tries, so the sessions can
            // go on while the test waits.
            CMachineMap::Guard lock(engine_->machines);
            std::uint32_t sent = 0;
            if (CMachine* m = engine_->machines.FindMachine("127.0.0.7"))
                for (CSession* s : m->Sessions())
                    sent += s->ClientBytesSent();
            // 2 + 3 bytes. Removing the record before both sends are counted would make the
            // booking checked below too small.
            return sent == 5 ? 0u : 1u;
        },
        kWait));
    engine_->machines.RemoveMachine("127.0.0.7");
    bool closedA = false, closedB = false;
    RecvUntilClosed(a, kWait, &closedA);
    RecvUntilClosed(b, kWait, &closedB);
    EXPECT_TRUE(closedA);
    EXPECT_TRUE(closedB);
    // Sessions ended by their record raise no end event of their own; the single removal event
    // stands for them.
    EXPECT_TRUE(engine_->Events(EngineEvent::SessionEnded).empty());
    EXPECT_EQ(engine_->Events(EngineEvent::MachineRemoved).size(), 1u);
    // The counters and the log are read once both sessions are gone, so a late line or booking
    // cannot slip past the checks.
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
    StandInEngine::Counters guest = engine_->UserCounters("Guest");
    // Compared without a snapshot, so this relies on the fixture starting Guest at zero.
    EXPECT_EQ(guest.clientSend, 5u);
    EXPECT_EQ(guest.clientRecv, 5u);
    // Ended by their machine: no terminated lines.
    EXPECT_FALSE(Contains(ReadWholeFile(LogPath("Removed")), "Terminated"));
}

TEST_F(Machines, EndingAnUnknownNumberDoesNothing)
{
    CTestService& service = StartService("Unknown");
    px::SOCKET c = Connect(service);
    Echo(c, "x\n");
    {
        CMachineMap::Guard lock(engine_->machines);
        CMachine* m = engine_->machines.FindMachine("127.0.0.1");
        ASSERT_NE(m, nullptr);
        // A number no session is expected to hold. The call must leave the list as it is and raise
        // no end event.
        m->SessionEnded(0xFFFFFFF0u, 0);
        EXPECT_EQ(m->SessionCount(), 1u);
    }
    Echo(c, "still\n");
    EXPECT_TRUE(engine_->Events(EngineEvent::SessionEnded).empty());
}

TEST_F(Machines, ArchiveFormOfTheTable)
{
    CTestService& service = StartService("Listed");
    px::SOCKET c = Connect(service, "127.0.0.8");
    Echo(c, "x\n");
    px::Archive out;
    // Serialize works in both directions: the archive decides whether the table is written or
    // read.
    engine_->machines.Serialize(out);
    std::vector<std::uint8_t> bytes = out.TakeBytes();

    // A table apart from the engine's, so DeleteAll below empties the copy and leaves the record
    // of the live session alone.
    CMachineMap copy;
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    copy.Serialize(in);
    // Reading must use up exactly what was written. Bytes left over would mean that the two
    // directions of Serialize disagree on the fields.
    EXPECT_TRUE(in.AtEnd());
    CMachine* m = copy.FindMachine("127.0.0.8");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetUserName(), "Guest");
    EXPECT_EQ(m->GetAuthenticationLevel(), 0);
    EXPECT_EQ(m->SessionCount(), 0u); // a copy for display holds no sessions
    std::size_t removedBefore = engine_->Events(EngineEvent::MachineRemoved).size();
    copy.DeleteAll();
    EXPECT_EQ(engine_->Events(EngineEvent::MachineRemoved).size(), removedBefore); // and books nothing
}

} // namespace
