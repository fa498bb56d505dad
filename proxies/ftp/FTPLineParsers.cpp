#include "proxies/ftp/FTPLineParsers.h"

#include <cctype>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The leading digits of text as a number; false without a digit or above max.
bool LeadingNumber(std::string_view text, std::uint32_t max, std::uint32_t& value, std::size_t* used = nullptr)
{
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < text.size() && IsDigit(text[i])) {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > max)
            return false;
        ++i;
    }
    if (i == 0)
        return false;
    value = static_cast<std::uint32_t>(v);
    if (used != nullptr)
        *used = i;
    return true;
}

// Six numbers separated by commas, blanks allowed before each number.
bool SixNumbers(std::string_view text, FTPHostPort& out)
{
    std::size_t i = 0;
    for (int n = 0; n < 6; ++n) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        std::uint32_t value = 0;
        std::size_t used = 0;
        if (!LeadingNumber(text.substr(i), 255, value, &used))
            return false;
        out.numbers[static_cast<std::size_t>(n)] = value;
        i += used;
        if (n < 5) {
            if (i >= text.size() || text[i] != ',')
                return false;
            ++i;
        }
    }
    return out.Port() != 0;
}

} // namespace

std::string FTPHostPort::Address() const
{
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]) + "." +
           std::to_string(numbers[3]);
}

bool ParseFTPPortCommand(std::string_view line, FTPHostPort& out)
{
    std::size_t i = 0;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '\r' && line[i] != '\n')
        ++i; // the command word
    if (i == 0 || i >= line.size() || !IsBlank(line[i]))
        return false;
    return SixNumbers(line.substr(i), out);
}

bool ParseFTPPassiveReply(std::string_view line, FTPHostPort& out)
{
    if (line.size() < 4)
        return false;
    std::string_view text = line.substr(3);
    std::size_t open = text.find('(');
    if (open != std::string_view::npos)
        return SixNumbers(text.substr(open + 1), out);
    std::size_t i = 0;
    while (i < text.size() && !IsDigit(text[i]))
        ++i;
    return i < text.size() && SixNumbers(text.substr(i), out);
}
