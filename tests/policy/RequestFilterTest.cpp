/*
 * Checks the criteria, filters and filter collections that judge sessions and cache entries. A
 * criterion fetches one variable by number, compares it with its own value and may negate the
 * result. A filter matches when all its criteria do, a collection when at least one of its filters
 * does, so an empty filter matches everything and an empty collection nothing. The helpers build
 * criteria, a session and a sample collection; the later tests send such collections through the
 * registry or an archive and compare the result field by field.
 */
#include "policy/RequestFilter.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "support/TempMachine.h"

#include "PolicyFakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Variable numbers for session criteria. CCachePurgeCriterion counts its variables separately: 4
// is the user name here but the hit count of a cache entry there.
enum : std::uint32_t {
    kClientPort = 1,
    kUserName = 4,
    kAuthLevel = 5,
    kBalance = 11,
    kUrl = 15,
    kPostData = 16,
    kHeader = 18,
    kSocksVersion = 22,
};

// This helper and the three after it fix the kind of a value as well as its content. The kind
// matters because a comparison between different kinds fails: an unsigned port 1025 does not equal
// Signed(1025).
CPXDataObject Text(std::string v)
{
    CPXDataObject o;
    o.SetText(std::move(v));
    return o;
}
CPXDataObject Signed(std::int32_t v)
{
    CPXDataObject o;
    o.SetInteger(v);
    return o;
}
CPXDataObject Unsigned(std::uint32_t v)
{
    CPXDataObject o;
    o.SetUnsigned(v);
    return o;
}
CPXDataObject Double(double v)
{
    CPXDataObject o;
    o.SetDouble(v);
    return o;
}

template <class Criterion = CRequestCriterion>
Criterion* Make(std::uint32_t dataIndex, std::uint32_t comparison, CPXDataObject value, bool negate = false,
                std::string variableName = {})
{
    // The caller gets a bare pointer and must hand it to a filter or put it in a unique_ptr. The
    // template argument chooses the class, and with it the variable numbering and whether cache
    // entries can be judged.
    auto* c = new Criterion;
    c->m_DataIndex = dataIndex;
    c->m_Comparison = comparison;
    c->m_Value = std::move(value);
    // The flag is stored as a number and not as a bool; it takes four bytes in the archive and is
    // a DWORD in the registry.
    c->m_Not = negate ? 1 : 0;
    c->m_VariableName = std::move(variableName);
    return c;
}

// A WWW-like session: URL, POST data, a port, a header, an account balance
// worked out as the session base does it (whole units, toward zero).
FakeSession WebSession(double balance = 0.0)
{
    FakeSession s("Guest", 0, "192.168.1.10");
    s.SetText(kUrl, "http://www.example.com/ABC");
    // The name and the level are given a second time because FakeSession does not derive variables
    // from its constructor arguments.
    s.SetText(kUserName, "Guest");
    s.SetUnsigned(kClientPort, 1025);
    s.SetInteger(kAuthLevel, 0);
    s.SetInteger(kBalance, static_cast<std::int32_t>(std::trunc(balance)));
    // FakeSession finds headers by exact spelling, so criteria in these tests must use
    // "User-Agent" as written here.
    s.headers["User-Agent"] = "Mozilla/4.0 (compatible)";
    return s;
}

std::size_t Count(const CLockableList& list)
{
    // The list is locked while its count is read.
    CLockableList::Guard lock(list);
    return list.GetCount();
}

void ExpectSameCriterion(const CRequestCriterion& a, const CRequestCriterion& b)
{
    // The class is compared too. A CCachePurgeCriterion that came back as a plain
    // CRequestCriterion would have equal fields but could no longer judge cache entries.
    EXPECT_STREQ(a.GetRuntimeClass()->Name(), b.GetRuntimeClass()->Name());
    EXPECT_EQ(a.m_Name, b.m_Name);
    EXPECT_EQ(a.m_Description, b.m_Description);
    EXPECT_EQ(a.m_Comparison, b.m_Comparison);
    EXPECT_EQ(a.m_DataIndex, b.m_DataIndex);
    EXPECT_EQ(a.m_VariableName, b.m_VariableName);
    EXPECT_EQ(a.m_Not, b.m_Not);
    EXPECT_TRUE(a.m_Value.SameFields(b.m_Value));
}

const CRequestCriterion* CriterionAt(const CRequestFilter& filter, std::size_t i)
{
    return px::DynamicCast<CRequestCriterion>(filter.Criteria().GetAt(i));
}

// A filter of two criteria and a collection with it and a second filter.
CRequestFilterCollection* SampleCollection()
{
    // The caller owns the returned collection. Other tests depend on its layout: two criteria in
    // the first filter, one in the second, and the second filter last, so that cutting the end of
    // an archive damages only that one.
    auto* filter = new CRequestFilter;
    filter->m_Name = "No Mozilla";
    filter->m_Description = "Blocks browsers";
    // Uses the negation and the header name, so that a round trip has something to lose in both
    // fields.
    filter->AddCriterion(Make(kHeader, CRequestCriterion::kContains, Text("Mozilla"), true, "User-Agent"));
    filter->AddCriterion(Make(kUrl, CRequestCriterion::kBeginsWith, Text("http://")));
    auto* second = new CRequestFilter;
    second->m_Name = "Staff";
    CRequestCriterion* level = Make(kAuthLevel, CRequestCriterion::kGreaterThan, Signed(0));
    // Name and description are set by hand here because the other criteria leave them empty, and a
    // round trip of empty texts would not show a lost field.
    level->m_Name = "Identified";
    level->m_Description = "level above 0";
    second->AddCriterion(level);
    auto* collection = new CRequestFilterCollection;
    collection->AddFilter(filter);
    collection->AddFilter(second);
    return collection;
}

void ExpectSameCollection(const CRequestFilterCollection& a, const CRequestFilterCollection& b)
{
    // Both lists are indexed with the same counter below, so a difference in length has to stop
    // here. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(Count(a), Count(b));
    for (std::size_t i = 0; i < a.GetCount(); ++i) {
        const auto* fa = px::DynamicCast<CRequestFilter>(a.GetAt(i));
        const auto* fb = px::DynamicCast<CRequestFilter>(b.GetAt(i));
        ASSERT_TRUE(fa != nullptr && fb != nullptr);
        EXPECT_EQ(fa->m_Name, fb->m_Name);
        EXPECT_EQ(fa->m_Description, fb->m_Description);
        ASSERT_EQ(Count(fa->Criteria()), Count(fb->Criteria()));
        for (std::size_t j = 0; j < fa->Criteria().GetCount(); ++j)
            ExpectSameCriterion(*CriterionAt(*fa, j), *CriterionAt(*fb, j));
    }
}

} // namespace

TEST(RequestCriterion, ComparisonsWithMatchingAndMismatchingKinds)
{
    const FakeSession session = WebSession();
    // NaN is not less than, greater than or equal to any number. It is used with variable 99, for
    // which the session has no value.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::uint32_t index;
        std::uint32_t comparison;
        CPXDataObject value;
        bool matches;
    };
    // Equals respects case, while contains, begins with and ends with ignore it. Greater and less
    // than need numbers of the same kind on both sides: port 1025 is greater than Unsigned(1024),
    // but the test against Signed(0) fails, and texts have no order at all. Text comparisons fail
    // when the criterion's value is a number. A variable the session does not supply acts as empty
    // text, which is why it is empty and also contains "".
    const std::vector<Case> cases = {
        {"equals text, exact", kUserName, CRequestCriterion::kEquals, Text("Guest"), true},
        {"equals text, case differs", kUserName, CRequestCriterion::kEquals, Text("guest"), false},
        {"equals url abc", kUrl, CRequestCriterion::kEquals, Text("abc"), false},
        {"equals unsigned port", kClientPort, CRequestCriterion::kEquals, Unsigned(1025), true},
        {"equals port given as signed", kClientPort, CRequestCriterion::kEquals, Signed(1025), false},
        {"greater than unsigned", kClientPort, CRequestCriterion::kGreaterThan, Unsigned(1024), true},
        {"greater than, equal value", kClientPort, CRequestCriterion::kGreaterThan, Unsigned(1025), false},
        {"greater than with a signed value", kClientPort, CRequestCriterion::kGreaterThan, Signed(0), false},
        {"greater than with a text value", kUserName, CRequestCriterion::kGreaterThan, Text("A"), false},
        {"less than signed", kAuthLevel, CRequestCriterion::kLessThan, Signed(1), true},
        {"less than, mismatching kind", kAuthLevel, CRequestCriterion::kLessThan, Unsigned(1), false},
        {"less than with a text value", kUrl, CRequestCriterion::kLessThan, Text("zzz"), false},
        {"less than double vs unknown", 99, CRequestCriterion::kLessThan, Double(nan), false},
        {"contains, case ignored", kUrl, CRequestCriterion::kContains, Text("abc"), true},
        {"contains, absent", kUrl, CRequestCriterion::kContains, Text("xyz"), false},
        {"contains with a number value", kUrl, CRequestCriterion::kContains, Unsigned(1), false},
        {"begins with, case ignored", kUrl, CRequestCriterion::kBeginsWith, Text("HTTP://WWW"), true},
        {"begins with, other start", kUrl, CRequestCriterion::kBeginsWith, Text("ftp://"), false},
        {"begins with, longer than the text", kUserName, CRequestCriterion::kBeginsWith, Text("Guests"), false},
        {"begins with a number value", kUrl, CRequestCriterion::kBeginsWith, Signed(0), false},
        {"ends with, case ignored", kUrl, CRequestCriterion::kEndsWith, Text("/abc"), true},
        {"ends with, other end", kUrl, CRequestCriterion::kEndsWith, Text(".html"), false},
        {"ends with, longer than the text", kUserName, CRequestCriterion::kEndsWith, Text("xGuest"), false},
        {"ends with a double value", kUrl, CRequestCriterion::kEndsWith, Double(0), false},
        {"is empty, unsupplied variable", kPostData, CRequestCriterion::kIsEmpty, Text(""), true},
        {"is empty, supplied text", kUrl, CRequestCriterion::kIsEmpty, Text(""), false},
        {"is empty with a number value", kPostData, CRequestCriterion::kIsEmpty, Unsigned(0), false},
        {"contains on an unsupplied variable", kPostData, CRequestCriterion::kContains, Text("a"), false},
        {"contains the empty text", kPostData, CRequestCriterion::kContains, Text(""), true},
        {"unknown comparison", kUrl, 7, Text("abc"), false},
        {"header contains", kHeader, CRequestCriterion::kContains, Text("mozilla"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CRequestCriterion> criterion(
            Make(c.index, c.comparison, c.value, false, c.index == kHeader ? "User-Agent" : ""));
        EXPECT_EQ(criterion->MatchesSession(session), c.matches);
        // The negation is applied last, to failures as well. Comparison 7 is unknown and gives
        // false, so with the flag set it gives true, and so does a mismatch of kinds.
        criterion->m_Not = 1;
        EXPECT_EQ(criterion->MatchesSession(session), !c.matches);
    }
}

TEST(RequestCriterion, HeaderCriterionAsksForTheNamedHeader)
{
    FakeSession session = WebSession();
    std::unique_ptr<CRequestCriterion> c(
        Make(kHeader, CRequestCriterion::kBeginsWith, Text("Mozilla"), false, "User-Agent"));
    EXPECT_TRUE(c->MatchesSession(session));
    // The header variable is fetched through GetHeaderValue alone, so the session's counter for
    // other variables stays at zero.
    EXPECT_EQ(session.valueQueries, 0);
    // The session has no such header. Its text counts as empty and cannot begin with "Mozilla".
    c->m_VariableName = "Referer";
    EXPECT_FALSE(c->MatchesSession(session));
}

TEST(RequestCriterion, AccountBalanceIsTruncatedTowardZero)
{
    // The balance arrives as a whole number. -0.5 and -0.9999 become 0 and are not below zero,
    // while -1.2 becomes -1 and is.
    std::unique_ptr<CRequestCriterion> belowZero(Make(kBalance, CRequestCriterion::kLessThan, Signed(0)));
    struct Case {
        double balance;
        bool matches;
    };
    for (const Case& c : {Case{-0.5, false}, Case{-1.2, true}, Case{-0.9999, false}, Case{-2.5, true},
                          Case{0.0, false}, Case{3.7, false}}) {
        SCOPED_TRACE(c.balance);
        EXPECT_EQ(belowZero->MatchesSession(WebSession(c.balance)), c.matches);
    }
}

TEST(RequestCriterion, Descriptions)
{
    struct Case {
        CRequestCriterion* criterion;
        const char* text;
    };
    // The text is built from an optional "Not", the variable, the header name if there is one, the
    // comparison and the value. Text variables put the value in quotes, even for "is empty", where
    // it has no influence. Unsigned variables need an unsigned format: 4000000000 is above
    // 2147483647 and would come out negative as a signed number.
    const std::vector<Case> cases = {
        {Make(kHeader, CRequestCriterion::kContains, Text("Mozilla"), true, "User-Agent"),
         "Not HTTP Header field User-Agent contains \"Mozilla\""},
        {Make(kUrl, CRequestCriterion::kContains, Text("abc")), "HTTP URL contains \"abc\""},
        {Make(kBalance, CRequestCriterion::kLessThan, Signed(-5)), "User: Account balance less than -5"},
        {Make(kClientPort, CRequestCriterion::kGreaterThan, Unsigned(4000000000u), true),
         "Not Client port number greater than 4000000000"},
        {Make(kSocksVersion, CRequestCriterion::kEquals, Unsigned(5)), "SOCKS Protocol version equals 5"},
        {Make(kPostData, CRequestCriterion::kIsEmpty, Text("")), "HTTP POST data is empty \"\""},
        // The format follows the variable, not the value's kind.
        {Make(kAuthLevel, CRequestCriterion::kEquals, Text("2")), "User: Authentication level equals 0"},
        // Texts are taken as they are, '%' included.
        {Make(kUrl, CRequestCriterion::kEndsWith, Text("%s%n")), "HTTP URL ends with \"%s%n\""},
        {Make<CCachePurgeCriterion>(4, CRequestCriterion::kLessThan, Unsigned(2)), "Hit count less than 2"},
        {Make<CCachePurgeCriterion>(6, CRequestCriterion::kGreaterThan, Double(12.5)),
         "Relative Cache efficiency (%) greater than 12.5"},
        {Make<CCachePurgeCriterion>(0, CRequestCriterion::kContains, Text("ads"), true), "Not URL contains \"ads\""},
        // Numbers outside the tables do not read beyond them.
        {Make(25, CRequestCriterion::kEquals, Unsigned(3)), "Variable 25 equals 3"},
        {Make(kUrl, 9, Text("x")), "HTTP URL ? \"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The table holds bare pointers, and each criterion is taken over here as its row is
        // reached.
        std::unique_ptr<CRequestCriterion> owned(c.criterion);
        EXPECT_EQ(owned->GetDescription(), c.text);
        // GetDescription also stores its result in m_Description, so this check is valid only
        // after the call above.
        EXPECT_EQ(owned->m_Description, c.text);
    }
}

TEST(RequestFilter, AllCriteriaOfOneFilterOfTheCollection)
{
    const FakeSession session = WebSession();
    CRequestFilter empty;
    EXPECT_TRUE(empty.MatchesSession(session));

    CRequestFilter both;
    CRequestCriterion* url = Make(kUrl, CRequestCriterion::kContains, Text("example"));
    both.AddCriterion(url);
    both.AddCriterion(url); // already there
    both.AddCriterion(Make(kAuthLevel, CRequestCriterion::kEquals, Signed(0)));
    // The list keeps a pointer once. Adding url twice and the level criterion once gives two
    // entries, not three.
    EXPECT_EQ(Count(both.Criteria()), 2u);
    EXPECT_TRUE(both.MatchesSession(session));
    both.AddCriterion(Make(kUserName, CRequestCriterion::kEquals, Text("Administrator")));
    // The first two criteria still match; the one that fails is enough to reject the session.
    EXPECT_FALSE(both.MatchesSession(session));

    CRequestFilterCollection collection;
    EXPECT_FALSE(collection.MatchesSession(session));
    auto* never = new CRequestFilter;
    never->AddCriterion(Make(kUrl, CRequestCriterion::kEquals, Text("nothing")));
    collection.AddFilter(never);
    EXPECT_FALSE(collection.MatchesSession(session));
    collection.AddFilter(new CRequestFilter); // empty filter: everything
    EXPECT_TRUE(collection.MatchesSession(session));

    EXPECT_TRUE(both.RemoveCriterion(url));
    // The pointer is no longer in the list, so the second removal reports false and leaves the two
    // remaining criteria alone.
    EXPECT_FALSE(both.RemoveCriterion(url));
    EXPECT_EQ(Count(both.Criteria()), 2u);
}

TEST(RequestFilter, PurgeFilterJudgesCacheEntries)
{
    FakeCacheEntry hitOnce, hitOften;
    // Index 4 is the hit count and index 0 the URL. The counts are set as unsigned to agree with
    // Unsigned(2) below: 1 is less than 2 and matches, 7 does not.
    hitOnce.values[4].SetUnsigned(1);
    hitOnce.values[0].SetText("http://ads.example.com/banner.gif");
    hitOften.values[4].SetUnsigned(7);
    hitOften.values[0].SetText("http://www.example.com/");

    CRequestFilter purge;
    purge.AddCriterion(Make<CCachePurgeCriterion>(4, CRequestCriterion::kLessThan, Unsigned(2)));
    EXPECT_TRUE(purge.MatchesEntry(hitOnce));
    EXPECT_FALSE(purge.MatchesEntry(hitOften));

    CRequestFilterCollection collection;
    EXPECT_FALSE(collection.MatchesEntry(hitOnce));
    auto* ads = new CRequestFilter;
    // The upper case is deliberate input: contains ignores case, so "ADS." is found in
    // ads.example.com.
    ads->AddCriterion(Make<CCachePurgeCriterion>(0, CRequestCriterion::kContains, Text("ADS.")));
    collection.AddFilter(ads);
    EXPECT_TRUE(collection.MatchesEntry(hitOnce));
    EXPECT_FALSE(collection.MatchesEntry(hitOften));

    // A plain criterion has no entry test: it counts as not matching, Not or not.
    auto* plain = new CRequestFilter;
    plain->AddCriterion(Make(0, CRequestCriterion::kContains, Text("www"), true));
    collection.AddFilter(plain);
    EXPECT_FALSE(collection.MatchesEntry(hitOften));
}

TEST(RequestFilter, RegistryRoundTripAndReload)
{
    TempMachine machine;
    const std::string key = "Test\\RequestFilter";
    std::unique_ptr<CRequestFilterCollection> collection(SampleCollection());
    auto* purge = new CRequestFilter;
    // Covers a floating-point value and a second criterion class, neither of which the sample
    // collection has.
    purge->AddCriterion(Make<CCachePurgeCriterion>(5, CRequestCriterion::kGreaterThan, Double(1e6)));
    collection->AddFilter(purge);
    collection->SaveToRegistry(key);

    EXPECT_EQ(EnumerateSubKeys(key), (std::vector<std::string>{"Filter0", "Filter1", "Filter2"}));
    // The class name is stored with each criterion, so that the load can create the right class
    // before it reads the fields.
    EXPECT_EQ(ReadText(key + "\\Filter0\\Criterion0", "Type", ""), "CRequestCriterion");
    EXPECT_EQ(ReadText(key + "\\Filter0\\Criterion0", "VariableName", ""), "User-Agent");
    EXPECT_EQ(ReadDWORD(key + "\\Filter0\\Criterion0", "Not", 0), 1u);
    EXPECT_EQ(ReadText(key + "\\Filter0\\Criterion0", "strData", ""), "Mozilla");
    EXPECT_EQ(ReadText(key + "\\Filter2\\Criterion0", "Type", ""), "CCachePurgeCriterion");
    EXPECT_EQ(ReadText(key + "\\Filter0", "Name", ""), "No Mozilla");

    CRequestFilterCollection back;
    back.LoadFromRegistry(key);
    back.LoadFromRegistry(key); // a reload replaces, it does not add
    // Three filters, not six, are expected after the two loads. The order has to agree as well,
    // because filters are compared by position.
    ExpectSameCollection(back, *collection);

    // A filter loaded twice holds its criteria once.
    CRequestFilter filter;
    filter.LoadFromRegistry(key + "\\Filter0");
    filter.LoadFromRegistry(key + "\\Filter0");
    EXPECT_EQ(Count(filter.Criteria()), 2u);

    // Unknown types are skipped; a save replaces the key's contents.
    WriteText(key + "\\Filter0\\Criterion9", std::string("Type"), std::string("CUser"));
    WriteText(key + "\\Filter0\\Criterion8", std::string("Type"), std::string("Nonsense"));
    // Neither added key yields a criterion: CUser names a class of another sort and Nonsense names
    // none. The load goes on past them, and the two valid criteria are still read.
    filter.LoadFromRegistry(key + "\\Filter0");
    EXPECT_EQ(Count(filter.Criteria()), 2u);
    filter.SaveToRegistry(key + "\\Filter0");
    // Criteria are numbered from zero on each save, and keys beyond the current ones are removed,
    // here Criterion8 and Criterion9.
    EXPECT_EQ(EnumerateSubKeys(key + "\\Filter0"), (std::vector<std::string>{"Criterion0", "Criterion1"}));

    // Saving an empty collection has to clear the key. Otherwise the three old filters would
    // return with the next load.
    CRequestFilterCollection().SaveToRegistry(key);
    EXPECT_TRUE(EnumerateSubKeys(key).empty());
}

TEST(RequestFilter, ArchiveRoundTrip)
{
    std::unique_ptr<CRequestFilterCollection> collection(SampleCollection());
    auto* purge = new CRequestFilter;
    // 1 << 20 is 1048576, which does not fit in 16 bits, so a value shortened on its way through
    // the archive would show up in the comparison.
    purge->AddCriterion(Make<CCachePurgeCriterion>(2, CRequestCriterion::kGreaterThan, Unsigned(1 << 20)));
    collection->AddFilter(purge);
    px::Archive out;
    collection->Serialize(out);

    CRequestFilterCollection back;
    back.AddFilter(new CRequestFilter); // replaced by the load
    px::Archive in = px::Archive::ForLoading(out.Bytes());
    back.Serialize(in);
    // Nothing may be left over. Unread bytes would mean that saving and loading disagree about the
    // layout.
    EXPECT_TRUE(in.AtEnd());
    ExpectSameCollection(back, *collection);

    // A criterion's own form: base part, Comparison, DataIndex, VariableName, Not, Value.
    std::unique_ptr<CRequestCriterion> c(Make(kHeader, CRequestCriterion::kContains, Text("Mo"), true, "UA"));
    px::Archive one;
    c->Serialize(one);
    // Texts start with a length byte and 32-bit numbers have their lowest byte first, so variable
    // 18 is written as 18, 0, 0, 0. The description is empty because GetDescription, which fills
    // it, has not been called on this criterion.
    const std::vector<std::uint8_t> expected = {
        0, 0,                         // Name, Description
        3, 0, 0, 0, 18, 0, 0, 0,      // Comparison, DataIndex
        2, 'U', 'A', 1, 0, 0, 0,      // VariableName, Not
        2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'M', 'o',
    };
    EXPECT_EQ(std::vector<std::uint8_t>(one.Bytes().begin(), one.Bytes().end()), expected);
}

TEST(RequestFilter, MalformedArchiveKeepsWhatWasReadAndReports)
{
    std::unique_ptr<CRequestFilterCollection> collection(SampleCollection());
    px::Archive out;
    collection->Serialize(out);
    std::vector<std::uint8_t> cut(out.Bytes().begin(), out.Bytes().end());
    cut.resize(cut.size() - 4); // inside the second filter's criterion

    CRequestFilterCollection back;
    px::Archive in = px::Archive::ForLoading(cut);
    // The exception reaches the caller, unlike in CLocationArray, whose Serialize swallows a
    // truncated archive. A caller must be ready for a collection that is partly filled when this
    // throws.
    EXPECT_THROW(back.Serialize(in), px::ArchiveException);
    // Only a filter that was read to its end counts. The first is kept with both criteria, and the
    // second, which broke off, is not in the collection.
    ASSERT_EQ(Count(back), 1u);
    EXPECT_EQ(Count(px::DynamicCast<CRequestFilter>(back.GetAt(0))->Criteria()), 2u);

    // A filter list that claims to hold some other kind of object.
    px::Archive foreign;
    // The archive itself is well formed, with a count of one followed by one complete object. Only
    // the class is wrong, so the load has to check what it was given before adding it.
    foreign.WriteCount(1);
    CRequestCriterion stranger;
    foreign.WriteObject(&stranger);
    CRequestFilterCollection refused;
    px::Archive foreignIn = px::Archive::ForLoading(foreign.Bytes());
    EXPECT_THROW(refused.Serialize(foreignIn), px::ArchiveException);
    // The refused object leaves no trace in the list, not even an empty position.
    EXPECT_EQ(Count(refused), 0u);
}
