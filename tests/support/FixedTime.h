// The fixed moment tests write their time-stamped lines at:
// Fri Dec 31 23:59:58 1999.
#pragma once

#include <ctime>

inline std::tm FixedNow()
{
    std::tm t{};
    t.tm_year = 99;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_wday = 5;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    return t;
}
