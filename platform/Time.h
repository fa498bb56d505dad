// Calendar time: seconds since 1970-01-01 00:00:00 UTC.
//
// Held as 64 bits in memory. Files and the wire carry 32 bits (the class
// library's time was a 32-bit count); Seconds32/FromSeconds32 convert, and
// the narrowing saturates to 0 .. 2^32-1 instead of wrapping, so that order
// survives: a date before 1970 becomes 1970, one after 2106 becomes 2106.
//
// Broken-down fields and formatting are in local time (the process's TZ)
// unless the name says Gmt. Every local conversion re-reads TZ (tzset), so a
// changed zone takes effect at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace px {

class Time {
public:
    constexpr Time() = default;
    constexpr explicit Time(std::int64_t seconds) : seconds_(seconds) {}

    static Time GetCurrentTime();

    // Local date and time to a time; nullopt when a field is out of range
    // (month 1..12, day 1..31, hour 0..23, minute 0..59, second 0..60) or the
    // system cannot convert it. isDst: 1 daylight saving, 0 standard time,
    // -1 let the system decide. A day past the month's end rolls over as
    // mktime does (31 April is 1 May).
    static std::optional<Time> FromLocal(int year, int month, int day, int hour, int minute,
                                         int second, int isDst = -1);
    // The same fields read as UTC.
    static std::optional<Time> FromGmt(int year, int month, int day, int hour, int minute,
                                       int second);

    // The 32-bit form of files and archives (saturating, see above).
    static constexpr Time FromSeconds32(std::uint32_t seconds) { return Time(seconds); }
    std::uint32_t Seconds32() const;

    constexpr std::int64_t GetTime() const { return seconds_; }

    // Broken-down local time; false when the value is beyond what the C
    // library can represent.
    bool GetLocalTm(std::tm& out) const;
    bool GetGmtTm(std::tm& out) const;

    // Local fields; 0 when GetLocalTm fails.
    int GetYear() const;
    int GetMonth() const;     // 1..12
    int GetDay() const;       // 1..31
    int GetHour() const;      // 0..23
    int GetMinute() const;    // 0..59
    int GetSecond() const;    // 0..60
    int GetDayOfWeek() const; // 1 Sunday .. 7 Saturday

    // strftime pattern in local time, or in UTC. Empty when the time cannot
    // be broken down or the pattern is empty.
    std::string Format(const char* pattern) const;
    std::string FormatGmt(const char* pattern) const;

    constexpr Time operator+(std::int64_t seconds) const { return Time(seconds_ + seconds); }
    constexpr Time operator-(std::int64_t seconds) const { return Time(seconds_ - seconds); }
    Time& operator+=(std::int64_t seconds) { seconds_ += seconds; return *this; }
    Time& operator-=(std::int64_t seconds) { seconds_ -= seconds; return *this; }
    // Difference in seconds.
    constexpr std::int64_t operator-(const Time& other) const { return seconds_ - other.seconds_; }

    constexpr auto operator<=>(const Time&) const = default;

private:
    std::int64_t seconds_ = 0;
};

// strftime into a std::string, with a buffer that grows for long patterns.
// Empty for an empty pattern or output longer than 4096 bytes.
std::string FormatTm(const char* pattern, const std::tm& tm);

} // namespace px
