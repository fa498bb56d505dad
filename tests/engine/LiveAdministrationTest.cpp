// The engine object running in this process (its own engine thread, which
// owns the socket notification window) with Telnet proxies on loopback, and
// what the remote administration does to it while it runs: reloading the
// configuration, uploading a service set, deleting and modifying services
// while clients connect, and terminating a session.
#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "framework/Machine.h"
#include "framework/Session.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "proxies/telnet/TelnetService.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/StandInEngine.h"
#include "support/TempMachine.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kWait = 10000;
// Nine bytes of Telnet negotiation followed by the prompt. A hex escape runs on as long as hex
// digits follow, and it ends here because P is not one; a prompt beginning with a digit or a
// letter from A to F would be drawn into the escape.
const char kGreeting[] = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03Pontrix>";
// 9 negotiation bytes and the 8 characters of the prompt. sizeof would give 18, as it counts the
// terminating zero.
const std::size_t kGreetingSize = 17;
const char kRemote[] = "Remote Control Service";

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The part must not be empty,
// because the search position would then never advance.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class LiveEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both directories lie below the temporary machine's own, where Log() and Audit() read the
        // files back.
        WriteText("Settings", std::string("LogFileDirectory"), machine_.Directory() + "/Logs");
        WriteText("Settings", std::string("AuditDirectory"), machine_.Directory() + "/Audit");
        const std::string remote = std::string("Services\\") + kRemote;
        WriteText(remote, std::string("ServiceType"), std::string("CRemoteControlService"));
        WriteText(remote, std::string("Name"), std::string(kRemote));
        // Port 0 lets the system choose a free port, so the tests ask BoundPort() for the real
        // one.
        WriteDWORD(remote, "PortNumber", 0);
    }

    void TearDown() override
    {
        // The engine is missing when a test fails before Start(). Otherwise it is shut down first
        // and destroyed afterwards.
        if (engine_) {
            engine_->ShutDown(0);
            engine_.reset();
        }
    }

    // Writes settings and nothing more, so it has to come before Start(). The name serves as
    // registry key, service name and log file name alike.
    void AddTelnet(const std::string& name, std::uint16_t port)
    {
        const std::string key = "Services\\" + name;
        WriteText(key, std::string("ServiceType"), std::string("CTelnetService"));
        WriteText(key, std::string("Name"), name);
        WriteDWORD(key, "PortNumber", port);
        WriteDWORD(key, "SpecifiedInterfaceAddress", 1);
        WriteText(key, std::string("InterfaceAddress"), std::string("127.0.0.1"));
        WriteDWORD(key, "LogOptions", 255);
    }

    // The clients in these tests never log in, and their sessions are expected in the audit file
    // of Guest.
    void AuditGuest()
    {
        WriteText("UserDatabase\\Guest", std::string("Type"), std::string("User"));
        WriteText("UserDatabase\\Guest", std::string("Name"), std::string("Guest"));
        WriteDWORD("UserDatabase\\Guest", "AuditUser", 1);
        WriteDWORD("UserDatabase\\Guest", "AuditOptions", 0x1FF);
    }

    // Returns once each service has logged its start, so tests can connect at once. The remote
    // control service is waited for without being named, because SetUp() always configures it.
    void Start(const std::vector<std::string>& services)
    {
        engine_ = std::make_unique<CPontrixEngine>();
        engine_->Initialize();
        for (const std::string& name : services)
            ASSERT_TRUE(WaitUntil([&] { return Contains(Log(name), "Service started"); })) << name << Log(name);
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(kRemote), "Service started"); }));
    }

    // Reads the whole file anew on each call. Lines arrive through the log manager's thread, so a
    // check for a new line belongs inside WaitUntil().
    std::string Log(const std::string& service) const
    {
        return ReadWholeFile(machine_.Directory() + "/Logs/" + service + ".log");
    }
    std::string Audit(const std::string& user) const
    {
        return ReadWholeFile(machine_.Directory() + "/Audit/" + user + ".log");
    }
    static bool Contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // A Telnet client that gets the prompt and leaves; false when the
    // service did not answer.
    static bool Visit(std::uint16_t port)
    {
        px::SOCKET c = ConnectLoopback(port);
        if (c == px::INVALID_SOCKET)
            return false;
        // The comparison is exact, so a missing, changed or additional byte in the greeting counts
        // as no proper answer. The client still sends quit, and the visit succeeds only if the
        // service then closes the connection itself.
        bool greeted = RecvAtLeast(c, kGreetingSize, kWait) == std::string(kGreeting, kGreetingSize);
        SendText(c, "quit\n");
        bool closed = false;
        RecvUntilClosed(c, kWait, &closed);
        px::CloseSocket(c);
        return greeted && closed;
    }

    // The pointer from FindService is used under the lock alone, and a plain number leaves the
    // method, so a service removed afterwards cannot leave a caller with a dangling pointer. 0
    // means that there is no such service.
    std::uint16_t BoundPort(const std::string& name)
    {
        CServiceManager::Guard lock(engine_->Services());
        CService* service = engine_->Services().FindService(name);
        return service == nullptr ? 0 : static_cast<std::uint16_t>(service->m_BoundPort);
    }

    // 99 stands for a service that does not exist and must stay different from the real states,
    // since tests compare against it.
    std::uint32_t State(const std::string& name)
    {
        CServiceManager::Guard lock(engine_->Services());
        CService* service = engine_->Services().FindService(name);
        return service == nullptr ? 99 : service->GetState();
    }

    // Declared before the engine and therefore destroyed after it, so the directories and settings
    // outlast the engine that uses them.
    TempMachine machine_;
    std::unique_ptr<CPontrixEngine> engine_;
};

TEST_F(LiveEngine, ReloadTwiceLeavesOneRunningSetAndKeepsAuditing)
{
    const std::uint16_t port = FreeLoopbackPort();
    AddTelnet("Telnet", port);
    AuditGuest();
    Start({"Telnet"});
    ASSERT_TRUE(Visit(port));
    // Waiting for the first audit line fixes the starting count at 1, on which the reload + 1 in
    // the loop is based.
    ASSERT_TRUE(WaitUntil([&] { return Count(Audit("Guest"), "\tCreated\t") == 1; })) << Audit("Guest");

    for (int reload = 1; reload <= 2; ++reload) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        engine_->LoadConfiguration();
        // The old listener was closed before the new one started, each time
        // (the lines reach the file through the log manager's thread).
        EXPECT_TRUE(WaitUntil([&] {
            const std::string log = Log("Telnet");
            // The first start has left one "started" line. After reload 1 the log must hold 1 stop
            // and 2 starts, after reload 2 it must hold 2 and 3; a listener left over or started
            // twice would break these numbers.
            return Count(log, "\tService stopped\r\n") == static_cast<std::size_t>(reload) &&
                   Count(log, "\tService started\r\n") == static_cast<std::size_t>(reload + 1);
        })) << Log("Telnet");
        const std::string log = Log("Telnet");
        // Compares the positions of the last stop and the last start, so the order is checked as
        // well as the number.
        EXPECT_LT(log.rfind("\tService stopped\r\n"), log.rfind("\tService started\r\n"));
        EXPECT_EQ(State("Telnet"), CService::kRunning);
        EXPECT_EQ(State(kRemote), CService::kRunning);
        // Telnet and the remote control service; a larger count would mean that services of the
        // old set had stayed behind.
        EXPECT_EQ(engine_->Services().GetCount(), 2u);
        // The port cannot be taken by the test because the new listener holds it.
        EXPECT_FALSE(CanListenOn("127.0.0.1", port));
        ASSERT_NE(BoundPort(kRemote), 0u);
        // The port is asked for again after each reload: with a configured port of 0, the new
        // listener may have been given another one.
        px::SOCKET admin = ConnectLoopback(BoundPort(kRemote));
        EXPECT_NE(admin, px::INVALID_SOCKET);
        px::CloseSocket(admin);

        // The new set serves, and the audited user is still audited.
        ASSERT_TRUE(Visit(port));
        EXPECT_TRUE(WaitUntil([&] {
            return Count(Audit("Guest"), "\tCreated\t") == static_cast<std::size_t>(reload + 1);
        })) << Audit("Guest");
    }
    // Every session was logged once in the service log, in the new set's
    // log file too.
    EXPECT_TRUE(WaitUntil([&] { return Count(Log("Telnet"), "\tCreated:\t") == 3; })) << Log("Telnet");
}

TEST_F(LiveEngine, ACutShortUploadKeepsTheRunningServicesAndTheRemoteControlService)
{
    const std::uint16_t port = FreeLoopbackPort();
    AddTelnet("Telnet", port);
    Start({"Telnet"});

    // The set an administrator sends: one Telnet proxy on another port.
    const std::uint16_t newPort = FreeLoopbackPort();
    // Filled in the block below and used twice, first cut short and then whole. The sending set
    // itself is gone before either upload begins.
    std::vector<std::uint8_t> bytes;
    {
        CServiceManager sent;
        auto* telnet = new CTelnetService();
        telnet->SetName("Uploaded");
        telnet->m_Port = newPort;
        telnet->SetInterface(true, "127.0.0.1");
        sent.AddService(telnet);
        px::Archive out;
        sent.Serialize(out);
        bytes = out.TakeBytes();
    }
    // Takes three bytes off the end, so most of the archive is intact and the damage lies at its
    // very end. An upload that replaced services while still reading would have touched the
    // running set by then.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - 3));
    px::Archive in = px::Archive::ForLoading(cut);
    EXPECT_THROW(engine_->UploadServices(in), px::Exception);

    EXPECT_TRUE(Visit(port));
    EXPECT_EQ(State(kRemote), CService::kRunning);
    px::SOCKET admin = ConnectLoopback(BoundPort(kRemote));
    EXPECT_NE(admin, px::INVALID_SOCKET);
    px::CloseSocket(admin);
    // Nothing of the failed upload may have been taken over, not even the service that could be
    // read in part.
    EXPECT_EQ(engine_->Services().FindService("Uploaded"), nullptr);

    // The whole set replaces the running one; the remote control service
    // is made again (bound to this machine: the administrator has no
    // password), and the new service logs.
    px::Archive whole = px::Archive::ForLoading(bytes);
    // Loads from the uncut bytes through a new archive, since the earlier one has already been
    // read from. The state and port checks that follow do not wait, so the exchange must be
    // complete when this call returns.
    engine_->UploadServices(whole);
    EXPECT_EQ(State("Telnet"), 99u);
    EXPECT_TRUE(CanListenOn("127.0.0.1", port));
    EXPECT_EQ(State("Uploaded"), CService::kRunning);
    EXPECT_TRUE(Visit(newPort));
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log("Uploaded"), "\tRequested:\t"); })) << Log("Uploaded");
    // The uploaded set held no remote control service, so the engine has to provide it; without it
    // an administrator would lose the connection for further work.
    EXPECT_NE(engine_->Services().FindService(kRemote), nullptr);
}

TEST_F(LiveEngine, TerminatingASessionLogsTheCodeGiven)
{
    const std::uint16_t port = FreeLoopbackPort();
    AddTelnet("Telnet", port);
    Start({"Telnet"});
    px::SOCKET c = ConnectLoopback(port);
    // Once the prompt has arrived, the service has accepted the connection and is talking to this
    // client.
    ASSERT_EQ(RecvAtLeast(c, kGreetingSize, kWait), std::string(kGreeting, kGreetingSize));

    std::uint32_t number = 0;
    // Machine and session are looked at under the map's lock, and only the session number is
    // carried out. The lock is free again before TerminateSession() is called.
    ASSERT_TRUE(WaitUntil([&] {
        CMachineMap::Guard lock(engine_->Machines());
        CMachine* machine = engine_->Machines().FindMachine("127.0.0.1");
        if (machine == nullptr || machine->SessionCount() == 0)
            return false;
        number = machine->Sessions().front()->GetSessionNumber();
        return true;
    }));
    // The number is a real one, so it is the unknown address that makes this fail; the session
    // must survive it for the next call to succeed.
    EXPECT_FALSE(engine_->TerminateSession("127.0.0.9", number, CSession::kExitIdle));
    EXPECT_TRUE(engine_->TerminateSession("127.0.0.1", number, CSession::kExitIdle));

    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    px::CloseSocket(c);
    ASSERT_TRUE(WaitUntil([&] { return Contains(Log("Telnet"), "\tTerminated "); })) << Log("Telnet");
    const std::string log = Log("Telnet");
    EXPECT_EQ(Count(log, "\tTerminated exit code 2\r\n"), 1u) << log;
    // The exact line and the bare prefix are both counted. Equal counts of 1 show that the end of
    // the connection did not log a second termination with another code.
    EXPECT_EQ(Count(log, "\tTerminated "), 1u) << log;
}

// Deleting and modifying services while clients keep connecting to them.
// The suite's ThreadSanitizer configuration runs this too.
TEST_F(LiveEngine, RetireAndModifyWhileClientsStormTheServices)
{
    const std::uint16_t kept = FreeLoopbackPort();
    const std::uint16_t doomed = FreeLoopbackPort();
    AddTelnet("Kept", kept);
    AddTelnet("Doomed", doomed);
    Start({"Kept", "Doomed"});

    std::atomic<bool> stop{false};
    std::atomic<int> greeted{0};
    std::vector<std::thread> clients;
    // Even numbers go to the kept service and odd ones to the doomed one, three clients each.
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&, i] {
            const std::uint16_t port = (i % 2 == 0) ? kept : doomed;
            while (!stop.load()) {
                px::SOCKET c = ConnectLoopback(port);
                // Expected for the doomed port once its service is retired. The client pauses
                // briefly and tries again, which also brings it back to the check of stop.
                if (c == px::INVALID_SOCKET) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (RecvAtLeast(c, kGreetingSize, 5000) == std::string(kGreeting, kGreetingSize))
                    greeted.fetch_add(1);
                // Closes without sending quit, so the sessions end from the client's side while
                // services are being changed.
                px::CloseSocket(c);
            }
        });
    }
    // Makes sure that the traffic is under way before the first change; otherwise the early rounds
    // could run without any clients.
    ASSERT_TRUE(WaitUntil([&] { return greeted.load() > 20; }));

    // Modify the kept service again and again; retire the other mid-way.
    for (int round = 0; round < 30; ++round) {
        std::vector<std::uint8_t> bytes;
        {
            // The lock covers the live service while it is written out. It is released at the end
            // of the block, before ModifyService() is called below.
            CServiceManager::Guard lock(engine_->Services());
            CService* service = engine_->Services().FindService("Kept");
            ASSERT_NE(service, nullptr);
            px::Archive out;
            service->Serialize(out);
            bytes = out.TakeBytes();
        }
        CTelnetService changed;
        {
            px::Archive in = px::Archive::ForLoading(bytes);
            // Serialize works in both directions: with an archive made for loading it fills the
            // object, and further down, with an empty one, it writes. This gives a private copy
            // that can be edited without touching the running service.
            changed.Serialize(in);
        }
        changed.SetDescription("Round " + std::to_string(round) + std::string(200, 'x'));
        changed.m_NonProxyRequestHost = "host" + std::to_string(round) + ".example";
        // Runs from 100 to 129. Together with the two strings, each round replaces fields of a
        // service that is serving clients at the time.
        changed.m_SessionTimeout = 100 + static_cast<std::uint32_t>(round);
        px::Archive out;
        changed.Serialize(out);
        std::vector<std::uint8_t> modified = out.TakeBytes();
        px::Archive in = px::Archive::ForLoading(modified);
        EXPECT_TRUE(engine_->ModifyService("Kept", in));
        // Comes after the eleventh change, so 11 changes happen with both services present and the
        // other 19 with the kept one alone.
        if (round == 10)
            EXPECT_TRUE(engine_->RetireService("Doomed"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The service is already gone, and retiring it again reports that rather than failing.
    EXPECT_FALSE(engine_->RetireService("Doomed"));
    // Greetings counted from here on must come from the kept service, which shows that it still
    // accepts clients after 30 changes.
    const int before = greeted.load();
    EXPECT_TRUE(WaitUntil([&] { return greeted.load() > before + 10; }));
    // The threads use stop, greeted and the ports by reference, so they must be joined before
    // these go out of scope. A client may first finish a receive of up to 5000 ms.
    stop = true;
    for (std::thread& t : clients)
        t.join();

    EXPECT_EQ(engine_->Services().FindService("Doomed"), nullptr);
    EXPECT_TRUE(CanListenOn("127.0.0.1", doomed));
    EXPECT_EQ(State("Kept"), CService::kRunning);
    EXPECT_TRUE(Visit(kept));
    EXPECT_EQ(engine_->Services().FindService("Kept")->GetDescription().substr(0, 8), "Round 29");
    // One line for each of the 30 rounds, so no change was lost or logged twice.
    EXPECT_TRUE(WaitUntil([&] { return Count(Log("Kept"), "\tConfiguration changed") == 30; }))
        << Log("Kept").substr(0, 2000);
}

TEST_F(LiveEngine, AModifiedServiceCanBeRenamedButNotOntoAnother)
{
    const std::uint16_t port = FreeLoopbackPort();
    AddTelnet("Telnet", port);
    Start({"Telnet"});
    // Builds the archive of a service that never runs and drops cutBytes from its end; 0 leaves it
    // whole.
    auto archiveOf = [](const std::string& name, std::uint16_t p, std::size_t cutBytes) {
        CTelnetService service;
        service.SetName(name);
        service.m_Port = p;
        service.SetInterface(true, "127.0.0.1");
        px::Archive out;
        service.Serialize(out);
        std::vector<std::uint8_t> bytes = out.TakeBytes();
        bytes.resize(bytes.size() - cutBytes);
        return bytes;
    };
    // A cut-short archive and a name taken by another service change nothing.
    for (const auto& bytes : {archiveOf("Telnet", port, 2), archiveOf(kRemote, port, 0)}) {
        // The first archive has the right name but lacks two bytes; the second is complete but
        // carries the name of the remote control service. Both must throw and leave the running
        // service as it was.
        px::Archive in = px::Archive::ForLoading(bytes);
        EXPECT_THROW(engine_->ModifyService("Telnet", in), px::Exception);
        EXPECT_EQ(State("Telnet"), CService::kRunning);
        EXPECT_EQ(engine_->Services().FindService(kRemote)->GetName(), kRemote);
    }
    std::vector<std::uint8_t> renamed = archiveOf("Renamed", port, 0);
    px::Archive in = px::Archive::ForLoading(renamed);
    // The name given here picks the service to change, and the archive brings the new one. The
    // port stays the same, so the visit below shows the service working under its new name.
    EXPECT_TRUE(engine_->ModifyService("Telnet", in));
    EXPECT_EQ(engine_->Services().FindService("Telnet"), nullptr);
    ASSERT_NE(engine_->Services().FindService("Renamed"), nullptr);
    EXPECT_TRUE(Visit(port));
    // The log file follows the name, so new sessions are written to the renamed service's file.
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log("Renamed"), "\tRequested:\t"); })) << Log("Renamed");
    // The archive is sound, so it is the unknown service name that counts: this returns false,
    // whereas a bad archive or a taken name throws.
    px::Archive none = px::Archive::ForLoading(renamed);
    EXPECT_FALSE(engine_->ModifyService("Nobody", none));
}

} // namespace
