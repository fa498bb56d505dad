/*
 * Five helpers without shared state that turn texts into other texts or compare them. The two
 * escapers and the cookie parser make one pass over a borrowed view and return owned strings. The
 * token maker is the one that reads from the system, and it throws when that read fails.
 */
#include "ConsoleText.h"

#include <fstream>
#include <stdexcept>

namespace console {

// Each character is replaced once and the output isn't read again, so an ampersand that starts a
// reference isn't escaped a second time: a<b becomes a&lt;b.
std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string PageSafeJson(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                 (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; other sequences starting with
            // E2 pass through unchanged.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else
            out += c;
    }
    return out;
}

namespace {
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}
} // namespace

std::map<std::string, std::string> ParseCookies(std::string_view header)
{
    std::map<std::string, std::string> cookies;
    while (!header.empty()) {
        std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        // Without another semicolon the rest becomes empty, which ends the loop.
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view name = Trim(pair.substr(0, eq));
        std::string_view value = Trim(pair.substr(eq + 1));
        // The size check keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (name.empty() || name.size() > kMaxCookieText || value.size() > kMaxCookieText)
            continue;
        // emplace leaves an existing name alone, so a=1; a=2 yields 1.
        cookies.emplace(std::string(name), std::string(value));
    }
    return cookies;
}

std::string RandomToken()
{
    unsigned char bytes[32];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        throw std::runtime_error("no random bytes from /dev/urandom");
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool SameSecret(std::string_view a, std::string_view b)
{
    // Unequal lengths set a bit that the OR below can't clear, so abc and abcd differ although the
    // compared part matches.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace console
