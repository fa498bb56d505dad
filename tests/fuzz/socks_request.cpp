// SOCKS requests and datagrams from arbitrary bytes, as a hostile SOCKS
// client could send them: the first byte picks the form, the rest is the
// stream the request reader sees (or one datagram). No read may go past the
// bytes, no text past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxies/socks/SOCKSRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t form = data[0] % 5;
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;
    std::size_t position = 0;
    socks::Reader read = socks::MemoryReader(bytes, length, position);
    switch (form) {
    case 0: {
        socks::V4Request request;
        std::string user, host;
        // An accepted text ends at its NUL within the bound; a refused one
        // never holds more than the bound.
        if (socks::ReadV4Request(read, request) == socks::ReadResult::Ok) {
            socks::ReadResult r = socks::ReadNulTerminated(read, user);
            if ((r == socks::ReadResult::Ok && user.size() >= socks::kMaxNulTerminated) ||
                user.size() > socks::kMaxNulTerminated)
                std::abort();
            if (r == socks::ReadResult::Ok && request.UsesHostName() &&
                socks::ReadNulTerminated(read, host) == socks::ReadResult::Ok &&
                host.size() >= socks::kMaxNulTerminated)
                std::abort();
        }
        break;
    }
    case 1: {
        std::vector<std::uint8_t> methods;
        socks::ReadMethods(read, methods);
        if (methods.size() > 255)
            std::abort();
        break;
    }
    case 2: {
        socks::Login login;
        socks::ReadLogin(read, login);
        if (login.user.size() > 255 || login.password.size() > 255)
            std::abort();
        break;
    }
    case 3: {
        socks::V5Request request;
        socks::ReadV5Request(read, request);
        if (request.host.size() > 255)
            std::abort();
        break;
    }
    default: {
        socks::UDPHeader header;
        if (socks::ParseUDPHeader(bytes, length, header) && header.dataOffset > length)
            std::abort();
        break;
    }
    }
    if (position > length)
        std::abort();
    return 0;
}
