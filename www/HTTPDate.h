// HTTP dates (RFC 1123, RFC 850 and asctime forms), always GMT.
#pragma once

#include <cstdint>
#include <string>

// Reads a date of any of the three forms into seconds since 1970 (UTC).
// False for a text that is too short, has fields that are not numbers, or a
// value out of range (year 1900-3000, month, day 1-31, 0-23, 0-59, 0-59).
bool ParseHTTPDate(const std::string& text, std::int64_t& seconds);

// "%a, %d %b %Y %H:%M:%S GMT" of a UTC time, with English names.
std::string FormatHTTPDate(std::int64_t seconds);
