// A listing as pontrix-admin prints it: aligned columns for a terminal, or
// with --json an array of objects keyed by the column names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace admin {

class Table {
public:
    explicit Table(std::vector<std::string> columns) : m_columns(std::move(columns)) {}
    void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
    std::size_t Rows() const { return m_rows.size(); }
    nlohmann::json Json() const;
    std::string Text() const;
    void Print(bool json, std::FILE* out = stdout) const;

private:
    std::vector<std::string> m_columns;
    std::vector<std::vector<std::string>> m_rows;
};

// KEY=VALUE arguments of the "set" subcommands.
struct Setting {
    std::string key;
    std::string value;
};
std::vector<Setting> ParseSettings(const std::vector<std::string>& arguments);
bool ParseFlag(const std::string& value);
unsigned long ParseNumber(const std::string& value);

std::string HexOf(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> BytesOfHex(const std::string& hex);

} // namespace admin
