/*
 * Decodes the player's length-prefixed messages from bytes in memory, without touching a socket.
 * ParseMessage comes first and tells whether a whole message is there; the other parsers take such
 * a message with its full size. Each length found in a body is compared with the bytes left before
 * it is used. A refusal comes back as false or Bad, with the reason in why for the caller to log.
 */
#include "proxies/vdolive/VDOLiveMessages.h"

#include <cstring>

namespace VDOLive {

const char kHelloText[9] = "VDO Live";

namespace {

// Rounds up to a multiple of 4: 21 becomes 24, and 24 stays 24.
std::size_t PadTo4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

bool IsUDPPort(std::uint32_t port, std::string& why)
{
    if (port <= 0xFFFF)
        return true;
    why = "UDP port " + std::to_string(port);
    return false;
}

} // namespace

bool LengthFits(std::uint32_t length, std::string& why)
{
    // Accepts 4 to 2044. The upper limit also keeps Size() small enough for the int casts of the
    // callers.
    if (length < kHeaderSize - kLengthSize || length > kMaxMessage - kLengthSize) {
        why = "length " + std::to_string(length);
        return false;
    }
    return true;
}

Unit ParseMessage(const std::uint8_t* data, std::size_t size, Message& message, std::string& why)
{
    if (size < kLengthSize)
        return Unit::Incomplete;
    message.length = ReadBE32(data);
    if (!LengthFits(message.length, why))
        return Unit::Bad;
    if (size < kHeaderSize)
        return Unit::Incomplete;
    message.type = ReadBE32(data + kLengthSize);
    // Needs only the header, so a hello of length 15 is refused before its body has arrived.
    if (message.type == kTypeHello && message.length < kHelloLength) {
        why = "hello of length " + std::to_string(message.length);
        return Unit::Bad;
    }
    // Bytes beyond Size() are allowed; they belong to the next message.
    return size >= message.Size() ? Unit::Whole : Unit::Incomplete;
}

bool ParseProxyRequest(const std::uint8_t* message, std::size_t size, ProxyRequest& request, std::string& why)
{
    why = "proxy request texts beyond its length";
    std::size_t at = kHeaderSize;
    if (size < at + 8)
        return false;
    request.port = ReadBE32(message + at);
    std::uint32_t hostLength = ReadBE32(message + at + 4);
    at += 8;
    // Comparing with the bytes left, not adding to at, keeps a huge length from wrapping around.
    if (hostLength > size - at)
        return false;
    request.host.assign(reinterpret_cast<const char*>(message + at), hostLength);
    at = PadTo4(at + hostLength);
    // The padding may step past the end: a 5-byte host ends at 21 and moves at to 24. Testing at >
    // size first keeps size - at from wrapping.
    if (at > size || size - at < 4)
        return false;
    std::uint32_t fileLength = ReadBE32(message + at);
    at += 4;
    if (fileLength > size - at)
        return false;
    request.file.assign(reinterpret_cast<const char*>(message + at), fileLength);
    why.clear();
    return true;
}

bool FindOpenRequestPort(const std::uint8_t* message, std::size_t size, std::size_t& offset, std::string& why)
{
    why = "open request name beyond its length";
    std::size_t at = kHeaderSize;
    if (size < at + 4)
        return false;
    std::uint32_t nameLength = ReadBE32(message + at);
    at += 4;
    if (nameLength > size - at)
        return false;
    // With a 5-byte name, 12 + 5 = 17 is padded to 20 and the port lies at 28, so the message
    // needs 32 bytes.
    at = PadTo4(at + nameLength) + 8; // the name, then two values passed on
    if (at > size || size - at < 4)
        return false;
    // On failure this replaces the text set at the top with one naming the port.
    if (!IsUDPPort(ReadBE32(message + at), why))
        return false;
    offset = at;
    why.clear();
    return true;
}

bool IsExactHello(const std::uint8_t* message, std::size_t size)
{
    return size >= kHelloPortOffset + 4 && std::memcmp(message + kHelloTextOffset, kHelloText, 8) == 0;
}

bool HelloPort(const std::uint8_t* message, std::size_t size, std::uint32_t& port, std::string& why)
{
    if (size < kHelloPortOffset + 4) {
        why = "hello without a port";
        return false;
    }
    port = ReadBE32(message + kHelloPortOffset);
    return IsUDPPort(port, why);
}

} // namespace VDOLive
