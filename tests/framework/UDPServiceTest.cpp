// The UDP service base and its sessions: the service's own thread, start
// and stop from any thread, failures, retirement, sessions per source and
// their ends, with a small echo protocol written on the base.
#include "support/FrameworkFixture.h"
#include "support/WaitUntil.h"

#include "framework/UDPService.h"
#include "framework/UDPSession.h"
#include "net/X1Socket.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <string>
#include <thread>

namespace {

// Echoes every datagram with "echo:" in front; one session per source port.
// "END" ends the sender's session.
class CEchoUDPService : public CUDPService {
public:
    CEchoUDPService() : CUDPService(0, "UDP Echo", "UDP echo under test") { SetInterface(true, "127.0.0.1"); }
    // The thread calls this class's overrides and changes its counters, so it has to end here,
    // while they still exist. Left to the base destructor, it could still be running after the
    // members below were gone.
    ~CEchoUDPService() override { EndThread(); }

    void OnRead(px::SOCKET socket, px::LPARAM) override
    {
        // A stop and start puts a new socket in place, so a notification may name one that is no
        // longer in use. Only the handle the service holds now is read; anything else is dropped.
        if (!ServiceSocketOpen() || socket != ServiceSocket().GetHandle())
            return;
        // What is waiting is taken in one go, as the engine's UDP services do.
        X1Socket::NotificationPause pause(ServiceSocket());
        // One notification may stand for several datagrams, so reading goes on until ReceiveFrom
        // returns no bytes.
        for (;;) {
            char buffer[2048];
            std::string address;
            std::uint16_t port = 0;
            int n = ServiceSocket().ReceiveFrom(buffer, sizeof buffer, address, port);
            if (n <= 0)
                break;
            OnDatagram(buffer, n, address, port);
        }
        // Notifications come back only once the loop has found nothing more. The flood test below
        // depends on this handover: a datagram arriving around this moment must still be noticed.
        pause.Resume();
    }

    // Finds or makes the sender's session, counts the bytes and answers. The source port alone is
    // the key, which is enough here because every client sits on the loopback address with a port
    // of its own.
    void OnDatagram(const char* buffer, int n, const std::string& address, std::uint16_t port)
    {
        CUDPSession* session = FindSession(port);
        if (session == nullptr) {
            session = new CUDPSession(this);
            // The key has to be set before AddSession, which files the session under it for later
            // FindSession calls.
            session->SetKey(port);
            session->SetClient(address, port);
            session->TakeLogTarget(*this);
            // The session takes the service's settings as they are now, so tests set
            // m_SessionTimeout before the first datagram. A zero m_TimeOutSessions turns the idle
            // limit off.
            session->SetIdleTimeout(m_TimeOutSessions != 0, m_SessionTimeout);
            if (IEngineServices* engine = GetEngineServices())
                engine->RegisterSession(*session);
            AddSession(session);
            // Counted before the reply goes out, so a client that has its answer can already rely
            // on the new value.
            ++created;
        }
        // Done for new and known sessions alike: each datagram starts the idle period afresh.
        session->ResetIdleTimer();
        session->AddClientBytesReceived(static_cast<std::uint32_t>(n));
        std::string reply = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
        ServiceSocket().SendTo(reply.data(), static_cast<int>(reply.size()), port, address.c_str());
        // The whole datagram must match. The reply has already been sent, so the client still gets
        // "echo:END" although its session ends.
        if (std::string(buffer, static_cast<std::size_t>(n)) == "END")
            session->EndSession(CSession::kExitNormal);
    }
    void OnThreadStart() override { threadStarts++; }
    void OnThreadExit() override
    {
        threadExits++;
        // Null unless a test has set it, as only the retirement test does.
        if (exits)
            ++*exits;
    }

    bool SocketOpen() const { return ServiceSocketOpen(); }

    // Atomic because the service's thread changes the counters while the test's thread reads them.
    std::atomic<int> created{0};
    std::atomic<int> threadStarts{0};
    std::atomic<int> threadExits{0};
    // Counts thread ends where the test can see it after the object has gone.
    std::shared_ptr<std::atomic<int>> exits;
};

// A client keeps one socket, and so one source port, for its whole life. That is why repeated
// calls to Ask reach the same session at the service.
class UdpClient {
public:
    UdpClient()
    {
        s_ = px::CreateSocket(px::SocketType::Datagram);
        // Port 0 lets the system pick a free port, so clients alive together never share a session
        // key.
        px::Bind(s_, px::SocketAddress{px::kLoopbackAddress, 0});
    }
    ~UdpClient() { px::CloseSocket(s_); }
    // Sends one datagram and waits for one back; an empty string means no answer in time or a
    // failed receive. Replies are not matched to requests, so one that arrives after its time-out
    // would be returned by the next call.
    std::string Ask(std::uint32_t port, const std::string& text, int timeoutMs = 5000)
    {
        px::SendTo(s_, text.data(), text.size(), px::SocketAddress{px::kLoopbackAddress, static_cast<std::uint16_t>(port)});
        pollfd p{s_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return "";
        char buffer[4096];
        int n = px::Recv(s_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

private:
    px::SOCKET s_;
};

using UDPServiceTest = FrameworkFixture;

TEST_F(UDPServiceTest, RunsOnItsOwnThreadAndStaysServingAcrossStopAndStartFromOtherThreads)
{
    CEchoUDPService service;
    service.OpenLogFile();
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() == CService::kRunning; }));
    EXPECT_EQ(service.threadStarts.load(), 1);
    UdpClient client;
    EXPECT_EQ(client.Ask(service.m_BoundPort, "hello"), "echo:hello");

    // Stopped and started by another thread (the remote administration, a
    // restart): the new socket's notifications still reach the service.
    for (int round = 0; round < 3; ++round) {
        // Joining at once means Stop has returned before the checks, which do not wait: the state
        // and the socket must have changed by then.
        std::thread([&] { service.Stop(); }).join();
        EXPECT_EQ(service.GetState(), CService::kStopped);
        EXPECT_FALSE(service.SocketOpen());
        std::thread([&] { service.Start(); }).join();
        ASSERT_EQ(service.GetState(), CService::kRunning);
        // The port is read again for each request, since a service that was started anew may have
        // been given a different one.
        EXPECT_EQ(client.Ask(service.m_BoundPort, "again"), "echo:again") << round;
    }
    service.Restart();
    EXPECT_EQ(client.Ask(service.m_BoundPort, "restarted"), "echo:restarted");

    // The log is written by its own thread: the last line may come a moment later.
    const std::string log = WaitForFile(LogPath("UDP Echo"), [](const std::string& t) {
        return Contains(t, "\tService restarted\r\n");
    }, kWait);
    EXPECT_TRUE(Contains(log, "\tService started\r\n")) << log;
    EXPECT_TRUE(Contains(log, "\tService stopped\r\n")) << log;
    EXPECT_TRUE(Contains(log, "\tService restarted\r\n")) << log;
}

TEST_F(UDPServiceTest, RetireEndsTheThreadWhichThenDeletesTheService)
{
    // Running, disabled (a thread without a socket), and never activated.
    for (int kind = 0; kind < 3; ++kind) {
        // Kind 0 is running, 1 is disabled and 2 is never activated; the trace names the kind when
        // a check fails.
        SCOPED_TRACE(kind);
        auto* service = new CEchoUDPService;
        auto exits = std::make_shared<std::atomic<int>>(0);
        // Set before Activate, as the thread reads it when it ends. The test keeps its own
        // reference, so the count can be read after the service has been deleted.
        service->exits = exits;
        service->m_Enabled = kind == 1 ? 0 : 1;
        service->OpenLogFile();
        std::uint32_t port = 0;
        if (kind != 2) {
            service->Activate();
            ASSERT_TRUE(WaitUntil([&] { return service->threadStarts.load() == 1; }));
        }
        if (kind == 0) {
            ASSERT_TRUE(WaitUntil([&] { return service->GetState() == CService::kRunning; }));
            port = service->m_BoundPort;
            UdpClient client;
            EXPECT_EQ(client.Ask(port, "before"), "echo:before");
        }
        // The signal must be fetched before Retire, because afterwards the object may be gone at
        // any moment. The signal itself is held separately and can still be waited for.
        CService::EndSignalPtr end = service->EndSignal();
        service->Retire(); // the object is not ours any more
        ASSERT_TRUE(CService::WaitForEnds({end}, kWait));
        // A service that was never activated has no thread, so OnThreadExit never runs and the
        // count stays 0.
        EXPECT_EQ(exits->load(), kind == 2 ? 0 : 1);
        if (kind == 0) {
            UdpClient client;
            // Silence is the expected result and costs the full wait, hence 300 ms instead of the
            // default 5000.
            EXPECT_EQ(client.Ask(port, "after", 300), "");
        }
    }
    const std::string log = WaitForFile(LogPath("UDP Echo"), [](const std::string& t) {
        return Contains(t, "\tService stopped\r\n");
    }, kWait);
    EXPECT_TRUE(Contains(log, "\tService started\r\n")) << log;
}

TEST_F(UDPServiceTest, DisabledServiceGetsAThreadButNoSocket)
{
    CEchoUDPService service;
    service.m_Enabled = 0;
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.threadStarts.load() == 1; }));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_FALSE(service.SocketOpen());
    // Calling Start directly does not get round the disabled setting: the state stays stopped.
    service.Start();
    EXPECT_EQ(service.GetState(), CService::kStopped);
}

TEST_F(UDPServiceTest, StartFailureClosesTheSocketAndTheThreadGoesOn)
{
    // A port held by another socket without the re-use option.
    px::SOCKET holder = px::CreateSocket(px::SocketType::Datagram);
    // Bound to port 0 and then asked for its name, so the test clashes on a port that is certainly
    // taken rather than on a fixed number.
    ASSERT_EQ(px::Bind(holder, px::SocketAddress{px::kLoopbackAddress, 0}), 0);
    px::SocketAddress held;
    px::GetSockName(holder, held);

    CEchoUDPService service;
    service.m_Port = held.port;
    service.OpenLogFile();
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() == CService::kStartFailed; }));
    EXPECT_FALSE(service.SocketOpen());
    // IsRunning speaks of the thread, GetState of the service: after a failed start the first is
    // still true. The retry below relies on that living thread.
    EXPECT_TRUE(service.IsRunning());
    const std::string log = WaitForFile(LogPath("UDP Echo"), [](const std::string& t) {
        return Contains(t, "Service failed startup ");
    }, kWait);
    EXPECT_TRUE(Contains(log, "\tError:\tService failed startup Socket Error 10048\r\n")) << log;

    // Once the port is free, a retry from another thread succeeds.
    px::CloseSocket(holder);
    std::thread([&] { service.Start(); }).join();
    EXPECT_EQ(service.GetState(), CService::kRunning);
    UdpClient client;
    EXPECT_EQ(client.Ask(service.m_BoundPort, "now"), "echo:now");
}

TEST_F(UDPServiceTest, CriticalServiceSharesAPortWithTheReuseOption)
{
    px::SOCKET holder = px::CreateSocket(px::SocketType::Datagram);
    // The option has to be set before the bind, and on both sides: here for the holder, and
    // through m_CriticalService for the service.
    px::SetSocketOption(holder, px::SocketOption::ReuseAddress, 1);
    ASSERT_EQ(px::Bind(holder, px::SocketAddress{px::kLoopbackAddress, 0}), 0);
    px::SocketAddress held;
    px::GetSockName(holder, held);
    CEchoUDPService service;
    service.m_Port = held.port;
    service.m_CriticalService = 1;
    service.Activate();
    // Waits for any state but stopped, so a failed start shows at once in the next check instead
    // of running into the time-out.
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() != CService::kStopped; }));
    EXPECT_EQ(service.GetState(), CService::kRunning);
    px::CloseSocket(holder);
}

TEST_F(UDPServiceTest, SessionsPerSourceEndByIdleTimeOutWithCodeTwo)
{
    CEchoUDPService service;
    service.m_SessionTimeout = 1;
    service.m_LogOptions = 0x2FF;
    service.OpenLogFile();
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() == CService::kRunning; }));

    UdpClient a, b;
    EXPECT_EQ(a.Ask(service.m_BoundPort, "a1"), "echo:a1");
    EXPECT_EQ(b.Ask(service.m_BoundPort, "b1"), "echo:b1");
    EXPECT_EQ(a.Ask(service.m_BoundPort, "a2"), "echo:a2");
    // Three datagrams from two source ports make two sessions, because a2 finds the session that
    // a1 made.
    EXPECT_EQ(service.created.load(), 2);
    EXPECT_EQ(service.SessionCount(), 2u);

    // Idle past one second: gone within the walk's two seconds (bound generous).
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return service.SessionCount() == 0; }, 8000));
    // One second of idleness plus up to two for the walk gives about three, so five leaves a
    // margin. The wait above is longer, so a late end fails here with its own message.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(engine_->WaitForNoMachines(kWait));
    const std::string log = WaitForFile(LogPath("UDP Echo"), [](const std::string& t) {
        // True only with at least two matches: with one, both searches give the same position, and
        // with none, both give npos.
        return t.find("Terminated exit code 2") != t.rfind("Terminated exit code 2");
    }, kWait);
    EXPECT_TRUE(Contains(log, "\tTerminated exit code 2\r\n")) << log;

    // A new datagram, a new session; ending it from the protocol.
    EXPECT_EQ(a.Ask(service.m_BoundPort, "END"), "echo:END");
    // The session made by a1 has ended, so the same source port gets a third one.
    EXPECT_EQ(service.created.load(), 3);
    EXPECT_TRUE(WaitUntil([&] { return service.SessionCount() == 0; }));
}

TEST_F(UDPServiceTest, SessionsEndedFromOtherThreadsWhileTheServiceUsesThem)
{
    CEchoUDPService service;
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() == CService::kRunning; }));
    std::atomic<bool> stop{false};
    // The machine table ends every session again and again (as an
    // administrator deleting sessions would) while clients keep sending.
    std::thread ender([&] {
        while (!stop)
            engine_->machines.RemoveAllMachines();
    });
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<UdpClient>());
    int answered = 0;
    for (int round = 0; round < 50; ++round)
        for (auto& c : clients)
            answered += c->Ask(service.m_BoundPort, "x", 1000) == "echo:x" ? 1 : 0;
    stop = true;
    ender.join();
    // 8 clients times 50 rounds. The answer does not depend on the session surviving, so even one
    // ended in the middle of a request must not cost a reply.
    EXPECT_EQ(answered, 400);
    // The last datagrams may have made sessions after the ender's final pass, so the table is
    // emptied once more before waiting for zero.
    engine_->machines.RemoveAllMachines();
    EXPECT_TRUE(WaitUntil([&] { return service.SessionCount() == 0; }));
}

TEST_F(UDPServiceTest, EveryDatagramOfAFloodIsAnswered)
{
    CEchoUDPService service;
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.GetState() == CService::kRunning; }));
    // Many datagrams in flight at once: none may be lost between the
    // service's check for data and its receive.
    px::SOCKET s = px::CreateSocket(px::SocketType::Datagram);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    const px::SocketAddress to{px::kLoopbackAddress, static_cast<std::uint16_t>(service.m_BoundPort)};
    constexpr int kCount = 30000, kInFlight = 48;
    int sent = 0, answered = 0;
    char buffer[64];
    while (answered < kCount) {
        // Keeps at most 48 datagrams unanswered: the first pass sends "0" to "47", then each reply
        // makes room for one more. A lost datagram takes up its place for good.
        while (sent < kCount && sent - answered < kInFlight) {
            std::string text = std::to_string(sent++);
            px::SendTo(s, text.data(), text.size(), to);
        }
        pollfd p{s, POLLIN, 0};
        // Three seconds without a reply means something was lost; leaving the loop lets the count
        // below fail instead of hanging the test.
        if (::poll(&p, 1, 3000) <= 0)
            break;
        if (px::Recv(s, buffer, sizeof buffer) > 0)
            ++answered;
    }
    px::CloseSocket(s);
    EXPECT_EQ(answered, kCount);
}

TEST_F(UDPServiceTest, AddingASessionWithAKeyInUseReplacesTheEntryOnly)
{
    CEchoUDPService service;
    service.Activate();
    ASSERT_TRUE(WaitUntil([&] { return service.IsRunning(); }));
    // The map operations take the map's lock, whichever thread calls them.
    auto* first = new CUDPSession(&service);
    first->SetKey(7);
    service.AddSession(first);
    auto* second = new CUDPSession(&service);
    second->SetKey(7);
    service.AddSession(second);
    EXPECT_EQ(service.FindSession(7), second);
    // Both sessions are still held although key 7 now finds only the second; the replaced one is
    // neither ended nor forgotten.
    EXPECT_EQ(service.SessionCount(), 2u);
    first->EndSession(0);
    EXPECT_TRUE(WaitUntil([&] { return service.SessionCount() == 1; }));
    // Ending the first must not take away the entry for key 7, which belongs to the second by now.
    // Removing by key alone would break this.
    EXPECT_EQ(service.FindSession(7), second);
    second->EndSession(0);
    EXPECT_TRUE(WaitUntil([&] { return service.SessionCount() == 0; }));
    EXPECT_EQ(service.FindSession(7), nullptr);
}

} // namespace
