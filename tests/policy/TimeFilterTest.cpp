/*
 * Checks when a time slice matches a moment and how a filter combines slices. A slice is either
 * weekly, with a day mask and an optional time-of-day window, or a one-off span between two full
 * moments. A filter accepts a moment when at least one inclusion matches and no exclusion does.
 * The tests pass fixed January 2024 moments to Matches, then store filters in the registry and in
 * archives and compare the slices that come back.
 */
#include "policy/TimeFilter.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "support/TempMachine.h"

#include "PolicyFakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using px::OleDateTime;

namespace {

// 2024-01-01 is a Monday, so day d of January 2024 (1..7) runs Monday..Sunday.
OleDateTime At(int day, int hour, int minute, int second = 0)
{
    return OleDateTime(2024, 1, day, hour, minute, second);
}

// These are days of the month for At, not mask bits: Sunday is day 7 here but bit 1 in a slice's
// day mask.
constexpr int kMonday = 1, kFriday = 5, kSaturday = 6, kSunday = 7;
constexpr std::uint32_t kSundayBit = 1;

// Returns a new slice that the caller must own, either by adding it to a filter, which deletes it
// later, or by holding it in a smart pointer.
CTimeSlice* WorkingHours()
{
    return new CTimeSlice(CTimeSlice::kWeekdays, OleDateTime::FromTimeOfDay(9, 0, 0),
                          OleDateTime::FromTimeOfDay(17, 0, 0));
}

std::size_t Count(const CLockableList& list)
{
    CLockableList::Guard lock(list);
    return list.GetCount();
}

// Callers dereference the result, so i must be below the count.
const CTimeSlice* SliceAt(const CLockableList& list, std::size_t i)
{
    return px::DynamicCast<CTimeSlice>(list.GetAt(i));
}

// Start and end are compared even for slices without a time check, because they are stored either
// way.
void ExpectSameSlice(const CTimeSlice& a, const CTimeSlice& b)
{
    EXPECT_EQ(a.m_Name, b.m_Name);
    EXPECT_EQ(a.m_Description, b.m_Description);
    EXPECT_EQ(a.m_Every, b.m_Every);
    EXPECT_EQ(a.m_CheckTime, b.m_CheckTime);
    EXPECT_EQ(a.m_EveryWhat, b.m_EveryWhat);
    EXPECT_EQ(a.m_StartTime, b.m_StartTime);
    EXPECT_EQ(a.m_EndTime, b.m_EndTime);
}

class TimeFilterTest : public ::testing::Test {
protected:
    // Pins the local time zone for the duration of each test, so results do not depend on the
    // machine's setting.
    ScopedTimeZone zone{"Europe/Berlin"};
};

} // namespace

TEST_F(TimeFilterTest, WeeklyWorkingHoursSlice)
{
    std::unique_ptr<CTimeSlice> slice(WorkingHours());
    // Giving days and two times makes a weekly slice with the time check switched on.
    EXPECT_EQ(slice->m_Every, 1u);
    EXPECT_EQ(slice->m_CheckTime, 1u);
    struct Case {
        const char* what;
        OleDateTime t;
        bool matches;
    };
    // Both ends count as inside, and one second beyond either is outside. In the last row 45292.5
    // is Monday 2024-01-01 at noon, which would fit the window, so the invalid status alone makes
    // it fail.
    const std::vector<Case> cases = {
        {"Monday 17:00:00, the end itself", At(kMonday, 17, 0, 0), true},
        {"Monday 09:00:00, the start itself", At(kMonday, 9, 0, 0), true},
        {"Monday 12:30", At(kMonday, 12, 30), true},
        {"Friday 16:59:59", At(kFriday, 16, 59, 59), true},
        {"Monday 17:00:01", At(kMonday, 17, 0, 1), false},
        {"Monday 08:59:59", At(kMonday, 8, 59, 59), false},
        {"Saturday 12:00", At(kSaturday, 12, 0), false},
        {"Sunday 12:00", At(kSunday, 12, 0), false},
        {"a later year, Monday 2025-06-02 10:00", OleDateTime(2025, 6, 2, 10, 0, 0), true},
        {"a moment that is not valid", OleDateTime::FromParts(OleDateTime::invalid, 45292.5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(slice->Matches(c.t), c.matches);
    }
}

TEST_F(TimeFilterTest, SliceForms)
{
    // Weekly without a time check: the day alone decides.
    CTimeSlice weekend(CTimeSlice::kWeekend);
    EXPECT_EQ(weekend.m_CheckTime, 0u);
    // Midnight at the start and the last second of the weekend both match, as no time of day is
    // looked at.
    EXPECT_TRUE(weekend.Matches(At(kSaturday, 0, 0)));
    EXPECT_TRUE(weekend.Matches(At(kSunday, 23, 59, 59)));
    EXPECT_FALSE(weekend.Matches(At(kMonday, 12, 0)));

    // A weekly window from 22:00 to 06:00 matches no time of day.
    CTimeSlice backwards(CTimeSlice::kEveryDay, OleDateTime::FromTimeOfDay(22, 0, 0),
                         OleDateTime::FromTimeOfDay(6, 0, 0));
    // A time would have to be at or after 22:00 and also at or before 06:00. The window does not
    // wrap past midnight, so a night shift needs two slices.
    EXPECT_FALSE(backwards.Matches(At(kMonday, 23, 0)));
    EXPECT_FALSE(backwards.Matches(At(kMonday, 3, 0)));

    // The (days, from, to) form keeps only the times of day of from and to.
    CTimeSlice fromDates(CTimeSlice::kEveryDay, At(kMonday, 8, 0), OleDateTime(2030, 5, 5, 9, 0, 0));
    // The dates are dropped: 2030-05-05 09:00 becomes plain 09:00, so the window recurs on each
    // chosen day.
    EXPECT_EQ(fromDates.m_StartTime, OleDateTime::FromTimeOfDay(8, 0, 0));
    EXPECT_EQ(fromDates.m_EndTime, OleDateTime::FromTimeOfDay(9, 0, 0));
    EXPECT_TRUE(fromDates.Matches(At(kSunday, 8, 30)));

    // One-off: full moments, both ends inclusive.
    CTimeSlice once(At(2, 10, 0), At(3, 12, 0));
    EXPECT_EQ(once.m_Every, 0u);
    EXPECT_EQ(once.m_EveryWhat, 0u);
    EXPECT_TRUE(once.Matches(At(2, 10, 0)));
    // 09:00 is earlier in the day than the 10:00 start, yet it matches, because the date is
    // compared together with the time.
    EXPECT_TRUE(once.Matches(At(3, 9, 0)));
    EXPECT_TRUE(once.Matches(At(3, 12, 0)));
    EXPECT_FALSE(once.Matches(At(3, 12, 0, 1)));
    EXPECT_FALSE(once.Matches(At(2, 9, 59, 59)));
    EXPECT_FALSE(once.Matches(OleDateTime(2025, 1, 2, 11, 0, 0)));

    // A window end that is not valid matches nothing.
    CTimeSlice broken(At(2, 10, 0), OleDateTime::FromParts(OleDateTime::invalid, 0.0));
    // The moment lies after a valid start, so the invalid end is what refuses it.
    EXPECT_FALSE(broken.Matches(At(2, 11, 0)));

    // Default: every day, no time check, both times now.
    CTimeSlice fresh;
    EXPECT_EQ(fresh.m_Every, 1u);
    EXPECT_EQ(fresh.m_EveryWhat, 127u);
    EXPECT_EQ(fresh.m_CheckTime, 0u);
    EXPECT_TRUE(fresh.m_StartTime.IsValid());
    // Values count in days, so 1.0 / 24 allows one hour between construction and comparison.
    EXPECT_LT(std::abs(fresh.m_StartTime.Value() - OleDateTime::GetCurrentTime().Value()), 1.0 / 24);
    // Start and end are both the current time, but with the check off they do not narrow the
    // match.
    EXPECT_TRUE(fresh.Matches(At(kSunday, 4, 0)));
}

TEST_F(TimeFilterTest, FilterNeedsAnInclusionAndNoExclusion)
{
    CTimeFilter everyDayButSunday;
    everyDayButSunday.AddInclusion(new CTimeSlice(CTimeSlice::kEveryDay));
    everyDayButSunday.AddExclusion(new CTimeSlice(kSundayBit));
    for (int day = 1; day <= 7; ++day) {
        SCOPED_TRACE(day);
        // Sunday matches the inclusion as well, so the exclusion takes precedence.
        EXPECT_EQ(everyDayButSunday.Matches(At(day, 12, 0)), day != kSunday);
    }

    CTimeFilter noInclusions;
    EXPECT_FALSE(noInclusions.Matches(At(kMonday, 12, 0)));
    // An exclusion does not imply that the remaining days are allowed; without an inclusion Monday
    // to Saturday fail too.
    noInclusions.AddExclusion(new CTimeSlice(kSundayBit));
    for (int day = 1; day <= 7; ++day)
        EXPECT_FALSE(noInclusions.Matches(At(day, 12, 0)));

    // Any one inclusion will do.
    CTimeFilter two;
    two.AddInclusion(WorkingHours());
    two.AddInclusion(new CTimeSlice(CTimeSlice::kWeekend));
    EXPECT_TRUE(two.Matches(At(kMonday, 10, 0)));
    EXPECT_TRUE(two.Matches(At(kSaturday, 20, 0)));
    EXPECT_FALSE(two.Matches(At(kMonday, 20, 0)));
}

TEST_F(TimeFilterTest, AddAndRemoveSlices)
{
    CTimeFilter filter;
    CTimeSlice* slice = WorkingHours();
    filter.AddInclusion(slice);
    // The same pointer is kept once. Since the filter deletes its slices, a second entry would be
    // deleted twice.
    filter.AddInclusion(slice);
    filter.AddInclusion(nullptr);
    EXPECT_EQ(Count(filter.Inclusions()), 1u);
    EXPECT_EQ(Count(filter.Exclusions()), 0u);

    CTimeSlice stranger;
    EXPECT_FALSE(filter.RemoveInclusion(&stranger));
    // Each list is searched separately: the slice is an inclusion, so removing it as an exclusion
    // fails and leaves it in place.
    EXPECT_FALSE(filter.RemoveExclusion(slice));
    EXPECT_TRUE(filter.RemoveInclusion(slice)); // deletes it (ASan would see a leak otherwise)
    EXPECT_EQ(Count(filter.Inclusions()), 0u);
}

TEST_F(TimeFilterTest, SliceDescriptions)
{
    struct Case {
        std::uint32_t days;
        bool checkTime;
        const char* text;
    };
    // The bits run from Sunday = 1 to Saturday = 64, so 42 = 2 + 8 + 32 is Monday, Wednesday and
    // Friday, and 20 = 4 + 16 is Tuesday and Thursday. Sunday is written last although it is the
    // lowest bit: 0x41 | 0x02 gives "MSSu".
    const std::vector<Case> cases = {
        {127, false, "Every day"},
        {62, false, "Every weekday"},
        {65, false, "Every weekend"},
        {42, false, "Every MWF"},
        {1, false, "Every Su"},
        {20, false, "Every TTh"},
        {0x41 | 0x02, false, "Every MSSu"},
        {0, false, "Every "},
        {62, true, "Every weekday from 09:00:00 to 17:00:00"},
        {42, true, "Every MWF from 09:00:00 to 17:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTimeSlice slice = c.checkTime ? CTimeSlice(c.days, OleDateTime::FromTimeOfDay(9, 0, 0),
                                                    OleDateTime::FromTimeOfDay(17, 0, 0))
                                       : CTimeSlice(c.days);
        EXPECT_EQ(slice.GetDescription(), c.text);
        // After the call the field holds the same text that was returned.
        EXPECT_EQ(slice.m_Description, c.text);
    }

    // One-off windows use the C library's date-and-time form ("C" locale here).
    CTimeSlice once(At(kMonday, 9, 0), OleDateTime(2024, 12, 24, 18, 30, 5));
    // That form pads a one-digit day with a space, hence the two blanks before the 1.
    EXPECT_EQ(once.GetDescription(), "From Mon Jan  1 09:00:00 2024 to Tue Dec 24 18:30:05 2024");
}

TEST_F(TimeFilterTest, RegistryRoundTripAndReload)
{
    TempMachine machine;
    const std::string key = "Test\\TimeFilter";
    CTimeFilter filter;
    filter.m_Name = "Office";
    filter.m_Description = "Office hours";
    filter.AddInclusion(WorkingHours());
    CTimeSlice* once = new CTimeSlice(At(2, 10, 0), At(3, 12, 30));
    once->m_Name = "Holiday";
    filter.AddExclusion(once);
    filter.AddExclusion(new CTimeSlice(kSundayBit));
    filter.SaveToRegistry(key);

    // Inclusions and exclusions are numbered separately, each from 0.
    EXPECT_EQ(EnumerateSubKeys(key),
              (std::vector<std::string>{"Exclusion0", "Exclusion1", "Inclusion0"}));
    EXPECT_EQ(ReadDWORD(key + "\\Inclusion0", "EveryWhat", 0), 62u);
    // A time of day is stored as a fraction of a day, so 17:00 is 17/24.
    EXPECT_DOUBLE_EQ(ReadDouble(key + "\\Inclusion0", "EndTime", 0), 17.0 / 24);
    EXPECT_EQ(ReadText(key + "\\Exclusion0", "Name", ""), "Holiday");

    CTimeFilter back;
    back.LoadFromRegistry(key);
    back.LoadFromRegistry(key); // a reload replaces, it does not add
    EXPECT_EQ(back.m_Name, "Office");
    EXPECT_EQ(back.m_Description, "Office hours");
    ASSERT_EQ(Count(back.Inclusions()), 1u);
    ASSERT_EQ(Count(back.Exclusions()), 2u);
    ExpectSameSlice(*SliceAt(back.Inclusions(), 0), *SliceAt(filter.Inclusions(), 0));
    ExpectSameSlice(*SliceAt(back.Exclusions(), 0), *SliceAt(filter.Exclusions(), 0));
    ExpectSameSlice(*SliceAt(back.Exclusions(), 1), *SliceAt(filter.Exclusions(), 1));

    // Saving the reloaded filter writes the same keys again, not doubled ones.
    back.SaveToRegistry(key);
    EXPECT_EQ(EnumerateSubKeys(key).size(), 3u);

    // A save replaces whatever the key held.
    CTimeFilter empty;
    // A filter without slices has no children to write, so the three old keys must be removed by
    // the save itself.
    empty.SaveToRegistry(key);
    EXPECT_TRUE(EnumerateSubKeys(key).empty());
}

TEST_F(TimeFilterTest, RegistryLoadDefaultsAndForeignChildren)
{
    TempMachine machine;
    const std::string key = "Test\\TimeFilter";
    // Child keys by hand: one with no values at all, one of an unknown kind,
    // one whose prefix differs in letter case.
    WriteText(key + "\\Inclusion7", std::string("Name"), std::string(""));
    // The prefix of a child key decides which list it joins. This one fits neither and is skipped.
    WriteDWORD(key + "\\Other0", "Every", 0);
    WriteDWORD(key + "\\exclusion0", "Every", 0);
    // The number after the prefix is not needed, and this short name already counts as an
    // exclusion. The lower-case key above does not, which leaves exactly one.
    WriteDWORD(key + "\\Excl", "CheckTime", 1);

    CTimeFilter filter;
    filter.LoadFromRegistry(key);
    ASSERT_EQ(Count(filter.Inclusions()), 1u);
    ASSERT_EQ(Count(filter.Exclusions()), 1u);
    const CTimeSlice* slice = SliceAt(filter.Inclusions(), 0);
    // These are the values used when a key lacks them: weekly, all seven days, no time check, and
    // both times at the valid date value 0.
    EXPECT_EQ(slice->m_Every, 1u);
    EXPECT_EQ(slice->m_CheckTime, 0u);
    EXPECT_EQ(slice->m_EveryWhat, 127u);
    EXPECT_EQ(slice->m_StartTime, OleDateTime(0.0));
    EXPECT_TRUE(slice->m_StartTime.IsValid());
    EXPECT_TRUE(slice->m_EndTime.IsValid());
    EXPECT_EQ(SliceAt(filter.Exclusions(), 0)->m_CheckTime, 1u);

    // A stored double that is no date gives a time that matches nothing.
    WriteDouble(key + "\\Inclusion7", "StartTime", std::nan(""));
    // The check has to be on for the bad start time to count. With it off, the mask of 127 would
    // let Monday noon match.
    WriteDWORD(key + "\\Inclusion7", "CheckTime", 1);
    filter.LoadFromRegistry(key);
    EXPECT_FALSE(SliceAt(filter.Inclusions(), 0)->m_StartTime.IsValid());
    EXPECT_FALSE(filter.Matches(At(kMonday, 12, 0)));
}

TEST_F(TimeFilterTest, ArchiveRoundTrip)
{
    CTimeFilter filter;
    filter.m_Name = "Office";
    filter.AddInclusion(WorkingHours());
    filter.AddExclusion(new CTimeSlice(At(2, 10, 0), At(3, 12, 30)));
    px::Archive out;
    filter.Serialize(out);

    CTimeFilter back;
    back.AddInclusion(new CTimeSlice(kSundayBit)); // replaced by the load
    px::Archive in = px::Archive::ForLoading(out.Bytes());
    back.Serialize(in);
    // Everything written has been read, so saving and loading agree on the layout.
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(back.m_Name, "Office");
    ASSERT_EQ(Count(back.Inclusions()), 1u);
    ASSERT_EQ(Count(back.Exclusions()), 1u);
    ExpectSameSlice(*SliceAt(back.Inclusions(), 0), *SliceAt(filter.Inclusions(), 0));
    ExpectSameSlice(*SliceAt(back.Exclusions(), 0), *SliceAt(filter.Exclusions(), 0));

    // The slice's own form: base part, three numbers, two 12-byte date-times.
    CTimeSlice slice(CTimeSlice::kWeekdays, OleDateTime::FromTimeOfDay(9, 0, 0),
                     OleDateTime::FromTimeOfDay(17, 0, 0));
    px::Archive sliceOut;
    slice.Serialize(sliceOut);
    // One length byte for each of the two empty texts, 12 bytes of numbers and 24 of times make
    // 38.
    EXPECT_EQ(sliceOut.Bytes().size(), 1u + 1u + 3 * 4 + 2 * 12);
}

TEST_F(TimeFilterTest, ArchiveWithAForeignElementIsRefused)
{
    // A list that claims to hold an object of another class.
    px::Archive out;
    // Writes by hand what a filter would: its base part, then a list of one object and an empty
    // list. The object is well formed, but its class is not CTimeSlice.
    CFilterComponent("x", "").Serialize(out);
    out.WriteCount(1);
    CFilterComponent stranger("y", "");
    out.WriteObject(&stranger);
    out.WriteCount(0);
    CTimeFilter back;
    px::Archive in = px::Archive::ForLoading(out.Bytes());
    EXPECT_THROW(back.Serialize(in), px::ArchiveException);
    // The foreign object is rejected before it enters the list, so the filter stays empty after
    // the exception.
    EXPECT_EQ(Count(back.Inclusions()), 0u);
}
