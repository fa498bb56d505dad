// Byte-level stand-ins for streaming players and servers (the RealAudio and
// VDOLive proxy tests): UDP ends on loopback addresses with ephemeral ports,
// TCP ends that send in pieces with pauses, and the big-endian fields of
// the two protocols.
#pragma once

#include "platform/Sockets.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace streaming {

// Every session line: created, requested, traffic, terminated, errors and debug.
constexpr std::uint32_t kAllSessionLines = 2 + 4 + 8 + 16 + 32 + 64 + 128 + 512;
// The same without the debug lines.
constexpr std::uint32_t kNoDebugLines = kAllSessionLines - 512;

// "Services\<name>" of a service of the class serviceType on 127.0.0.1:port.
void AddStreamingService(EngineTestBed& engine, const std::string& name, const std::string& serviceType,
                         std::uint16_t port, std::uint32_t logOptions, std::uint32_t nonProxyAction = 0,
                         const std::string& nonProxyHost = "", std::uint16_t nonProxyPort = 0);
// The "Terminated exit code N" line of session number (1, 2 ...).
std::string TerminatedLine(std::uint32_t number, int exitCode);

std::string BE16(std::uint32_t value);
std::string BE32(std::uint32_t value);
std::uint32_t ReadBE16(const std::string& bytes, std::size_t offset);
std::uint32_t ReadBE32(const std::string& bytes, std::size_t offset);
std::string Bytes(std::initializer_list<int> values);

// A UDP socket bound to address (a loopback address) on an ephemeral port.
class UdpEnd {
public:
    explicit UdpEnd(const char* address = "127.0.0.1");
    ~UdpEnd();
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;

    std::uint16_t Port() const { return port_; }
    const std::string& Address() const { return address_; }
    bool SendTo(const std::string& bytes, std::uint16_t port, const char* address = "127.0.0.1");
    struct Datagram {
        bool received = false;
        std::string bytes;
        std::string fromAddress;
        std::uint16_t fromPort = 0;
    };
    // The next datagram, or received false when none came within timeoutMs.
    Datagram Receive(std::uint32_t timeoutMs);

private:
    px::SOCKET socket_ = px::INVALID_SOCKET;
    std::string address_;
    std::uint16_t port_ = 0;
};

// Accepts one connection within timeoutMs (INVALID_SOCKET otherwise).
px::SOCKET AcceptWithin(px::SOCKET listener, std::uint32_t timeoutMs);
// Sends bytes in pieces of pieceSize with a pause after each, so that every
// piece reaches the other end on its own.
bool SendInPieces(px::SOCKET s, const std::string& bytes, std::size_t pieceSize, std::uint32_t pauseMs);
// Sends without delaying small segments.
void NoDelay(px::SOCKET s);

// Closes its sockets at the end of the test.
struct Sockets {
    std::vector<px::SOCKET> all;
    px::SOCKET Add(px::SOCKET s)
    {
        all.push_back(s);
        return s;
    }
    // Closes s now (and forgets it).
    void Close(px::SOCKET s);
    ~Sockets();
};

// The byte counts of a session's traffic line in a service log.
struct TrafficLine {
    bool found = false;
    std::uint32_t toClient = 0, fromClient = 0, toServer = 0, fromServer = 0;
};
// The traffic line of session number (1, 2 ...) in the log text.
TrafficLine FindTraffic(const std::string& log, std::uint32_t number);

// The engine with a streaming service under test (its service added by
// the test before StartEngine), a fake server listening on serverAddress
// and players connecting from playerAddress.
class StreamingProxyTest : public ::testing::Test {
protected:
    StreamingProxyTest(const char* service, const char* playerAddress, const char* serverAddress);
    void SetUp() override;

    // Starts the engine; the service has started when it returns (fatal otherwise).
    void StartEngine();
    // A player connection to the service (or to port).
    px::SOCKET Player(std::uint16_t port = 0);
    // Waits until the service's log holds text.
    bool Logged(const std::string& text) { return engine_.WaitForLog(service_, text); }

    std::string service_;
    std::string playerAddress_;
    std::string serverAddress_;
    EngineTestBed engine_;
    Sockets sockets_;
    std::uint16_t port_ = 0;       // the service's
    std::uint16_t serverPort_ = 0; // the fake server's
    px::SOCKET listener_ = px::INVALID_SOCKET;
};

} // namespace streaming
