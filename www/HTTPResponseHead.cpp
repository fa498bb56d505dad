/*
 * Turns the text of a response head into fields and builds head text from them again. Parsing is
 * one pass over the bytes through five states, followed by a second step that computes the numeric
 * status from the collected code text. Formatting does not reproduce the input byte for byte,
 * because line ends, header spacing and the connection header are written anew.
 */
#include "www/HTTPResponseHead.h"

#include <cstdio>

void ParseResponseHead(std::string_view head, CHTTPResponseHead& response)
{
    enum { kVersion, kCode, kReason, kName, kValue } state = kVersion;
    std::string name;
    std::string value;
    for (char ch : head) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (state) {
        case kVersion:
            if (c == ' ')
                state = kCode;
            else if (c == '\n')
                state = kName; // a status line without a code
            else if (c != '\r')
                response.version.push_back(ch);
            break;
        case kCode:
            if (c == '\n')
                state = kName;
            else if (c == ' ')
                state = kReason;
            else if (c != '\r')
                response.codeText.push_back(ch);
            break;
        case kReason:
            if (c == '\n')
                state = kName;
            else if (c != '\r')
                response.reason.push_back(ch);
            break;
        case kName:
            if (c == ':')
                state = kValue;
            else if (c != '\r' && c != '\n')
                name.push_back(ch);
            break;
        case kValue:
            if (c == '\n') {
                // Blanks before the value go, those after it stay. A value of blanks alone becomes
                // empty, and its header is still added.
                std::size_t start = value.find_first_not_of(" \t");
                value.erase(0, start == std::string::npos ? value.size() : start);
                response.headers.Add(std::move(name), std::move(value));
                // A moved-from string has no specified content, so both are cleared before the
                // next line.
                name.clear();
                value.clear();
                state = kName;
            } else if (c != '\r') {
                value.push_back(ch);
            }
            break;
        }
    }
    std::uint32_t code = 0;
    for (char c : response.codeText) {
        if (c < '0' || c > '9')
            break;
        // Stopping past 999999 keeps the value at 9999999 or less, so it cannot overflow. "20x"
        // gives 20.
        code = code * 10 + static_cast<std::uint32_t>(c - '0');
        if (code > 999999)
            break;
    }
    response.statusCode = code;
}

std::string FormatResponseHead(const CHTTPResponseHead& response, bool addConnectionClose)
{
    char code[16];
    // Pads on the left: 0 becomes two spaces and "0".
    std::snprintf(code, sizeof code, "%3u", static_cast<unsigned>(response.statusCode));
    std::string out = response.version + " " + code + " " + response.reason + "\r\n";
    for (const CHTTPHeaderList::Header& h : response.headers.Headers()) {
        if (EqualsNoCase(h.name, "Connection"))
            continue;
        out += h.name + ": " + h.value + "\r\n";
    }
    if (addConnectionClose)
        out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}
