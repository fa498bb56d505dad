// OLE date-time: a double counting days since 1899-12-30 00:00, the time of
// day as the fraction, together with a status.
//
// The OLE convention for dates before 1899-12-30 is kept: the whole part
// counts days (toward zero) and the fraction is always the time of day
// forward from midnight, so -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00,
// and -0.5 is the same moment as 0.5. Comparisons follow the moments, not
// the raw doubles.
//
// Valid dates are 0100-01-01 to 9999-12-31 (whole days -657434 to 2958465
// with any time of day). Values are resolved to the nearest second when they
// are broken down. NaN, infinities and anything out of range give the status
// invalid; nothing here is undefined for any input.
//
// Local time means the process's time zone (TZ).
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/Time.h"

namespace px {

class OleDateTime {
public:
    // The status as archives carry it (32 bits).
    enum Status : std::int32_t { valid = 0, invalid = 1, null = 2 };

    // 0.0, valid (1899-12-30 00:00).
    OleDateTime() = default;
    // Valid when the value is a valid date, invalid otherwise.
    explicit OleDateTime(double days);
    // Local date and time; invalid for out-of-range fields.
    OleDateTime(int year, int month, int day, int hour, int minute, int second);
    // The local date and time of t; invalid when it is outside the range.
    explicit OleDateTime(const Time& t);

    // Current local date and time.
    static OleDateTime GetCurrentTime();
    // A time of day alone: hh:mm:ss on 1899-12-30.
    static OleDateTime FromTimeOfDay(int hour, int minute, int second);
    // Rebuilds a value read from an archive: an unknown status, or a valid
    // status with a value that is no valid date, gives invalid.
    static OleDateTime FromParts(std::int32_t status, double days);

    // Each returns 0 on success and leaves the value invalid otherwise
    // (year 100..9999, month 1..12, day within the month, hour 0..23,
    // minute and second 0..59).
    int SetDateTime(int year, int month, int day, int hour, int minute, int second);
    int SetDate(int year, int month, int day);            // at 00:00:00
    int SetTime(int hour, int minute, int second);        // on 1899-12-30

    Status GetStatus() const { return status_; }
    void SetStatus(Status status) { status_ = status; }
    bool IsValid() const { return status_ == valid; }
    // The raw double, whatever the status.
    double Value() const { return days_; }

    // Fields of a valid value; -1 when the status is not valid.
    int GetYear() const;
    int GetMonth() const;     // 1..12
    int GetDay() const;       // 1..31
    int GetHour() const;      // 0..23
    int GetMinute() const;    // 0..59
    int GetSecond() const;    // 0..59
    int GetDayOfWeek() const; // 1 Sunday .. 7 Saturday
    int GetDayOfYear() const; // 1..366

    // The time of day of this value on 1899-12-30 (invalid stays invalid).
    OleDateTime TimeOfDay() const;

    // The same local date and time as a calendar time; nullopt when not
    // valid or not representable.
    std::optional<Time> ToTime() const;

    // Broken-down fields (tm_wday and tm_yday filled, tm_isdst -1); false
    // when the status is not valid.
    bool GetTm(std::tm& out) const;

    // strftime pattern ("%X", "%c", ...) in the process's locale. A null
    // value formats as "", an invalid one as "Invalid DateTime".
    std::string Format(const char* pattern) const;

    // Same status and, when valid, the same moment.
    bool operator==(const OleDateTime& other) const;
    // Ordered by moment when both are valid; unordered otherwise, so every
    // comparison with a value that is not valid is false.
    std::partial_ordering operator<=>(const OleDateTime& other) const;

private:
    struct Parts {
        std::int64_t day = 0;  // days since 1899-12-30 of the calendar date
        int second = 0;        // seconds since midnight, 0..86399
    };
    static bool Split(double days, Parts& out);
    bool GetParts(Parts& out) const;
    // Days along a single time line (-1.25 -> -0.75), for ordering.
    double Linear() const;

    double days_ = 0.0;
    Status status_ = valid;
};

} // namespace px
