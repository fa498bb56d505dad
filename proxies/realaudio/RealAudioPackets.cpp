/*
 * Checks and builds the byte units of the RealAudio proxy without touching a socket or keeping
 * state between calls. The two parsers take the start of a buffer and its fill level, and report
 * whether a unit can be handled, needs more bytes or must be refused, so a caller can ask again
 * with the same bytes after each read. They consume nothing; the caller removes a unit after using
 * it.
 */
#include "proxies/realaudio/RealAudioPackets.h"

#include "log/LogLines.h"

#include <algorithm>

namespace RealAudio {

namespace {

// Packets whose payload the session reads, with their payload length
// (0: any length up to kMaxText).
bool ReadsPayload(std::uint8_t command, std::size_t payloadLength)
{
    // A known command with another payload length is not an error: a hello with 2 payload bytes
    // yields false and is skipped like an unknown packet.
    switch (command) {
    case kCommandHello:
    case kCommandTCPMode:
        return payloadLength == 1;
    case kCommandServerPort:
    case kCommandClientPortOffset:
        return payloadLength == 2;
    case kCommandServerName:
    case kCommandStatus:
        return true;
    default:
        return false;
    }
}

} // namespace

Unit ParseProxyPacket(const std::uint8_t* data, std::size_t size, ProxyPacket& packet, std::string& why)
{
    if (size < kProxyHeaderSize)
        return Unit::Incomplete;
    std::uint16_t length = ReadBE16(data);
    packet.command = data[2];
    if (length == 0) {
        why = "length 0";
        return Unit::Bad;
    }
    packet.payloadLength = static_cast<std::size_t>(length) - 1;
    packet.payloadRead = ReadsPayload(packet.command, packet.payloadLength);
    if ((packet.command == kCommandServerName || packet.command == kCommandStatus) &&
        packet.payloadLength > kMaxText) {
        why = "text of " + std::to_string(packet.payloadLength) + " bytes";
        return Unit::Bad;
    }
    // A name packet with length 12 has 11 payload bytes and needs 14 in all. Unread payloads are
    // not waited for, so Whole may come before they have arrived.
    if (packet.payloadRead && size < kProxyHeaderSize + packet.payloadLength)
        return Unit::Incomplete;
    return Unit::Whole;
}

Unit ParseStreamMessage(const std::uint8_t* data, std::size_t size, StreamMessage& message, std::string& why)
{
    if (size < kMessageHeaderSize)
        return Unit::Incomplete;
    message.id = ReadBE16(data);
    message.bodyLength = ReadBE16(data + 2);
    if (message.id != kMessageEnd) {
        // Checked before completeness, since a 16-bit length could announce more than the caller's
        // buffer ever holds.
        if (message.bodyLength > kMaxMessageBody) {
            why = "body of " + std::to_string(message.bodyLength) + " bytes";
            return Unit::Bad;
        }
        if ((message.id == kMessageDataPort || message.id == kMessageRobustPort) && message.bodyLength < 2) {
            why = "port message without a port";
            return Unit::Bad;
        }
    }
    return size >= message.Size() ? Unit::Whole : Unit::Incomplete;
}

bool IsRobustReply(const std::uint8_t* reply)
{
    return reply[0] == 'O' && reply[1] == 8 && ReadBE16(reply + 2) == 7;
}

std::string StatusPacket(std::uint8_t code, const std::string& text)
{
    std::size_t n = std::min(text.size(), kMaxText);
    std::string packet(4, '\0');
    // The length counts command, code and text: "Connected OK" (12) gives 00 0E and a packet of 16
    // bytes.
    packet[0] = static_cast<char>(((n + 2) >> 8) & 0xFF);
    packet[1] = static_cast<char>((n + 2) & 0xFF);
    packet[2] = static_cast<char>(kCommandStatus);
    packet[3] = static_cast<char>(code);
    packet.append(text, 0, n);
    return packet;
}

std::string PrintableText(const std::uint8_t* data, std::size_t length)
{
    std::size_t n = 0;
    while (n < length && data[n] != 0)
        ++n;
    return ClientTextForLog(std::string_view(reinterpret_cast<const char*>(data), n));
}

} // namespace RealAudio
