/*
 * Turns SOCKS bytes into request structures and back again without owning a connection. The stream
 * parsers pull each field through a Reader in wire order and stop at the first one that fails, so
 * a result other than Ok can leave the output partly filled. The version byte of a request is
 * expected to have been consumed before ReadV4Request, ReadMethods or ReadV5Request is called. UDP
 * headers are parsed in place from a complete datagram instead, with each length checked before
 * the bytes behind it are touched. Addresses and ports are held in host order and converted byte
 * by byte.
 */
#include "proxies/socks/SOCKSRequest.h"

#include <arpa/inet.h>
#include <cstring>

namespace socks {

namespace {

bool ReadByte(const Reader& read, std::uint8_t& byte) { return read(&byte, 1); }

bool ReadPort(const Reader& read, std::uint16_t& port)
{
    std::uint8_t b[2];
    if (!read(b, 2))
        return false;
    // The high byte comes first: 0x04 0x38 gives 4 * 256 + 56 = 1080.
    port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return true;
}

bool ReadAddress(const Reader& read, std::uint32_t& address)
{
    std::uint8_t b[4];
    if (!read(b, 4))
        return false;
    address = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
              (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
    return true;
}

// One length byte and that many bytes.
bool ReadCounted(const Reader& read, std::string& text)
{
    std::uint8_t length = 0;
    if (!ReadByte(read, length))
        return false;
    // The string gets its full size first so that the reader can write straight into it. A length
    // of 0 is a valid empty text and succeeds without calling the reader.
    text.assign(length, '\0');
    return length == 0 || read(text.data(), length);
}

void PutAddress(std::vector<std::uint8_t>& out, std::uint32_t address)
{
    out.push_back(static_cast<std::uint8_t>(address >> 24));
    out.push_back(static_cast<std::uint8_t>(address >> 16));
    out.push_back(static_cast<std::uint8_t>(address >> 8));
    out.push_back(static_cast<std::uint8_t>(address));
}

void PutPort(std::vector<std::uint8_t>& out, std::uint16_t port)
{
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

} // namespace

ReadResult ReadV4Request(const Reader& read, V4Request& request)
{
    // The || chain fixes the reading order to command, port, address, and nothing is read after a
    // field that fails.
    if (!ReadByte(read, request.command) || !ReadPort(read, request.port) || !ReadAddress(read, request.address))
        return ReadResult::Short;
    return ReadResult::Ok;
}

ReadResult ReadNulTerminated(const Reader& read, std::string& text)
{
    text.clear();
    // The NUL counts towards the limit, so the longest text accepted has 255 characters. If byte
    // 256 is still not a NUL, the result is TooLong with all 256 bytes consumed.
    for (std::size_t i = 0; i < kMaxNulTerminated; ++i) {
        char c = 0;
        if (!read(&c, 1))
            return ReadResult::Short;
        if (c == '\0')
            return ReadResult::Ok;
        text.push_back(c);
    }
    return ReadResult::TooLong;
}

ReadResult ReadMethods(const Reader& read, std::vector<std::uint8_t>& methods)
{
    std::uint8_t count = 0;
    if (!ReadByte(read, count))
        return ReadResult::Short;
    methods.assign(count, 0);
    // A count of 0 is accepted and leaves an empty list; the caller then finds no method in it.
    if (count != 0 && !read(methods.data(), count))
        return ReadResult::Short;
    return ReadResult::Ok;
}

ReadResult ReadLogin(const Reader& read, Login& login)
{
    std::uint8_t version = 0;
    // The version byte has to be consumed even though its value is not used, because the user
    // name's length byte follows it.
    if (!ReadByte(read, version) || !ReadCounted(read, login.user) || !ReadCounted(read, login.password))
        return ReadResult::Short;
    return ReadResult::Ok;
}

ReadResult ReadV5Request(const Reader& read, V5Request& request)
{
    std::uint8_t reserved = 0;
    if (!ReadByte(read, request.command) || !ReadByte(read, reserved) || !ReadByte(read, request.addressType))
        return ReadResult::Short;
    if (request.addressType == kAddressIPv4) {
        std::uint32_t address = 0;
        if (!ReadAddress(read, address))
            return ReadResult::Short;
        request.host = DottedAddress(address);
    } else if (request.addressType == kAddressDomain) {
        if (!ReadCounted(read, request.host))
            return ReadResult::Short;
    } else {
        // The length of an unknown address type is not known here, so neither the address nor the
        // port can be read. host and port keep their earlier values.
        return ReadResult::BadAddressType;
    }
    return ReadPort(read, request.port) ? ReadResult::Ok : ReadResult::Short;
}

bool ParseUDPHeader(const std::uint8_t* data, std::size_t length, UDPHeader& header)
{
    if (length < 4)
        return false;
    // Fragment and type are stored before the address is examined, so a caller can still tell why
    // a datagram of at least 4 bytes was refused.
    header.fragment = data[2];
    header.addressType = data[3];
    std::size_t p = 4;
    if (header.addressType == kAddressIPv4) {
        if (length < p + 4 + 2)
            return false;
        std::uint32_t address = (static_cast<std::uint32_t>(data[p]) << 24) |
                                (static_cast<std::uint32_t>(data[p + 1]) << 16) |
                                (static_cast<std::uint32_t>(data[p + 2]) << 8) | data[p + 3];
        header.host = DottedAddress(address);
        p += 4;
    } else if (header.addressType == kAddressDomain) {
        if (length < p + 1)
            return false;
        std::size_t n = data[p];
        // The whole rest of the header is checked at once: length byte, name and port. A 3-byte
        // name needs 4 + 1 + 3 + 2 = 10 bytes, and the data then starts at offset 10. An empty
        // name is refused.
        if (n == 0 || length < p + 1 + n + 2)
            return false;
        header.host.assign(reinterpret_cast<const char*>(data + p + 1), n);
        p += 1 + n;
    } else {
        return false;
    }
    // p now stands behind the address in both cases, and the checks above have made sure that two
    // more bytes exist.
    header.port = static_cast<std::uint16_t>((data[p] << 8) | data[p + 1]);
    header.dataOffset = p + 2;
    return true;
}

void WriteUDPHeader(std::uint32_t address, std::uint16_t port, std::uint8_t out[10])
{
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = kAddressIPv4;
    out[4] = static_cast<std::uint8_t>(address >> 24);
    out[5] = static_cast<std::uint8_t>(address >> 16);
    out[6] = static_cast<std::uint8_t>(address >> 8);
    out[7] = static_cast<std::uint8_t>(address);
    out[8] = static_cast<std::uint8_t>(port >> 8);
    out[9] = static_cast<std::uint8_t>(port);
}

std::vector<std::uint8_t> V4Reply(std::uint8_t code, std::uint16_t port, std::uint32_t address)
{
    std::vector<std::uint8_t> out{0, code};
    // Version 4 puts the port before the address; V5Reply has them the other way round, and so do
    // the parameters of the two functions.
    PutPort(out, port);
    PutAddress(out, address);
    return out;
}

std::vector<std::uint8_t> V5Reply(std::uint8_t code, std::uint32_t address, std::uint16_t port)
{
    std::vector<std::uint8_t> out{kVersion5, code, 0, kAddressIPv4};
    PutAddress(out, address);
    PutPort(out, port);
    return out;
}

std::string DottedAddress(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool ParseDottedAddress(const std::string& text, std::uint32_t& address)
{
    in_addr a{};
    // On failure address is left untouched, so a caller that ignores the result must set it
    // beforehand.
    if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    address = ntohl(a.s_addr);
    return true;
}

// The returned reader keeps a reference to position and the bare data pointer, so both must
// outlive it. The caller can read position to see how much was consumed.
Reader MemoryReader(const std::uint8_t* data, std::size_t length, std::size_t& position)
{
    return [data, length, &position](void* buffer, std::size_t count) {
        // Comparing with what is left, rather than adding count to position, cannot overflow as
        // long as position starts no higher than length. A refused read moves nothing.
        if (count > length - position)
            return false;
        std::memcpy(buffer, data + position, count);
        position += count;
        return true;
    };
}

} // namespace socks
