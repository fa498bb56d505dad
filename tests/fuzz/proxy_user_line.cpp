// USER lines of the FTP and POP3 proxies from arbitrary bytes, as a client
// could send them. The first byte is the separator. Reading must never run
// past the line, and what it gives must hold together: a server target has a
// host and a port from 1 to 65535, and user and host come out of the argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxies/ProxyUserLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const char separator = static_cast<char>(data[0]);
    std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::uint32_t defaultPort : {21u, 110u}) {
        ProxyUserTarget target = ParseProxyUserLine(line, separator, defaultPort);
        if (target.argument.size() > line.size())
            std::abort();
        if (target.form == ProxyUserTarget::Server) {
            if (target.host.empty() || target.port == 0 || target.port > 65535)
                std::abort();
            if (target.user.size() + 1 + target.host.size() > target.argument.size())
                std::abort();
        }
        if (target.form == ProxyUserTarget::NoServer && target.user != target.argument)
            std::abort();
    }
    return 0;
}
