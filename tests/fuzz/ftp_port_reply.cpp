// PORT commands and 227 replies from arbitrary bytes, as an FTP client or
// server could send them. Reading must never run past the line, and a line
// that reads gives four address bytes and a port byte pair each at most
// 255, with a port that is not 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxies/ftp/FTPLineParsers.h"

namespace {

void Check(const FTPHostPort& hostPort)
{
    for (unsigned n : hostPort.numbers)
        if (n > 255)
            std::abort();
    if (hostPort.Port() == 0 || hostPort.Port() > 65535)
        std::abort();
    if (hostPort.Address().size() > 15)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view line(reinterpret_cast<const char*>(data), size);
    FTPHostPort hostPort;
    if (ParseFTPPortCommand(line, hostPort))
        Check(hostPort);
    FTPHostPort passive;
    if (ParseFTPPassiveReply(line, passive))
        Check(passive);
    return 0;
}
