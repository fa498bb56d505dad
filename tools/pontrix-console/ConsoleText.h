// Text handling of the web console for what crosses the browser boundary:
// escaping engine texts for HTML and for JSON read by the page, the Cookie
// header of requests, and the random tokens of browser sessions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace console {

// & < > " ' as character references.
std::string HtmlEscape(std::string_view text);
// A JSON text made safe to embed anywhere in a page: < > & and the two
// JavaScript line separators become \u escapes (still the same JSON value).
std::string PageSafeJson(std::string_view json);
// The name=value pairs of a Cookie request header. Malformed pairs are
// skipped; the first pair of a name wins; names and values are bounded
// (kMaxCookieText), longer ones are dropped.
constexpr std::size_t kMaxCookieText = 256;
std::map<std::string, std::string> ParseCookies(std::string_view header);
// 32 random bytes from the system's generator as 64 hex digits.
std::string RandomToken();
// Comparison whose time does not depend on where the texts differ.
bool SameSecret(std::string_view a, std::string_view b);

} // namespace console
