/*
 * Converts between HTTP date texts and seconds since 1970. Parsing picks one of three layouts by
 * the fourth character, cuts out the numbers, turns the month name into a number and hands
 * everything to one shared range check and conversion. Formatting goes the other way and writes a
 * single layout. No state is kept between calls.
 */
#include "www/HTTPDate.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

// Lower case, because MonthNumber lowers its input before comparing; kMonthNames holds the
// spelling for output.
const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// 1 to 12, or 0.
int MonthNumber(const std::string& name)
{
    // An unknown name gives 0, which ToSeconds refuses as month < 1, so callers need no check of
    // their own.
    if (name.size() != 3)
        return 0;
    std::string lower;
    for (char c : name)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (int i = 0; i < 12; ++i)
        if (lower == kMonths[i])
            return i + 1;
    return 0;
}

// A field of fixed place and length: digits, optionally led by blanks.
bool Field(const std::string& text, std::size_t offset, std::size_t length, unsigned& value)
{
    if (offset + length > text.size())
        return false;
    value = 0;
    bool digits = false;
    for (std::size_t i = offset; i < offset + length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks count only before the first digit: " 6" gives 6, while "6 " fails at the digit
        // test.
        if (c == ' ' && !digits)
            continue;
        if (!std::isdigit(c))
            return false;
        value = value * 10 + (c - '0');
        digits = true;
    }
    // A field of blanks alone is refused instead of being read as 0.
    return digits;
}

bool ToSeconds(unsigned year, int month, unsigned day, unsigned hour, unsigned minute, unsigned second,
               std::int64_t& seconds)
{
    if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    // Zeroed so that tm_isdst and the fields not set below hold no stray values. tm_year counts
    // from 1900 and tm_mon from 0, hence the shifts.
    std::tm t{};
    t.tm_year = static_cast<int>(year) - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = static_cast<int>(hour);
    t.tm_min = static_cast<int>(minute);
    t.tm_sec = static_cast<int>(second);
    // timegm reads the fields as UTC, where mktime would apply the local time zone. Dates before
    // 1970 come out negative.
    seconds = static_cast<std::int64_t>(timegm(&t));
    return true;
}

} // namespace

bool ParseHTTPDate(const std::string& text, std::int64_t& seconds)
{
    // Guards the look at text[3], which tells the three forms apart.
    if (text.size() < 4)
        return false;
    unsigned year = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (!Field(text, 20, 4, year) || !Field(text, 8, 2, day) || !Field(text, 11, 2, hour) ||
            !Field(text, 14, 2, minute) || !Field(text, 17, 2, second))
            return false;
        return ToSeconds(year, MonthNumber(text.substr(4, 3)), day, hour, minute, second, seconds);
    }
    if (text[3] == ',') {
        // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (!Field(text, 12, 4, year) || !Field(text, 5, 2, day) || !Field(text, 17, 2, hour) ||
            !Field(text, 20, 2, minute) || !Field(text, 23, 2, second))
            return false;
        return ToSeconds(year, MonthNumber(text.substr(8, 3)), day, hour, minute, second, seconds);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    char month[16] = {};
    // The weekday is skipped up to the blank; the width 15 leaves room for the terminator in
    // month[16]. All six conversions must succeed.
    if (std::sscanf(text.c_str(), "%*[^ ] %u-%15[^-]-%u %u:%u:%u", &day, month, &year, &hour, &minute, &second) != 6)
        return false;
    // Two-digit years pivot at 50: 49 becomes 2049, 94 becomes 1994. A year of 100 or more stays
    // as written.
    if (year < 50)
        year += 2000;
    else if (year < 100)
        year += 1900;
    return ToSeconds(year, MonthNumber(month), day, hour, minute, second, seconds);
}

std::string FormatHTTPDate(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm gmt{};
    gmtime_r(&t, &gmt);
    char text[64];
    // Names come from the tables and not from strftime, whose names follow the locale. For
    // example, 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[gmt.tm_wday % 7], gmt.tm_mday,
                  kMonthNames[gmt.tm_mon % 12], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
    return text;
}
