// The SOCKS wire formats (version 4 with the 4a host extension, version 5
// with RFC 1929 login, and the version 5 UDP datagram header), read from a
// source of exact byte counts and written into reply bytes. Nothing here
// touches a socket: the session gives a reader that waits a bounded time
// for each field.
//
// Every field read is bounded: a version 4 user id or 4a host name ends at
// its NUL within 256 bytes, version 5 lengths are one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace socks {

constexpr std::uint8_t kVersion4 = 4;
constexpr std::uint8_t kVersion5 = 5;

constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kCommandBind = 2;
constexpr std::uint8_t kCommandUDPAssociate = 3;

constexpr std::uint8_t kAddressIPv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIPv6 = 4;

// Version 4 result codes.
constexpr std::uint8_t kGranted4 = 90;
constexpr std::uint8_t kRejected4 = 91;

// Version 5 reply codes.
constexpr std::uint8_t kSucceeded = 0;
constexpr std::uint8_t kGeneralFailure = 1;
constexpr std::uint8_t kNotAllowed = 2;
constexpr std::uint8_t kCommandNotSupported = 7;
constexpr std::uint8_t kAddressTypeNotSupported = 8;

// Method selection.
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 255;

// The longest version 4 user id or 4a host name taken, NUL included.
constexpr std::size_t kMaxNulTerminated = 256;

// Fills exactly count bytes, or returns false (the peer closed, the wait
// ran out); a reader may also throw.
using Reader = std::function<bool(void* buffer, std::size_t count)>;

enum class ReadResult {
    Ok,
    Short,            // the bytes did not all come
    TooLong,          // no NUL within kMaxNulTerminated bytes
    BadAddressType,   // version 5: neither 1 nor 3
};

// After the version byte 4: CD, DSTPORT, DSTIP. The user id follows
// separately (ReadNulTerminated), and for 4a (DSTIP 0.0.0.x, x not 0) the
// host name after it.
struct V4Request {
    std::uint8_t command = 0;
    std::uint16_t port = 0;
    std::uint32_t address = 0; // host order
    bool UsesHostName() const { return (address & 0xFFFFFF00u) == 0 && address != 0; }
};
ReadResult ReadV4Request(const Reader& read, V4Request& request);
// Bytes up to a NUL (not kept), at most kMaxNulTerminated bytes in all.
ReadResult ReadNulTerminated(const Reader& read, std::string& text);

// After the version byte 5: NMETHODS and the methods.
ReadResult ReadMethods(const Reader& read, std::vector<std::uint8_t>& methods);

// RFC 1929: VER, ULEN, UNAME, PLEN, PASSWD (the version is not checked).
struct Login {
    std::string user;
    std::string password;
};
ReadResult ReadLogin(const Reader& read, Login& login);

// After the version byte 5: CMD, RSV, ATYP, the address, DST.PORT. For an
// unsupported address type the type is kept and nothing more is read.
struct V5Request {
    std::uint8_t command = 0;
    std::uint8_t addressType = 0;
    std::string host; // dotted address or domain name
    std::uint16_t port = 0;
};
ReadResult ReadV5Request(const Reader& read, V5Request& request);

// A UDP datagram from the client: RSV (2), FRAG, ATYP, address, DST.PORT,
// data. False for a datagram too short for its header or with an address
// type other than 1 or 3 (the header then says what was read).
struct UDPHeader {
    std::uint8_t fragment = 0;
    std::uint8_t addressType = 0;
    std::string host;
    std::uint16_t port = 0;
    std::size_t dataOffset = 0;
};
bool ParseUDPHeader(const std::uint8_t* data, std::size_t length, UDPHeader& header);

// The 10-byte header put before a datagram from outside: 0, 0, 0, 1, the
// sender's address and port (network order).
void WriteUDPHeader(std::uint32_t address, std::uint16_t port, std::uint8_t out[10]);

// Replies. Version 4: 0, code, port, address. Version 5: 5, code, 0, 1,
// address, port. Addresses in host order; written in network order.
std::vector<std::uint8_t> V4Reply(std::uint8_t code, std::uint16_t port, std::uint32_t address);
std::vector<std::uint8_t> V5Reply(std::uint8_t code, std::uint32_t address, std::uint16_t port);

// "a.b.c.d" of an address in host order; and back (false when text is no
// dotted address).
std::string DottedAddress(std::uint32_t address);
bool ParseDottedAddress(const std::string& text, std::uint32_t& address);

// A reader over a block of bytes (tests and fuzzing).
Reader MemoryReader(const std::uint8_t* data, std::size_t length, std::size_t& position);

} // namespace socks
