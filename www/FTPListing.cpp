/*
 * Parses single lines of FTP text without any I/O or shared state. Replies are split into code and
 * continuation mark, a passive reply yields its port, and a listing line yields name, details and
 * kind.
 */
#include "www/FTPListing.h"

#include <cctype>
#include <cstdio>

namespace {

std::string TrimRight(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

FTPReplyLine ClassifyFTPReplyLine(const std::string& line)
{
    FTPReplyLine reply;
    reply.hasCode = line.size() >= 3 && Digit(line[0]) && Digit(line[1]) && Digit(line[2]) &&
                    (line.size() == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r' || line[3] == '\n');
    if (reply.hasCode) {
        reply.code = static_cast<std::uint32_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
        reply.continues = line.size() > 3 && line[3] == '-';
    }
    return reply;
}

bool ParsePassiveReply(const std::string& line, std::uint16_t& port)
{
    unsigned h[4] = {}, p[2] = {};
    // At least one character must precede the "(", since %*[^(] fails on an empty match.
    if (std::sscanf(line.c_str(), "%*[^(](%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
        return false;
    for (unsigned v : {h[0], h[1], h[2], h[3], p[0], p[1]})
        if (v > 255)
            return false;
    // The high byte comes first: (…,19,137) gives 19 x 256 + 137 = 5001.
    port = static_cast<std::uint16_t>(p[0] * 256 + p[1]);
    return port != 0;
}

bool ParseListingLine(const std::string& raw, FTPListingEntry& entry)
{
    // Without this, a trailing space would be the last space found below and leave the name empty.
    std::string line = TrimRight(raw);
    if (line.empty())
        return false;
    std::string lower = line;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, 5, "total") == 0)
        return false;
    // From here on the entry is changed even if the result is false.
    entry.directory = lower.find("<dir>") != std::string::npos || line[0] == 'd';
    if (line[0] == 'l') {
        entry.directory = true;
        std::size_t arrow = line.find("->");
        // Also drops the space before the arrow: "lrwx 1 cur -> v2" becomes "lrwx 1 cur", so the
        // name is "cur", not "v2".
        if (arrow != std::string::npos)
            line = TrimRight(line.substr(0, arrow > 0 ? arrow - 1 : 0));
    }
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos)
        return false;
    entry.name = line.substr(space + 1);
    entry.details = line.substr(0, space);
    for (char& d : entry.details)
        if (d == '<' || d == '>')
            d = '"';
    return !entry.name.empty();
}
