// The request head of a WWW proxy client, read byte by byte:
//
//   method SP scheme "://" host [ "/" path [ "?" query ] ] SP version LF
//   method SP "/" path ...                  (an origin request: no scheme, no host)
//   "CONNECT" SP host SP version LF         (scheme "SSL", path "/")
//   then "name: value" lines up to an empty line (CR is ignored)
//
// The request line ends at its first LF. A line without a version (a
// one-line request) is taken with an empty version. Control bytes in the
// method or the URL, a line that ends before the URL, and a port that is not
// 1 to 65535 in decimal make the head malformed.
#pragma once

#include "www/HTTPHeaderList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct CHTTPRequestHead {
    std::string method;
    std::string scheme;   // as written; "http" for origin requests, "SSL" for CONNECT
    std::string hostText; // the URL's host part as written
    std::string path;     // begins with "/"
    std::string query;    // without "?"
    std::string version;
    CHTTPHeaderList headers;
    bool originRequest = false; // the URL was a path only

    // The host part split (see SplitHost).
    std::string serverHost;
    std::string portText; // "" when the URL names no port
    std::uint32_t port = 0; // its value, 0 when there is none
    bool hasUserInfo = false;
    std::string user;     // FTP user information, when given with a ":"
    std::string password;
};

// Walks the head (everything up to and including its empty line) into
// request and splits the host part. False when the head is malformed; the
// fields then hold what was read.
bool ParseRequestHead(std::string_view head, CHTTPRequestHead& request);

// The host part: for the FTP scheme (any case) user information before the
// first "@" ("user:password" sets both); then host and port at the first ":".
// False for a port text that is not 1 to 65535 in decimal.
bool SplitHost(CHTTPRequestHead& request);

// A decimal port 1 to 65535 (digits only, at most 5 of them).
bool ParsePortText(const std::string& text, std::uint32_t& port);

// Does the path have a ".." segment (between "/" or "\" separators)?
bool HasDotDotSegment(const std::string& path);

// Where the head ends in buffer: the offset just past the first empty line
// (LF LF, or LF CR LF), or npos when there is none yet.
std::size_t FindHeadEnd(std::string_view buffer);
