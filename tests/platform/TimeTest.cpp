/*
 * Checks the conversion between seconds since 1970 and calendar fields in both directions, along
 * with formatting, the 32-bit form and arithmetic. Where expected values depend on local time, a
 * ScopedTimeZone is created first, so the machine's own zone does not matter. Conversions from
 * fields report failure through an empty optional, since every second count, even -1, may be a
 * real time.
 */
#include "platform/Time.h"

#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// POSIX zone rule, in which the sign is reversed: CET-1 means one hour ahead of UTC. Summer time
// runs from the last Sunday in March to the last Sunday in October, ending at 03:00 local time.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace

TEST(Time, ThirtyTwoBitFormSaturatesInsteadOfWrapping)
{
    // Values outside the unsigned 32-bit range go to the nearer end. Plain truncation would turn
    // 0x100000005 into 5 and -1 into 0xFFFFFFFF.
    struct Case {
        std::int64_t seconds;
        std::uint32_t wire;
    } cases[] = {
        {0, 0},
        {1234567890, 1234567890u},
        {-1, 0},
        {-5000000000LL, 0},
        {0xFFFFFFFFLL, 0xFFFFFFFFu},
        {0x100000005LL, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(px::Time(c.seconds).Seconds32(), c.wire) << c.seconds;
    }
    EXPECT_EQ(px::Time::FromSeconds32(0xFFFFFFFFu).GetTime(), 0xFFFFFFFFLL);
}

TEST(Time, LocalFieldsFollowTheZone)
{
    struct Case {
        const char* zone;
        std::int64_t seconds;
        // Months count from 1 and days of the week from Sunday = 1, so Thursday is 5 and Saturday
        // is 7.
        int year, month, day, hour, minute, second, dayOfWeek;
    } cases[] = {
        {"UTC0", 0, 1970, 1, 1, 0, 0, 0, 5},                    // a Thursday
        {"UTC0", 946684800, 2000, 1, 1, 0, 0, 0, 7},            // a Saturday
        {kBerlin, 946684800, 2000, 1, 1, 1, 0, 0, 7},           // winter: +1
        {kBerlin, 1625140800, 2021, 7, 1, 14, 0, 0, 5},         // summer: +2
        {"EST5", 946684800, 1999, 12, 31, 19, 0, 0, 6},         // a Friday
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        px::Time t(c.seconds);
        EXPECT_EQ(t.GetYear(), c.year) << c.zone << " " << c.seconds;
        EXPECT_EQ(t.GetMonth(), c.month);
        EXPECT_EQ(t.GetDay(), c.day);
        EXPECT_EQ(t.GetHour(), c.hour);
        EXPECT_EQ(t.GetMinute(), c.minute);
        EXPECT_EQ(t.GetSecond(), c.second);
        EXPECT_EQ(t.GetDayOfWeek(), c.dayOfWeek);
        // The fields must lead back to the same count. No case lies in the hour that repeats when
        // summer time ends, where two counts share the same fields.
        auto back = px::Time::FromLocal(c.year, c.month, c.day, c.hour, c.minute, c.second);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->GetTime(), c.seconds);
    }
}

TEST(Time, FromLocalDecidesDaylightSavingAndRejectsBadFields)
{
    // FromLocal gets no daylight saving flag and has to derive it from the date. The wrong offset
    // would be off by 3600 seconds.
    ScopedTimeZone zone(kBerlin);
    auto summer = px::Time::FromLocal(2021, 7, 1, 12, 0, 0);
    ASSERT_TRUE(summer.has_value());
    EXPECT_EQ(summer->GetTime(), 1625133600); // 10:00 UTC
    auto winter = px::Time::FromLocal(2021, 1, 1, 12, 0, 0);
    ASSERT_TRUE(winter.has_value());
    EXPECT_EQ(winter->GetTime(), 1609498800); // 11:00 UTC

    // Each row has one field out of range. Such fields are refused, not carried over as mktime
    // would do, where month 13 becomes January of the next year.
    const int bad[][6] = {
        {2021, 0, 1, 0, 0, 0},  {2021, 13, 1, 0, 0, 0}, {2021, 1, 0, 0, 0, 0},
        {2021, 1, 32, 0, 0, 0}, {2021, 1, 1, 24, 0, 0}, {2021, 1, 1, 0, 60, 0},
        {2021, 1, 1, 0, 0, 61}, {0, 1, 1, 0, 0, 0},     {10000, 1, 1, 0, 0, 0},
    };
    for (const auto& f : bad)
        EXPECT_FALSE(px::Time::FromLocal(f[0], f[1], f[2], f[3], f[4], f[5]).has_value())
            << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3] << ":" << f[4] << ":" << f[5];
}

TEST(Time, OneSecondBeforeTheEpochIsNotTakenForFailure)
{
    ScopedTimeZone zone("UTC0");
    // The correct answer is -1, which is also what mktime returns on failure, so that value alone
    // cannot signal an error.
    auto t = px::Time::FromLocal(1969, 12, 31, 23, 59, 59);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->GetTime(), -1);
    auto g = px::Time::FromGmt(1969, 12, 31, 23, 59, 59);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->GetTime(), -1);
}

TEST(Time, FormatsLocallyAndInGmt)
{
    ScopedTimeZone zone(kBerlin);
    px::Time t(1625140800); // 2021-07-01 12:00:00 UTC
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2021-07-01 14:00:00");
    EXPECT_EQ(t.FormatGmt("%a, %d %b %Y %H:%M:%S GMT"), "Thu, 01 Jul 2021 12:00:00 GMT");
    EXPECT_EQ(t.Format("%c"), "Thu Jul  1 14:00:00 2021"); // the C locale's form
    EXPECT_EQ(t.Format(""), "");
    // A long pattern still fits.
    std::string longPattern(1000, 'x');
    EXPECT_EQ(t.Format((longPattern + "%Y").c_str()), longPattern + "2021");
}

TEST(Time, TimesBeyondTheCalendarGiveEmptyFields)
{
    // The year of this count does not fit the int in a std::tm, so there are no fields to show:
    // numbers read as 0 and text as empty.
    px::Time far(INT64_MAX);
    EXPECT_EQ(far.GetYear(), 0);
    EXPECT_EQ(far.GetDayOfWeek(), 0);
    EXPECT_EQ(far.Format("%c"), "");
    EXPECT_EQ(far.FormatGmt("%c"), "");
}

TEST(Time, ArithmeticIsInSeconds)
{
    px::Time a(1000);
    px::Time b = a + 86400 * 2;
    EXPECT_EQ(b - a, 172800);
    EXPECT_EQ((b - 172800).GetTime(), 1000);
    EXPECT_LT(a, b);
    a += 5;
    EXPECT_EQ(a.GetTime(), 1005);
}
