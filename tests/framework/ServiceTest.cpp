// Service settings (both sets of defaults, registry and archive forms, the
// fixed rights), the log file, and starting and stopping a TCP service.

#include "support/FrameworkFixture.h"

#include "config/RegistryAccess.h"
#include "framework/TCPService.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "policy/Right.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using ServiceSettings = FrameworkFixture;

// The two ways to make a service have their own defaults: the session timeout is 60 from the
// constructor and 180 from an empty registry key, the session limit 5 and 0. Changing one set must
// not be taken as changing the other.
TEST_F(ServiceSettings, ConstructorAndRegistryDefaultsDiffer)
{
    CTCPService made(8080, "Web", "proxy");
    EXPECT_EQ(made.m_Port, 8080u);
    EXPECT_EQ(made.m_NonProxyRequestPort, 8080u);
    EXPECT_EQ(made.m_SessionTimeout, 60u);
    EXPECT_EQ(made.m_SessionLimit, 5u);
    EXPECT_EQ(made.m_InterfaceAddress, "0.0.0.0");
    EXPECT_EQ(made.m_Enabled, 1u);
    EXPECT_EQ(made.m_TimeOutSessions, 1u);
    EXPECT_EQ(made.m_LoggingEnabled, 1u);
    EXPECT_EQ(made.m_LogOptions, 219u);
    EXPECT_EQ(made.GetState(), CService::kStopped);

    // The port is the one value written, so whatever else is checked after the load comes from the
    // load's own defaults.
    WriteDWORD("Services\\Empty", "PortNumber", 2323);
    CTCPService loaded;
    loaded.LoadFromRegistry("Services\\Empty");
    EXPECT_EQ(loaded.m_Port, 2323u);
    EXPECT_EQ(loaded.m_NonProxyRequestPort, 2323u); // defaults to the port just read
    EXPECT_EQ(loaded.m_SessionTimeout, 180u);
    EXPECT_EQ(loaded.m_SessionLimit, 0u);
    EXPECT_EQ(loaded.m_SpecifiedInterfaceAddress, 0u);
    EXPECT_EQ(loaded.m_InterfaceAddress, "0.0.0.0");
    EXPECT_EQ(loaded.m_Enabled, 1u);
    EXPECT_EQ(loaded.m_LogOptions, 219u);
    EXPECT_EQ(loaded.m_ConnectMethod, 0u);

    // The rights belong to the CService base and must be the same whichever way the service was
    // made.
    for (CService* s : {static_cast<CService*>(&made), static_cast<CService*>(&loaded)}) {
        EXPECT_EQ(s->GetAccessRights().GetRightType(), 0u);
        EXPECT_EQ(s->GetAccessRights().GetDescription(), "Users can access this service");
        EXPECT_EQ(s->GetStartStopRights().GetRightType(), 1u);
        EXPECT_EQ(s->GetStartStopRights().GetDescription(), "Users can start/stop this service");
        EXPECT_EQ(s->GetEditRights().GetRightType(), 2u);
        EXPECT_EQ(s->GetEditRights().GetDescription(), "Users can modify this service");
        ASSERT_EQ(s->GetRightsList().GetCount(), 3u);
        // The list holds pointers to the service's own rights, not copies, so a change made
        // through the list is a change to the service.
        EXPECT_EQ(s->GetRightsList().GetAt(0), &s->GetAccessRights());
        EXPECT_EQ(s->GetRightsList().GetAt(2), &s->GetEditRights());
    }
}

// Fills the settings for the round trips. Where the defaults test pins a value, the one here
// differs from it, so a field dropped in saving or loading shows up as a mismatch. A new setting
// belongs here and in ExpectEverything.
void SetEverything(CTCPService& s)
{
    s.m_Name = "Mapped";
    s.m_Description = "a mapping";
    s.m_Port = 2525;
    s.m_SpecifiedInterfaceAddress = 1;
    s.m_InterfaceAddress = "127.0.0.9";
    s.m_Enabled = 0;
    s.m_CriticalService = 1;
    s.m_TimeOutSessions = 0;
    s.m_SessionTimeout = 33;
    s.m_LimitSessions = 1;
    s.m_SessionLimit = 7;
    s.m_NonProxyRequestAction = 2;
    s.m_NonProxyRequestHost = "inner.example";
    // Differs from m_Port on purpose of the check: this port falls back to the main one when it is
    // absent, and equal values would hide a lost entry.
    s.m_NonProxyRequestPort = 8088;
    s.m_LoggingEnabled = 0;
    s.m_LogOptions = 255;
    s.m_ConnectMethod = 4;
    s.m_ProxyServer = "proxy.example";
    s.m_ProxyPort = 3128;
    s.m_SOCKS4Password = "ident";
    // ExpectEverything does not look at recipients; the registry test checks this one itself.
    s.GetAccessRights().AddRecipient("Users");
}

// The counterpart of SetEverything. It uses EXPECT and not ASSERT, so one run reports each field
// that differs.
void ExpectEverything(const CTCPService& s)
{
    EXPECT_EQ(s.m_Name, "Mapped");
    EXPECT_EQ(s.m_Description, "a mapping");
    EXPECT_EQ(s.m_Port, 2525u);
    EXPECT_EQ(s.m_SpecifiedInterfaceAddress, 1u);
    EXPECT_EQ(s.m_InterfaceAddress, "127.0.0.9");
    EXPECT_EQ(s.m_Enabled, 0u);
    EXPECT_EQ(s.m_CriticalService, 1u);
    EXPECT_EQ(s.m_TimeOutSessions, 0u);
    EXPECT_EQ(s.m_SessionTimeout, 33u);
    EXPECT_EQ(s.m_LimitSessions, 1u);
    EXPECT_EQ(s.m_SessionLimit, 7u);
    EXPECT_EQ(s.m_NonProxyRequestAction, 2u);
    EXPECT_EQ(s.m_NonProxyRequestHost, "inner.example");
    EXPECT_EQ(s.m_NonProxyRequestPort, 8088u);
    EXPECT_EQ(s.m_LoggingEnabled, 0u);
    EXPECT_EQ(s.m_LogOptions, 255u);
    EXPECT_EQ(s.m_ConnectMethod, 4u);
    EXPECT_EQ(s.m_ProxyServer, "proxy.example");
    EXPECT_EQ(s.m_ProxyPort, 3128u);
    EXPECT_EQ(s.m_SOCKS4Password, "ident");
}

TEST_F(ServiceSettings, RegistryRoundTripKeepsEverySettingAndFixesTheRights)
{
    CTCPService saved;
    SetEverything(saved);
    saved.SaveToRegistry("Services\\Mapped");
    // The class name is stored beside the settings.
    EXPECT_EQ(ReadText("Services\\Mapped", "ServiceType", ""), "CTCPService");

    // A description edited in the registry does not survive the next load.
    WriteText("Services\\Mapped\\AccessRights", std::string("Description"), std::string("changed"));
    // The right type is tampered with as well as the description. Loading must put the fixed type
    // 2 back.
    WriteDWORD("Services\\Mapped\\EditRights", "RightType", 9);

    CTCPService loaded;
    loaded.LoadFromRegistry("Services\\Mapped");
    ExpectEverything(loaded);
    EXPECT_EQ(loaded.GetAccessRights().GetDescription(), "Users can access this service");
    EXPECT_EQ(loaded.GetEditRights().GetRightType(), 2u);
    // Type and description are fixed by the program, but the recipients are data and must survive
    // the load.
    EXPECT_NE(loaded.GetAccessRights().FindRecipient("Users"), nullptr);
}

TEST_F(ServiceSettings, ArchiveRoundTripInTheFieldOrder)
{
    CTCPService saved;
    SetEverything(saved);
    // Set here and not in SetEverything, because this flag is checked for the archive form alone.
    saved.m_RestartRequired = 1;
    px::Archive out;
    saved.Serialize(out);
    std::vector<std::uint8_t> bytes = out.TakeBytes();

    // The form starts with name, description, port, the interface flag and address.
    px::Archive peek = px::Archive::ForLoading(bytes.data(), bytes.size());
    EXPECT_EQ(peek.ReadString(), "Mapped");
    EXPECT_EQ(peek.ReadString(), "a mapping");
    EXPECT_EQ(peek.ReadUInt32(), 2525u);
    EXPECT_EQ(peek.ReadUInt32(), 1u);
    EXPECT_EQ(peek.ReadString(), "127.0.0.9");

    CTCPService loaded;
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    loaded.Serialize(in);
    // Nothing may be left over, or the loading side has skipped a field that the saving side
    // writes.
    EXPECT_TRUE(in.AtEnd());
    ExpectEverything(loaded);
    EXPECT_EQ(loaded.m_RestartRequired, 1u);
}

TEST_F(ServiceSettings, LogDirectoryThatCannotBeMadeSwitchesLoggingOffSilently)
{
    // The parent directory does not exist, so the log directory below it cannot be made.
    WriteText("Settings", std::string("LogFileDirectory"), machine_.Directory() + "/missing/Logs");
    CTestService service("Quiet");
    service.OpenLogFile();
    EXPECT_EQ(service.m_LoggingEnabled, 0u);
    EXPECT_EQ(service.GetLogFile(), nullptr);
    // Must return quietly when there is no log file. Logging trouble does not keep the service
    // from starting either, as the next lines show.
    service.WriteServiceLog(64, "%s", "nothing happens");
    service.Start();
    EXPECT_EQ(service.GetState(), CService::kRunning);
    service.Stop();
}

using ServiceStart = FrameworkFixture;

TEST_F(ServiceStart, PortInUseFailsWithTheSocketTextAndALaterStartRetries)
{
    CTestService& first = StartService("First");
    auto second = std::make_unique<CTestService>("Second");
    second->SetInterface(true, "127.0.0.1");
    // Same address and the port the first service really got, so the bind has to collide.
    second->m_Port = first.m_BoundPort;
    second->OpenLogFile();
    second->Start();
    EXPECT_EQ(second->GetState(), CService::kStartFailed);
    auto lines = LogLinesWhen(LogPath("Second"), [](const std::string& t) { return Contains(t, "Service stopped"); });
    // A failed start leaves two lines: the error, then a stop line, although the service never
    // ran.
    ASSERT_EQ(lines.size(), 2u);
    auto failed = Fields(lines[0]);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[1], "Error:");
    // rfind with position 0 tests for a prefix. The rest is the socket error text, which depends
    // on the system, so it is just checked to be there.
    EXPECT_EQ(failed[2].rfind("Service failed startup ", 0), 0u);
    EXPECT_GT(failed[2].size(), std::string("Service failed startup ").size());
    EXPECT_EQ(Fields(lines[1])[1], "Service stopped");

    // Frees the port, so the same object can now bind with unchanged settings.
    first.Stop();
    second->Start(); // start-failed does not block a new start
    EXPECT_EQ(second->GetState(), CService::kRunning);
    second->Stop();
}

TEST_F(ServiceStart, DisabledServiceIsNeverStarted)
{
    CTestService service("Off");
    service.m_Enabled = 0;
    service.OpenLogFile();
    // Both ways to start are tried, and each must leave a disabled service stopped.
    service.Activate();
    EXPECT_EQ(service.GetState(), CService::kStopped);
    service.Start();
    EXPECT_EQ(service.GetState(), CService::kStopped);
    // Stop of a service that never ran still says so.
    service.Stop();
    auto lines = LogLinesWhen(LogPath("Off"), [](const std::string& t) { return Contains(t, "Service stopped"); });
    // The refused starts wrote nothing; the one line comes from Stop.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Fields(lines[0])[1], "Service stopped");
}

TEST_F(ServiceStart, RestartOfAStoppedServiceStartsIt)
{
    CTestService service("Again");
    service.SetInterface(true, "127.0.0.1");
    service.m_RestartRequired = 1;
    service.OpenLogFile();
    service.Restart();
    EXPECT_EQ(service.GetState(), CService::kRunning);
    EXPECT_EQ(service.m_RestartRequired, 0u);
    service.Stop();
    // Waits for the restart line and for two stop lines: the first and the last hit of the search
    // differ when there is more than one.
    auto lines = LogLinesWhen(LogPath("Again"), [](const std::string& t) {
        return Contains(t, "Service restarted") && Contains(t, "Service stopped\r\n") &&
               t.find("Service stopped") != t.rfind("Service stopped");
    });
    std::vector<std::string> messages;
    for (auto& line : lines)
        messages.push_back(Fields(line)[1]);
    // Restart stops first even though the service never ran, which gives the leading stop line.
    // Its own line comes after the start line, and the last one is from the Stop above.
    EXPECT_EQ(messages, (std::vector<std::string>{"Service stopped", "Service started", "Service restarted",
                                                  "Service stopped"}));
}

TEST_F(ServiceStart, BoundToAnInterfaceItServesOnlyThatAddress)
{
    CTestService& service = StartService("Local");
    px::SOCKET c = Connect(service);
    Echo(c, "local\n");
    px::SOCKET elsewhere = px::CreateSocket(px::SocketType::Stream);
    px::SocketAddress other;
    // Also a loopback address, so a service listening on all interfaces would accept this
    // connection. The refusal shows that the bind kept to 127.0.0.1.
    ASSERT_TRUE(px::ParseDottedAddress("127.0.0.2", other.address));
    other.port = static_cast<std::uint16_t>(service.m_BoundPort);
    EXPECT_NE(px::Connect(elsewhere, other), 0);
    px::CloseSocket(elsewhere);
}

TEST_F(ServiceStart, SessionsOfAStoppedServiceRunOn)
{
    CTestService& service = StartService("Stopping");
    px::SOCKET c = Connect(service);
    Echo(c, "before\n");
    // Stop ends the listening, not the sessions: the open client goes on echoing while a new
    // connect is refused.
    service.Stop();
    EXPECT_EQ(service.GetState(), CService::kStopped);
    Echo(c, "after\n");
    EXPECT_EQ(ConnectLoopback(static_cast<std::uint16_t>(service.m_BoundPort)), px::INVALID_SOCKET);
}

TEST_F(ServiceStart, ACreatedSessionlessConnectionIsClosed)
{
    // A factory that gives no session leaves nobody to serve the socket, so the service itself
    // must close it. The client sees the end without a single byte.
    CTestService& service = StartService("Nobody", {}, [](px::SOCKET) -> CTCPSession* { return nullptr; });
    px::SOCKET c = Connect(service);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(ServiceStart, FailureInsideTheAcceptHandlerIsLoggedAndTheConnectionClosed)
{
    // One way for the session factory to fail. The name serves as service name and log name too,
    // so each case has a log of its own.
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* line;
    };
    // The socket exception is caught as a CException, while the thrown int matches no class and
    // reaches the handler for unknown exceptions.
    const Case cases[] = {
        {"CException", [] { throw X1SocketException(0, "no session"); },
         "Caught CException in CTCPServiceSocketCallback()"},
        {"Unknown", [] { throw 7; }, "Caught unknown exception in CTCPServiceSocketCallback()"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Copied so that the factory owns its function and does not depend on the loop's
        // reference.
        auto raise = k.raise;
        CTestService& service = StartService(k.name, {}, [raise](px::SOCKET) -> CTCPSession* {
            raise();
            return nullptr;
        });
        px::SOCKET c = Connect(service);
        bool closed = false;
        EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "");
        EXPECT_TRUE(closed);
        auto lines = LogLinesWhen(LogPath(k.name), [&](const std::string& t) { return Contains(t, k.line); });
        // Exactly the start line and the error: one failure is logged once.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(Fields(lines[0])[1], "Service started");
        auto failed = Fields(lines[1]);
        ASSERT_EQ(failed.size(), 3u);
        EXPECT_EQ(failed[1], "Error:");
        EXPECT_EQ(failed[2], k.line);
        // The handler returned normally: the service still accepts.
        EXPECT_EQ(service.GetState(), CService::kRunning);
    }
}

TEST_F(ServiceStart, SessionLimitClosesTheConnectionBeyondIt)
{
    CTestService& service = StartService("Limited", [](CTestService& s) {
        s.m_LimitSessions = 1;
        s.m_SessionLimit = 1;
    });
    px::SOCKET first = Connect(service);
    // The echo proves that the first session is up and counted before the second client tries.
    Echo(first, "one\n");

    px::SOCKET second = Connect(service);
    bool closed = false;
    // Past the limit the connection is closed without any data; the reason goes to the log alone.
    EXPECT_EQ(RecvUntilClosed(second, kWait, &closed), "");
    EXPECT_TRUE(closed);
    auto lines = LogLinesWhen(LogPath("Limited"), [](const std::string& t) { return Contains(t, "Session limit"); });
    bool found = false;
    for (auto& line : lines) {
        auto f = Fields(line);
        // The text names the limit and the client's address. The loop searches all lines, so other
        // lines in the log do no harm.
        if (f.size() == 3 && f[1] == "Error:" && f[2] == "Session limit of 1 reached - connection from 127.0.0.1 closed")
            found = true;
    }
    EXPECT_TRUE(found);

    CloseClient(first);
    // The place is free once the session is really gone. Connecting earlier could meet the limit
    // again.
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return service.LiveSessions(); }, kWait));
    px::SOCKET third = Connect(service);
    Echo(third, "three\n");

    // Without LimitSessions the limit is not kept.
    CTestService& open = StartService("Unlimited", [](CTestService& s) { s.m_SessionLimit = 1; });
    // Both clients connect before either echoes, so two sessions are open at once in spite of the
    // limit of 1.
    px::SOCKET a = Connect(open);
    px::SOCKET b = Connect(open);
    Echo(a, "a\n");
    Echo(b, "b\n");
}

} // namespace
