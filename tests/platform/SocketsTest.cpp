// The socket stand-in on real loopback sockets: error numbers, the
// notification rules, timed transfers and host lookups.

#include "platform/HostLookup.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

#include "support/MiniDnsServer.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace px;

namespace {

// The selections in these tests all ask for this one message number, so the tests tell sockets and
// events apart by wParam and lParam through Notified(). Host lookups further down post WM_USER +
// 10 and cannot be mixed up with it.
constexpr std::uint32_t kNotify = WM_USER + 1;
// Upper limit for something that must happen. It can be generous because it is used up only when
// the expected thing fails to come, whereas kQuiet below is spent in full by each check that
// passes.
constexpr std::uint32_t kWait = 5000;
// Time to be reasonably sure that a notification is not coming.
constexpr std::uint32_t kQuiet = 200;

// Binds to port 0 so that the system picks a free port, then reads the choice back with
// GetSockName and hands it out through port. The caller owns the socket. The checks are EXPECT and
// not ASSERT because a fatal assertion needs a function returning void.
SOCKET Listener(std::uint16_t& port)
{
    SOCKET s = CreateSocket(SocketType::Stream);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(Bind(s, SocketAddress{kLoopbackAddress, 0}), 0);
    EXPECT_EQ(Listen(s, 16), 0);
    SocketAddress local;
    EXPECT_EQ(GetSockName(s, local), 0);
    port = local.port;
    return s;
}

// A connected pair: client and the accepted server end.
struct Pair {
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    // One thread can do both ends: the kernel completes the connection into the listen queue, so
    // Connect returns before Accept is called.
    Pair()
    {
        std::uint16_t port = 0;
        listener = Listener(port);
        client = CreateSocket(SocketType::Stream);
        EXPECT_EQ(Connect(client, SocketAddress{kLoopbackAddress, port}), 0);
        server = Accept(listener, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
    }
    // Closes whatever the test has left open. A test that closes an end itself must set the member
    // to INVALID_SOCKET, or the number would be closed a second time here, by then perhaps
    // belonging to another socket.
    ~Pair()
    {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET)
                CloseSocket(s);
    }
};

// Builds the predicate for WaitFor and Count. The socket number is captured by value, so later
// changes to a Pair member do not affect it. The error half of lParam is not compared: a failed
// connect or a reset matches too, and the test reads SelectError from the message itself.
std::function<bool(const Message&)> Notified(SOCKET s, std::uint32_t event)
{
    return [s, event](const Message& m) {
        return m.message == kNotify && NotificationSocket(m.wParam) == s && SelectEvent(m.lParam) == event;
    };
}

// Meant for short strings that a single Send takes whole. A failed ASSERT leaves only this helper;
// the calling test runs on.
void RawSendAll(SOCKET s, const std::string& data)
{
    ASSERT_EQ(Send(s, data.data(), data.size()), static_cast<int>(data.size()));
}

} // namespace

TEST(Sockets, DottedAddressesAreFourDecimalParts)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001u}, {"0.0.0.0", true, 0},           {"255.255.255.255", true, 0xFFFFFFFFu},
        {"10.1.2.3", true, 0x0A010203u},  {"256.1.1.1", false, 0},        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},          {"1.2.3.4 ", false, 0},         {" 1.2.3.4", false, 0},
        {"a.b.c.d", false, 0},            {"", false, 0},                 {"1..2.3", false, 0},
        {"0001.2.3.4", false, 0},         {"localhost", false, 0},        {"1.2.3.-4", false, 0},
    };
    for (const Case& c : cases) {
        // A marker value no accepted case produces. It must still be there after a refusal, which
        // shows that a bad text leaves the output untouched.
        std::uint32_t a = 0x12345678u;
        EXPECT_EQ(ParseDottedAddress(c.text, a), c.ok) << c.text;
        EXPECT_EQ(a, c.ok ? c.address : 0x12345678u) << c.text;
    }
    EXPECT_EQ(FormatDottedAddress(0xC0A80001u), "192.168.0.1");
}

// The expected values are written as plain numbers rather than WSAE names, so a wrong constant
// cannot hide a wrong mapping.
TEST(Sockets, SystemErrorsMapToWindowsSocketsNumbers)
{
    struct Case {
        int err;
        int wsa;
    } cases[] = {
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},   {ECONNRESET, 10054},  {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ENOBUFS, 10055},
        {EINVAL, 10022},       {EWOULDBLOCK, 10035}, {ENOTCONN, 10057},    {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},     {ECONNABORTED, 10053}, {ENETDOWN, 10050},   {EISCONN, 10056},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketErrorFromErrno(c.err), c.wsa) << c.err;
}

TEST(Sockets, RealFailuresCarryTheirNumbers)
{
    // Refused: a port that was just free.
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    CloseSocket(l);
    SOCKET c = CreateSocket(SocketType::Stream);
    EXPECT_EQ(Connect(c, SocketAddress{kLoopbackAddress, port}), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    CloseSocket(c);

    // A port with a listener on it.
    l = Listener(port);
    SOCKET second = CreateSocket(SocketType::Stream);
    // The conflict has to show at Bind already, before any Listen on the second socket.
    EXPECT_EQ(Bind(second, SocketAddress{kLoopbackAddress, port}), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    CloseSocket(second);
    CloseSocket(l);

    // An address that is not this machine's.
    SOCKET b = CreateSocket(SocketType::Stream);
    // This address lies in a block reserved for documentation, so no interface should carry it.
    // Port 0 rules out a port conflict as the cause of the failure.
    EXPECT_EQ(Bind(b, SocketAddress{0xC0000201u /* 192.0.2.1 */, 0}), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    CloseSocket(b);

    // Receiving on an unconnected stream socket; a closed handle.
    SOCKET u = CreateSocket(SocketType::Stream);
    char byte;
    EXPECT_EQ(Recv(u, &byte, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    CloseSocket(u);
    // The variable still holds the old number, and the test creates no socket between the close
    // and this call that could take the number over.
    EXPECT_EQ(BytesAvailable(u), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Sockets, SocketErrorIsPerThread)
{
    WSASetLastError(WSAECONNRESET);
    int other = -1;
    // A new thread starts with error 0 whatever the creating thread has set, and reading it there
    // must not disturb the value here, which is checked after the join.
    std::thread([&] { other = WSAGetLastError(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(Sockets, SendingToAClosedPeerFailsWithoutSignal)
{
    Pair p;
    CloseSocket(p.server);
    p.server = INVALID_SOCKET;
    std::vector<char> data(65536, 'x');
    int result = 0;
    // The first sends may well succeed: they only go into the local buffer, and the peer's reset
    // comes back later. Hence the repetition, up to 50 blocks of 64 KiB, until one send fails.
    for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i)
        result = Send(p.client, data.data(), data.size());
    EXPECT_EQ(result, SOCKET_ERROR); // and the process is still here
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

    // The system can report a broken pipe both when the peer has gone and when this end has shut
    // down its own sending side. The two must come out as different numbers: WSAECONNRESET above,
    // WSAESHUTDOWN here.
    Pair q;
    ASSERT_EQ(Shutdown(q.client, 1), 0);
    EXPECT_EQ(Send(q.client, "x", 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
}

TEST(Sockets, BytesAvailableCountsPendingData)
{
    Pair p;
    EXPECT_EQ(BytesAvailable(p.server), 0);
    ASSERT_EQ(Send(p.client, "hello", 5), 5);
    // The data may take a moment on loopback: wait for it with a timed receive peek.
    char buffer[8];
    // Polls the count itself, at most 100 times with 5 ms between, and leaves the verdict to the
    // check that follows.
    for (int i = 0; i < 100 && BytesAvailable(p.server) < 5; ++i)
        Sleep(5);
    EXPECT_EQ(BytesAvailable(p.server), 5);
    // A peek copies bytes without removing them, so the count is still 5 afterwards; only the
    // plain receive after it empties the socket.
    EXPECT_EQ(Recv(p.server, buffer, 2, SocketPeek), 2);
    EXPECT_EQ(BytesAvailable(p.server), 5);
    EXPECT_EQ(Recv(p.server, buffer, 8), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

// The byte counts, traced: 6 and then 3 are sent, so 9 wait. The peek of 2 removes none, the
// receive of 4 leaves 5, and the last receive takes those 5, after which there is nothing to
// notify.
TEST(Sockets, ReadIsNotifiedOnceUntilTheNextReceive)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(Send(p.client, "abcdef", 6), 6);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait));
    // New data alone does not bring a second FD_READ. The first notification uses up the
    // permission and only a receive call gives it back, so a reader that ignores the message hears
    // nothing more.
    ASSERT_EQ(Send(p.client, "ghi", 3), 3);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_READ), kQuiet)) << "read notified twice";

    char buffer[4];
    ASSERT_EQ(Recv(p.server, buffer, 2, SocketPeek), 2); // a peek re-enables too
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait));
    ASSERT_EQ(Recv(p.server, buffer, 4), 4);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait)) << "data left after a receive";
    char rest[16];
    ASSERT_EQ(Recv(p.server, rest, sizeof rest), 5);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_READ), kQuiet)) << "nothing left to read";
}

namespace {

// Holds the poller once, between a wait that reported one socket and its
// look at that report, until the test lets it go.
struct PollerHold {
    // The socket whose next report is to be held, or INVALID_SOCKET when none is. The members are
    // static because Hook is a static function with no object to reach them through, so only one
    // PollerHold may exist at a time.
    static inline std::atomic<SOCKET> socket{INVALID_SOCKET};
    static inline Event* held = nullptr;
    static inline Event* release = nullptr;
    // True while the poller is inside Hook, for whichever socket, so the destructor can tell when
    // the events are no longer in use.
    static inline std::atomic<bool> holding{false};

    // The order matters: the event pointers are stored before the socket, since a matching socket
    // is what lets Hook use them, and the hook goes in last.
    PollerHold(SOCKET s, Event& heldEvent, Event& releaseEvent)
    {
        held = &heldEvent;
        release = &releaseEvent;
        socket = s;
        SetPollerReportHook(&Hook);
    }
    // Disarms first so that no new hold can begin, then frees a poller that is already held, then
    // removes the hook and waits for a running Hook to leave. Without the release, the wait would
    // last until Hook's own time limit.
    ~PollerHold()
    {
        socket = INVALID_SOCKET;
        release->Set();
        SetPollerReportHook(nullptr);
        while (holding) // the events outlive the poller's use of them
            std::this_thread::yield();
    }
    static void Hook(SOCKET reported)
    {
        SOCKET expected = reported;
        // INVALID_SOCKET is also the disarmed value. Without this return such a report would match
        // it in the exchange below and hold the poller although nothing was asked for.
        if (reported == INVALID_SOCKET)
            return;
        // Raised before the exchange on purpose. A destructor that disarms at the same moment
        // either makes the exchange fail or sees this flag and waits; set afterwards, there would
        // be a gap in which the events could be destroyed while still needed.
        holding = true;
        // Matching and disarming are one atomic step, so the hold happens once and later reports
        // of the same socket pass straight through.
        if (socket.compare_exchange_strong(expected, INVALID_SOCKET)) {
            held->Set();
            // The limit keeps the poller from hanging for good if a test never releases it.
            release->Wait(kWait);
        }
        holding = false;
    }
};

} // namespace

// The poller has a report that data is there, but the reader takes the data before the poller acts
// on it. If the poller then used up the read permission all the same, no receive would follow to
// restore it, and the next data would arrive unannounced.
TEST(Sockets, DataTakenBeforeThePollerLooksLeavesReadEnabled)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    Pair ticker; // its notification marks the poller's next round
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(AsyncSelect(ticker.server, window, kNotify, FD_READ), 0);
    {
        Event held(true, false);
        Event release(true, false);
        // Declared after the two events and therefore destroyed before them, which the hook relies
        // on. A failing ASSERT in this block also releases the poller that way.
        PollerHold hold(p.server, held, release);
        ASSERT_EQ(Send(p.client, "CAPA\r\n", 6), 6);
        ASSERT_EQ(held.Wait(kWait), 0u) << "the poller never reported the data";
        // The reader gets there first (on a notification of its own).
        char buffer[16];
        ASSERT_EQ(Recv(p.server, buffer, sizeof buffer), 6);
        release.Set();
        // Sent only after the release, so the ticker's message shows that the poller has got past
        // the held report.
        ASSERT_EQ(Send(ticker.client, "t", 1), 1);
        ASSERT_TRUE(thread.WaitFor(Notified(ticker.server, FD_READ), kWait));
    }
    // Whatever the held report led to has been posted by now.
    EXPECT_EQ(thread.Count(Notified(p.server, FD_READ)), 0) << "read notified with nothing to read";
    thread.Clear(); // a reader that finds nothing on such a notification does nothing
    // The test has made no receive since the one during the hold, so this data is announced only
    // if the permission from that receive is still in place.
    ASSERT_EQ(Send(p.client, "USER joe\r\n", 10), 10);
    EXPECT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait)) << "data after a receive was never notified";
}

TEST(Sockets, CloseIsNotifiedOnceAfterTheDataHasBeenRead)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(Send(p.client, "data", 4), 4);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait));
    CloseSocket(p.client);
    p.client = INVALID_SOCKET;
    // The peer has closed, but 4 bytes are still unread. FD_CLOSE must wait for them, otherwise a
    // reader that stops at the close message would lose the end of the data.
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_CLOSE), kQuiet)) << "close before the data was read";

    char buffer[8];
    ASSERT_EQ(Recv(p.server, buffer, sizeof buffer), 4);
    Message m;
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_CLOSE), kWait, &m));
    // An orderly close carries error 0; the reset test below gets WSAECONNRESET in the same place.
    EXPECT_EQ(SelectError(m.lParam), 0u);
    ASSERT_EQ(Recv(p.server, buffer, sizeof buffer), 0);
    // Selecting again with the same mask renews the interest in both events, yet a close that has
    // been reported stays reported. Nor may the end of the stream, which a poll shows as readable,
    // come out as FD_READ.
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_CLOSE), kQuiet)) << "close notified twice";
    EXPECT_EQ(thread.Count(Notified(p.server, FD_READ)), 0);
}

TEST(Sockets, ResetIsNotifiedAsCloseWithError)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(SetSocketOption(p.client, SocketOption::Linger, 0), 0); // close sends a reset
    CloseSocket(p.client);
    p.client = INVALID_SOCKET;
    Message m;
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_CLOSE), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), static_cast<std::uint32_t>(WSAECONNRESET));
}

TEST(Sockets, AcceptIsNotifiedOnceUntilTheNextAccept)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    ASSERT_EQ(AsyncSelect(l, window, kNotify, FD_ACCEPT), 0);
    SOCKET c1 = CreateSocket(SocketType::Stream);
    SOCKET c2 = CreateSocket(SocketType::Stream);
    ASSERT_EQ(Connect(c1, SocketAddress{kLoopbackAddress, port}), 0);
    ASSERT_TRUE(thread.WaitFor(Notified(l, FD_ACCEPT), kWait));
    // The second connection arrives while the first is still waiting, so it stays silent. Accept
    // gives the permission back, and as c2 is still queued, the next message follows without any
    // new connection.
    ASSERT_EQ(Connect(c2, SocketAddress{kLoopbackAddress, port}), 0);
    EXPECT_FALSE(thread.WaitFor(Notified(l, FD_ACCEPT), kQuiet));

    SOCKET a1 = Accept(l, nullptr);
    ASSERT_NE(a1, INVALID_SOCKET);
    ASSERT_TRUE(thread.WaitFor(Notified(l, FD_ACCEPT), kWait)) << "second connection waiting";
    SOCKET a2 = Accept(l, nullptr);
    ASSERT_NE(a2, INVALID_SOCKET);
    // The listener is non-blocking now.
    EXPECT_EQ(Accept(l, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    for (SOCKET s : {l, c1, c2, a1, a2})
        CloseSocket(s);
}

TEST(Sockets, AcceptedSocketInheritsTheSelection)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    // FD_READ is of no use to the listener itself. It is in the mask for the accepted socket,
    // which takes over window, message and mask; the test never calls AsyncSelect on it.
    ASSERT_EQ(AsyncSelect(l, window, kNotify, FD_ACCEPT | FD_READ), 0);
    SOCKET c = CreateSocket(SocketType::Stream);
    ASSERT_EQ(Connect(c, SocketAddress{kLoopbackAddress, port}), 0);
    ASSERT_TRUE(thread.WaitFor(Notified(l, FD_ACCEPT), kWait));
    SOCKET a = Accept(l, nullptr);
    ASSERT_EQ(Send(c, "x", 1), 1);
    EXPECT_TRUE(thread.WaitFor(Notified(a, FD_READ), kWait));
    for (SOCKET s : {l, c, a})
        CloseSocket(s);
}

TEST(Sockets, WriteIsNotifiedAfterConnectAndAfterASendHadToWait)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    SOCKET c = CreateSocket(SocketType::Stream);
    // Selecting before connecting makes the socket non-blocking, so Connect reports WSAEWOULDBLOCK
    // and its true outcome comes with FD_CONNECT. FD_WRITE follows once to say that sending may
    // begin.
    ASSERT_EQ(AsyncSelect(c, window, kNotify, FD_CONNECT | FD_WRITE | FD_READ), 0);
    ASSERT_EQ(Connect(c, SocketAddress{kLoopbackAddress, port}), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    Message m;
    ASSERT_TRUE(thread.WaitFor(Notified(c, FD_CONNECT), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), 0u);
    ASSERT_TRUE(thread.WaitFor(Notified(c, FD_WRITE), kWait));
    EXPECT_FALSE(thread.WaitFor(Notified(c, FD_WRITE), kQuiet)) << "write notified again without a reason";

    SOCKET a = Accept(l, nullptr);
    // This send is taken whole, and a send that did not have to wait earns no FD_WRITE.
    ASSERT_EQ(Send(c, "small", 5), 5);
    EXPECT_FALSE(thread.WaitFor(Notified(c, FD_WRITE), kQuiet)) << "a send that did not wait";

    // Small buffers on both ends let the loop below fill the connection after little data.
    ASSERT_EQ(SetSocketOption(c, SocketOption::SendBuffer, 4096), 0);
    ASSERT_EQ(SetSocketOption(a, SocketOption::ReceiveBuffer, 4096), 0);
    std::vector<char> data(65536, 'y');
    // Runs until a send is refused. That refusal, checked right after, is what entitles the socket
    // to another FD_WRITE.
    while (Send(c, data.data(), data.size()) > 0) {
    }
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // Drain the peer: room comes back and FD_WRITE with it, once.
    std::vector<char> sink(1 << 20);
    // The accepted socket has no selection and would block, so the draining loops would never end
    // once it is empty. Non-blocking, Recv fails there and the loop stops.
    ASSERT_EQ(SetNonBlocking(a, true), 0);
    bool notified = false;
    // The kernel moves the queued data over bit by bit, so one pass may find the receive buffer
    // empty while the sender is still full. Draining and a short wait alternate until the
    // notification comes, at most 200 times.
    for (int i = 0; i < 200 && !notified; ++i) {
        while (Recv(a, sink.data(), sink.size()) > 0) {
        }
        notified = thread.WaitFor(Notified(c, FD_WRITE), 20);
    }
    EXPECT_TRUE(notified);
    // Makes still more room. No send has been refused since the last FD_WRITE, so this must not
    // bring another.
    while (Recv(a, sink.data(), sink.size()) > 0) {
    }
    EXPECT_FALSE(thread.WaitFor(Notified(c, FD_WRITE), kQuiet));
    for (SOCKET s : {l, c, a})
        CloseSocket(s);
}

TEST(Sockets, FailedConnectIsNotifiedWithItsError)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    CloseSocket(l);
    SOCKET c = CreateSocket(SocketType::Stream);
    ASSERT_EQ(AsyncSelect(c, window, kNotify, FD_CONNECT | FD_WRITE), 0);
    ASSERT_EQ(Connect(c, SocketAddress{kLoopbackAddress, port}), SOCKET_ERROR);
    Message m;
    ASSERT_TRUE(thread.WaitFor(Notified(c, FD_CONNECT), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), static_cast<std::uint32_t>(WSAECONNREFUSED));
    // A failed connection never becomes writable for the application, even though a poll may flag
    // the socket as ready because of the error.
    EXPECT_FALSE(thread.WaitFor(Notified(c, FD_WRITE), kQuiet));
    CloseSocket(c);
}

TEST(Sockets, MaskZeroStopsNotificationsAndMakesTheSocketBlocking)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ), 0);
    char byte;
    EXPECT_EQ(Recv(p.server, &byte, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // The selection depends on the socket not blocking, so the mode cannot be changed while a mask
    // is set. The mask has to go first, as in the next step.
    EXPECT_EQ(SetNonBlocking(p.server, false), SOCKET_ERROR) << "blocking while selected";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, 0), 0);
    ASSERT_EQ(Send(p.client, "z", 1), 1);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_READ), kQuiet));
    // Blocking again: this receive waits for the byte instead of failing.
    EXPECT_EQ(Recv(p.server, &byte, 1), 1);
}

// Messages already posted outlive the socket. Since descriptor numbers are reused, a receiver that
// compared only the number would credit an old message to a new socket.
TEST(Sockets, NotificationOfAClosedSocketIsNotTakenForItsSuccessor)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ), 0);
    ASSERT_EQ(Send(p.client, "q", 1), 1);
    Message m;
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait, &m));
    // The same wParam is tested again after the number has changed hands. The answer must turn to
    // false although the socket number in it is still equal.
    EXPECT_TRUE(NotificationIsCurrent(m.wParam));
    SOCKET old = p.server;
    CloseSocket(p.server);
    p.server = CreateSocket(SocketType::Stream); // gets the lowest free number: the old one
    ASSERT_EQ(p.server, old);
    EXPECT_FALSE(NotificationIsCurrent(m.wParam));
}

TEST(Sockets, DatagramsAreNotifiedAndReceivedWithTheirSender)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    SOCKET a = CreateSocket(SocketType::Datagram);
    SOCKET b = CreateSocket(SocketType::Datagram);
    ASSERT_EQ(Bind(a, SocketAddress{kLoopbackAddress, 0}), 0);
    ASSERT_EQ(Bind(b, SocketAddress{kLoopbackAddress, 0}), 0);
    SocketAddress aAddr, bAddr;
    GetSockName(a, aAddr);
    GetSockName(b, bAddr);
    ASSERT_EQ(AsyncSelect(a, window, kNotify, FD_READ), 0);
    ASSERT_EQ(SendTo(b, "one", 3, aAddr), 3);
    ASSERT_EQ(SendTo(b, "three", 5, aAddr), 5);
    ASSERT_TRUE(thread.WaitFor(Notified(a, FD_READ), kWait));
    // 3 and 5 bytes are queued, but the answer is 3 and not 8, since a single receive returns no
    // more than one datagram.
    EXPECT_EQ(BytesAvailable(a), 3) << "the size of the next datagram";
    char buffer[16];
    SocketAddress from;
    ASSERT_EQ(RecvFrom(a, buffer, sizeof buffer, &from), 3);
    EXPECT_EQ(from.address, kLoopbackAddress);
    // The sender was bound beforehand, which is why its port is known and can be compared here.
    EXPECT_EQ(from.port, bAddr.port);
    ASSERT_TRUE(thread.WaitFor(Notified(a, FD_READ), kWait)) << "a second datagram waits";
    CloseSocket(a);
    CloseSocket(b);
}

TEST(Sockets, TimedTransfersRunOutWith10060)
{
    Pair p;
    char byte;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TimedRecv(p.server, &byte, 1, 100), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // The limit was 100 ms; the 10 ms of slack allows for rounding in timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    SetSocketOption(p.client, SocketOption::SendBuffer, 4096);
    SetSocketOption(p.server, SocketOption::ReceiveBuffer, 4096);
    // 8 MiB against buffers of about 4 KiB, with nobody reading: part of it goes out and the rest
    // cannot. The call fails as a whole, and the count of bytes already gone comes back through
    // transferred.
    std::vector<char> data(8 << 20, 'd');
    std::size_t transferred = 12345;
    EXPECT_EQ(TimedSend(p.client, data.data(), data.size(), 200, &transferred), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GT(transferred, 0u);
    EXPECT_LT(transferred, data.size());

    // With room enough, everything goes out and arrives.
    Pair q;
    EXPECT_EQ(TimedSend(q.client, "hello", 5, 1000, &transferred), 5);
    EXPECT_EQ(transferred, 5u);
    char buffer[8];
    // The call asks for 8 bytes and returns with the 5 that are there; it does not use up its time
    // trying to fill the buffer.
    EXPECT_EQ(TimedRecv(q.server, buffer, sizeof buffer, 1000), 5);
    CloseSocket(q.client);
    q.client = INVALID_SOCKET;
    EXPECT_EQ(TimedRecv(q.server, buffer, sizeof buffer, 1000), 0) << "end of stream";
}

namespace {
// User plus system time of all threads in the process, so a spinning poller or test thread shows
// up too. For instance, 1.25 s of user and 0.25 s of system time give 1.5.
double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
} // namespace

// A poll that watches a socket in one of these states returns at once, over and over, because the
// condition does not go away. The watching side must therefore stop asking for whatever it has
// already reported.
TEST(Sockets, IdleSocketsInEveryStateUseNoProcessorTime)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    const std::uint32_t all = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE | FD_CONNECT;
    // Peer closed with data left unread; reset; half closed; closed and fully read.
    Pair unread, reset, half, done;
    for (Pair* p : {&unread, &reset, &half, &done})
        ASSERT_EQ(AsyncSelect(p->server, window, kNotify, all), 0);
    RawSendAll(unread.client, "left over");
    CloseSocket(unread.client);
    unread.client = INVALID_SOCKET;
    SetSocketOption(reset.client, SocketOption::Linger, 0);
    CloseSocket(reset.client);
    reset.client = INVALID_SOCKET;
    Shutdown(half.client, 1);
    CloseSocket(done.client);
    done.client = INVALID_SOCKET;
    // The messages for done and reset can be awaited. The one for unread cannot: its data is never
    // read, so its close stays held back.
    ASSERT_TRUE(thread.WaitFor(Notified(done.server, FD_CLOSE), kWait));
    ASSERT_TRUE(thread.WaitFor(Notified(reset.server, FD_CLOSE), kWait));
    // A listener with a connection it does not accept, an unread datagram,
    // a stream socket that is neither connected nor listening.
    std::uint16_t port = 0;
    SOCKET listener = Listener(port);
    ASSERT_EQ(AsyncSelect(listener, window, kNotify, all), 0);
    SOCKET caller = CreateSocket(SocketType::Stream);
    Connect(caller, SocketAddress{kLoopbackAddress, port});
    SOCKET dgram = CreateSocket(SocketType::Datagram);
    Bind(dgram, SocketAddress{kLoopbackAddress, 0});
    SocketAddress dgramAddress;
    GetSockName(dgram, dgramAddress);
    ASSERT_EQ(AsyncSelect(dgram, window, kNotify, all), 0);
    // The datagram socket sends to itself, so it has one datagram waiting that nobody receives.
    SendTo(dgram, "d", 1, dgramAddress);
    SOCKET fresh = CreateSocket(SocketType::Stream);
    ASSERT_EQ(AsyncSelect(fresh, window, kNotify, all), 0);

    Sleep(100); // let every first notification go out
    double before = ProcessCpuSeconds();
    Sleep(500);
    double used = ProcessCpuSeconds() - before;
    // Half a second is measured. A single thread spinning through it would use about 0.5 s, ten
    // times the limit.
    EXPECT_LT(used, 0.05) << "something is spinning";
    for (SOCKET s : {listener, caller, dgram, fresh})
        CloseSocket(s);
}

// ---- sockets watched by the thread that receives their notifications -------

// The rules hold whoever watches: the poller thread, or the receiving
// thread's own message wait.
class WatchedBy : public ::testing::TestWithParam<bool> {
protected:
    // With the parameter true, the thread that owns the window watches the socket itself; with
    // false, the socket is left to the poller. The tests call this before AsyncSelect, so the
    // watcher is settled when the selection begins.
    void Watch(TestThread& thread, SOCKET s)
    {
        if (GetParam())
            ASSERT_EQ(SetSocketWatcher(s, thread.Id()), 0);
    }
};

TEST_P(WatchedBy, ReadCloseAndAcceptFollowTheirRules)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    Pair p;
    Watch(thread, p.server);
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(Send(p.client, "abcdef", 6), 6);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait));
    ASSERT_EQ(Send(p.client, "ghi", 3), 3);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_READ), kQuiet)) << "read notified twice";
    char buffer[16];
    ASSERT_EQ(Recv(p.server, buffer, 4), 4);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_READ), kWait)) << "data left after a receive";
    CloseSocket(p.client);
    p.client = INVALID_SOCKET;
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_CLOSE), kQuiet)) << "close before the data was read";
    // 9 bytes were sent and 4 taken, so 5 are left. Taking them is what allows the close to be
    // reported.
    ASSERT_EQ(Recv(p.server, buffer, sizeof buffer), 5);
    ASSERT_TRUE(thread.WaitFor(Notified(p.server, FD_CLOSE), kWait));
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    EXPECT_FALSE(thread.WaitFor(Notified(p.server, FD_CLOSE), kQuiet)) << "close notified twice";

    // A listener, and the socket it accepts (which inherits the selection).
    std::uint16_t port = 0;
    SOCKET listener = Listener(port);
    Watch(thread, listener);
    ASSERT_EQ(AsyncSelect(listener, window, kNotify, FD_ACCEPT | FD_READ), 0);
    SOCKET caller = CreateSocket(SocketType::Stream);
    ASSERT_EQ(Connect(caller, SocketAddress{kLoopbackAddress, port}), 0);
    ASSERT_TRUE(thread.WaitFor(Notified(listener, FD_ACCEPT), kWait));
    // Watch is not called for the accepted socket. Its FD_READ must arrive all the same, through
    // what it inherits from the listener.
    SOCKET accepted = Accept(listener, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    RawSendAll(caller, "x");
    ASSERT_TRUE(thread.WaitFor(Notified(accepted, FD_READ), kWait));
    for (SOCKET s : {listener, caller, accepted})
        CloseSocket(s);
}

INSTANTIATE_TEST_SUITE_P(Sockets, WatchedBy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // These become part of the test names, where the framework accepts
                             // only letters, digits and underscores.
                             return info.param ? std::string("ItsThread") : std::string("ThePoller");
                         });

// A waiting thread's poll holds on to what it watches; a close elsewhere
// must still take effect at once: a closed listener refuses, a closed
// connection's peer sees the end.
TEST(Sockets, ACloseTakesEffectAtOnceWhileAnotherThreadWaitsOnTheSocket)
{
    TestThread watcher;
    // Only there for one socket to be handed over to; it has no window, and the notifications
    // still go to the first thread's window.
    TestThread other;
    WindowHandle window = watcher.MakeWindow();
    std::uint16_t port = 0;
    SOCKET listener = Listener(port);
    ASSERT_EQ(SetSocketWatcher(listener, watcher.Id()), 0);
    ASSERT_EQ(AsyncSelect(listener, window, kNotify, FD_ACCEPT), 0);
    Pair p;
    ASSERT_EQ(SetSocketWatcher(p.server, watcher.Id()), 0);
    ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    // Watched by one thread, then handed to another: the first thread's
    // poll must let go too.
    Pair moved;
    ASSERT_EQ(SetSocketWatcher(moved.server, watcher.Id()), 0);
    ASSERT_EQ(AsyncSelect(moved.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    Sleep(50); // the watcher is in its wait now
    ASSERT_EQ(SetSocketWatcher(moved.server, other.Id()), 0);

    ASSERT_EQ(CloseSocket(listener), 0);
    SOCKET late = CreateSocket(SocketType::Stream);
    // The test thread does the closing while the watcher sits in its wait. If that wait kept the
    // listener alive in the kernel, this connection would still be queued and Connect would
    // succeed.
    EXPECT_NE(Connect(late, SocketAddress{kLoopbackAddress, port}), 0) << "the closed listener still listens";
    CloseSocket(late);
    // A result of 0 is the end of the stream. A close held up by the watcher's wait would instead
    // show as SOCKET_ERROR once the 1000 ms are over.
    for (Pair* pair : {&p, &moved}) {
        ASSERT_EQ(CloseSocket(pair->server), 0);
        pair->server = INVALID_SOCKET;
        char byte;
        // At once: well before the watcher has any other reason to wake.
        EXPECT_EQ(TimedRecv(pair->client, &byte, 1, 1000), 0) << "the peer did not see the close";
    }
}

TEST(Sockets, SocketsOfAWatcherThatEndedAreWatchedByThePoller)
{
    TestThread receiver;
    WindowHandle window = receiver.MakeWindow();
    Pair p;
    {
        // The watcher ends at the close of this block with the selection still in place. The
        // window belongs to receiver, so only the watching has to pass to someone else, not the
        // delivery.
        TestThread watcher;
        ASSERT_EQ(SetSocketWatcher(p.server, watcher.Id()), 0);
        ASSERT_EQ(AsyncSelect(p.server, window, kNotify, FD_READ | FD_CLOSE), 0);
    }
    RawSendAll(p.client, "after");
    ASSERT_TRUE(receiver.WaitFor(Notified(p.server, FD_READ), kWait));
    // A thread that has gone cannot become a watcher either.
    ThreadId gone = 0;
    {
        TestThread brief;
        gone = brief.Id();
    }
    // Naming a thread that has ended is not an error: the call returns 0 and the socket goes on
    // being notified, as the second round shows.
    ASSERT_EQ(SetSocketWatcher(p.server, gone), 0);
    char buffer[8];
    // Needed before the next send, because this receive re-enables FD_READ.
    ASSERT_EQ(Recv(p.server, buffer, sizeof buffer), 5);
    RawSendAll(p.client, "again");
    ASSERT_TRUE(receiver.WaitFor(Notified(p.server, FD_READ), kWait));
}

// ---- host lookup -----------------------------------------------------------

class HostLookupTest : public ::testing::Test {
protected:
    // Sets up the answers a resolver can meet: a name with two addresses, one that exists without
    // any, and one whose lookup fails at the server. Names not entered here count as unknown.
    void SetUp() override
    {
        dns.AddHost("gateway.pontrix.test", {"10.20.30.40", "10.20.30.41"});
        dns.AddHost("noaddress.pontrix.test", {});
        dns.AddFailure("broken.pontrix.test");
        SetNameServers(dns.ServerText());
    }
    // Runs while the dns member still exists, so the server setting is replaced before the server
    // it names is gone.
    void TearDown() override { SetNameServers(""); }
    MiniDnsServer dns;
};

TEST_F(HostLookupTest, BlockingLookupIsAnsweredByTheConfiguredServer)
{
    HostEntry e;
    ASSERT_EQ(GetHostByName("gateway.pontrix.test", e), 0);
    ASSERT_EQ(e.addresses.size(), 2u);
    EXPECT_EQ(e.addresses[0], 0x0A141E28u);
    EXPECT_EQ(e.addresses[1], 0x0A141E29u);
    // A lower bound, since a resolver may send more than one query for a single name.
    EXPECT_GE(dns.QueryCount(), 1);
}

TEST_F(HostLookupTest, FailuresHaveTheirLookupNumbers)
{
    HostEntry e;
    // The call returns the lookup error itself, not SOCKET_ERROR, and leaves the same number for
    // WSAGetLastError.
    EXPECT_EQ(GetHostByName("unknown.pontrix.test", e), WSAHOST_NOT_FOUND);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(GetHostByName("noaddress.pontrix.test", e), WSANO_DATA);
    EXPECT_EQ(GetHostByName("broken.pontrix.test", e), WSATRY_AGAIN);
    EXPECT_EQ(GetHostByName("", e), WSAHOST_NOT_FOUND);
}

TEST_F(HostLookupTest, DottedAddressesAndTheHostsFileNeedNoServer)
{
    HostEntry e;
    ASSERT_EQ(GetHostByName("192.0.2.7", e), 0);
    ASSERT_EQ(e.addresses.size(), 1u);
    EXPECT_EQ(e.addresses[0], 0xC0000207u);
    ASSERT_EQ(GetHostByName("localhost", e), 0);
    ASSERT_FALSE(e.addresses.empty());
    EXPECT_EQ(e.addresses[0], kLoopbackAddress);
    // Neither of the two lookups above may have reached the server, although it is configured and
    // running.
    EXPECT_EQ(dns.QueryCount(), 0);
}

TEST_F(HostLookupTest, AsynchronousLookupPostsItsCompletion)
{
    constexpr std::uint32_t kDone = WM_USER + 10;
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    HostEntry result;
    LookupHandle h = AsyncGetHostByName(window, kDone, "gateway.pontrix.test", &result, 1024);
    ASSERT_NE(h, 0u);
    Message m;
    // The three lookups here share one message number, so the handle is what ties a completion to
    // its request. The entry is read only after this message, because the lookup fills it while
    // the test goes on.
    ASSERT_TRUE(thread.WaitFor(TestThread::Is(kDone, h), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), 0u);
    EXPECT_EQ(SelectEvent(m.lParam), result.FlatSize());
    ASSERT_EQ(result.addresses.size(), 2u);
    EXPECT_EQ(result.addresses[0], 0x0A141E28u);

    HostEntry missing;
    h = AsyncGetHostByName(window, kDone, "unknown.pontrix.test", &missing, 1024);
    ASSERT_TRUE(thread.WaitFor(TestThread::Is(kDone, h), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), static_cast<std::uint32_t>(WSAHOST_NOT_FOUND));
    EXPECT_TRUE(missing.addresses.empty());

    // A buffer too small for the entry: WSAENOBUFS with the size needed.
    HostEntry small;
    h = AsyncGetHostByName(window, kDone, "gateway.pontrix.test", &small, 16);
    ASSERT_TRUE(thread.WaitFor(TestThread::Is(kDone, h), kWait, &m));
    EXPECT_EQ(SelectError(m.lParam), static_cast<std::uint32_t>(WSAENOBUFS));
    // lParam carries the error in one half and a size in the other. The size needed is the same as
    // for the successful lookup of this name, and the entry stays empty.
    EXPECT_EQ(SelectEvent(m.lParam), result.FlatSize());
    EXPECT_TRUE(small.addresses.empty());
}

TEST_F(HostLookupTest, CancelledLookupNeitherWritesNorPosts)
{
    constexpr std::uint32_t kDone = WM_USER + 10;
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    // Kept on the heap so that it can be freed while a badly cancelled lookup might still be
    // running.
    auto result = std::make_unique<HostEntry>();
    LookupHandle h = AsyncGetHostByName(window, kDone, "gateway.pontrix.test", result.get(), 1024);
    ASSERT_NE(h, 0u);
    // The lookup may finish before it can be cancelled. Cancelling then fails and the promise of
    // no write and no message does not apply, so the checks are skipped.
    if (CancelLookup(h) == 0) {
        result.reset(); // a write after cancelling would be caught by the sanitizers
        EXPECT_FALSE(thread.WaitFor(TestThread::Is(kDone, h), 500));
        EXPECT_EQ(CancelLookup(h), SOCKET_ERROR);
    }
    EXPECT_EQ(CancelLookup(987654u), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// A socket that has been non-blocking stays so underneath; the calls of a
// caller who has made it blocking again must still wait as blocking calls do.
TEST(Sockets, BlockingCallsWaitOnASocketThatWasNonBlocking)
{
    TestThread thread;
    WindowHandle window = thread.MakeWindow();
    std::uint16_t port = 0;
    SOCKET l = Listener(port);
    // Setting a mask and taking it away again leaves a listener that was non-blocking once and is
    // now meant to block.
    ASSERT_EQ(AsyncSelect(l, window, kNotify, FD_ACCEPT), 0);
    ASSERT_EQ(AsyncSelect(l, window, kNotify, 0), 0);

    // Accept waits for the connection that comes later.
    Event checked(true, false);
    std::thread late([port, &checked] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SOCKET c = CreateSocket(SocketType::Stream);
        // Switched on and off before connecting, to put this socket in the same state as the
        // listener.
        ASSERT_EQ(SetNonBlocking(c, true), 0);
        ASSERT_EQ(SetNonBlocking(c, false), 0);
        // Connect waits for the connection instead of reporting it pending.
        EXPECT_EQ(Connect(c, SocketAddress{kLoopbackAddress, port}), 0);
        checked.Wait(kWait);
        // A send larger than both buffers returns once all of it has gone.
        EXPECT_EQ(SetSocketOption(c, SocketOption::SendBuffer, 4096), 0);
        std::vector<char> data(4 << 20);
        // The pattern repeats every 256 bytes, so a lost, doubled or swapped stretch shows unless
        // it shifts the data by a multiple of 256.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        EXPECT_EQ(Send(c, data.data(), data.size()), static_cast<int>(data.size()));
        CloseSocket(c);
    });
    SOCKET a = Accept(l, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    // Accepted from a listener without a mask: blocking for its caller.
    char byte = 0;
    // Even on a blocking socket SocketDontWait must return at once. The conditional turns an
    // unexpected success into 0, which then fails the comparison.
    EXPECT_EQ(Recv(a, &byte, 1, SocketDontWait | SocketPeek) == SOCKET_ERROR ? WSAGetLastError() : 0,
              WSAEWOULDBLOCK)
        << "a call that must not wait waits";
    checked.Set();
    std::size_t got = 0;
    bool inOrder = true;
    std::vector<char> buffer(65536);
    for (;;) {
        int n = Recv(a, buffer.data(), buffer.size());
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        // The pattern is checked by position in the whole stream, got + i, because receives return
        // pieces of any size. Byte 40, for instance, is 280 cut to 8 bits, which is 24.
        for (int i = 0; i < n; ++i)
            inOrder = inOrder && buffer[i] == static_cast<char>((got + i) * 7);
        got += static_cast<std::size_t>(n);
    }
    late.join();
    EXPECT_EQ(got, std::size_t{4} << 20);
    EXPECT_TRUE(inOrder);
    CloseSocket(a);
    CloseSocket(l);

    // A datagram receive waits for its datagram.
    SOCKET d = CreateSocket(SocketType::Datagram);
    ASSERT_EQ(Bind(d, SocketAddress{kLoopbackAddress, 0}), 0);
    SocketAddress at;
    ASSERT_EQ(GetSockName(d, at), 0);
    ASSERT_EQ(SetNonBlocking(d, true), 0);
    ASSERT_EQ(SetNonBlocking(d, false), 0);
    std::thread sender([at] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SOCKET s = CreateSocket(SocketType::Datagram);
        EXPECT_EQ(SendTo(s, "dgram", 5, at), 5);
        CloseSocket(s);
    });
    // Filled with zeros, so that the 5 bytes received are followed by a terminator for the string
    // comparison.
    char text[16] = {};
    SocketAddress from;
    EXPECT_EQ(RecvFrom(d, text, sizeof text, &from), 5);
    EXPECT_STREQ(text, "dgram");
    sender.join();
    CloseSocket(d);
}

namespace {
// Asks for the flags of each number below 4096; the call fails for numbers that are not open, so
// the rest are counted without being changed.
int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0)
            ++n;
    return n;
}
} // namespace

// Pipes are kept for reuse once let go: bytes one user left in its pipe must
// never reach the next, and keeping them must not pile up descriptors.
TEST(Sockets, ASplicePipeIsReusedOnlyEmpty)
{
    // The bytes travel from.client, from.server, the pipe, to.client, to.server. Both sockets next
    // to the pipe are non-blocking, so a fill or drain cannot hang the test.
    Pair from;
    Pair to;
    ASSERT_EQ(SetNonBlocking(from.server, true), 0);
    ASSERT_EQ(SetNonBlocking(to.client, true), 0);
    {
        SocketPipe stale;
        ASSERT_TRUE(stale.Open());
        RawSendAll(from.client, "stale");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(stale.Fill(from.server, 1 << 16), 5);
        // Let go with the bytes still in it.
    }
    // Counted after the first pipe has been let go, so descriptors kept for reuse are already
    // included.
    const int before = OpenDescriptors();
    for (int round = 0; round < 50; ++round) {
        SocketPipe pipe;
        ASSERT_TRUE(pipe.Open());
        std::string word = "fresh" + std::to_string(round);
        RawSendAll(from.client, word);
        int filled = 0;
        // Fill may find nothing yet, as the data needs a moment to arrive. It is tried up to 100
        // times with 5 ms between.
        for (int i = 0; i < 100 && filled == 0; ++i) {
            int n = pipe.Fill(from.server, 1 << 16);
            if (n > 0)
                filled = n;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(filled, static_cast<int>(word.size()));
        ASSERT_EQ(pipe.Drain(to.client), static_cast<int>(word.size()));
        char buffer[64] = {};
        // Reads exactly as many bytes as the word has. If the first user's five bytes were still
        // in the pipe, round 0 would read "stalef" in place of "fresh0".
        ASSERT_EQ(Recv(to.server, buffer, word.size()), static_cast<int>(word.size()));
        EXPECT_EQ(std::string(buffer), word) << "bytes of an earlier user came through";
    }
    // A pipe has two descriptors, so there is room for one more kept pipe. Keeping a new one in
    // each of the 50 rounds would add 100.
    EXPECT_LE(OpenDescriptors(), before + 2);
}
