// The response head of a server (or an upstream proxy): the status line
// "version SP code [SP reason]" and "name: value" lines; CR is ignored.
#pragma once

#include "www/HTTPHeaderList.h"

#include <cstdint>
#include <string>
#include <string_view>

struct CHTTPResponseHead {
    std::string version;
    std::string codeText;
    std::uint32_t statusCode = 0; // the code text's decimal value, 0 when it is none
    std::string reason;
    CHTTPHeaderList headers;
};

// Walks the head (up to and including its empty line) into response.
void ParseResponseHead(std::string_view head, CHTTPResponseHead& response);

// "version code reason\r\n" with the code in a field of three, the headers
// in order except "Connection", then "Connection: close" when asked for, and
// the empty line.
std::string FormatResponseHead(const CHTTPResponseHead& response, bool addConnectionClose);
