/*
 * Converts between calendar fields and a signed count of seconds since 1970, in local time or UTC.
 * The factories check the fields, build a std::tm and let the C library compute the count, giving
 * nullopt on failure. Reading goes the other way: the getters and Format pass through GetLocalTm,
 * FormatGmt through GetGmtTm, and both formatters end in FormatTm. Local conversions hold
 * g_zoneLock while the C library works; the UTC ones do not take it.
 */
#include "platform/Time.h"

#include <limits>
#include <mutex>
#include <vector>

namespace px {

namespace {
// The C library keeps the zone in process globals that tzset rewrites; local
// conversions take turns so that one never reads them half rewritten.
std::mutex g_zoneLock;
} // namespace
namespace {

// Checks each field alone, not the day against its month: 31 April passes here and mktime or
// timegm then carries it over to 1 May. Second 60 admits a leap second.
bool FieldsInRange(int month, int day, int hour, int minute, int second)
{
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 &&
           minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. A
// negative isDst leaves it to mktime to decide whether daylight saving time applies.
std::tm MakeTm(int year, int month, int day, int hour, int minute, int second, int isDst)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = isDst < 0 ? -1 : (isDst > 0 ? 1 : 0);
    return tm;
}

// Refuses values that a time_t narrower than 64 bits would cut off; out is then left unchanged.
bool ToTimeT(std::int64_t seconds, std::time_t& out)
{
    if (seconds < std::numeric_limits<std::time_t>::min() ||
        seconds > std::numeric_limits<std::time_t>::max())
        return false;
    out = static_cast<std::time_t>(seconds);
    return true;
}

} // namespace

Time Time::GetCurrentTime()
{
    return Time(static_cast<std::int64_t>(std::time(nullptr)));
}

std::optional<Time> Time::FromLocal(int year, int month, int day, int hour, int minute,
                                    int second, int isDst)
{
    if (!FieldsInRange(month, day, hour, minute, second) || year < 1 || year > 9999)
        return std::nullopt;
    std::tm tm = MakeTm(year, month, day, hour, minute, second, isDst);
    // mktime answers -1 both for failure and for 1969-12-31 23:59:59 UTC;
    // it leaves tm_wday alone on failure, which tells the two apart.
    tm.tm_wday = -1;
    std::time_t t;
    {
        std::lock_guard<std::mutex> guard(g_zoneLock);
        t = std::mktime(&tm);
    }
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1)
        return std::nullopt;
    return Time(static_cast<std::int64_t>(t));
}

std::optional<Time> Time::FromGmt(int year, int month, int day, int hour, int minute, int second)
{
    if (!FieldsInRange(month, day, hour, minute, second) || year < 1 || year > 9999)
        return std::nullopt;
    std::tm tm = MakeTm(year, month, day, hour, minute, second, 0);
    // Same failure marker as in FromLocal, since timegm also returns -1 for a valid time.
    tm.tm_wday = -1;
    std::time_t t = timegm(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1)
        return std::nullopt;
    return Time(static_cast<std::int64_t>(t));
}

// Clamps instead of wrapping: -5 gives 0, and 5000000000 gives 4294967295.
std::uint32_t Time::Seconds32() const
{
    if (seconds_ < 0)
        return 0;
    if (seconds_ > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(seconds_);
}

bool Time::GetLocalTm(std::tm& out) const
{
    std::time_t t;
    if (!ToTimeT(seconds_, t))
        return false;
    // localtime_r need not re-read TZ; local fields promise the current zone.
    std::lock_guard<std::mutex> guard(g_zoneLock);
    tzset();
    return localtime_r(&t, &out) != nullptr;
}

bool Time::GetGmtTm(std::tm& out) const
{
    std::time_t t;
    if (!ToTimeT(seconds_, t))
        return false;
    return gmtime_r(&t, &out) != nullptr;
}

// Returns 0 when the conversion fails, as the other field getters do. For hour, minute and second
// that 0 is also a valid value.
int Time::GetYear() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_year + 1900 : 0;
}

int Time::GetMonth() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_mon + 1 : 0;
}

int Time::GetDay() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_mday : 0;
}

int Time::GetHour() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_hour : 0;
}

int Time::GetMinute() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_min : 0;
}

int Time::GetSecond() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_sec : 0;
}

// Counts from Sunday = 1 to Saturday = 7, leaving 0 for failure.
int Time::GetDayOfWeek() const
{
    std::tm tm;
    return GetLocalTm(tm) ? tm.tm_wday + 1 : 0;
}

std::string Time::Format(const char* pattern) const
{
    std::tm tm;
    if (!GetLocalTm(tm))
        return {};
    return FormatTm(pattern, tm);
}

std::string Time::FormatGmt(const char* pattern) const
{
    std::tm tm;
    if (!GetGmtTm(tm))
        return {};
    return FormatTm(pattern, tm);
}

std::string FormatTm(const char* pattern, const std::tm& tm)
{
    if (pattern == nullptr || *pattern == '\0')
        return {};
    // strftime gives 0 both for "too small" and for an empty result; grow a
    // few times and then settle for empty.
    for (std::size_t size = 128; size <= 4096; size *= 2) {
        std::vector<char> buf(size);
        // The size includes the terminating null, so the first pass fits 127 characters and the
        // last, at 4096, fits 4095.
        std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
        if (n > 0)
            return std::string(buf.data(), n);
    }
    return {};
}

} // namespace px
