/*
 * Splits a client's USER line into user, host and port; the result starts as Unusable, so an early
 * return after a failed check leaves it that way.
 */
#include "proxies/ProxyUserLine.h"

namespace {

bool IsSpaceOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::string_view TrimLineEnd(std::string_view text)
{
    while (!text.empty() && IsSpaceOrLineEnd(text.back()))
        text.remove_suffix(1);
    return text;
}

ProxyUserTarget ParseProxyUserLine(std::string_view line, char separator, std::uint32_t defaultPort)
{
    ProxyUserTarget target;
    line = TrimLineEnd(line);
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos)
        target.argument = std::string(line.substr(blank + 1));
    else if (line.size() > 4)
        target.argument = std::string(line.substr(4));

    const std::string& argument = target.argument;
    // Searching from the end lets the user name contain the separator: "a@b@host" gives user "a@b"
    // and host "host".
    std::size_t at = argument.rfind(separator);
    if (at == std::string::npos) {
        target.form = ProxyUserTarget::NoServer;
        target.user = argument;
        return target;
    }
    target.user = argument.substr(0, at);
    const std::string rest = argument.substr(at + 1);
    const std::size_t colon = rest.find(':');
    target.host = rest.substr(0, colon);
    target.port = defaultPort;
    if (colon != std::string::npos) {
        std::uint32_t port = 0;
        std::size_t i = colon + 1;
        // The bound on port stops the loop before it can overflow: the largest value reached is
        // 65535 * 10 + 9 = 655359, which the check below refuses.
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && port <= 65535; ++i)
            port = port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
        if (i == colon + 1 || port == 0 || port > 65535)
            return target; // Unusable
        target.port = port;
    }
    if (target.host.empty())
        return target;
    target.form = ProxyUserTarget::Server;
    return target;
}
