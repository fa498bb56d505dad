// Response heads and HTTP dates from arbitrary bytes, as a hostile server
// could send them: parsing and re-emitting must never read out of bounds or
// crash, and the re-emitted head must end with its empty line and carry no
// line feed inside a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "www/HTTPDate.h"
#include "www/HTTPRequestHead.h"
#include "www/HTTPResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t end = FindHeadEnd(bytes);
    CHTTPResponseHead response;
    ParseResponseHead(end == std::string_view::npos ? bytes : bytes.substr(0, end), response);
    std::string head = FormatResponseHead(response, true);
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
        std::abort();
    for (const CHTTPHeaderList::Header& h : response.headers.Headers()) {
        if (h.name.find('\n') != std::string::npos || h.value.find('\n') != std::string::npos)
            std::abort();
        std::int64_t t = 0;
        if (ParseHTTPDate(h.value, t))
            FormatHTTPDate(t);
    }
    std::int64_t t = 0;
    ParseHTTPDate(std::string(bytes.substr(0, 64)), t);
    return 0;
}
