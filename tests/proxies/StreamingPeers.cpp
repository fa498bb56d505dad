#include "StreamingPeers.h"

#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <thread>

namespace streaming {

void AddStreamingService(EngineTestBed& engine, const std::string& name, const std::string& serviceType,
                         std::uint16_t port, std::uint32_t logOptions, std::uint32_t nonProxyAction,
                         const std::string& nonProxyHost, std::uint16_t nonProxyPort)
{
    const std::string key = "Services\\" + name;
    engine.SetText(key, "ServiceType", serviceType);
    engine.SetText(key, "Name", name);
    engine.SetText(key, "Description", serviceType + " under test");
    engine.SetDWORD(key, "PortNumber", port);
    engine.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
    engine.SetText(key, "InterfaceAddress", "127.0.0.1");
    engine.SetDWORD(key, "LogOptions", logOptions);
    engine.SetDWORD(key, "NonProxyRequestAction", nonProxyAction);
    engine.SetText(key, "NonProxyRequestHost", nonProxyHost);
    engine.SetDWORD(key, "NonProxyRequestPort", nonProxyPort);
}

// Session 3 with code 1 gives a tab, 0000000003, a tab, the text and CR LF. The line end belongs
// to the match: without it a search for code 1 would also find code 10.
std::string TerminatedLine(std::uint32_t number, int exitCode)
{
    char text[64];
    std::snprintf(text, sizeof text, "\t%010u\tTerminated exit code %d\r\n", number, exitCode);
    return text;
}

// Keeps the low 16 bits only: 0x12345 becomes the bytes 23 45.
std::string BE16(std::uint32_t value)
{
    return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string BE32(std::uint32_t value) { return BE16(value >> 16) + BE16(value & 0xFFFF); }

std::uint32_t ReadBE16(const std::string& bytes, std::size_t offset)
{
    // The mark for too few bytes lies above 0xFFFF, so no real 16-bit field can be mistaken for
    // it.
    if (bytes.size() < offset + 2)
        return 0xFFFFFFFFu;
    // Where char is signed, a byte such as 0xFF would widen to -1 and fill the upper bits, so each
    // byte goes through uint8_t first.
    return (static_cast<std::uint8_t>(bytes[offset]) << 8) | static_cast<std::uint8_t>(bytes[offset + 1]);
}

std::uint32_t ReadBE32(const std::string& bytes, std::size_t offset)
{
    // Checks all four bytes here, so neither ReadBE16 call below can return its own mark for short
    // input.
    if (bytes.size() < offset + 4)
        return 0xFFFFFFFFu;
    return (ReadBE16(bytes, offset) << 16) | ReadBE16(bytes, offset + 2);
}

// Takes int so that values above 127 can be written plainly, as in Bytes({255, 1}).
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

UdpEnd::UdpEnd(const char* address) : address_(address)
{
    socket_ = px::CreateSocket(px::SocketType::Datagram);
    px::SocketAddress local;
    px::ParseDottedAddress(address, local.address);
    px::Bind(socket_, local);
    // The system chose the port at the bind, so it has to be asked for.
    px::SocketAddress bound;
    px::GetSockName(socket_, bound);
    port_ = bound.port;
}

UdpEnd::~UdpEnd()
{
    if (socket_ != px::INVALID_SOCKET)
        px::CloseSocket(socket_);
}

bool UdpEnd::SendTo(const std::string& bytes, std::uint16_t port, const char* address)
{
    px::SocketAddress to;
    to.port = port;
    px::ParseDottedAddress(address, to.address);
    return px::SendTo(socket_, bytes.data(), bytes.size(), to) == static_cast<int>(bytes.size());
}

UdpEnd::Datagram UdpEnd::Receive(std::uint32_t timeoutMs)
{
    Datagram d;
    pollfd p{static_cast<int>(socket_), POLLIN, 0};
    // A timeout and a failed poll both return a datagram with received false.
    if (::poll(&p, 1, static_cast<int>(timeoutMs)) <= 0)
        return d;
    // Larger than any UDP payload (at most 65507 bytes over IPv4), so no datagram is cut short.
    std::string buffer(70000, '\0');
    px::SocketAddress from;
    int n = px::RecvFrom(socket_, buffer.data(), buffer.size(), &from);
    // Zero is not a failure: an empty datagram comes back with received true and no bytes.
    if (n < 0)
        return d;
    buffer.resize(static_cast<std::size_t>(n));
    d.received = true;
    d.bytes = buffer;
    d.fromAddress = px::FormatDottedAddress(from.address);
    d.fromPort = from.port;
    return d;
}

px::SOCKET AcceptWithin(px::SOCKET listener, std::uint32_t timeoutMs)
{
    px::SOCKET s = AcceptOrTimeOut(listener, timeoutMs);
    if (s != px::INVALID_SOCKET)
        NoDelay(s);
    return s;
}

bool SendInPieces(px::SOCKET s, const std::string& bytes, std::size_t pieceSize, std::uint32_t pauseMs)
{
    // Otherwise the stack may hold back a small piece until the one before is acknowledged, and
    // join it with the next.
    NoDelay(s);
    // Ten bytes in pieces of 4 go out as 4, 4 and 2. pieceSize must be above zero, since the loop
    // advances by it.
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        std::string piece = bytes.substr(at, pieceSize);
        if (px::Send(s, piece.data(), piece.size()) != static_cast<int>(piece.size()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

void NoDelay(px::SOCKET s) { px::SetSocketOption(s, px::SocketOption::NoDelay, 1); }

void Sockets::Close(px::SOCKET s)
{
    for (px::SOCKET& held : all) {
        if (held == s) {
            px::CloseSocket(held);
            // The entry stays but is marked, so the destructor skips it. Closing the old number
            // again could hit a newer socket that was given the same one.
            held = px::INVALID_SOCKET;
        }
    }
}

Sockets::~Sockets()
{
    for (px::SOCKET s : all)
        if (s != px::INVALID_SOCKET)
            px::CloseSocket(s);
}

TrafficLine FindTraffic(const std::string& log, std::uint32_t number)
{
    TrafficLine t;
    char key[64];
    std::snprintf(key, sizeof key, "\t%010u\tTraffic\t ", number);
    std::size_t at = log.find(key);
    if (at == std::string::npos)
        return t;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The counts start right after the key. All four must parse, otherwise found stays false and
    // the counts stay zero.
    if (std::sscanf(log.c_str() + at + std::string(key).size(), "%u\t%u\t%u\t%u", &a, &b, &c, &d) == 4) {
        t.found = true;
        t.toClient = a;
        t.fromClient = b;
        t.toServer = c;
        t.fromServer = d;
    }
    return t;
}

StreamingProxyTest::StreamingProxyTest(const char* service, const char* playerAddress, const char* serverAddress)
    : service_(service), playerAddress_(playerAddress), serverAddress_(serverAddress)
{
}

void StreamingProxyTest::SetUp()
{
    port_ = FreeLoopbackPort();
    engine_.AddQuietRemoteControl();
    // serverPort_ is still 0 here, so ListenOn picks the port and stores it back.
    listener_ = sockets_.Add(ListenOn(serverAddress_.c_str(), serverPort_));
    ASSERT_NE(listener_, px::INVALID_SOCKET);
}

void StreamingProxyTest::StartEngine()
{
    // A failed ASSERT leaves only this method; the calling test runs on unless it checks for the
    // fatal failure itself.
    ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
    ASSERT_TRUE(engine_.WaitForLog(service_, "Service started")) << engine_.Log(service_);
}

px::SOCKET StreamingProxyTest::Player(std::uint16_t port)
{
    px::SOCKET p = sockets_.Add(ConnectLoopback(port != 0 ? port : port_, playerAddress_.c_str()));
    // ASSERT cannot be used in a function that returns a value, so after a failure the caller
    // still gets INVALID_SOCKET.
    EXPECT_NE(p, px::INVALID_SOCKET);
    NoDelay(p);
    return p;
}

} // namespace streaming
