// What an FTP server sends to FTP over HTTP, from arbitrary bytes: reply
// lines, 227 replies and listing lines must parse without reading out of
// bounds, and a listing entry always has a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "www/FTPListing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const std::string line = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
        FTPReplyLine reply = ClassifyFTPReplyLine(line);
        if (reply.hasCode && reply.code > 999)
            std::abort();
        std::uint16_t port = 0;
        if (ParsePassiveReply(line, port) && port == 0)
            std::abort();
        FTPListingEntry entry;
        if (ParseListingLine(line, entry) && (entry.name.empty() || entry.name.find(' ') != std::string::npos))
            std::abort();
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}
