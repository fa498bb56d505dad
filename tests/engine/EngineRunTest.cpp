// The whole engine run as a terminal user runs it: "pontrix-sc run
// PontrixEngine" in a program directory of its own, stopped with Ctrl-C.
#include "config/RegistryAccess.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/StandInEngine.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWait = 10000;
const char kGreeting[] = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03Pontrix>";
// Three telnet negotiations of three bytes each and the eight characters of the prompt make 17.
// The terminating null is not counted.
const std::size_t kGreetingSize = 17;
const char kRemote[] = "Remote Control Service";

// The path is relative to the program's own key. A key that cannot be opened for any reason counts
// as missing.
bool KeyExists(const std::string& path)
{
    px::RegKey key;
    return px::RegKey::Root().Open("SOFTWARE\\Orlo Software\\Pontrix 2\\" + path, key) == px::ERROR_SUCCESS;
}

// False both when the key is missing and when the key exists without the value, so a check for
// absence covers either case.
bool ValueExists(const std::string& path, const std::string& name)
{
    px::RegKey key;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    return px::RegKey::Root().Open("SOFTWARE\\Orlo Software\\Pontrix 2\\" + path, key) == px::ERROR_SUCCESS &&
           key.QueryValue(name, &type, &data) == px::ERROR_SUCCESS;
}

px::SOCKET ConnectTo(const char* address, std::uint16_t port)
{
    px::SocketAddress remote;
    remote.port = port;
    px::ParseDottedAddress(address, remote.address);
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (px::Connect(s, remote) != 0) {
        px::CloseSocket(s);
        return px::INVALID_SOCKET;
    }
    return s;
}

TEST(EngineRun, FirstStartWithAnEmptyRegistryOffersOnlyTheRemoteControlServiceLocally)
{
    // Port 808 is privileged: this test needs root (or a lowered
    // net.ipv4.ip_unprivileged_port_start). A neighbouring privileged port on
    // an address of its own tells without meeting other tests' engines.
    if (!CanListenOn("127.0.0.3", 807))
        GTEST_SKIP() << "privileged ports cannot be listened on here";
    EngineTestBed engine;
    // Engines of other tests may hold port 808 for a moment; try again then.
    bool listening = false;
    // Each round ends with one of two log lines, started or failed. Waiting for either lets a busy
    // port be noticed at once, without running into the time limit.
    for (int attempt = 0; attempt < 15 && !listening; ++attempt) {
        ASSERT_TRUE(engine.Start()) << engine.RunOutput();
        ASSERT_TRUE(WaitUntil([&] {
            std::string log = engine.Log(kRemote);
            return log.find("Service started") != std::string::npos ||
                   log.find("Service failed startup") != std::string::npos;
        })) << engine.Log(kRemote);
        listening = engine.Log(kRemote).find("Service started") != std::string::npos;
        if (!listening) {
            ASSERT_EQ(engine.Stop(), 0);
            // The old logs would make the next round find the earlier failure and stop waiting too
            // soon. They are removed after the engine has stopped, when it no longer writes to
            // them.
            fs::remove_all(engine.Directory().Directory() + "/Logs");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    }
    ASSERT_TRUE(listening) << "port 808 stayed busy: " << engine.Log(kRemote);

    // Port 808 on 127.0.0.1 only; the connection gets the link handshake's
    // challenge (length, version 1 3, 0, message 1).
    px::SOCKET local = ConnectTo("127.0.0.1", 808);
    ASSERT_NE(local, px::INVALID_SOCKET);
    std::string challenge = RecvAtLeast(local, 5, kWait);
    ASSERT_GE(challenge.size(), 5u);
    // The first byte is the length and is skipped. The expected text needs its size of 4 spelled
    // out, because it contains a zero byte and would otherwise end after two characters.
    EXPECT_EQ(challenge.substr(1, 4), std::string("\x01\x03\x00\x01", 4));
    px::CloseSocket(local);
    EXPECT_EQ(ConnectTo("127.0.0.2", 808), px::INVALID_SOCKET);

    // The only service; the dialer's log says that dial-on-demand is off
    // (no dial-up library beside the program).
    std::vector<std::string> logs;
    // Each service writes a log of its own, so the file names tell which services exist. The
    // dialer's log is left out because it belongs to no service.
    for (const fs::directory_entry& entry : fs::directory_iterator(engine.Directory().Directory() + "/Logs"))
        if (entry.path().filename() != "Dialer.log")
            logs.push_back(entry.path().filename().string());
    EXPECT_EQ(logs, std::vector<std::string>{"Remote Control Service.log"});
    EXPECT_TRUE(engine.WaitForLog("Dialer", "\tcould not load library RASAPI32 - RAS is not installed\r\n"))
        << engine.Log("Dialer");

    // The first timer tick saves the account database with the built-in
    // accounts; nothing else is written without a commit.
    px::Registry::Reopen();
    // Only this value is waited for. The four accounts are then checked once, so they have to be
    // stored by the time it appears.
    EXPECT_TRUE(WaitUntil([] { return ValueExists("UserDatabase\\Users", "Type"); })) << "no accounts saved";
    for (const char* account : {"Administrator", "Guest", "Administrators", "Users"})
        EXPECT_TRUE(ValueExists(std::string("UserDatabase\\") + account, "Name")) << account;
    // These checks for absence mean something only after the save has been seen; before it, they
    // would hold for an engine that had not written anything yet.
    EXPECT_FALSE(ValueExists(std::string("Services\\") + kRemote, "ServiceType"));
    EXPECT_FALSE(ValueExists("DefaultRights\\Access", "Description"));
    EXPECT_FALSE(KeyExists("SystemRights\\Shutdown\\Recipient0"));

    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    // Looks again after the stop, since shutting down must not write the built-in service to the
    // registry either.
    px::Registry::Reopen();
    EXPECT_FALSE(ValueExists(std::string("Services\\") + kRemote, "ServiceType"));
    EXPECT_NE(engine.Log(kRemote).find("\tService stopped\r\n"), std::string::npos);
}

TEST(EngineRun, CtrlCEndsEverySessionAndStopsInOrder)
{
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    engine.AddTelnetService("Telnet", port, 255);
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(engine.WaitForLog("Telnet", "Service started"));

    std::uint16_t serverPort = 0;
    // Plays the server behind the proxy. The port is chosen by the call and returned through
    // serverPort.
    px::SOCKET listener = ListenLoopback(serverPort);
    std::vector<px::SOCKET> clients;
    std::vector<px::SOCKET> servers;
    for (int i = 0; i < 3; ++i) {
        px::SOCKET c = ConnectLoopback(port);
        ASSERT_EQ(RecvAtLeast(c, kGreetingSize, kWait), std::string(kGreeting, kGreetingSize));
        clients.push_back(c);
        // One session stays without a server connection and two get one, so the stop has to end
        // both kinds.
        if (i == 0)
            continue; // stays at the prompt
        // An address and port typed at the prompt make the session connect there.
        std::string line = "127.0.0.1:" + std::to_string(serverPort) + "\n";
        ASSERT_TRUE(SendText(c, line));
        ASSERT_NE(RecvAtLeast(c, line.size() + 1 + 40, kWait).find("Connected\r\n"), std::string::npos);
        // The accepted socket is kept open, so that the engine and not the test ends the
        // connection.
        servers.push_back(px::Accept(listener, nullptr));
    }
    // The order of the log is compared later, so the line of the third session has to be there
    // before the stop.
    ASSERT_TRUE(engine.WaitForLog("Telnet", "0000000003\tCreated:"));

    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    EXPECT_NE(engine.RunOutput().find("PontrixEngine: STOPPED (exit code 0)"), std::string::npos) << engine.RunOutput();

    // Every client and every server connection was ended.
    for (px::SOCKET s : clients) {
        bool closed = false;
        // Reads whatever is still on its way until the other side closes. The flag, not the text,
        // is the result that counts here.
        RecvUntilClosed(s, kWait, &closed);
        EXPECT_TRUE(closed);
        px::CloseSocket(s);
    }
    for (px::SOCKET s : servers) {
        // The far ends must be closed too: a session that dropped its client but kept its server
        // connection would fail here.
        bool closed = false;
        RecvUntilClosed(s, kWait, &closed);
        EXPECT_TRUE(closed);
        px::CloseSocket(s);
    }
    px::CloseSocket(listener);

    const std::string log = engine.Log("Telnet");
    EXPECT_NE(log.find("\tService stopped\r\n"), std::string::npos) << log;
    // The machine records went first (their sessions end without lines of
    // their own), then the services.
    EXPECT_EQ(log.find("\tTerminated"), std::string::npos) << log;
    // A search that finds nothing gives the largest possible position, so a missing "Created" line
    // fails this comparison as well.
    EXPECT_LT(log.find("0000000003\tCreated:"), log.find("\tService stopped\r\n")) << log;

    // The service shell's account of the stop.
    px::Registry::Reopen();
    std::string events;
    // The records are joined in the order they are read, as id and text on a line each, so that
    // comparing positions in the text compares the order of the events.
    for (const px::EventRecord& e : px::ReadEventLog("PontrixEngine"))
        events += std::to_string(e.id) + " " + e.text + "\n";
    std::size_t onStop = events.find("8 Shutdown Engine on stop");
    std::size_t stopped = events.find("6 The service has been stopped.");
    std::size_t leftRun = events.find("8 stopped running");
    ASSERT_NE(onStop, std::string::npos) << events;
    EXPECT_LT(onStop, stopped) << events;
    EXPECT_LT(stopped, leftRun) << events;
}

TEST(EngineRun, ASavedDefaultRightIsKept)
{
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    engine.AddTelnetService("Telnet", port);
    // Services inherit "DefaultRights\Access"; saved once, it grants only the
    // group "Operators" (which does not exist), so nobody gets in.
    engine.SetDWORD("DefaultRights\\Access", "RightType", 0);
    // The right is stored before the engine starts, so that it is found at loading and takes the
    // place of the built-in default.
    engine.SetText("DefaultRights\\Access", "Description", "Operators only");
    engine.SetDWORD("DefaultRights\\Access", "IncludeDefaultRights", 0);
    engine.SetText("DefaultRights\\Access\\Recipient0", "UserName", "Operators");
    engine.SetDWORD("DefaultRights\\Access\\Recipient0", "SpecifyUser", 1);
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(engine.WaitForLog("Telnet", "Service started"));

    px::SOCKET c = ConnectLoopback(port);
    bool closed = false;
    // All that was received until the close is compared, so the refusal must come alone: no telnet
    // negotiation and no prompt before it.
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "Access Denied\r\n");
    EXPECT_TRUE(closed);
    px::CloseSocket(c);
    EXPECT_TRUE(engine.WaitForLog("Telnet", "\tFailed authorisation:\tTelnet:\r\n"));
    EXPECT_EQ(engine.Stop(), 0);

    px::Registry::Reopen();
    // Read after the engine has stopped, so that a save during the run or at shutdown would show
    // if it had put the built-in right back.
    EXPECT_EQ(ReadText("DefaultRights\\Access", "Description", ""), "Operators only");
    // Recipient0 was the only one stored. A second would mean that the built-in recipients had
    // been merged into the saved right.
    EXPECT_FALSE(KeyExists("DefaultRights\\Access\\Recipient1"));
}

TEST(EngineRun, QuickStartOffersTelnetOnLoopbackPort2323)
{
    // The shipped configuration has fixed ports, so unlike the other tests this one cannot move to
    // a free port.
    if (!CanListenOn("127.0.0.1", 2323) || !CanListenOn("127.0.0.1", 8808))
        GTEST_SKIP() << "port 2323 or 8808 is in use on this machine";
    TempProgramDirectory dir;
    px::Registry::Close();
    // Runs the start script itself on an empty program directory, so importing the configuration
    // and starting the engine are both covered.
    BackgroundProgram script("/bin/sh", {std::string(PONTRIX_SOURCE_DIR) + "/scripts/start-engine.sh", dir.Directory()});
    ASSERT_TRUE(script.WaitForOutput("PontrixEngine: RUNNING", 20000)) << script.Out() << script.Err();
    EXPECT_NE(script.Err().find("importing the default configuration"), std::string::npos) << script.Err();

    const std::string log = dir.Directory() + "/Logs/Telnet Proxy server.log";
    // The engine reports RUNNING separately from its services, so the log is watched until the
    // service itself has started.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(log).find("Service started") != std::string::npos; }))
        << ReadWholeFile(log);
    px::SOCKET c = ConnectLoopback(2323);
    EXPECT_EQ(RecvAtLeast(c, kGreetingSize, kWait), std::string(kGreeting, kGreetingSize));
    // Here the client asks for the end of the session and the engine closes the connection.
    ASSERT_TRUE(SendText(c, "quit\n"));
    bool closed = false;
    RecvUntilClosed(c, kWait, &closed);
    EXPECT_TRUE(closed);
    px::CloseSocket(c);
    // Bound to the loopback interface only.
    EXPECT_EQ(ConnectTo("127.0.0.2", 2323), px::INVALID_SOCKET);

    // The administration service on 127.0.0.1:8808: the first login sets
    // the Administrator's password, then the tool lists the services.
    const std::string remoteLog = dir.Directory() + "/Logs/Remote Control Service.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(remoteLog).find("Service started") != std::string::npos; }))
        << ReadWholeFile(remoteLog);
    const std::string admin = dir.Program("pontrix-admin");
    // Two password files: one for the time before the Administrator has a password, one for after
    // it is set.
    const std::string empty = dir.Directory() + "/empty.pw", chosen = dir.Directory() + "/chosen.pw";
    // A single empty line stands for the empty password.
    std::ofstream(empty) << "\n";
    std::ofstream(chosen) << "first-password\n";
    // With the empty password the service list is refused with exit code 3. The same password does
    // let the next command set a new one.
    ProgramResult refused = RunProgram(admin, {"--port", "8808", "--password-file", empty, "services"});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    ::setenv("PONTRIX_ADMIN_NEW_PASSWORD", "first-password", 1);
    // The new password is passed in the environment, not among the arguments. The variable is set
    // for this one run and removed right after it.
    ProgramResult passwd = RunProgram(admin, {"--port", "8808", "--password-file", empty, "passwd"});
    ::unsetenv("PONTRIX_ADMIN_NEW_PASSWORD");
    EXPECT_EQ(passwd.exitCode, 0) << passwd.err;
    // Logging in with the chosen password proves that the change took effect in the running
    // engine.
    ProgramResult services = RunProgram(admin, {"--port", "8808", "--password-file", chosen, "services"});
    EXPECT_EQ(services.exitCode, 0) << services.err;
    // The expected text includes the padding between the columns, so a change to the tool's table
    // layout has to be made here too.
    EXPECT_NE(services.out.find("Telnet Proxy server     CTelnetService         2323  127.0.0.1"), std::string::npos)
        << services.out;
    EXPECT_NE(services.out.find("Remote Control Service  CRemoteControlService  8808  127.0.0.1  yes      running"),
              std::string::npos)
        << services.out;
    EXPECT_EQ(ConnectTo("127.0.0.2", 8808), px::INVALID_SOCKET);

    // The interrupt goes to the script, as Ctrl-C in a terminal would, and the script must pass on
    // a clean end as exit code 0.
    script.Interrupt();
    EXPECT_EQ(script.Wait(20000), 0) << script.Out() << script.Err();
    px::Registry::Reopen();
    // The fallbacks, empty text and 0, differ from the expected values, so a setting missing from
    // the registry cannot pass.
    EXPECT_EQ(ReadText("Services\\Telnet Proxy server", "InterfaceAddress", ""), "127.0.0.1");
    EXPECT_EQ(ReadDWORD("Services\\Telnet Proxy server", "PortNumber", 0), 2323u);
}

} // namespace
