/*
 * Converts between calendar fields and the OLE date double, whose whole part counts days from
 * 1899-12-30 and whose fraction is the time of day, measured away from zero on both sides. Setters
 * check the fields, then build the double through DaysFromCivil and Compose; getters take it apart
 * through Split, which rounds to whole seconds, and CivilFromDays. A status beside the double
 * decides whether it may be read. Comparisons first map the double onto a continuous time line.
 */
#include "platform/OleDateTime.h"

#include <cmath>

namespace px {
namespace {

constexpr std::int64_t kMinDay = -657434;  // 0100-01-01
constexpr std::int64_t kMaxDay = 2958465;  // 9999-12-31
constexpr int kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil-date algorithms).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1899-12-30, era is 4, yoe 299, doy 304 and doe 109511, giving 584388 +
    // 109511 - 719468 = -25569.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 first makes the truncating division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

constexpr Civil CivilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Taking out the leap days first makes the division by 365 exact at the edges: the last day of
    // an era, 146096, becomes 146096 - 100 + 4 - 1 = 145999 and gives year 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kOleEpoch = DaysFromCivil(1899, 12, 30); // -25569
static_assert(kOleEpoch == -25569);
static_assert(DaysFromCivil(100, 1, 1) - kOleEpoch == kMinDay);
static_assert(DaysFromCivil(9999, 12, 31) - kOleEpoch == kMaxDay);

bool IsLeap(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(std::int64_t y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool DateInRange(int year, int month, int day)
{
    // The month test must precede DaysInMonth, which indexes its table with month - 1.
    return year >= 100 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

bool TimeInRange(int hour, int minute, int second)
{
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// The OLE double of a calendar day and a time of day: the fraction is added
// for days on or after the epoch and subtracted before it.
double Compose(std::int64_t day, int seconds)
{
    const double fraction = static_cast<double>(seconds) / kSecondsPerDay;
    const double whole = static_cast<double>(day);
    // 06:00 on 1899-12-29 is day -1 with fraction 0.25, so it is stored as -1.25, not -0.75.
    return day >= 0 ? whole + fraction : whole - fraction;
}

} // namespace

bool OleDateTime::Split(double days, Parts& out)
{
    // The limits lie one day outside the range because -657434.75 is still a time on the first
    // day. Checking before the cast also keeps NaN and huge values away from the integer
    // conversion.
    if (!std::isfinite(days) || days <= static_cast<double>(kMinDay - 1) ||
        days >= static_cast<double>(kMaxDay + 1))
        return false;
    const double whole = std::trunc(days);
    const double fraction = std::fabs(days - whole);
    std::int64_t day = static_cast<std::int64_t>(whole);
    // Most seconds have no exact binary fraction, so rounding rather than truncating recovers the
    // second that Compose stored.
    long long seconds = std::llround(fraction * kSecondsPerDay);
    // For example, -1.999999 gives 86400 seconds on day -1 and becomes day 0 at second 0.
    if (seconds >= kSecondsPerDay) {
        // Rounded up to the next midnight: the next calendar day, which is
        // one up for negative days as well (the fraction runs forward).
        ++day;
        seconds = 0;
    }
    // The carry can push the last moment of 9999-12-31 to day 2958466, which is refused here.
    if (day < kMinDay || day > kMaxDay)
        return false;
    out.day = day;
    out.second = static_cast<int>(seconds);
    return true;
}

// On false, out is left unwritten.
bool OleDateTime::GetParts(Parts& out) const
{
    return status_ == valid && Split(days_, out);
}

double OleDateTime::Linear() const
{
    // Before the epoch the raw double runs backwards within a day: 06:00 on day -1 is -1.25 and
    // 18:00 is -1.75. Mirroring the fraction gives -0.75 and -0.25, which sort in time order. It
    // also makes -0.25 and 0.25, both 06:00 on day 0, the same.
    const double whole = std::trunc(days_);
    return days_ >= 0 ? days_ : whole - (days_ - whole);
}

OleDateTime::OleDateTime(double days) : days_(days)
{
    // The parts are discarded; Split serves only as the range check, and days_ keeps the given
    // value even when invalid.
    Parts parts;
    status_ = Split(days, parts) ? valid : invalid;
}

OleDateTime::OleDateTime(int year, int month, int day, int hour, int minute, int second)
{
    SetDateTime(year, month, day, hour, minute, second);
}

OleDateTime::OleDateTime(const Time& t)
{
    std::tm tm;
    if (!t.GetLocalTm(tm)) {
        days_ = 0.0;
        status_ = invalid;
        return;
    }
    // A leap second shows as :60; the OLE form has no room for it.
    SetDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

OleDateTime OleDateTime::GetCurrentTime()
{
    return OleDateTime(Time::GetCurrentTime());
}

OleDateTime OleDateTime::FromTimeOfDay(int hour, int minute, int second)
{
    OleDateTime result;
    result.SetTime(hour, minute, second);
    return result;
}

OleDateTime OleDateTime::FromParts(std::int32_t status, double days)
{
    // Rebuilds a value from a separate status and double. A claim of valid is checked again, an
    // unknown status becomes invalid, and the double is kept as given in each case.
    OleDateTime result;
    result.days_ = days;
    switch (status) {
    case valid: {
        Parts parts;
        result.status_ = Split(days, parts) ? valid : invalid;
        break;
    }
    case null:
        result.status_ = null;
        break;
    default:
        result.status_ = invalid;
        break;
    }
    return result;
}

int OleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second)
{
    // Failure returns 1 and overwrites the earlier value; success returns 0.
    if (!DateInRange(year, month, day) || !TimeInRange(hour, minute, second)) {
        days_ = 0.0;
        status_ = invalid;
        return 1;
    }
    const std::int64_t n = DaysFromCivil(year, month, day) - kOleEpoch;
    days_ = Compose(n, hour * 3600 + minute * 60 + second);
    status_ = valid;
    return 0;
}

int OleDateTime::SetDate(int year, int month, int day)
{
    return SetDateTime(year, month, day, 0, 0, 0);
}

int OleDateTime::SetTime(int hour, int minute, int second)
{
    // Day 0 stands for a bare time, so this replaces any date already held, just as SetDate resets
    // the time to midnight.
    return SetDateTime(1899, 12, 30, hour, minute, second);
}

bool OleDateTime::GetTm(std::tm& out) const
{
    Parts parts;
    if (!GetParts(parts))
        return false;
    const Civil civil = CivilFromDays(parts.day + kOleEpoch);
    out = std::tm{};
    out.tm_year = static_cast<int>(civil.year) - 1900;
    out.tm_mon = civil.month - 1;
    out.tm_mday = civil.day;
    out.tm_hour = parts.second / 3600;
    out.tm_min = parts.second / 60 % 60;
    out.tm_sec = parts.second % 60;
    // 1899-12-30 was a Saturday.
    out.tm_wday = static_cast<int>(((parts.day + 6) % 7 + 7) % 7);
    // Counted from 1 January of the same year, which gives 0.
    out.tm_yday = static_cast<int>(parts.day + kOleEpoch - DaysFromCivil(civil.year, 1, 1));
    // Leaves it to mktime to decide whether daylight saving time applies.
    out.tm_isdst = -1;
    return true;
}

int OleDateTime::GetYear() const
{
    std::tm tm;
    // This and the following field getters return -1 for a null or invalid value, and each call
    // splits the double afresh.
    return GetTm(tm) ? tm.tm_year + 1900 : -1;
}

int OleDateTime::GetMonth() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_mon + 1 : -1;
}

int OleDateTime::GetDay() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_mday : -1;
}

int OleDateTime::GetHour() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_hour : -1;
}

int OleDateTime::GetMinute() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_min : -1;
}

int OleDateTime::GetSecond() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_sec : -1;
}

int OleDateTime::GetDayOfWeek() const
{
    std::tm tm;
    // Shifts tm_wday so that Sunday is 1 and Saturday is 7.
    return GetTm(tm) ? tm.tm_wday + 1 : -1;
}

int OleDateTime::GetDayOfYear() const
{
    std::tm tm;
    return GetTm(tm) ? tm.tm_yday + 1 : -1;
}

OleDateTime OleDateTime::TimeOfDay() const
{
    Parts parts;
    if (!GetParts(parts)) {
        OleDateTime result;
        // A null value stays null; a failed split of a valid one is reported as invalid.
        result.status_ = status_ == valid ? invalid : status_;
        return result;
    }
    OleDateTime result;
    // Day 0 makes the result non-negative: -1.25 becomes 0.25.
    result.days_ = Compose(0, parts.second);
    return result;
}

std::optional<Time> OleDateTime::ToTime() const
{
    std::tm tm;
    if (!GetTm(tm))
        return std::nullopt;
    // The fields are read as local time, matching the constructor that takes a Time.
    return Time::FromLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
}

std::string OleDateTime::Format(const char* pattern) const
{
    if (status_ == null)
        return {};
    std::tm tm;
    if (!GetTm(tm))
        return "Invalid DateTime";
    return FormatTm(pattern, tm);
}

bool OleDateTime::operator==(const OleDateTime& other) const
{
    if (status_ != other.status_)
        return false;
    // Two nulls or two invalid values are equal whatever their doubles hold. Valid ones compare
    // without rounding, so values that show the same second can still differ.
    return status_ != valid || Linear() == other.Linear();
}

std::partial_ordering OleDateTime::operator<=>(const OleDateTime& other) const
{
    // Two nulls are equal under == yet unordered here, so <= between them is false.
    if (status_ != valid || other.status_ != valid)
        return std::partial_ordering::unordered;
    return Linear() <=> other.Linear();
}

} // namespace px
