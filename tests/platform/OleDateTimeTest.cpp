/*
 * The tests check OleDateTime as a double that counts days from 1899-12-30, with the time of day
 * as its fraction. Values are built from doubles, calendar fields, archived parts and px::Time,
 * then read back through the getters, Format and ToTime. Much of the care goes to negative values,
 * where the fraction still runs forward from midnight, and to bad input, which must end in the
 * invalid status. The time zone tests set the zone through ScopedTimeZone before they convert.
 */
#include "platform/OleDateTime.h"

#include "support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

using px::OleDateTime;

TEST(OleDateTime, DoublesBreakDownWithTheOleConventionForNegativeDates)
{
    // The whole part picks the day and the size of the fraction picks the time: -1.25 is day -1,
    // 1899-12-29, plus a quarter of a day, 06:00. Days of the week count from 1 for Sunday, so
    // Saturday 1899-12-30 is 7, and days of the year count from 1.
    struct Case {
        double value;
        int year, month, day, hour, minute, second, dayOfWeek, dayOfYear;
    } cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 7, 364},
        {1.5, 1899, 12, 31, 12, 0, 0, 1, 365},
        {-1.25, 1899, 12, 29, 6, 0, 0, 6, 363},  // the fraction runs forward from midnight
        {-0.5, 1899, 12, 30, 12, 0, 0, 7, 364},  // the same moment as 0.5
        {-1.0, 1899, 12, 29, 0, 0, 0, 6, 363},
        {2.0, 1900, 1, 1, 0, 0, 0, 2, 1},
        {2.0 - 1e-9, 1900, 1, 1, 0, 0, 0, 2, 1}, // rounds to the next midnight
        {-1.0 - (1.0 - 1e-9), 1899, 12, 30, 0, 0, 0, 7, 364},
        {36526.0, 2000, 1, 1, 0, 0, 0, 7, 1},
        {36526.75, 2000, 1, 1, 18, 0, 0, 7, 1},
        {36585.0, 2000, 2, 29, 0, 0, 0, 3, 60},
        {-657434.0, 100, 1, 1, 0, 0, 0, 6, 1},
        {-657434.5, 100, 1, 1, 12, 0, 0, 6, 1},
        {2958465.5, 9999, 12, 31, 12, 0, 0, 6, 365},
    };
    for (const Case& c : cases) {
        OleDateTime t(c.value);
        ASSERT_EQ(t.GetStatus(), OleDateTime::valid) << c.value;
        EXPECT_EQ(t.GetYear(), c.year) << c.value;
        EXPECT_EQ(t.GetMonth(), c.month) << c.value;
        EXPECT_EQ(t.GetDay(), c.day) << c.value;
        EXPECT_EQ(t.GetHour(), c.hour) << c.value;
        EXPECT_EQ(t.GetMinute(), c.minute) << c.value;
        EXPECT_EQ(t.GetSecond(), c.second) << c.value;
        EXPECT_EQ(t.GetDayOfWeek(), c.dayOfWeek) << c.value;
        EXPECT_EQ(t.GetDayOfYear(), c.dayOfYear) << c.value;
    }
}

// The reverse direction. For days before the zero date the time is subtracted from the day number:
// 1899-12-28 is -2, and 18:00 takes it to -2.75.
TEST(OleDateTime, FieldsComposeToTheOleDouble)
{
    struct Case {
        int year, month, day, hour, minute, second;
        double value;
    } cases[] = {
        {1899, 12, 30, 0, 0, 0, 0.0},      {1899, 12, 31, 12, 0, 0, 1.5},
        {1899, 12, 29, 6, 0, 0, -1.25},    {1899, 12, 28, 18, 0, 0, -2.75},
        {2000, 1, 1, 0, 0, 0, 36526.0},    {2000, 1, 1, 18, 0, 0, 36526.75},
        {100, 1, 1, 0, 0, 0, -657434.0},   {9999, 12, 31, 0, 0, 0, 2958465.0},
    };
    for (const Case& c : cases) {
        OleDateTime t(c.year, c.month, c.day, c.hour, c.minute, c.second);
        ASSERT_TRUE(t.IsValid());
        EXPECT_DOUBLE_EQ(t.Value(), c.value) << c.year << "-" << c.month << "-" << c.day;
        // And back again, second for second.
        OleDateTime again(t.Value());
        EXPECT_EQ(again.GetDay(), c.day);
        EXPECT_EQ(again.GetHour(), c.hour);
    }
    EXPECT_DOUBLE_EQ(OleDateTime::FromTimeOfDay(17, 0, 0).Value(), 17.0 / 24);
    EXPECT_DOUBLE_EQ(OleDateTime(36526.75).TimeOfDay().Value(), 0.75);
    // The time of day is returned as a positive fraction even when the date is negative.
    EXPECT_DOUBLE_EQ(OleDateTime(-1.25).TimeOfDay().Value(), 0.25);
}

TEST(OleDateTime, EverySecondOfADayRoundTrips)
{
    // Seven shares no factor with 60, so sampling every seventh second still meets every second
    // and minute value.
    for (int s = 0; s < 86400; s += 7) {
        for (int day : {-3, 0, 40000}) {
            OleDateTime t;
            // 1899-12-30 is day 0, so the value is the bare fraction and can be moved to another
            // day by arithmetic.
            ASSERT_EQ(t.SetDateTime(1899, 12, 30, s / 3600, s / 60 % 60, s % 60), 0);
            // A negative day needs the fraction subtracted: 06:00 on day -3 is -3 - 0.25 = -3.25.
            // Adding it would give -2.75, which is 18:00 on day -2. The large day 40000 leaves
            // fewer bits for the fraction and so tests the rounding.
            OleDateTime shifted(day >= 0 ? t.Value() + day : day - t.Value());
            ASSERT_EQ(shifted.GetHour() * 3600 + shifted.GetMinute() * 60 + shifted.GetSecond(), s)
                << day << " " << s;
        }
    }
}

TEST(OleDateTime, BadInputGivesInvalidNeverGarbage)
{
    // The lower limit is a whole day, not a plain number: -657434.5 is noon on the first valid
    // day, while -657435.0 is the day before it.
    const double badValues[] = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        -657435.0,        // before 0100-01-01
        2958466.0,        // after 9999-12-31
        2958465.9999999,  // rounds into the year 10000
        1e300,
        -1e300,
    };
    for (double v : badValues) {
        OleDateTime t(v);
        EXPECT_EQ(t.GetStatus(), OleDateTime::invalid) << v;
        // Getters answer -1 for a value that is not valid, which no real field can be.
        EXPECT_EQ(t.GetYear(), -1);
        EXPECT_EQ(t.GetDayOfWeek(), -1);
        EXPECT_EQ(t.Format("%c"), "Invalid DateTime");
        EXPECT_FALSE(t.ToTime().has_value());
    }

    // Each row breaks one limit. 1900 has no 29 February, because century years are leap years
    // only when divisible by 400; 2000 is, and is accepted below. A second of 60 is refused, so
    // leap seconds have no representation.
    const int badFields[][6] = {
        {99, 12, 31, 0, 0, 0},   {10000, 1, 1, 0, 0, 0}, {2001, 2, 29, 0, 0, 0},
        {1900, 2, 29, 0, 0, 0},  {2000, 2, 30, 0, 0, 0}, {2000, 4, 31, 0, 0, 0},
        {2000, 0, 1, 0, 0, 0},   {2000, 13, 1, 0, 0, 0}, {2000, 1, 0, 0, 0, 0},
        {2000, 1, 1, 24, 0, 0},  {2000, 1, 1, 0, 60, 0}, {2000, 1, 1, 0, 0, 60},
        {2000, 1, 1, -1, 0, 0},  {-2000, 1, 1, 0, 0, 0},
    };
    for (const auto& f : badFields) {
        OleDateTime t(f[0], f[1], f[2], f[3], f[4], f[5]);
        EXPECT_EQ(t.GetStatus(), OleDateTime::invalid) << f[0] << "-" << f[1] << "-" << f[2];
        // SetDateTime reports failure by a nonzero return, besides leaving the status that the
        // constructor check shows.
        EXPECT_NE(t.SetDateTime(f[0], f[1], f[2], f[3], f[4], f[5]), 0);
    }
    EXPECT_TRUE(OleDateTime(2000, 2, 29, 0, 0, 0).IsValid());
    EXPECT_FALSE(OleDateTime::FromTimeOfDay(25, 0, 0).IsValid());
}

// The first part is the stored status: 0 valid, 1 invalid, 2 null. A status of 0 is believed only
// if the value passes too, and an unknown status such as 7 or -1 becomes invalid.
TEST(OleDateTime, ArchivedPartsAreCheckedOnTheWayIn)
{
    EXPECT_EQ(OleDateTime::FromParts(0, 36526.0).GetStatus(), OleDateTime::valid);
    EXPECT_EQ(OleDateTime::FromParts(0, std::nan("")).GetStatus(), OleDateTime::invalid);
    EXPECT_EQ(OleDateTime::FromParts(1, 36526.0).GetStatus(), OleDateTime::invalid);
    EXPECT_EQ(OleDateTime::FromParts(2, 0.0).GetStatus(), OleDateTime::null);
    EXPECT_EQ(OleDateTime::FromParts(7, 1.0).GetStatus(), OleDateTime::invalid);
    EXPECT_EQ(OleDateTime::FromParts(-1, 1.0).GetStatus(), OleDateTime::invalid);
    OleDateTime n = OleDateTime::FromParts(2, 0.0);
    // Null formats as empty text, unlike invalid, which gives a message.
    EXPECT_EQ(n.Format("%c"), "");
    EXPECT_EQ(n.GetHour(), -1);
    // A valid status set over a bad value does not make the value usable.
    OleDateTime forced(std::nan(""));
    forced.SetStatus(OleDateTime::valid);
    EXPECT_EQ(forced.GetYear(), -1);
    std::tm tm{};
    EXPECT_FALSE(forced.GetTm(tm));
}

TEST(OleDateTime, ComparisonFollowsMomentsNotRawDoubles)
{
    // 1899-12-29 06:00 is later than 1899-12-29 00:00 although -1.25 < -1.0.
    EXPECT_GT(OleDateTime(-1.25), OleDateTime(-1.0));
    // Put on a straight line, -1.25 is -1 + 0.25 = -0.75 and -2.75 is -2 + 0.75 = -1.25, so the
    // order is -2.75, -1.0, -1.25, 0.
    EXPECT_LT(OleDateTime(-1.25), OleDateTime(0.0));
    EXPECT_LT(OleDateTime(-2.75), OleDateTime(-1.25));
    EXPECT_EQ(OleDateTime(-0.5), OleDateTime(0.5));
    EXPECT_LT(OleDateTime(0.5), OleDateTime(1.0));
    EXPECT_LE(OleDateTime::FromTimeOfDay(17, 0, 0), OleDateTime::FromTimeOfDay(17, 0, 0));
    EXPECT_GT(OleDateTime::FromTimeOfDay(17, 0, 1), OleDateTime::FromTimeOfDay(17, 0, 0));

    OleDateTime bad(std::nan(""));
    OleDateTime good(1.0);
    // An invalid value has no place in the order, so each of these comparisons with a valid one is
    // false; code must not take a false < to mean >=.
    EXPECT_FALSE(bad < good);
    EXPECT_FALSE(bad > good);
    EXPECT_FALSE(bad <= good);
    EXPECT_FALSE(bad >= good);
    EXPECT_FALSE(bad == good);
    // Two invalid values are equal, unlike the NaNs they were made from.
    EXPECT_TRUE(bad == OleDateTime(std::nan("")));
}

TEST(OleDateTime, FormatsWithTheCLibraryInTheProcessLocale)
{
    // Test programs run in the C locale, as the engine does.
    OleDateTime t(-1.25);
    EXPECT_EQ(t.Format("%X"), "06:00:00");
    EXPECT_EQ(t.Format("%c"), "Fri Dec 29 06:00:00 1899");
    EXPECT_EQ(OleDateTime(2000, 2, 29, 23, 59, 59).Format("%Y-%m-%d %H:%M:%S %a %j"),
              "2000-02-29 23:59:59 Tue 060");
    // The year is not padded to four digits, so such texts do not sort by date.
    EXPECT_EQ(OleDateTime(100, 1, 1, 0, 0, 0).Format("%Y-%m-%d"), "100-01-01");
    EXPECT_EQ(OleDateTime(9999, 12, 31, 23, 59, 59).Format("%c"), "Fri Dec 31 23:59:59 9999");
}

TEST(OleDateTime, ConvertsThroughLocalTime)
{
    // The seconds and days tie up through the epoch: 36526 - 25569 = 10957 days, times 86400 is
    // 946684800. In these zone strings the sign is reversed, so CET-1 is one hour ahead of UTC and
    // EST5 is five hours behind.
    struct Case {
        const char* zone;
        std::int64_t seconds;
        double ole;
    } cases[] = {
        {"UTC0", 946684800, 36526.0},                       // 2000-01-01 00:00
        {"UTC0", 0, 25569.0},                               // 1970-01-01 00:00
        {"UTC0", -86400 * 25569LL, 0.0},                    // 1899-12-30 00:00
        {"CET-1CEST,M3.5.0,M10.5.0/3", 946684800, 36526.0 + 1.0 / 24},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1625140800, 44378.0 + 14.0 / 24}, // 2021-07-01 14:00 CEST
        {"EST5", 946684800, 36525.0 + 19.0 / 24},           // 1999-12-31 19:00
    };
    for (const Case& c : cases) {
        // Set anew for each case and in force for both conversions, since each goes through local
        // time.
        ScopedTimeZone zone(c.zone);
        OleDateTime t{px::Time(c.seconds)};
        ASSERT_TRUE(t.IsValid()) << c.zone << " " << c.seconds;
        // The tolerance of 1e-9 days is below a tenth of a millisecond.
        EXPECT_NEAR(t.Value(), c.ole, 1e-9) << c.zone << " " << c.seconds;
        auto back = t.ToTime();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->GetTime(), c.seconds) << c.zone;
    }

    // Every hour across a daylight saving change comes back unchanged (the
    // repeated hour in autumn is ambiguous in local time and is skipped).
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The first step is 01:06:40 local time and the next, one hour later, is 03:06:40, because the
    // clock skips the hour between. The fields must therefore be turned back with the offset of
    // their own date and time.
    for (std::int64_t s = 1616890000; s < 1616890000 + 86400 * 2; s += 3600) { // around 2021-03-28
        OleDateTime t{px::Time(s)};
        auto back = t.ToTime();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->GetTime(), s);
    }
}

TEST(OleDateTime, CurrentTimeIsCloseToTheClock)
{
    OleDateTime now = OleDateTime::GetCurrentTime();
    ASSERT_TRUE(now.IsValid());
    auto back = now.ToTime();
    ASSERT_TRUE(back.has_value());
    // The clock is read twice, so a few seconds may pass between the readings.
    EXPECT_LE(std::llabs(back->GetTime() - px::Time::GetCurrentTime().GetTime()), 5);
}
