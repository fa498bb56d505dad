// The console's handling of request bytes: the Cookie header it parses,
// and the escaping of engine texts it writes into the page's data.
#include "../../tools/pontrix-console/ConsoleText.cpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : console::ParseCookies(text)) {
        if (name.empty() || name.size() > console::kMaxCookieText || value.size() > console::kMaxCookieText)
            std::abort();
        if (name.find(';') != std::string::npos || value.find(';') != std::string::npos)
            std::abort();
    }
    std::string html = console::HtmlEscape(text);
    std::string json = console::PageSafeJson(text);
    for (char c : html)
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            std::abort();
    for (char c : json)
        if (c == '<' || c == '>' || c == '&')
            std::abort();
    console::SameSecret(text, html);
    return 0;
}
