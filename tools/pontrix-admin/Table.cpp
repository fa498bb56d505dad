/*
 * Holds rows of text cells and renders them as padded columns or as JSON, and converts
 * command-line and configuration text to typed values and back. Both renderings take their shape
 * from the column list: missing cells come out empty and surplus cells are dropped. The parsing
 * functions throw Failure with kUsage on text they can't read, so a caller never receives a
 * partial result.
 */
#include "Table.h"

#include "AdminLink.h"

#include <algorithm>

namespace admin {

nlohmann::json Table::Json() const
{
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : m_rows) {
        nlohmann::json object = nlohmann::json::object();
        // Runs over the columns, not the cells, so a short row still has every key: with columns a
        // and b, the row {x} gives a = "x" and b = "". Values stay strings, numbers included.
        for (std::size_t i = 0; i < m_columns.size(); ++i)
            object[m_columns[i]] = i < row.size() ? row[i] : "";
        rows.push_back(std::move(object));
    }
    return rows;
}

std::string Table::Text() const
{
    // The headings and all rows are measured before the first line is built, because each line is
    // padded to the final widths.
    std::vector<std::size_t> width(m_columns.size());
    for (std::size_t i = 0; i < m_columns.size(); ++i)
        width[i] = m_columns[i].size();
    for (const auto& row : m_rows)
        for (std::size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < width.size(); ++i) {
            std::string cell = i < cells.size() ? cells[i] : "";
            // One line per row: line breaks inside a cell are shown escaped.
            std::string shown;
            for (char c : cell)
                shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            text += shown;
            // Two spaces part the columns: width 6 and a cell of 4 give 6 + 2 - 4 = 4 spaces. The
            // last column needs no padding.
            if (i + 1 < width.size())
                text += std::string(width[i] + 2 - std::min(width[i], cell.size()), ' ');
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text + "\n";
    };
    std::string out = line(m_columns);
    for (const auto& row : m_rows)
        out += line(row);
    return out;
}

void Table::Print(bool json, std::FILE* out) const
{
    std::string text = json ? Json().dump(2) + "\n" : Text();
    std::fwrite(text.data(), 1, text.size(), out);
}

std::vector<Setting> ParseSettings(const std::vector<std::string>& arguments)
{
    std::vector<Setting> settings;
    for (const std::string& argument : arguments) {
        // Only the first = splits, so a=b=c gives key a and value b=c. An empty value is accepted,
        // an empty key is not.
        std::string::size_type eq = argument.find('=');
        if (eq == std::string::npos || eq == 0)
            throw Failure(kUsage, "not KEY=VALUE: " + argument);
        settings.push_back({argument.substr(0, eq), argument.substr(eq + 1)});
    }
    return settings;
}

bool ParseFlag(const std::string& value)
{
    if (value == "1" || value == "yes" || value == "on" || value == "true")
        return true;
    if (value == "0" || value == "no" || value == "off" || value == "false")
        return false;
    throw Failure(kUsage, "not a yes/no value: " + value);
}

unsigned long ParseNumber(const std::string& value)
{
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        // Base 0 lets the prefix choose the base: 10 is 10, 0x10 is 16 and 010 is 8. The check on
        // used rejects trailing text such as 12x.
        n = std::stoul(value, &used, 0);
    } catch (...) {
        used = 0;
    }
    if (used == 0 || used != value.size())
        throw Failure(kUsage, "not a number: " + value);
    return n;
}

std::string HexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, the order BytesOfHex expects: 63 becomes 3f, and 3 * 16 + 15 gives 63
        // again.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::vector<std::uint8_t> BytesOfHex(const std::string& hex)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        throw Failure(kUsage, "bad hex text in the configuration file");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw Failure(kUsage, "bad hex text in the configuration file");
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

} // namespace admin
