/*
 * Checks a value object that stores a signed number, an unsigned number, a double and a text side
 * by side, with a kind that says which one counts. Small builders make values through the setters,
 * and the tests then follow them through comparison, the archive form and the registry. Two rules
 * run through the tests: the fields the kind does not point at are still kept and carried along,
 * and values of different kinds compare as neither equal, greater nor less.
 */
#include "remote/PXDataObject.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

// This and the three builders below go through the matching setter, which sets the kind together
// with the value.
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
CPXDataObject Text(std::string v)
{
    CPXDataObject o;
    o.SetText(std::move(v));
    return o;
}
CPXDataObject Double(double v)
{
    CPXDataObject o;
    o.SetDouble(v);
    return o;
}

// Every field set, the kind pointing at one of them.
CPXDataObject Full(std::uint32_t kind)
{
    // The kind is set last because each setter changes it. SetDataType takes numbers outside the
    // known kinds too, which the test with kind 9 relies on.
    CPXDataObject o;
    o.SetInteger(-7);
    o.SetUnsigned(0xFFFFFFFEu);
    o.SetDouble(-2.25);
    o.SetText("Mozilla/4.0");
    o.SetDataType(kind);
    return o;
}

} // namespace

TEST(PXDataObject, NewObjectIsAnEmptyText)
{
    CPXDataObject o;
    // A new object is a text, whereas one loaded from a missing registry key becomes a signed
    // number.
    EXPECT_EQ(o.GetDataType(), CPXDataObject::kText);
    EXPECT_EQ(o.GetText(), "");
    EXPECT_EQ(o.GetInteger(), 0);
    EXPECT_EQ(o.GetUnsigned(), 0u);
    EXPECT_EQ(o.GetDouble(), 0.0);
}

TEST(PXDataObject, SettersSetTheKindAndLeaveTheOtherFields)
{
    CPXDataObject o;
    o.SetText("abc");
    o.SetInteger(-5);
    EXPECT_EQ(o.GetDataType(), CPXDataObject::kSigned);
    // The text survives the change of kind; a setter touches its own field and the kind.
    EXPECT_EQ(o.GetText(), "abc");
    o.SetUnsigned(9);
    EXPECT_EQ(o.GetDataType(), CPXDataObject::kUnsigned);
    EXPECT_EQ(o.GetInteger(), -5);
    o.SetDouble(1.5);
    EXPECT_EQ(o.GetDataType(), CPXDataObject::kDouble);
    EXPECT_EQ(o.GetUnsigned(), 9u);
}

TEST(PXDataObject, ComparisonsTable)
{
    // With a NaN on either side Greater and Less are both true and Equals is false, so callers
    // cannot treat the two orderings as exclusive.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        CPXDataObject a, b;
        bool equals, greater, less;
    };
    // Numbers are not converted between kinds: signed 5 and unsigned 5 fail all three comparisons.
    // Texts compare as unsigned bytes, so E9 (233) is above "z" (122), where signed characters
    // would put it below.
    const std::vector<Case> cases = {
        {"signed equal", Signed(5), Signed(5), true, false, false},
        {"signed order is signed", Signed(-1), Signed(1), false, false, true},
        {"unsigned order is unsigned", Unsigned(0xFFFFFFFFu), Unsigned(1), false, true, false},
        {"signed 5 vs unsigned 5", Signed(5), Unsigned(5), false, false, false},
        {"unsigned 5 vs signed 5", Unsigned(5), Signed(5), false, false, false},
        {"text vs signed", Text("5"), Signed(5), false, false, false},
        {"text exact", Text("abc"), Text("abc"), true, false, false},
        {"text case matters", Text("abc"), Text("ABC"), false, true, false},
        {"text order", Text("abc"), Text("abd"), false, false, true},
        {"text bytes unsigned", Text("\xE9"), Text("z"), false, true, false},
        {"text prefix is less", Text("ab"), Text("abc"), false, false, true},
        {"double", Double(2.5), Double(1.0), false, true, false},
        {"double equal", Double(2.5), Double(2.5), true, false, false},
        {"NaN left", Double(nan), Double(1.0), false, true, true},
        {"NaN right", Double(1.0), Double(nan), false, true, true},
        {"double vs signed", Double(5.0), Signed(5), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.Equals(c.b), c.equals);
        EXPECT_EQ(c.a.Greater(c.b), c.greater);
        EXPECT_EQ(c.a.Less(c.b), c.less);
    }
}

TEST(PXDataObject, UnknownKindComparesWithNothing)
{
    // Both objects hold identical fields, so the three false results come from the kind alone.
    CPXDataObject a = Full(9), b = Full(9);
    EXPECT_FALSE(a.Equals(b));
    EXPECT_FALSE(a.Greater(b));
    EXPECT_FALSE(a.Less(b));
}

TEST(PXDataObject, ArchiveFormCarriesAllFiveFields)
{
    CPXDataObject o = Full(CPXDataObject::kSigned);
    px::Archive out;
    o.Serialize(out);
    // The order is kind, unsigned, signed, double, text, with numbers stored lowest byte first.
    // The text is preceded by its length, 0x0B for 11 characters, which makes 32 bytes in all.
    const std::vector<std::uint8_t> expected = {
        0x00, 0x00, 0x00, 0x00,                         // DataType 0
        0xFE, 0xFF, 0xFF, 0xFF,                         // dwData
        0xF9, 0xFF, 0xFF, 0xFF,                         // nData -7
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0, // dData -2.25
        0x0B, 'M', 'o', 'z', 'i', 'l', 'l', 'a', '/', '4', '.', '0',
    };
    EXPECT_EQ(std::vector<std::uint8_t>(out.Bytes().begin(), out.Bytes().end()), expected);

    px::Archive in = px::Archive::ForLoading(out.Bytes());
    CPXDataObject back;
    back.Serialize(in);
    EXPECT_TRUE(back.SameFields(o));
    EXPECT_TRUE(in.AtEnd());
}

TEST(PXDataObject, ShortArchiveLeavesTheValueUnchanged)
{
    px::Archive out;
    Full(CPXDataObject::kUnsigned).Serialize(out);
    std::vector<std::uint8_t> bytes(out.Bytes().begin(), out.Bytes().end());
    // The cut falls inside the text, the last field, so the four numeric ones can still be read in
    // full. The object must nevertheless keep its old state, which means that nothing may be
    // stored until all five have loaded.
    bytes.resize(bytes.size() - 3);
    CPXDataObject o = Text("keep");
    px::Archive in = px::Archive::ForLoading(bytes);
    EXPECT_THROW(o.Serialize(in), px::ArchiveException);
    EXPECT_TRUE(o.SameFields(Text("keep")));
}

TEST(PXDataObject, RegistryRoundTripAndDefaults)
{
    TempMachine machine;
    CPXDataObject o = Full(CPXDataObject::kDouble);
    o.SaveToRegistry("Test\\Value");
    CPXDataObject back = Text("old");
    back.LoadFromRegistry("Test\\Value");
    EXPECT_TRUE(back.SameFields(o));
    // The signed -7 is stored as a DWORD with the same bits, 0xFFFFFFF9.
    EXPECT_EQ(ReadDWORD("Test\\Value", "nData", 0), 0xFFFFFFF9u);
    EXPECT_EQ(ReadText("Test\\Value", "strData", ""), "Mozilla/4.0");

    // Starts with every field filled, so the zeros and the empty text below must come from the
    // load and not from a new object.
    CPXDataObject fresh = Full(CPXDataObject::kText);
    fresh.LoadFromRegistry("Test\\Missing");
    EXPECT_EQ(fresh.GetDataType(), CPXDataObject::kSigned);
    EXPECT_EQ(fresh.GetUnsigned(), 0u);
    EXPECT_EQ(fresh.GetInteger(), 0);
    EXPECT_EQ(fresh.GetDouble(), 0.0);
    EXPECT_EQ(fresh.GetText(), "");
}
