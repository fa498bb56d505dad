// The player messages the VDOLive proxy reads (all numbers 32-bit
// big-endian; texts are not terminated, and after a text the next field
// starts at the next multiple of 4 bytes from the message start):
//
//   0  4  length L: the bytes that follow (at least the type)
//   4  4  type
//   8  L - 4  body:
//      32 proxy request: server port; host length h; host; file length f; file
//       6 open request:  name length n; name; two values; the player's UDP port
//       1 hello:         the 8 characters "VDO Live"; the player's UDP port
//
// Pure functions over bytes already received, so that the session never
// reads past a message and the parsers can be fuzzed. A message is at most
// 2048 bytes (the session's message buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VDOLive {

constexpr std::uint32_t kTypeHello = 1;
constexpr std::uint32_t kTypeOpenRequest = 6;
constexpr std::uint32_t kTypeProxyRequest = 32;

constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kHeaderSize = 8; // length and type
constexpr std::size_t kMaxMessage = 2048;
// A hello: type, "VDO Live", the port.
constexpr std::uint32_t kHelloLength = 16;
constexpr std::size_t kHelloTextOffset = 8;
constexpr std::size_t kHelloPortOffset = 16;
extern const char kHelloText[9]; // "VDO Live"

enum class Unit {
    Incomplete, // more bytes are needed
    Whole,      // the message is complete in the bytes given
    Bad,        // its lengths do not fit: refuse it
};

inline std::uint32_t ReadBE32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBE32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

struct Message {
    std::uint32_t length = 0; // L
    std::uint32_t type = 0;
    std::size_t Size() const { return kLengthSize + length; }
};

// Is the length L a message can have (the type fits, the whole fits the
// message buffer)?
bool LengthFits(std::uint32_t length, std::string& why);

// The message at data: Whole once all its L + 4 bytes are there. Bad for a
// length that does not fit and for a hello shorter than kHelloLength.
Unit ParseMessage(const std::uint8_t* data, std::size_t size, Message& message, std::string& why);

struct ProxyRequest {
    std::uint32_t port = 0;
    std::string host;
    std::string file;
};

// The body of a whole proxy request (message of size bytes); false when
// its text lengths point beyond the message.
bool ParseProxyRequest(const std::uint8_t* message, std::size_t size, ProxyRequest& request, std::string& why);

// Where the player's UDP port is in a whole open request (or hello) of size
// bytes; false when it lies beyond the message or holds no UDP port.
bool FindOpenRequestPort(const std::uint8_t* message, std::size_t size, std::size_t& offset, std::string& why);
bool IsExactHello(const std::uint8_t* message, std::size_t size);
// The port of an exact hello; false when it is not a UDP port.
bool HelloPort(const std::uint8_t* message, std::size_t size, std::uint32_t& port, std::string& why);

} // namespace VDOLive
