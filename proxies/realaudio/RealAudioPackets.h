// The byte forms the RealAudio proxy reads and writes (all numbers
// big-endian). Pure functions over bytes already received, so that the
// session never reads past what has arrived and the parsers can be fuzzed.
//
// Proxy packet (the player's connection until the server is connected):
//   0  2  length: the bytes that follow (command byte plus payload), >= 1
//   2  1  command
//   3  length - 1  payload
//
// Stream message of the player (after its 5-byte opening):
//   0  2  message ID
//   2  2  body length (at most 508 are taken)
//   4  body; IDs 1 and 7 begin with a UDP port
//
// Server reply (after the server's 9-byte opening): 10 bytes; the robust
// UDP answer is 'O', 8, the 16-bit value 7, the server's robust port, 4
// more bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace RealAudio {

// Commands of proxy packets.
constexpr std::uint8_t kCommandConnect = 0;
constexpr std::uint8_t kCommandHello = 1;
constexpr std::uint8_t kCommandServerName = 2;
constexpr std::uint8_t kCommandServerPort = 3;
constexpr std::uint8_t kCommandClientPortOffset = 4;
constexpr std::uint8_t kCommandTCPMode = 5;
constexpr std::uint8_t kCommandStatus = 6;

constexpr std::size_t kProxyHeaderSize = 3;
// Names and status texts: 255 characters (a 256-byte buffer with its terminator).
constexpr std::size_t kMaxText = 255;

constexpr std::size_t kClientOpeningSize = 5;
constexpr std::size_t kServerOpeningSize = 9;
constexpr std::size_t kServerReplySize = 10;
constexpr std::size_t kMessageHeaderSize = 4;
constexpr std::size_t kMaxMessageBody = 508;

constexpr std::uint16_t kMessageEnd = 0;
constexpr std::uint16_t kMessageDataPort = 1;
constexpr std::uint16_t kMessageRobustPort = 7;

enum class Unit {
    Incomplete, // more bytes are needed
    Whole,      // the unit is complete in the bytes given
    Bad,        // its lengths do not fit: refuse it
};

inline std::uint16_t ReadBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void WriteBE16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

struct ProxyPacket {
    std::uint8_t command = 0;
    std::size_t payloadLength = 0; // length - 1
    // The session reads the payload (the packet is known and well formed);
    // false: the payload is skipped unread (ignored or unknown packets, and
    // the payload of a connect packet).
    bool payloadRead = false;
};

// The head of the proxy packet at data: Incomplete until the length and the
// command are there, and, for a packet whose payload is read, until the
// payload is there too. Bad for a length of 0 and for a name or status
// text over kMaxText bytes (why says so).
Unit ParseProxyPacket(const std::uint8_t* data, std::size_t size, ProxyPacket& packet, std::string& why);

struct StreamMessage {
    std::uint16_t id = 0;
    std::uint16_t bodyLength = 0;
    std::size_t Size() const { return kMessageHeaderSize + (id == kMessageEnd ? 0 : bodyLength); }
};

// The stream message at data: Whole when its header (ID 0) or its header
// and body are there. Bad for a body over kMaxMessageBody bytes and for a
// port message (1 or 7) whose body cannot hold the port.
Unit ParseStreamMessage(const std::uint8_t* data, std::size_t size, StreamMessage& message, std::string& why);

// Is the 10-byte server reply the robust UDP answer?
bool IsRobustReply(const std::uint8_t* reply);

// The status packet: length (text length + 2), 6, code, the text. The
// text is cut to what the length field and the player's buffer hold.
std::string StatusPacket(std::uint8_t code, const std::string& text);

// A text of the player's for a log line or a description: cut at its first
// NUL (the player's texts are C strings), control bytes blanked.
std::string PrintableText(const std::uint8_t* data, std::size_t length);

} // namespace RealAudio
