/*
 * Finds the end of a request head in a buffer and parses the head into its parts. ParseRequestHead
 * runs a state machine over the bytes, collecting method, URL parts, version and headers, then has
 * SplitHost divide the host text into user info, host and port. The port check and the search for
 * ".." segments are also usable on their own.
 */
#include "www/HTTPRequestHead.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The order matters: ParseRequestHead uses state <= kQuery to mean "still before the version".
enum State { kMethod, kScheme, kHost, kPath, kQuery, kVersion, kHeaderName, kHeaderValue, kDone };

void TrimLeadingWhiteSpace(std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    text.erase(0, i);
}

} // namespace

bool ParsePortText(const std::string& text, std::uint32_t& port)
{
    // At most five digits, so value cannot exceed 99999 and cannot overflow. "00080" gives 80; "0"
    // and "65536" fail the range test. port is written only on success.
    if (text.empty() || text.size() > 5)
        return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

bool HasDotDotSegment(const std::string& path)
{
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the path closes a segment too:
    // "/a/.." is found, while "/a..b" and "/..." are not.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
                return true;
            start = i + 1;
        }
    }
    return false;
}

// Returns the offset just past the blank line, which is the length of the head, or npos while the
// head is incomplete. Lines may end in CR LF or LF alone: "A\n\r\nB" gives 4.
std::size_t FindHeadEnd(std::string_view buffer)
{
    for (std::size_t lf = buffer.find('\n'); lf != std::string_view::npos; lf = buffer.find('\n', lf + 1)) {
        std::size_t next = lf + 1;
        if (next < buffer.size() && buffer[next] == '\n')
            return next + 1;
        if (next + 1 < buffer.size() && buffer[next] == '\r' && buffer[next + 1] == '\n')
            return next + 2;
    }
    return std::string_view::npos;
}

bool SplitHost(CHTTPRequestHead& request)
{
    std::string host = request.hostText;
    if (EqualsNoCase(request.scheme, "FTP")) {
        // User info must come off before the port is looked for, or its colon would be taken for
        // the port's. "joe:pw@host:2121" leaves "host:2121".
        std::size_t at = host.find('@');
        if (at != std::string::npos) {
            std::string userInfo = host.substr(0, at);
            host = host.substr(at + 1);
            request.hasUserInfo = true;
            std::size_t colon = userInfo.find(':');
            if (colon != std::string::npos) {
                request.user = userInfo.substr(0, colon);
                request.password = userInfo.substr(colon + 1);
            }
        }
    }
    std::size_t colon = host.find(':');
    // Without a colon the position is npos, and substr then takes the whole string.
    request.serverHost = host.substr(0, colon);
    request.portText = colon == std::string::npos ? std::string() : host.substr(colon + 1);
    // Port 0 means that none was given; "host" and "host:" both end up so and are accepted. The
    // default port is left to the caller.
    request.port = 0;
    return request.portText.empty() || ParsePortText(request.portText, request.port);
}

bool ParseRequestHead(std::string_view head, CHTTPRequestHead& request)
{
    State state = kMethod;
    std::string name;
    std::string value;
    std::size_t i = 0;

    for (; i < head.size() && state != kDone; ++i) {
        unsigned char c = static_cast<unsigned char>(head[i]);
        if (state <= kQuery) {
            // Only a CR directly before a line feed is skipped; any other CR in the method or URL
            // is refused as a control character below.
            if (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n')
                continue;
            if (c == '\n') {
                // The request line ends here, without a version.
                if (state == kMethod || state == kScheme)
                    return false;
                if (state == kHost)
                    request.path = "/";
                // Keeps a bare question mark: "/a?" becomes path "/a?" with an empty query, which
                // stays distinct from "/a".
                if (state == kQuery && request.query.empty())
                    request.path += "?";
                state = kHeaderName;
                continue;
            }
            if (IsControl(c))
                return false;
        }
        switch (state) {
        case kMethod:
            if (c == ' ') {
                if (request.method.empty())
                    return false;
                // CONNECT names a host and port without a scheme, so the scheme state is passed
                // over and "SSL" is filled in.
                if (request.method == "CONNECT") {
                    request.scheme = "SSL";
                    state = kHost;
                } else {
                    state = kScheme;
                }
            } else {
                request.method.push_back(static_cast<char>(c));
            }
            break;
        case kScheme:
            // A target that starts with a slash has no host of its own; originRequest records this
            // and lifts the demand for a host at the end.
            if (c == '/') {
                request.originRequest = true;
                request.scheme = "http";
                request.path = "/";
                state = kPath;
            } else if (c == ':') {
                // Together with the loop's own step this lands on the first character of the host.
                // If the text ends earlier, the loop stops and the empty host is refused below.
                i += 2; // "//"
                state = kHost;
            } else {
                request.scheme.push_back(static_cast<char>(c));
            }
            break;
        case kHost:
            if (c == '/') {
                request.path = "/";
                state = kPath;
            } else if (c == ' ') {
                request.path = "/";
                state = kVersion;
            } else {
                request.hostText.push_back(static_cast<char>(c));
            }
            break;
        case kPath:
            if (c == '?')
                state = kQuery;
            else if (c == ' ')
                state = kVersion;
            else
                request.path.push_back(static_cast<char>(c));
            break;
        case kQuery:
            if (c == ' ') {
                if (request.query.empty())
                    request.path += "?";
                state = kVersion;
            } else {
                request.query.push_back(static_cast<char>(c));
            }
            break;
        case kVersion:
            if (c == '\n')
                state = kHeaderName;
            else if (c != '\r')
                request.version.push_back(static_cast<char>(c));
            break;
        case kHeaderName:
            // A line feed in place of a header name is the blank line that ends the head.
            if (c == '\n')
                state = kDone;
            else if (c == ':')
                state = kHeaderValue;
            else if (c != '\r')
                name.push_back(static_cast<char>(c));
            break;
        case kHeaderValue:
            if (c == '\n') {
                // Only leading blanks go; trailing ones stay in the value.
                TrimLeadingWhiteSpace(value);
                request.headers.Add(std::move(name), std::move(value));
                // A moved-from string has an unspecified value, so both are cleared before the
                // next header is collected.
                name.clear();
                value.clear();
                state = kHeaderName;
            } else if (c != '\r') {
                value.push_back(static_cast<char>(c));
            }
            break;
        case kDone:
            break;
        }
    }
    // The text ended before any URL was reached.
    if (state == kMethod || state == kScheme)
        return false;
    if (state == kHost || state == kPath || state == kQuery) {
        // The head ended inside the URL (no line feed at all).
        if (state == kHost)
            request.path = "/";
        if (state == kQuery && request.query.empty())
            request.path += "?";
    }
    if (!SplitHost(request))
        return false;
    if (!request.originRequest && request.serverHost.empty())
        return false;
    return true;
}
