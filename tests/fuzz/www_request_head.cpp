// Request heads from arbitrary bytes, as a hostile proxy client could send
// them: finding the head's end and parsing it must never read out of bounds
// or crash, and what it accepts must hold no control bytes in the parts that
// go into a request line towards a server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "www/HTTPRequestHead.h"

namespace {

void RequireNoControlBytes(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t end = FindHeadEnd(bytes);
    if (end != std::string_view::npos && end > size)
        std::abort();
    CHTTPRequestHead request;
    if (ParseRequestHead(end == std::string_view::npos ? bytes : bytes.substr(0, end), request)) {
        RequireNoControlBytes(request.method);
        RequireNoControlBytes(request.path);
        RequireNoControlBytes(request.query);
        RequireNoControlBytes(request.serverHost);
        if (!request.portText.empty() && (request.port < 1 || request.port > 65535))
            std::abort();
        if (request.path.empty() || request.path[0] != '/')
            std::abort();
        for (const CHTTPHeaderList::Header& h : request.headers.Headers())
            if (h.name.find('\n') != std::string::npos || h.value.find('\n') != std::string::npos)
                std::abort();
    }
    HasDotDotSegment(request.path);
    return 0;
}
