/*
 * Checks who a CRight lets through and whether a right survives being stored. The fixture
 * publishes a user database and three default rights through process-wide setters, since a right
 * reads both from there and not from its arguments. The tests then build a right and pass fake
 * sessions to IsAllowed, or to IsAllowedAt when the moment has to be fixed; a true second argument
 * leaves the request restriction out. Later tests send a sample right through the registry and an
 * archive and compare it field by field. The last one replaces a right's contents while other
 * threads are checking it.
 */
#include "policy/Right.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"
#include "support/TempMachine.h"

#include "PolicyFakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using px::OleDateTime;

namespace {

// The engine's three default rights as the engine sets them up.
class FakeDefaultRights : public IDefaultRights {
public:
    // The include flag of all three rights is left at its initial 1, so a test can watch it drop
    // to 0 once a right has been consulted. The access right admits everyone, the other two admit
    // the Administrators group.
    FakeDefaultRights()
    {
        access.SetRightType(0);
        access.SetDescription("Users can access services");
        access.AddRecipient(new CRecipient);
        startStop.SetRightType(1);
        startStop.SetDescription("Users can start/stop services");
        startStop.AddRecipient("Administrators");
        edit.SetRightType(2);
        edit.SetDescription("Users can modify services");
        edit.AddRecipient("Administrators");
    }
    CRight* GetDefaultRight(std::uint32_t rightType) override
    {
        // Counting each request lets a test prove that the defaults were not consulted at all. The
        // counter is atomic because a right may be checked by several threads at once.
        ++asked;
        switch (rightType) {
        case 0: return &access;
        case 1: return &startStop;
        case 2: return &edit;
        default: return nullptr;
        }
    }
    // Held by value, so the pointers handed out stay good as long as the fixture lives, and tests
    // can read the flags directly.
    CRight access, startStop, edit;
    std::atomic<int> asked{0};
};

// Gives each test a fresh database, fresh default rights and three sessions that differ in
// account, level and address.
class RightTest : public ::testing::Test {
protected:
    // The database is filled before it is published. The built-in accounts supply Guest,
    // Administrator and the groups Users and Administrators; Bob is added without a group, so
    // group recipients must refuse him.
    void SetUp() override
    {
        database.EnsureBuiltInAccounts();
        database.Add(std::make_unique<CUser>("Bob", "Bob Smith", "secret", "a user"));
        SetUserDatabase(&database);
        SetDefaultRights(&defaults);
    }
    // Both globals point at members of this fixture, which die with it. Leaving them set would
    // give the next user of the globals a dangling pointer. A test that has already cleared one of
    // them does no harm here.
    void TearDown() override
    {
        SetDefaultRights(nullptr);
        SetUserDatabase(nullptr);
    }

    // A right of the given type with no default rights and one recipient.
    static std::unique_ptr<CRight> RightWith(CRecipient* recipient, std::uint32_t type = 0)
    {
        auto right = std::make_unique<CRight>();
        right->SetRightType(type);
        // A new right starts with the flag at 1. Left on, a type 0 right would fall back to the
        // default access right, which admits everyone, and the refusals expected of the recipient
        // under test would turn into grants.
        right->SetIncludeDefaultRights(0);
        // The right owns the recipient from here on. Tests keep the raw pointer to change
        // restrictions between checks, which works as long as the right is alive.
        right->AddRecipient(recipient);
        return right;
    }

    CGroupMemberDatabase database;
    FakeDefaultRights defaults;
    // The arguments are account name, security level and client address. The levels 0, 2 and 1
    // matter where a recipient sets a minimum level.
    FakeSession guest{"Guest", 0, "192.168.1.10"};
    FakeSession admin{"Administrator", 2, "192.168.1.2"};
    FakeSession bob{"Bob", 1, "192.168.1.20"};
};

// Holds the list's lock just for the read, so the result is a snapshot of the count.
std::size_t Count(const CLockableList& list)
{
    CLockableList::Guard lock(list);
    return list.GetCount();
}

// Callers dereference the result at once, so i must be below the count.
const CRecipient* RecipientAt(const CRight& right, std::size_t i)
{
    return px::DynamicCast<CRecipient>(right.Recipients().GetAt(i));
}

// A recipient that uses every restriction.
CRecipient* FullyRestricted()
{
    // The caller has to pass the object on to a right, which then deletes it.
    auto* r = new CRecipient("Users");
    r->m_Description = "Users from the office, working hours, no Mozilla";
    r->m_SpecifyLocation = 1;
    r->m_SpecifyTime = 1;
    r->m_SpecifyRequest = 1;
    // A negative minimum also tests storage: it must come back as -1 after passing through an
    // unsigned registry value.
    r->m_MinimumSecurityLevel = -1;
    // In name order: the registry gives the patterns back in that order (the
    // order of patterns does not change what they match).
    r->m_IncludedLocations.AddTail("10.*.*.*");
    r->m_IncludedLocations.AddTail("192.168.1.*");
    // Lies inside the included 192.168.1.* range, so the exclusion has to win over the inclusion
    // for it to have any effect.
    r->m_ExcludedLocations.AddTail("192.168.1.5");
    r->m_TimeFilter.m_Name = "Office";
    r->m_TimeFilter.AddInclusion(new CTimeSlice(CTimeSlice::kWeekdays, OleDateTime::FromTimeOfDay(9, 0, 0),
                                                OleDateTime::FromTimeOfDay(17, 0, 0)));
    // These dates include ordinary working days. Tuesday 2024-12-24 at 10:00 fits the weekly
    // window above, so it is this exclusion alone that refuses it.
    r->m_TimeFilter.AddExclusion(new CTimeSlice(OleDateTime(2024, 12, 24, 0, 0, 0),
                                                OleDateTime(2024, 12, 26, 23, 59, 59)));
    auto* filter = new CRequestFilter;
    filter->m_Name = "No Mozilla";
    auto* criterion = new CRequestCriterion;
    // For a header field the variable name selects which header is read, here User-Agent.
    criterion->m_DataIndex = CRequestCriterion::kHeaderField;
    criterion->m_VariableName = "User-Agent";
    criterion->m_Comparison = CRequestCriterion::kContains;
    criterion->m_Value.SetText("Mozilla");
    // Inverts the comparison: "Lynx/2.8" does not contain the text and passes, "Mozilla/4.0"
    // contains it and is refused.
    criterion->m_Not = 1;
    filter->AddCriterion(criterion);
    r->m_RequestFilter.AddFilter(filter);
    return r;
}

// Compares field by field and in list order, so a reordered list counts as a difference. The count
// checks are fatal because the loops index both lists with one counter; a fatal failure leaves
// this helper, not the calling test.
void ExpectSameRecipient(const CRecipient& a, const CRecipient& b)
{
    EXPECT_EQ(a.m_UserName, b.m_UserName);
    EXPECT_EQ(a.m_Description, b.m_Description);
    EXPECT_EQ(a.m_SpecifyUser, b.m_SpecifyUser);
    EXPECT_EQ(a.m_SpecifyLocation, b.m_SpecifyLocation);
    EXPECT_EQ(a.m_SpecifyTime, b.m_SpecifyTime);
    EXPECT_EQ(a.m_SpecifyRequest, b.m_SpecifyRequest);
    EXPECT_EQ(a.m_MinimumSecurityLevel, b.m_MinimumSecurityLevel);
    EXPECT_EQ(a.m_IncludedLocations, b.m_IncludedLocations);
    EXPECT_EQ(a.m_ExcludedLocations, b.m_ExcludedLocations);
    EXPECT_EQ(a.m_TimeFilter.m_Name, b.m_TimeFilter.m_Name);
    ASSERT_EQ(Count(a.m_TimeFilter.Inclusions()), Count(b.m_TimeFilter.Inclusions()));
    ASSERT_EQ(Count(a.m_TimeFilter.Exclusions()), Count(b.m_TimeFilter.Exclusions()));
    for (std::size_t i = 0; i < a.m_TimeFilter.Inclusions().GetCount(); ++i) {
        const auto* sa = px::DynamicCast<CTimeSlice>(a.m_TimeFilter.Inclusions().GetAt(i));
        const auto* sb = px::DynamicCast<CTimeSlice>(b.m_TimeFilter.Inclusions().GetAt(i));
        // Inclusions are compared by their day mask, exclusions further down by the weekly or
        // one-off flag, which suits the sample: a weekly inclusion and a one-off exclusion.
        EXPECT_EQ(sa->m_EveryWhat, sb->m_EveryWhat);
        EXPECT_EQ(sa->m_StartTime, sb->m_StartTime);
        EXPECT_EQ(sa->m_EndTime, sb->m_EndTime);
    }
    for (std::size_t i = 0; i < a.m_TimeFilter.Exclusions().GetCount(); ++i) {
        const auto* sa = px::DynamicCast<CTimeSlice>(a.m_TimeFilter.Exclusions().GetAt(i));
        const auto* sb = px::DynamicCast<CTimeSlice>(b.m_TimeFilter.Exclusions().GetAt(i));
        EXPECT_EQ(sa->m_Every, sb->m_Every);
        EXPECT_EQ(sa->m_StartTime, sb->m_StartTime);
        EXPECT_EQ(sa->m_EndTime, sb->m_EndTime);
    }
    ASSERT_EQ(Count(a.m_RequestFilter), Count(b.m_RequestFilter));
    for (std::size_t i = 0; i < a.m_RequestFilter.GetCount(); ++i) {
        const auto* fa = px::DynamicCast<CRequestFilter>(a.m_RequestFilter.GetAt(i));
        const auto* fb = px::DynamicCast<CRequestFilter>(b.m_RequestFilter.GetAt(i));
        EXPECT_EQ(fa->m_Name, fb->m_Name);
        ASSERT_EQ(Count(fa->Criteria()), Count(fb->Criteria()));
        for (std::size_t j = 0; j < fa->Criteria().GetCount(); ++j) {
            const auto* ca = px::DynamicCast<CRequestCriterion>(fa->Criteria().GetAt(j));
            const auto* cb = px::DynamicCast<CRequestCriterion>(fb->Criteria().GetAt(j));
            EXPECT_EQ(ca->m_DataIndex, cb->m_DataIndex);
            EXPECT_EQ(ca->m_Comparison, cb->m_Comparison);
            EXPECT_EQ(ca->m_VariableName, cb->m_VariableName);
            EXPECT_EQ(ca->m_Not, cb->m_Not);
            EXPECT_TRUE(ca->m_Value.SameFields(cb->m_Value));
        }
    }
}

void ExpectSameRight(const CRight& a, const CRight& b)
{
    EXPECT_EQ(a.GetRightType(), b.GetRightType());
    EXPECT_EQ(a.GetDescription(), b.GetDescription());
    EXPECT_EQ(a.GetIncludeDefaultRights(), b.GetIncludeDefaultRights());
    // Equal counts are required before the loop, which uses a's count to index b as well.
    ASSERT_EQ(Count(a.Recipients()), Count(b.Recipients()));
    for (std::size_t i = 0; i < a.Recipients().GetCount(); ++i)
        ExpectSameRecipient(*RecipientAt(a, i), *RecipientAt(b, i));
}

// Combines one recipient with every restriction, one plain named one and one for everyone. The
// order matters to the callers: the registry test expects "Users" under Recipient0, and the
// archive test cuts into the last recipient and expects the first two to remain.
std::unique_ptr<CRight> SampleRight()
{
    auto right = std::make_unique<CRight>();
    right->SetRightType(2);
    right->SetDescription("Users can modify this service");
    right->SetIncludeDefaultRights(0);
    right->AddRecipient(FullyRestricted());
    right->AddRecipient("Administrators");
    right->AddRecipient(new CRecipient);
    return right;
}

// Monday 2024-01-08 10:00, inside the working hours of FullyRestricted.
const OleDateTime kMondayMorning(2024, 1, 8, 10, 0, 0);

} // namespace

TEST_F(RightTest, DefaultAccessRightLetsGuestUseAServiceButNotStartIt)
{
    // Neither right has a recipient of its own, so every grant here must come from the default
    // right of the same type: type 0 admits everyone, type 1 just administrators.
    CRight access, startStop;
    startStop.SetRightType(1);
    EXPECT_TRUE(access.IsAllowed(guest, true));
    EXPECT_TRUE(access.IsAllowed(guest, false));
    EXPECT_FALSE(startStop.IsAllowed(guest, true));
    EXPECT_TRUE(startStop.IsAllowed(admin, true));
    // The default rights consulted lost their own flag for good.
    EXPECT_EQ(defaults.access.GetIncludeDefaultRights(), 0u);
    EXPECT_EQ(defaults.startStop.GetIncludeDefaultRights(), 0u);
    // No type 2 right was checked, so this default was not consulted and keeps its flag.
    EXPECT_EQ(defaults.edit.GetIncludeDefaultRights(), 1u);
    // Asked directly, the engine's own default right answers by its recipients.
    EXPECT_TRUE(defaults.access.IsAllowed(guest, true));

    // Without the flag, or for a system right, the defaults are not asked.
    CRight plain;
    // With no recipients and no inheritance there is nothing that could grant access.
    plain.SetIncludeDefaultRights(0);
    EXPECT_FALSE(plain.IsAllowed(guest, true));
    CRight system;
    system.SetRightType(3);
    // Type 3 has no default counterpart. The refusal alone would not show whether the defaults
    // were asked, so the counter is compared before and after.
    const int asked = defaults.asked.load();
    EXPECT_FALSE(system.IsAllowed(admin, true));
    EXPECT_EQ(defaults.asked.load(), asked);
    // Without a registered engine nothing is inherited.
    SetDefaultRights(nullptr);
    // The same right admitted guest above. It now refuses, so defaults are looked up at each check
    // and not copied into the right.
    EXPECT_FALSE(access.IsAllowed(guest, true));
}

TEST_F(RightTest, OnlyEnabledUsersOfTheDatabase)
{
    // Even a recipient for everyone requires that the session's name belongs to an enabled user in
    // the database.
    std::unique_ptr<CRight> everyone = RightWith(new CRecipient);
    EXPECT_TRUE(everyone->IsAllowed(guest, true));

    // Disabling the account acts on a right that already exists, with no reload, and also closes
    // the way through the inherited default right.
    database.GetUser("Guest")->m_AccountEnabled = false;
    EXPECT_FALSE(everyone->IsAllowed(guest, true));
    CRight inherited;
    EXPECT_FALSE(inherited.IsAllowed(guest, true));

    // The highest level used in these tests does not make up for an unknown account name.
    FakeSession stranger{"Nobody", 2, "192.168.1.1"};
    EXPECT_FALSE(everyone->IsAllowed(stranger, true));
    // A group's name is not a user that could be granted anything.
    FakeSession groupName{"Users", 2, "192.168.1.1"};
    EXPECT_FALSE(everyone->IsAllowed(groupName, true));

    // Without a database no name can be resolved, so even the administrator is refused.
    SetUserDatabase(nullptr);
    EXPECT_FALSE(everyone->IsAllowed(admin, true));
}

TEST_F(RightTest, RecipientForAnAccount)
{
    // Group recipients are resolved through membership: Guest is in Users but not in
    // Administrators, Administrator is in both. A recipient may also name a single user, such as
    // Bob.
    EXPECT_TRUE(RightWith(new CRecipient("Users"))->IsAllowed(guest, true));
    EXPECT_TRUE(RightWith(new CRecipient("Users"))->IsAllowed(admin, true));
    EXPECT_FALSE(RightWith(new CRecipient("Administrators"))->IsAllowed(guest, true));
    EXPECT_TRUE(RightWith(new CRecipient("Administrators"))->IsAllowed(admin, true));
    EXPECT_TRUE(RightWith(new CRecipient("Bob"))->IsAllowed(bob, true));
    EXPECT_FALSE(RightWith(new CRecipient("Bob"))->IsAllowed(guest, true));
    // Bob is in no group.
    EXPECT_FALSE(RightWith(new CRecipient("Users"))->IsAllowed(bob, true));

    // An account that no longer exists grants nothing; the recipient stays.
    std::unique_ptr<CRight> right = RightWith(new CRecipient("Bob"));
    // Bob's account is removed and a similar one added with the same level and address. The grant
    // must not pass to the newcomer, though the recipient itself stays in the list.
    database.Remove("Bob");
    database.Add(std::make_unique<CUser>("Bob2", "", "", ""));
    FakeSession bob2{"Bob2", 1, "192.168.1.20"};
    EXPECT_FALSE(right->IsAllowed(bob2, true));
    EXPECT_NE(right->FindRecipient("Bob"), nullptr);
}

TEST_F(RightTest, MinimumSecurityLevel)
{
    auto* recipient = new CRecipient("Guest");
    // The minimum is inclusive: levels 0 and 1 are refused, level 2 passes. The recipient is
    // changed in place below, and each check reads the current value.
    recipient->m_MinimumSecurityLevel = 2;
    std::unique_ptr<CRight> right = RightWith(recipient);
    EXPECT_FALSE(right->IsAllowed(guest, true));
    guest.level = 1;
    EXPECT_FALSE(right->IsAllowed(guest, true));
    guest.level = 2;
    EXPECT_TRUE(right->IsAllowed(guest, true));
    // Signed comparison.
    recipient->m_MinimumSecurityLevel = -1;
    guest.level = -1;
    EXPECT_TRUE(right->IsAllowed(guest, true));
    guest.level = -2;
    EXPECT_FALSE(right->IsAllowed(guest, true));
}

TEST_F(RightTest, Locations)
{
    // Open to every account, so that the address alone decides.
    auto* recipient = new CRecipient;
    recipient->m_SpecifyLocation = 1;
    std::unique_ptr<CRight> right = RightWith(recipient);
    // No included location: nobody.
    EXPECT_FALSE(right->IsAllowed(guest, true));

    recipient->m_IncludedLocations.AddTail("192.168.1.*");
    recipient->m_ExcludedLocations.AddTail("192.168.1.5");
    struct Case {
        const char* address;
        bool allowed;
    };
    for (const Case& c : {Case{"192.168.1.5", false}, Case{"192.168.1.6", true}, Case{"192.168.1.50", true},
                          Case{"192.168.2.6", false}, Case{"10.0.0.1", false}, Case{"192.168.1", false}}) {
        SCOPED_TRACE(c.address);
        guest.address = c.address;
        EXPECT_EQ(right->IsAllowed(guest, true), c.allowed);
    }
    recipient->m_IncludedLocations.AddTail("10.*.*.*");
    guest.address = "10.0.0.1";
    EXPECT_TRUE(right->IsAllowed(guest, true));
}

TEST_F(RightTest, RequestRestrictionIsSkippedWhenAsked)
{
    auto* recipient = new CRecipient;
    recipient->m_SpecifyRequest = 1; // and an empty collection: no request passes
    std::unique_ptr<CRight> right = RightWith(recipient);
    // The true argument skips the request filters, so the empty collection does not matter; with
    // false it refuses.
    EXPECT_TRUE(right->IsAllowed(guest, true));
    EXPECT_FALSE(right->IsAllowed(guest, false));

    // A filter that holds for URLs of example.com.
    auto* filter = new CRequestFilter;
    auto* criterion = new CRequestCriterion;
    criterion->m_DataIndex = 15;
    criterion->m_Comparison = CRequestCriterion::kContains;
    criterion->m_Value.SetText("example.com");
    filter->AddCriterion(criterion);
    recipient->m_RequestFilter.AddFilter(filter);
    // The session's text is stored under the same index that the criterion reads.
    guest.SetText(15, "http://www.example.com/");
    EXPECT_TRUE(right->IsAllowed(guest, false));
    guest.SetText(15, "http://elsewhere.org/");
    EXPECT_FALSE(right->IsAllowed(guest, false));
    // The URL that was just refused passes once the request restriction is skipped.
    EXPECT_TRUE(right->IsAllowed(guest, true));
}

TEST_F(RightTest, TimeRestriction)
{
    auto* recipient = new CRecipient;
    recipient->m_SpecifyTime = 1;
    std::unique_ptr<CRight> right = RightWith(recipient);
    // A time filter without inclusions allows no time.
    EXPECT_FALSE(right->IsAllowed(guest, true));
    EXPECT_FALSE(right->IsAllowedAt(guest, true, kMondayMorning));

    // IsAllowedAt takes the moment as an argument, so these results do not depend on the clock.
    // Monday 10:00 lies in the window, 18:00 is past its end, and 2024-01-07 is a Sunday.
    recipient->m_TimeFilter.AddInclusion(new CTimeSlice(CTimeSlice::kWeekdays, OleDateTime::FromTimeOfDay(9, 0, 0),
                                                        OleDateTime::FromTimeOfDay(17, 0, 0)));
    EXPECT_TRUE(right->IsAllowedAt(guest, true, kMondayMorning));
    EXPECT_FALSE(right->IsAllowedAt(guest, true, OleDateTime(2024, 1, 8, 18, 0, 0)));
    EXPECT_FALSE(right->IsAllowedAt(guest, true, OleDateTime(2024, 1, 7, 10, 0, 0)));

    // Has no time check and covers all days, so IsAllowed, which uses the current time, gives the
    // same answer whenever the test runs.
    recipient->m_TimeFilter.AddInclusion(new CTimeSlice(CTimeSlice::kEveryDay));
    EXPECT_TRUE(right->IsAllowed(guest, true)); // now, whatever the time is
}

TEST_F(RightTest, RecipientsInOrderAndEveryRestrictionTogether)
{
    std::unique_ptr<CRight> right = RightWith(FullyRestricted());
    guest.headers["User-Agent"] = "Lynx/2.8";
    // Every restriction holds here: Guest is in Users, its address is included, the moment is in
    // working hours and the browser is not Mozilla. Level 0 meets the minimum of -1 because levels
    // are compared as signed numbers.
    EXPECT_TRUE(right->IsAllowedAt(guest, false, kMondayMorning));
    guest.headers["User-Agent"] = "Mozilla/4.0";
    EXPECT_FALSE(right->IsAllowedAt(guest, false, kMondayMorning));
    EXPECT_TRUE(right->IsAllowedAt(guest, true, kMondayMorning));
    // Bob's address, level and time would all do; his missing membership alone refuses him.
    EXPECT_FALSE(right->IsAllowedAt(bob, true, kMondayMorning)); // not in Users
    EXPECT_FALSE(right->IsAllowedAt(guest, true, OleDateTime(2024, 12, 24, 10, 0, 0)));

    // A later recipient grants what the first refuses.
    right->AddRecipient("Bob");
    EXPECT_TRUE(right->IsAllowedAt(bob, true, kMondayMorning));
    EXPECT_TRUE(right->RemoveRecipient("Bob"));
    // Removal reports whether a recipient was found, so a second attempt returns false.
    EXPECT_FALSE(right->RemoveRecipient("Bob"));
    EXPECT_FALSE(right->IsAllowedAt(bob, true, kMondayMorning));
    EXPECT_EQ(right->FindRecipient("users"), nullptr); // exact names
    EXPECT_NE(right->FindRecipient("Users"), nullptr);
}

TEST_F(RightTest, AnExceptionInTheCheckRefuses)
{
    class ThrowingSession : public FakeSession {
    public:
        using FakeSession::FakeSession;
        // The address is needed just for the location restriction, so a recipient without one can
        // be checked without reaching this throw.
        std::string GetClientAddress() const override { throw std::runtime_error("gone"); }
    };
    ThrowingSession session{"Guest", 0, ""};
    auto* recipient = new CRecipient;
    recipient->m_SpecifyLocation = 1;
    // The pattern would accept any four-part address, so the refusal below can come from nothing
    // but the exception.
    recipient->m_IncludedLocations.AddTail("*.*.*.*");
    std::unique_ptr<CRight> right = RightWith(recipient);
    right->AddRecipient(new CRecipient("Users"));
    // The throwing recipient refuses; the next one is still asked.
    EXPECT_TRUE(right->IsAllowed(session, true));
    // Asked directly, the recipient turns the exception into a refusal and does not pass it on to
    // the caller.
    EXPECT_FALSE(recipient->IsAllowed(session, true));
}

TEST_F(RightTest, RecipientConstructors)
{
    CRecipient everyone;
    EXPECT_EQ(everyone.m_UserName, "Everyone");
    EXPECT_EQ(everyone.m_Description, "Unrestricted Rights");
    EXPECT_EQ(everyone.m_SpecifyUser, 0u);
    CRecipient named("Administrators");
    EXPECT_EQ(named.m_UserName, "Administrators");
    EXPECT_EQ(named.m_Description, "Unrestricted Rights");
    // Naming an account switches the user restriction on; the default constructor leaves it off.
    // The other restrictions start off in both cases.
    EXPECT_EQ(named.m_SpecifyUser, 1u);
    EXPECT_EQ(named.m_SpecifyLocation + named.m_SpecifyTime + named.m_SpecifyRequest, 0u);
    CRight right;
    EXPECT_EQ(right.GetRightType(), 0u);
    EXPECT_EQ(right.GetIncludeDefaultRights(), 1u);
    EXPECT_EQ(right.GetDescription(), "");
}

TEST_F(RightTest, RegistryRoundTripAndReload)
{
    TempMachine machine;
    const std::string key = "Services\\WWW\\EditRights";
    std::unique_ptr<CRight> right = SampleRight();
    right->SaveToRegistry(key);

    // Child keys are numbered by position in the recipient list, starting at 0.
    EXPECT_EQ(EnumerateSubKeys(key), (std::vector<std::string>{"Recipient0", "Recipient1", "Recipient2"}));
    const std::string r0 = key + "\\Recipient0";
    // Here and below, the fallback passed to each read differs from the expected value, so a value
    // that was not written fails the check.
    EXPECT_EQ(ReadDWORD(key, "RightType", 0), 2u);
    EXPECT_EQ(ReadText(key, "Description", ""), "Users can modify this service");
    EXPECT_EQ(ReadDWORD(key, "IncludeDefaultRights", 1), 0u);
    EXPECT_EQ(ReadText(r0, "UserName", ""), "Users");
    // The minimum of -1 is stored as its 32-bit pattern.
    EXPECT_EQ(ReadDWORD(r0, "MinimumSecurityLevel", 0), 0xFFFFFFFFu);
    EXPECT_EQ(EnumerateSubKeys(r0), (std::vector<std::string>{"ExcludedLocations", "IncludedLocations",
                                                              "RequestFilter", "TimeFilter"}));
    // The pattern itself is the value's name and its data is 0. The fallback 7 tells a stored 0
    // from a missing value.
    EXPECT_EQ(ReadDWORD(r0 + "\\IncludedLocations", "192.168.1.*", 7), 0u);
    EXPECT_EQ(ReadDWORD(r0 + "\\ExcludedLocations", "192.168.1.5", 7), 0u);
    EXPECT_EQ(ReadText(r0 + "\\RequestFilter\\Filter0\\Criterion0", "VariableName", ""), "User-Agent");
    // 62 is 2 + 4 + 8 + 16 + 32, the bits for Monday to Friday.
    EXPECT_EQ(ReadDWORD(r0 + "\\TimeFilter\\Inclusion0", "EveryWhat", 0), 62u);

    CRight back;
    back.LoadFromRegistry(key);
    back.LoadFromRegistry(key); // the engine's reload: nothing is doubled
    ExpectSameRight(back, *right);

    // Saving the reloaded right gives the same layout again.
    back.SaveToRegistry(key);
    EXPECT_EQ(EnumerateSubKeys(key).size(), 3u);
    CRight again;
    again.LoadFromRegistry(key);
    ExpectSameRight(again, *right);

    // Removing a recipient and saving leaves no trace of it.
    ASSERT_TRUE(again.RemoveRecipient("Everyone"));
    // A save has to clear the old children first; otherwise the former Recipient2 would remain and
    // come back at the next load.
    again.SaveToRegistry(key);
    EXPECT_EQ(EnumerateSubKeys(key).size(), 2u);

    // A missing key gives the defaults.
    CRight fresh;
    // The recipient added here shows that loading from a missing key also empties the list and
    // does not leave the old contents.
    fresh.AddRecipient(new CRecipient);
    fresh.LoadFromRegistry("Services\\Missing\\AccessRights");
    EXPECT_EQ(fresh.GetIncludeDefaultRights(), 1u);
    EXPECT_EQ(Count(fresh.Recipients()), 0u);
    // Starts as a named recipient, so the load must reset both the name and the user flag from 1
    // to 0.
    CRecipient loaded("x");
    loaded.LoadFromRegistry("Services\\Missing\\Recipient0");
    EXPECT_EQ(loaded.m_UserName, "Everyone");
    EXPECT_EQ(loaded.m_Description, "Unrestricted Rights");
    EXPECT_EQ(loaded.m_SpecifyUser, 0u);
}

TEST_F(RightTest, ArchiveRoundTrip)
{
    std::unique_ptr<CRight> right = SampleRight();
    px::Archive out;
    right->Serialize(out);

    CRight back;
    // Loading replaces the contents, so this recipient must be gone afterwards.
    back.AddRecipient(new CRecipient("old"));
    px::Archive in = px::Archive::ForLoading(out.Bytes());
    back.Serialize(in);
    // The load must consume exactly what the save wrote; leftover bytes would mean the two
    // directions disagree on the layout.
    EXPECT_TRUE(in.AtEnd());
    ExpectSameRight(back, *right);

    // The fixed head: RightType, Description, IncludeDefaultRights, count, then
    // the first recipient with its class name.
    const auto bytes = out.Bytes();
    const std::string description = "Users can modify this service";
    ASSERT_GT(bytes.size(), 40u);
    EXPECT_EQ(bytes[0], 2);
    // The type fills bytes 0 to 3, low byte first; byte 4 is the length of the description.
    EXPECT_EQ(bytes[4], description.size());
    // Four bytes of type plus one length byte give 5. The description has 29 characters, so the
    // next field starts at 34.
    const std::size_t afterText = 5 + description.size();
    EXPECT_EQ(bytes[afterText], 0);                // IncludeDefaultRights 0
    // The flag takes four bytes and the count two, which puts the class tag at offset 6.
    EXPECT_EQ(bytes[afterText + 4], 3);            // three recipients
    EXPECT_EQ(bytes[afterText + 6], 0xFF);         // a new class
    EXPECT_EQ(bytes[afterText + 7], 0xFF);
    EXPECT_EQ(bytes[afterText + 8], 1);            // schema 1
    EXPECT_EQ(bytes[afterText + 10], 10);          // "CRecipient"
    // The name follows its two-byte length at offset 10, so its ten characters lie at offsets 12
    // to 21.
    EXPECT_EQ(std::string(bytes.begin() + afterText + 12, bytes.begin() + afterText + 22), "CRecipient");

    // A truncated archive keeps the recipients read before the cut.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.end());
    // Three missing bytes fall into the last recipient. The first two are complete and already in
    // the list when the exception leaves Serialize.
    cut.resize(cut.size() - 3);
    CRight partial;
    px::Archive cutIn = px::Archive::ForLoading(cut);
    EXPECT_THROW(partial.Serialize(cutIn), px::ArchiveException);
    EXPECT_EQ(Count(partial.Recipients()), 2u);
}

TEST_F(RightTest, ChecksWhileTheRightIsReplaced)
{
    // Session threads check while the administration uploads new contents.
    std::unique_ptr<CRight> right = SampleRight();
    px::Archive out;
    right->Serialize(out);
    const std::vector<std::uint8_t> bytes(out.Bytes().begin(), out.Bytes().end());

    CRight shared;
    // Grants the administrator until the first load has replaced the contents, so no moment in the
    // test justifies a refusal.
    shared.AddRecipient(new CRecipient);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> checkers;
    for (int i = 0; i < 3; ++i) {
        checkers.emplace_back([&] {
            // Each thread has its own session; the right, the stop flag and the counter are
            // shared.
            FakeSession session{"Administrator", 2, "192.168.1.2"};
            while (!stop.load())
                if (!shared.IsAllowed(session, false))
                    ++refused;
        });
    }
    // Each round swaps in the same contents. A check that saw the list emptied but not yet
    // refilled would be counted as refused, so a final zero means the checks met either the old or
    // the new list.
    for (int i = 0; i < 200; ++i) {
        px::Archive in = px::Archive::ForLoading(bytes);
        shared.Serialize(in);
    }
    // Must come before the joins, since the checkers loop until they see it. Joining then keeps
    // the locals they refer to alive until they are done.
    stop.store(true);
    for (std::thread& t : checkers)
        t.join();
    // Administrator is granted by the "Administrators" recipient of every version.
    EXPECT_EQ(refused.load(), 0);
}
