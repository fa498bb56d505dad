// X1Socket on real loopback sockets: notification routing, timed receives,
// error codes and texts, the I/O modes and the data helpers.

#include "net/X1Socket.h"
#include "net/X1SocketThread.h"
#include "net/X1SocketWindow.h"

#include "config/RegistryAccess.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include "support/MachineEnvironment.h"
#include "support/MiniDnsServer.h"
#include "support/TestThread.h"
#include "support/X1SocketWindowThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// kWait limits waits for something that should happen; kQuiet is for messages that must not come.
// A passing kQuiet check runs its full time, which is why it is the shorter one.
constexpr std::uint32_t kWait = 5000;
constexpr std::uint32_t kQuiet = 200;
const char* const kErrors = "ErrorStrings\\SocketErrors";

// This initialiser stands ahead of the test registrations in this file, so UseProgramMachine has
// run before a test here touches the settings.
const bool g_machine = UseProgramMachine();

// A raw loopback listener for the far end.
struct RawListener {
    px::SOCKET s = px::INVALID_SOCKET;
    std::uint16_t port = 0;
    // Port 0 lets the system pick a free port, and GetSockName then reads back which one it was.
    // With a backlog of 16 a client's connect completes before Accept is called, which Session
    // relies on.
    RawListener()
    {
        s = px::CreateSocket(px::SocketType::Stream);
        px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
        px::Listen(s, 16);
        px::SocketAddress local;
        px::GetSockName(s, local);
        port = local.port;
    }
    ~RawListener() { px::CloseSocket(s); }
    // Blocks until a connection is there. The returned handle belongs to the caller; the
    // destructor closes only the listening socket.
    px::SOCKET Accept() { return px::Accept(s, nullptr); }
};

// ASSERT_EQ needs a void function and leaves only this helper, so a failed send is recorded while
// the calling test carries on. A partial send counts as a failure too.
void RawSend(px::SOCKET s, const std::string& data)
{
    ASSERT_EQ(px::Send(s, data.data(), data.size()), static_cast<int>(data.size()));
}

// Waits until BytesAvailable reports at least n (data in flight on loopback).
bool WaitAvailable(px::SOCKET s, int n)
{
    // At most 500 polls with 2 ms pauses, so the helper gives up after about a second.
    for (int i = 0; i < 500; ++i) {
        if (px::BytesAvailable(s) >= n)
            return true;
        px::Sleep(2);
    }
    return false;
}

// An owner thread with a connected X1Socket made on it (the far end raw).
struct Session {
    // Members are destroyed in reverse order, so the thread, declared first, is still there when
    // the socket pointer goes.
    TestThread thread;
    std::unique_ptr<X1Socket> socket;
    RawListener listener;
    px::SOCKET peer = px::INVALID_SOCKET;

    // Create, Connect and SetEventMask run inside thread.Call because the creating thread becomes
    // the owner that notifications are routed to. Tests that want plain read messages pass
    // px::FD_READ; the default mask suits the timed receives.
    explicit Session(std::uint32_t mask = X1Socket::kMaskTimedReceive)
    {
        thread.Call([&] {
            socket = std::make_unique<X1Socket>();
            socket->Create(X1Socket::kStream);
            socket->Connect("127.0.0.1", listener.port);
            socket->SetEventMask(mask);
        });
        // Connect has already returned by now, so the connection is waiting in the listener's
        // queue and this call takes it.
        peer = listener.Accept();
    }
    // The socket is destroyed on its owner thread, before the raw far end is closed.
    ~Session()
    {
        thread.Call([&] { socket.reset(); });
        if (peer != px::INVALID_SOCKET)
            px::CloseSocket(peer);
    }
    px::SOCKET Handle() const { return socket->GetHandle(); }
    // Resetting the handle keeps the destructor from closing the same number a second time, when
    // it might already belong to another socket.
    void ClosePeer()
    {
        px::CloseSocket(peer);
        peer = px::INVALID_SOCKET;
    }
};

// Sets a text value for the length of a scope. The end of the scope writes nullopt rather than an
// earlier text, so two of these on the same name must not be nested.
class ScopedValue {
public:
    ScopedValue(const std::string& key, const std::string& name, const std::string& text) : m_key(key), m_name(name)
    {
        WriteText(key, name, text);
    }
    ~ScopedValue() { WriteText(m_key, m_name, std::nullopt); }

private:
    std::string m_key, m_name;
};

// Exposes the link cipher for data-path tests.
class CipherSocket : public X1Socket {
public:
    // Both ends of a connection must use the same three texts with opposite roles, and must start
    // before the first byte is sent, or their cipher states do not match.
    void StartCipher(CLinkCipher::Role role)
    {
        m_cipher.Start(role, "4711", "user", "secret");
        m_cipherOn = true;
    }
};

} // namespace

// ---- notifications -------------------------------------------------------------

TEST(X1Socket, NotificationsArriveAsThreadMessagesOnTheOwningThread)
{
    TestThread owner;
    std::unique_ptr<X1Socket> listener, accepted;
    std::uint16_t port = 0;
    // Everything is done on the owner thread, so the accept message goes to its queue. The port is
    // only known after Bind, hence the GetLocalPort call at the end.
    owner.Call([&] {
        listener = std::make_unique<X1Socket>();
        listener->Create(X1Socket::kStream);
        listener->Bind(0, "127.0.0.1");
        listener->Listen(5);
        listener->SetEventMask(px::FD_ACCEPT);
        port = listener->GetLocalPort();
    });
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(listener->GetHandle()), owner.Id());

    px::SOCKET client = px::CreateSocket(px::SocketType::Stream);
    ASSERT_EQ(px::Connect(client, px::SocketAddress{px::kLoopbackAddress, port}), 0);
    // The message number tells the event and wParam carries the socket handle, so messages of
    // several sockets can share one thread queue.
    ASSERT_TRUE(owner.WaitFor(TestThread::Is(WM_X1SOCKET_ACCEPT, px::WPARAM(listener->GetHandle())), kWait));
    // Attach puts the accepted handle under a new X1Socket. Its own event mask has to be set on
    // this thread for the read and close messages to arrive here.
    owner.Call([&] {
        accepted = std::make_unique<X1Socket>();
        accepted->Attach(listener->Accept());
        accepted->SetEventMask(px::FD_READ | px::FD_CLOSE);
    });
    px::WPARAM h = px::WPARAM(accepted->GetHandle());
    RawSend(client, "ping");
    px::Message m;
    ASSERT_TRUE(owner.WaitFor(TestThread::Is(WM_X1SOCKET_READ, h), kWait, &m));
    EXPECT_EQ(m.lParam, 0);
    px::CloseSocket(client);
    // The data is still unread, so the close waits for it.
    EXPECT_FALSE(owner.WaitFor(TestThread::Is(WM_X1SOCKET_CLOSE, h), kQuiet));
    char buffer[8];
    // Taking all 4 bytes empties the socket, and that releases the close notification held back
    // until now.
    owner.Call([&] { EXPECT_EQ(accepted->Receive(buffer, sizeof buffer), 4); });
    ASSERT_TRUE(owner.WaitFor(TestThread::Is(WM_X1SOCKET_CLOSE, h), kWait));
    owner.Call([&] {
        accepted.reset();
        listener.reset();
    });
}

namespace {
// The callback fills this on the window thread while the test reads it on its own, so events is
// only touched with mu held.
struct CallbackLog {
    std::mutex mu;
    std::vector<std::pair<std::uint32_t, px::ThreadId>> events;
    px::Event got{false, false};
};
// userData is the pointer given to SetCallback, so the log must outlive the socket. The event is
// set after the entry is stored and the lock released, so a woken test finds the entry and need
// not wait for mu.
void RecordCallback(void* userData, X1Socket*, std::uint32_t event)
{
    auto* log = static_cast<CallbackLog*>(userData);
    {
        std::lock_guard<std::mutex> g(log->mu);
        log->events.emplace_back(event, px::CurrentThreadId());
    }
    log->got.Set();
}
} // namespace

TEST(X1Socket, CallbackSocketsAreCalledOnTheWindowThread)
{
    px::ThreadId windowThread = StartX1SocketWindowThread();
    CallbackLog log;
    RawListener listener;
    X1Socket socket;
    // Setting the callback before Create decides the routing: the handle is entered with its
    // object and with owner 0, not with a thread.
    socket.SetCallback(&RecordCallback, &log);
    socket.Create(X1Socket::kStream);
    EXPECT_EQ(X1SocketWindow::Instance().ObjectOf(socket.GetHandle()), &socket);
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(socket.GetHandle()), 0u);
    socket.Connect("127.0.0.1", listener.port);
    socket.SetEventMask(px::FD_READ);
    px::SOCKET peer = listener.Accept();
    RawSend(peer, "hello");
    ASSERT_EQ(log.got.Wait(kWait), px::WAIT_OBJECT_0);
    {
        std::lock_guard<std::mutex> g(log.mu);
        // Only FD_READ was asked for and nothing has been received yet, so one send gives exactly
        // one call.
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].first, px::FD_READ);
        EXPECT_EQ(log.events[0].second, windowThread);
    }
    socket.Close();
    EXPECT_EQ(X1SocketWindow::Instance().ObjectOf(peer), nullptr);
    px::CloseSocket(peer);
}

TEST(X1Socket, ReadNotificationIsNotRepeatedUntilTheNextReceive)
{
    // With a plain px::FD_READ mask the read messages land in the owner's queue, where the test
    // can count them.
    Session s(px::FD_READ);
    px::WPARAM h = px::WPARAM(s.Handle());
    RawSend(s.peer, "first");
    ASSERT_TRUE(s.thread.WaitFor(TestThread::Is(WM_X1SOCKET_READ, h), kWait));
    RawSend(s.peer, "second");
    EXPECT_FALSE(s.thread.WaitFor(TestThread::Is(WM_X1SOCKET_READ, h), kQuiet));
    // 5 bytes of "first" and 6 of "second" make 11, so both pieces are in. Receiving 4 leaves 7,
    // and it is this receive that arms the notification again, though no new data comes.
    ASSERT_TRUE(WaitAvailable(s.Handle(), 11));
    char buffer[4];
    s.thread.Call([&] { EXPECT_EQ(s.socket->Receive(buffer, sizeof buffer), 4); });
    EXPECT_TRUE(s.thread.WaitFor(TestThread::Is(WM_X1SOCKET_READ, h), kWait)) << "data left after the receive";
}

TEST(X1Socket, StaleRoutingEntryIsRemovedWhenTheOwnerHasGone)
{
    // Declared outside the inner block so that the socket outlives the thread that created it.
    std::unique_ptr<X1Socket> orphan;
    RawListener listener;
    {
        TestThread owner;
        owner.Call([&] {
            orphan = std::make_unique<X1Socket>();
            orphan->Create(X1Socket::kStream);
            orphan->Connect("127.0.0.1", listener.port);
            orphan->SetEventMask(px::FD_READ);
        });
    } // the owner thread ends; the socket stays open
    px::SOCKET h = orphan->GetHandle();
    // The end of the thread alone does not clear the entry. It still names the old owner here, and
    // only the data sent next leads to its removal.
    ASSERT_NE(X1SocketWindow::Instance().OwnerOf(h), 0u);
    px::SOCKET peer = listener.Accept();
    RawSend(peer, "anyone there?");
    bool removed = false;
    // The removal happens on another thread at its own time, so it is polled for, up to 500 times
    // with 5 ms between, about 2.5 seconds.
    for (int i = 0; i < 500 && !removed; ++i) {
        removed = X1SocketWindow::Instance().OwnerOf(h) == 0;
        px::Sleep(5);
    }
    EXPECT_TRUE(removed);
    EXPECT_EQ(X1SocketWindow::Instance().ObjectOf(h), nullptr);
    px::CloseSocket(peer);
}

// ---- receives ------------------------------------------------------------------

TEST(X1Socket, ReceiveWithNothingPendingReturnsAtOnce)
{
    Session s;
    char buffer[16];
    s.thread.Call([&] {
        auto start = std::chrono::steady_clock::now();
        // A result of 0 here means that nothing is pending, although the connection is still open;
        // callers cannot take it as a close.
        EXPECT_EQ(s.socket->Receive(buffer, sizeof buffer), 0);
        EXPECT_EQ(s.socket->Peek(buffer, sizeof buffer), 0);
        // The two calls above ran in the mode that Create left; these turns cover two further
        // modes on the same stream socket.
        for (X1Socket::IoMode mode : {X1Socket::Datagram, X1Socket::OverlappedHandle}) {
            s.socket->SetIoMode(mode);
            EXPECT_EQ(s.socket->Receive(buffer, sizeof buffer), 0);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    });
}

TEST(X1Socket, BufferedLineIsTakenWithoutTheRoutingTables)
{
    Session s;
    RawSend(s.peer, "USER alice\r\nPASS x\r\n");
    // The two lines are 12 and 8 bytes. Waiting for all 20 makes sure RecvLine finds a complete
    // line already buffered and has no reason to wait.
    ASSERT_TRUE(WaitAvailable(s.Handle(), 20));
    std::uint64_t routes = X1SocketWindow::Instance().RouteChanges();
    std::string line;
    s.thread.Call([&] { EXPECT_EQ(s.socket->RecvLine(line, 1000), 12); });
    EXPECT_EQ(line, "USER alice\r\n");
    // A receive that has to wait moves the routing away from the caller and back. An unchanged
    // counter proves that this one did not.
    EXPECT_EQ(X1SocketWindow::Instance().RouteChanges(), routes);
    // RecvLine takes bytes only up to and including the line feed: 20 - 12 = 8 remain in the
    // socket.
    EXPECT_EQ(px::BytesAvailable(s.Handle()), 8) << "the next line stays";
    s.thread.Call([&] { EXPECT_EQ(s.socket->RecvLine(line, 1000), 8); });
    EXPECT_EQ(line, "PASS x\r\n");
    EXPECT_EQ(s.socket->GetBytesReceived(), 20u);
}

TEST(X1Socket, LongLineIsGatheredAcrossNotifications)
{
    Session s;
    std::string expected;
    // Eight pieces of 100 bytes and a line feed give 801. The pauses force the receive to wait
    // between pieces. The writer alone touches expected until join, so it needs no lock.
    std::thread writer([&] {
        for (int i = 0; i < 8; ++i) {
            std::string piece(100, static_cast<char>('a' + i));
            expected += piece;
            RawSend(s.peer, piece);
            px::Sleep(20);
        }
        expected += "\n";
        // The line feed and the start of the following data go out in one send, so the receive
        // must stop in the middle of what has arrived.
        RawSend(s.peer, "\nnext");
    });
    std::string line;
    int n = 0;
    // Call passes an exception from the owner thread on to this one. It is caught here because
    // leaving the test with writer still joinable would end the process.
    try {
        s.thread.Call([&] { n = s.socket->RecvLine(line, kWait); });
    } catch (const X1SocketException& e) {
        ADD_FAILURE() << e.GetCode() << " " << e.GetText();
    }
    writer.join();
    EXPECT_EQ(n, 801);
    EXPECT_EQ(line, expected);
    // Back on the caller, and the rest stays for the next call.
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(s.Handle()), s.thread.Id());
    ASSERT_TRUE(WaitAvailable(s.Handle(), 4));
    char rest[8];
    s.thread.Call([&] { EXPECT_EQ(s.socket->Receive(rest, sizeof rest), 4); });
    EXPECT_EQ(std::string(rest, 4), "next");
}

TEST(X1Socket, LineTimeOutRaisesCodeZeroWithItsText)
{
    Session s;
    RawSend(s.peer, "no line feed");
    // Runs one receive that should time out and hands back the exception by value. The code -1
    // stands for no exception at all, so it cannot be confused with the time-out's code 0.
    auto attempt = [&]() -> X1SocketException {
        try {
            std::string line;
            s.thread.Call([&] { s.socket->RecvLine(line, 150); });
        } catch (const X1SocketException& e) {
            return e;
        }
        return X1SocketException(-1, "no exception");
    };
    X1SocketException e = attempt();
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetText(), "Timeout in recvline function");
    // The socket is the caller's again after the time-out.
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(s.Handle()), s.thread.Id());
    {
        ScopedValue override(kErrors, "RecvLineTimeout", "The line did not come");
        e = attempt();
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_EQ(e.GetText(), "The line did not come");
    }
    // A line completed later is still delivered.
    RawSend(s.peer, " after all\n");
    std::string line;
    s.thread.Call([&] { s.socket->RecvLine(line, kWait); });
    // Only the later bytes are in the line. The 12 sent before were taken by an attempt that timed
    // out and do not come back.
    EXPECT_EQ(line, " after all\n");
}

TEST(X1Socket, FixedReceiveGathersPiecesAndReturnsShortAtClose)
{
    Session s;
    char buffer[32];
    // An amount of 0 is satisfied at once, without data and without a time-out exception.
    s.thread.Call([&] { EXPECT_EQ(s.socket->RecvFixedAmount(buffer, 0, 10), 0); });

    // 4 bytes, a pause and then 6 more: the receive has to keep its partial result across two
    // arrivals to return 10.
    std::thread writer([&] {
        RawSend(s.peer, "0123");
        px::Sleep(30);
        RawSend(s.peer, "456789");
    });
    try {
        s.thread.Call([&] { EXPECT_EQ(s.socket->RecvFixedAmount(buffer, 10, kWait), 10); });
    } catch (const X1SocketException& e) {
        ADD_FAILURE() << e.GetCode() << " " << e.GetText();
    }
    writer.join();
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // Only 5 of the 10 bytes asked for come before the close. The receive then returns the short
    // count 5 instead of raising a time-out, so callers must compare the result with the amount.
    RawSend(s.peer, "abcde");
    s.ClosePeer();
    int n = 0;
    s.thread.Call([&] { n = s.socket->RecvFixedAmount(buffer, 10, kWait); });
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(buffer, 5), "abcde");
    EXPECT_TRUE(s.thread.WaitFor(TestThread::Is(WM_X1SOCKET_CLOSE, px::WPARAM(s.Handle())), kWait))
        << "the close reaches the requesting thread";
}

TEST(X1Socket, CloseRightAfterACompleteRecordIsNotLost)
{
    Session s;
    // The record and the close come while the receive waits, so the worker
    // completes it and the close (posted once) arrives at the worker too.
    std::thread writer([&] {
        // The pause gives the owner thread time to be waiting inside RecvFixedAmount before the
        // record is sent.
        px::Sleep(50);
        RawSend(s.peer, "0123456789");
        s.ClosePeer();
    });
    char buffer[10];
    try {
        s.thread.Call([&] { EXPECT_EQ(s.socket->RecvFixedAmount(buffer, 10, kWait), 10); });
    } catch (const X1SocketException& e) {
        ADD_FAILURE() << e.GetCode() << " " << e.GetText();
    }
    writer.join();
    // The worker has to pass the close on to the owner; as it is posted only once, the owner would
    // otherwise never hear of it.
    EXPECT_TRUE(s.thread.WaitFor(TestThread::Is(WM_X1SOCKET_CLOSE, px::WPARAM(s.Handle())), kWait));
}

TEST(X1Socket, FixedTimeOutHasItsTextAndOverride)
{
    Session s;
    char buffer[8];
    for (const char* text : {"", "Record missing"}) {
        ScopedValue override(kErrors, "RecvFixedTimeout", text);
        try {
            // Nothing is sent in this test, so the receive always runs into its limit of 100.
            s.thread.Call([&] { s.socket->RecvFixedAmount(buffer, 8, 100); });
            ADD_FAILURE() << "no time-out";
        } catch (const X1SocketException& e) {
            EXPECT_EQ(e.GetCode(), 0);
            EXPECT_EQ(e.GetText(), *text ? text : "Timeout in RecvFixedAmount function");
        }
    }
}

// ---- errors --------------------------------------------------------------------

TEST(X1Socket, ErrorTextsComeFromOverridesOrTheTable)
{
    EXPECT_EQ(X1SocketException(10061).GetText(), "Connection refused by Remote Host");
    // A code without a table entry gets the general text with its number, as 107 does below.
    EXPECT_EQ(X1SocketException(10052).GetText(), "Socket Error 10052");
    EXPECT_EQ(X1SocketException(0).GetText(), "You should never get this error");
    EXPECT_EQ(X1SocketException(107).GetText(), "Socket Error 107");
    {
        ScopedValue override(kErrors, "10061", "Nobody home");
        // The override is stored under the decimal code as its name, and it is in force while the
        // exception is created.
        EXPECT_EQ(X1SocketException(10061).GetText(), "Nobody home");
        EXPECT_EQ(X1SocketException(10061).GetErrorMessage(), "Nobody home");
    }
    {
        ScopedValue empty(kErrors, "10061", "");
        EXPECT_EQ(X1SocketException(10061).GetText(), "Connection refused by Remote Host");
    }
    // A text passed to the constructor wins over the table, which has its own wording for 10054.
    EXPECT_EQ(X1SocketException(10054, "given").GetText(), "given");
}

TEST(X1Socket, EveryBuiltInErrorTextAsWritten)
{
    // The last three rows have no text of their own. They show that the fallback prints the number
    // as it is, including a minus sign.
    const std::pair<int, const char*> table[] = {
        {0, "You should never get this error"},
        {10022, "Could not connect to remote host"},
        {10050, "Remote Network Down"},
        {10051, "Remote Network Unreachable"},
        {10053, "Timed Out"},
        {10054, "Connection Reset by Remote Host"},
        {10055, "Out of buffers"},
        {10060, "Connection to Remote Host timed out"},
        {10061, "Connection refused by Remote Host"},
        {10065, "Host unreachable"},
        {10064, "Socket Error 10064"},
        {110, "Socket Error 110"},
        {-1, "Socket Error -1"},
    };
    for (const auto& [code, text] : table) {
        X1SocketException e(code);
        EXPECT_EQ(e.GetCode(), code);
        EXPECT_EQ(e.GetText(), text) << code;
    }
    EXPECT_STREQ(X1SocketException::kOverrideKey, "ErrorStrings\\SocketErrors");
}

TEST(X1Socket, RefusedConnectRaises10061)
{
    std::uint16_t port;
    {
        // The listener exists only to obtain a port number. It is closed at the end of the block,
        // so the later connect finds nobody listening there.
        RawListener l;
        port = l.port;
    }
    X1Socket socket;
    socket.Create(X1Socket::kStream);
    ScopedValue override(kErrors, "10061", "Refused here");
    try {
        socket.Connect("127.0.0.1", port);
        ADD_FAILURE() << "connected";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 10061);
        EXPECT_EQ(e.GetText(), "Refused here");
    }
    EXPECT_FALSE(socket.IsConnected());
}

TEST(X1Socket, BindTakesOnlyDottedAddresses)
{
    X1Socket socket;
    socket.Create(X1Socket::kStream);
    try {
        socket.Bind(0, "localhost");
        ADD_FAILURE() << "bound to a name";
    } catch (const X1SocketException& e) {
        // The failure is reported twice, in the exception and as the last error of the calling
        // thread, so both must carry 10022.
        EXPECT_EQ(e.GetCode(), 10022);
        EXPECT_EQ(px::WSAGetLastError(), 10022);
    }
    // A refused Bind leaves the socket usable: the same object can be bound to a proper address
    // afterwards.
    socket.Bind(0, "127.0.0.1");
    EXPECT_EQ(socket.GetLocalAddress(), "127.0.0.1");
    EXPECT_NE(socket.GetLocalPort(), 0);
    socket.Listen(1);

    X1Socket second;
    second.Create(X1Socket::kStream);
    try {
        second.Bind(socket.GetLocalPort(), "127.0.0.1");
        ADD_FAILURE() << "port bound twice";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 10048);
    }
}

// Points the name server setting at a small DNS server that lives as long as the fixture, so
// lookups are answered locally and can be counted.
class X1SocketLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        dns.AddHost("server.pontrix.test", {"127.0.0.1"});
        WriteText("Settings", "NameServers", dns.ServerText());
    }
    void TearDown() override
    {
        // The setting is removed first and then applied, so that the lookup falls back before the
        // server object is destroyed.
        WriteText("Settings", "NameServers", std::nullopt);
        X1Socket::ApplyNameServerSetting();
    }
    MiniDnsServer dns;
};

TEST_F(X1SocketLookup, ConnectLooksTheHostUpWithTheConfiguredServer)
{
    RawListener listener;
    X1Socket socket;
    socket.Create(X1Socket::kStream);
    socket.Connect("server.pontrix.test", listener.port);
    EXPECT_TRUE(socket.IsConnected());
    EXPECT_EQ(socket.GetPeerAddress(), "127.0.0.1");
    EXPECT_EQ(socket.GetPeerPort(), listener.port);
    // At least one, because a single lookup may send more than one query.
    EXPECT_GE(dns.QueryCount(), 1);

    int before = dns.QueryCount();
    // The first part goes into the highest byte: 10, 9, 8 and 7 become 0A, 09, 08 and 07.
    EXPECT_EQ(X1Socket::ResolveHost("10.9.8.7"), 0x0A090807u);
    EXPECT_EQ(dns.QueryCount(), before) << "dotted addresses are never looked up";
}

TEST_F(X1SocketLookup, UnresolvableHostRaises10022WithTheLookupText)
{
    X1Socket socket;
    socket.Create(X1Socket::kStream);
    try {
        // The port plays no part, since the lookup fails before a connection is tried.
        socket.Connect("nowhere.pontrix.test", 80);
        ADD_FAILURE() << "connected";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 10022);
        EXPECT_EQ(e.GetText(), "Host name lookup for 'nowhere.pontrix.test' failed");
        EXPECT_EQ(px::WSAGetLastError(), 10022);
    }
    // An override is a text, not a format: only its first %s is filled in.
    ScopedValue override(kErrors, "HostnameLookupFailed", "No %s here (%d%n) 100%%");
    try {
        socket.Connect("nowhere.pontrix.test", 80);
        ADD_FAILURE() << "connected";
    } catch (const X1SocketException& e) {
        // The first %s becomes the host name, %d and %n stay as they are, and the double percent
        // sign shrinks to one.
        EXPECT_EQ(e.GetText(), "No nowhere.pontrix.test here (%d%n) 100%");
    }
}

// ---- modes, transfer helpers ---------------------------------------------------

TEST(X1Socket, OverlappedSendThatCannotCompleteRaises10060)
{
    X1Socket::SetOverlappedTimeoutFormula(200, 0); // 200 ms whatever the length
    Session s;
    // Small buffers at both ends and a far end that never reads: 8 MiB cannot drain, so the
    // overlapped send is bound to run out of time.
    px::SetSocketOption(s.peer, px::SocketOption::ReceiveBuffer, 4096);
    std::vector<char> data(8 << 20, 'o');
    auto start = std::chrono::steady_clock::now();
    s.thread.Call([&] {
        s.socket->SetIoMode(X1Socket::OverlappedHandle);
        px::SetSocketOption(s.Handle(), px::SocketOption::SendBuffer, 4096);
        try {
            s.socket->Send(data.data(), static_cast<int>(data.size()));
            ADD_FAILURE() << "the send completed";
        } catch (const X1SocketException& e) {
            EXPECT_EQ(e.GetCode(), 10060);
            EXPECT_EQ(e.GetText(), "Connection to Remote Host timed out");
        }
    });
    // The formula is shared by all sockets of the process, so the usual values are put back for
    // the tests that follow.
    X1Socket::SetOverlappedTimeoutFormula(10000, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_GT(s.socket->GetBytesSent(), 0u) << "the bytes that went out are counted";
    EXPECT_LT(s.socket->GetBytesSent(), data.size());
    // The limit is the base plus the length times the second number: 10000 + 1000 * 10 = 20000.
    EXPECT_EQ(X1Socket::OverlappedTimeout(1000), 20000u);
}

TEST(X1Socket, TransfersWorkInEveryMode)
{
    for (X1Socket::IoMode mode : {X1Socket::Stream, X1Socket::OverlappedHandle}) {
        // A new session for each mode starts the byte counters at zero, which the exact totals at
        // the end depend on.
        Session s;
        s.thread.Call([&] { s.socket->SetIoMode(mode); });
        std::string payload(100000, 'p');
        // The far end reads only after this call has returned, so the payload must be small enough
        // for the socket buffers of both ends.
        s.thread.Call([&] { EXPECT_EQ(s.socket->Send(payload.data(), static_cast<int>(payload.size())), 100000); });
        std::string got;
        std::vector<char> buffer(65536);
        // A stream keeps no message borders, so one Recv may return any part of the payload and
        // the pieces are joined until the length is reached.
        while (got.size() < payload.size()) {
            int n = px::Recv(s.peer, buffer.data(), buffer.size());
            ASSERT_GT(n, 0);
            got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, payload) << mode;
        RawSend(s.peer, "back\n");
        std::string line;
        s.thread.Call([&] { s.socket->RecvLine(line, kWait); });
        EXPECT_EQ(line, "back\n") << mode;
        EXPECT_EQ(s.socket->GetBytesSent(), 100000u);
        EXPECT_EQ(s.socket->GetBytesReceived(), 5u);
    }
}

TEST(X1Socket, SendFormattedCutsALongTextToItsBuffer)
{
    Session s;
    std::string longText(10000, 'L');
    int sent = 0;
    s.thread.Call([&] { sent = s.socket->SendFormatted("%s|%d", longText.c_str(), 42); });
    // The full text would be 10000 + 1 + 2 = 10003 characters. One place of the buffer is kept for
    // the terminator, so 8095 go out and the "|42" at the end is lost without an error.
    EXPECT_EQ(sent, X1Socket::kFormatBufferSize - 1);
    s.thread.Call([&] { EXPECT_EQ(s.socket->SendFormatted("%d items\r\n", 3), 9); });
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < static_cast<std::size_t>(sent) + 9) {
        int n = px::Recv(s.peer, buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, std::string(8095, 'L') + "3 items\r\n");
}

TEST(X1Socket, SendFileSendsTheWholeFileFromItsStart)
{
    // mkstemp writes the generated name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/x1sendfileXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    // The 26 letters repeat in order, so a missing or misplaced block shows up in the comparison
    // unless it is a multiple of 26 long.
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>('A' + i % 26);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The position is at the end now; SendFile starts from the beginning anyway.
    Session s;
    // The file is closed and deleted right after this call, so SendFile must be done with the
    // descriptor when it returns.
    s.thread.Call([&] { s.socket->SendFile(fd); });
    ::close(fd);
    ::unlink(path);
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < content.size()) {
        int n = px::Recv(s.peer, buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(s.socket->GetBytesSent(), content.size());
}

TEST(X1Socket, DatagramsCarryTheSenderAddress)
{
    X1Socket a, b;
    a.Create(X1Socket::kDatagram);
    b.Create(X1Socket::kDatagram);
    // Create chose the datagram mode from the socket type; SetIoMode was not called.
    EXPECT_EQ(a.GetIoMode(), X1Socket::Datagram);
    a.Bind(0, "127.0.0.1");
    b.Bind(0, "127.0.0.1");
    char buffer[64];
    std::string from;
    std::uint16_t fromPort = 0;
    // An empty datagram socket gives 0 at once, as the stream receives do.
    EXPECT_EQ(a.ReceiveFrom(buffer, sizeof buffer, from, fromPort), 0);
    EXPECT_EQ(b.SendTo("datagram", 8, a.GetLocalPort(), "127.0.0.1"), 8);
    ASSERT_TRUE(WaitAvailable(a.GetHandle(), 8));
    EXPECT_EQ(a.ReceiveFrom(buffer, sizeof buffer, from, fromPort), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_EQ(from, "127.0.0.1");
    // The sender was bound before sending, so the port reported with the datagram must be its
    // local port.
    EXPECT_EQ(fromPort, b.GetLocalPort());
    EXPECT_EQ(a.GetBytesReceived(), 8u);
    EXPECT_EQ(b.GetBytesSent(), 8u);
}

TEST(X1Socket, CipherAppliesToSendAndReceiveButNotToPeek)
{
    TestThread owner;
    std::unique_ptr<CipherSocket> client, server;
    X1Socket listener;
    listener.Create(X1Socket::kStream);
    listener.Bind(0, "127.0.0.1");
    listener.Listen(1);
    owner.Call([&] {
        client = std::make_unique<CipherSocket>();
        client->Create(X1Socket::kStream);
        client->Connect("127.0.0.1", listener.GetLocalPort());
        server = std::make_unique<CipherSocket>();
        // One thread can connect and then accept, since the listener's queue completes the
        // connection in between.
        server->Attach(listener.Accept());
        client->StartCipher(CLinkCipher::Role::Client);
        server->StartCipher(CLinkCipher::Role::Server);
    });
    char buffer[32];
    owner.Call([&] {
        // An empty receive must not move the cipher on; the text deciphered below would otherwise
        // come out wrong.
        EXPECT_EQ(server->Receive(buffer, sizeof buffer), 0) << "nothing pending, cipher on";
        EXPECT_EQ(client->Send("attack at dawn", 14), 14);
    });
    ASSERT_TRUE(WaitAvailable(server->GetHandle(), 14));
    owner.Call([&] {
        ASSERT_EQ(server->Peek(buffer, sizeof buffer), 14);
        EXPECT_NE(std::string(buffer, 14), "attack at dawn") << "peek shows the bytes as they came";
        // Peek left the 14 bytes in the socket, so this call gets the same bytes and deciphers
        // them.
        ASSERT_EQ(server->RecvFixedAmount(buffer, 14, kWait), 14);
        EXPECT_EQ(std::string(buffer, 14), "attack at dawn");
        // The other way round, through Receive.
        std::string big(20000, 'z');
        EXPECT_EQ(server->Send(big.data(), static_cast<int>(big.size())), 20000);
    });
    std::string got;
    std::vector<char> chunk(20000);
    // Receive returns 0 while nothing is pending, so the loop polls and sleeps only after an empty
    // turn. The turn limit keeps lost data from hanging the test.
    for (int i = 0; i < 1000 && got.size() < 20000; ++i) {
        int n = 0;
        owner.Call([&] { n = client->Receive(chunk.data(), static_cast<int>(chunk.size())); });
        got.append(chunk.data(), static_cast<std::size_t>(n));
        if (n == 0)
            px::Sleep(2);
    }
    EXPECT_EQ(got, std::string(20000, 'z'));
    owner.Call([&] {
        client.reset();
        server.reset();
    });
}

TEST(X1Socket, CloseRemovesTheRouting)
{
    TestThread owner;
    std::unique_ptr<X1Socket> socket;
    owner.Call([&] {
        socket = std::make_unique<X1Socket>();
        socket->Create(X1Socket::kStream);
    });
    // Saved before Close, which resets the object's handle; the old number is needed to look up
    // the routing afterwards.
    px::SOCKET h = socket->GetHandle();
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(h), owner.Id());
    owner.Call([&] { socket->Close(); });
    EXPECT_EQ(socket->GetHandle(), px::INVALID_SOCKET);
    EXPECT_EQ(X1SocketWindow::Instance().OwnerOf(h), 0u);
    owner.Call([&] { socket->Close(); }); // a second close does nothing
}
