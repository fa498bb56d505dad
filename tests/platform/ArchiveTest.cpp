/*
 * Checks px::Archive from both sides: tests store values and compare the exact bytes, or load
 * hand-written bytes and compare the values or the cause of the exception. The expected byte lists
 * define the stored format, so a change that breaks one also breaks archives already written.
 * Class and object indexes are counted per archive, so a stream must be read in the order it was
 * written. The last group loads truncated, oversized, inconsistent and deeply nested input and
 * expects a particular ArchiveException; where it counts live test objects, the count must also
 * return to its earlier value.
 */
#include "platform/Archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "ObjectTestClasses.h"
#include "platform/ArchiveValues.h"

using px::Archive;
using px::ArchiveException;

namespace {

// Gives write a new archive, so indexes start afresh and the result holds only what write stored.
Bytes Store(const std::function<void(Archive&)>& write)
{
    Archive ar;
    write(ar);
    return ToBytes(ar.Bytes());
}

// Runs f on a loading archive over bytes and returns the exception's cause
// (none when f succeeded).
ArchiveException::Cause LoadCause(const Bytes& bytes, const std::function<void(Archive&)>& read)
{
    Archive ar = Archive::ForLoading(bytes);
    try {
        read(ar);
    } catch (const ArchiveException& e) {
        return e.GetCause();
    }
    return ArchiveException::none;
}

// Wraps the raw pointer from ReadObject so that callers which drop the result still free the
// object. Do not use it for a repeated reference: the same object would then have two owners.
std::unique_ptr<px::Object> ReadOwned(Archive& ar, const px::RuntimeClass* expected = nullptr)
{
    return std::unique_ptr<px::Object>(ar.ReadObject(expected));
}

} // namespace

TEST(Archive, FixedWidthValuesAreLittleEndian)
{
    // Each row lists the whole output, which shows that no type mark or padding is stored. A bool
    // takes four bytes. 1.5 is 0x3FF8000000000000, so its six low zero bytes come first and F8 3F
    // last; -2.0f is 0xC0000000.
    struct Case {
        const char* what;
        std::function<void(Archive&)> write;
        Bytes bytes;
    } cases[] = {
        {"uint8", [](Archive& a) { a << std::uint8_t(0xAB); }, {0xAB}},
        {"int8", [](Archive& a) { a << std::int8_t(-2); }, {0xFE}},
        {"uint16", [](Archive& a) { a << std::uint16_t(0x1234); }, {0x34, 0x12}},
        {"int16", [](Archive& a) { a << std::int16_t(-2); }, {0xFE, 0xFF}},
        {"uint32", [](Archive& a) { a << std::uint32_t(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"int32", [](Archive& a) { a << std::int32_t(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"uint64", [](Archive& a) { a << std::uint64_t(0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"int64", [](Archive& a) { a << std::int64_t(-2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"double", [](Archive& a) { a << 1.5; }, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"float", [](Archive& a) { a << -2.0f; }, {0, 0, 0, 0xC0}},
        {"bool true", [](Archive& a) { a << true; }, {1, 0, 0, 0}},
        {"bool false", [](Archive& a) { a.WriteBool32(false); }, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Store(c.write), c.bytes) << c.what;
}

TEST(Archive, FixedWidthValuesRoundTrip)
{
    Archive out;
    // Mostly the limits of each type, where a wrong width or sign would show. -0.1 has no exact
    // binary form, so comparing it for equality below checks that the double comes back unrounded.
    out << std::uint8_t(200) << std::int8_t(-100) << std::uint16_t(65535) << std::int16_t(-32768)
        << std::uint32_t(0xFFFFFFFF) << std::int32_t(std::numeric_limits<std::int32_t>::min())
        << std::uint64_t(~0ull) << std::int64_t(std::numeric_limits<std::int64_t>::min()) << -0.1
        << 3.25f << std::numeric_limits<double>::infinity();
    Archive in = Archive::ForLoading(out.Bytes());
    // The stream does not record types, so these reads must repeat the order and widths of the
    // writes above.
    EXPECT_EQ(in.ReadUInt8(), 200);
    EXPECT_EQ(in.ReadInt8(), -100);
    EXPECT_EQ(in.ReadUInt16(), 65535);
    EXPECT_EQ(in.ReadInt16(), -32768);
    EXPECT_EQ(in.ReadUInt32(), 0xFFFFFFFFu);
    EXPECT_EQ(in.ReadInt32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(in.ReadUInt64(), ~0ull);
    EXPECT_EQ(in.ReadInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(in.ReadDouble(), -0.1);
    EXPECT_EQ(in.ReadFloat(), 3.25f);
    EXPECT_TRUE(std::isinf(in.ReadDouble()));
    EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, Bool32ReadsAnyNonZeroAsTrue)
{
    // The first value is 0x80000000, with only its highest bit set. A reader that tested just the
    // first byte would take it for false.
    Bytes bytes{0, 0, 0, 0x80, 0, 0, 0, 0};
    Archive in = Archive::ForLoading(bytes);
    // Both start as the opposite of what is expected, so a read that left them untouched would
    // fail.
    bool a = false, b = true;
    in >> a >> b;
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
}

TEST(Archive, TextLengthForms)
{
    // Lengths up to 254 take one byte. From 255 on, 0xFF announces a 16-bit length, so 300
    // (0x012C) becomes FF 2C 01. From 65534 on, FF FF FF announces a 32-bit length, so 70000
    // (0x11170) ends in 70 11 01 00. 65534 cannot use the 16-bit form, because FF FE FF is the
    // mark that starts a wide text.
    struct Case {
        std::size_t length;
        Bytes prefix;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {300, {0xFF, 0x2C, 0x01}},
        {65533, {0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        // A repeating alphabet instead of one letter makes shifted or swapped bytes visible in the
        // comparison.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        Bytes bytes = Store([&](Archive& a) { a << text; });
        // This must stop the test on failure, because the slices below would run past the end of a
        // shorter result.
        ASSERT_EQ(bytes.size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.prefix.size())), c.prefix)
            << c.length;
        EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(c.prefix.size()), bytes.end()), Text(text))
            << c.length;

        Archive in = Archive::ForLoading(bytes);
        EXPECT_EQ(in.ReadString(), text) << c.length;
        EXPECT_TRUE(in.AtEnd()) << c.length;
    }
}

TEST(Archive, TextsKeepEveryByte)
{
    // The explicit length of 6 keeps the part after the zero byte, where a plain C string would
    // end at "a".
    std::string text("a\0b\xFF\x80z", 6);
    Archive out;
    out << text;
    Archive in = Archive::ForLoading(out.Bytes());
    EXPECT_EQ(in.ReadString(), text);
}

TEST(Archive, LongerTextPrefixFormsAreReadToo)
{
    // A writer may use a longer form than needed; the length is what counts.
    Bytes wordForm{0xFF, 0x02, 0x00, 'h', 'i'};
    Bytes dwordForm{0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 'h', 'i'};
    EXPECT_EQ(Archive::ForLoading(wordForm).ReadString(), "hi");
    EXPECT_EQ(Archive::ForLoading(dwordForm).ReadString(), "hi");
}

TEST(Archive, WideTextsAreNarrowedOnLoad)
{
    // FF FE FF marks a wide text, and the length after it counts 16-bit units, not bytes: the
    // first row has length 3 and six bytes of text. Units up to 0xFF become one byte and other
    // characters become '?'. D83D DE00 is a surrogate pair, so three units load as the two
    // characters "?!", while a lone DC00 gives a '?' of its own.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {"latin-1", {0xFF, 0xFE, 0xFF, 0x03, 'A', 0x00, 0xE9, 0x00, 'z', 0x00}, "A\xE9z"},
        {"beyond latin-1", {0xFF, 0xFE, 0xFF, 0x02, 0xA9, 0x03, 'b', 0x00}, "?b"},
        {"surrogate pair is one character",
         {0xFF, 0xFE, 0xFF, 0x03, 0x3D, 0xD8, 0x00, 0xDE, '!', 0x00}, "?!"},
        {"lone surrogate", {0xFF, 0xFE, 0xFF, 0x02, 0x00, 0xDC, 'x', 0x00}, "?x"},
        {"empty", {0xFF, 0xFE, 0xFF, 0x00}, ""},
        {"16-bit length", {0xFF, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 'q', 0x00}, "q"},
        {"32-bit length", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 'q', 0x00}, "q"},
    };
    for (const Case& c : cases) {
        Archive in = Archive::ForLoading(c.bytes);
        EXPECT_EQ(in.ReadString(), c.text) << c.what;
        // Shows that both halves of a surrogate pair and all bytes of the longer length forms were
        // consumed.
        EXPECT_TRUE(in.AtEnd()) << c.what;
    }
}

TEST(Archive, CountForms)
{
    // Counts have their own format: a 16-bit word up to 0xFFFE, with 0xFFFF as the mark for a
    // 32-bit count. 0xFFFF itself therefore needs the long form, and 0x12345 becomes FF FF 45 23
    // 01 00.
    struct Case {
        std::size_t count;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x00}},
        {0x1234, {0x34, 0x12}},
        {0xFFFE, {0xFE, 0xFF}},
        {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {0x12345, {0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Store([&](Archive& a) { a.WriteCount(c.count); }), c.bytes) << c.count;
        Archive in = Archive::ForLoading(c.bytes);
        // With the argument 0 a count is accepted although no elements follow it. The "count 1e9"
        // case further down calls ReadCount without an argument and expects endOfFile.
        EXPECT_EQ(in.ReadCount(0), c.count) << c.count;
    }
}

TEST(Archive, MessageExample)
{
    ObjTMessage msg(22, "Bob", "", "");
    Archive out;
    // Calling Serialize directly stores only the fields, with no class tag: 22 as 16 00, then 03
    // "Bob", then one zero byte for each empty text. The same method loads below, since the
    // archive's direction decides what it does.
    msg.Serialize(out);
    EXPECT_EQ(ToBytes(out.Bytes()), (Bytes{0x16, 0x00, 0x03, 0x42, 0x6F, 0x62, 0x00, 0x00}));

    ObjTMessage back;
    Archive in = Archive::ForLoading(out.Bytes());
    back.Serialize(in);
    EXPECT_EQ(back.type, 22);
    EXPECT_EQ(back.param1, "Bob");
    EXPECT_EQ(back.param2, "");
    EXPECT_EQ(back.param3, "");
}

TEST(Archive, ClassIdentityForms)
{
    ObjTMessage a(1, "a", "", ""), b(2, "b", "", "");
    ObjTEmpty e;
    Archive out;
    out.WriteObject(&a);        // class index 1, object 2
    out.WriteObject(&b);        // same class: 0x8001, object 3
    out.WriteObject(&a);        // already written: object index 2
    // Null is stored as the word 0 and takes no index, which is why the next class gets 4 and not
    // 5. Classes and objects share one numbering that starts at 1.
    out.WriteObject(nullptr);   // none
    out.WriteObject(&e);        // new class index 4, object 5
    out.WriteObject(&e);        // object index 5

    const Bytes payloadA{0x01, 0x00, 0x01, 'a', 0x00, 0x00};
    const Bytes payloadB{0x02, 0x00, 0x01, 'b', 0x00, 0x00};
    const Bytes expected = Concat({NewClassTag("ObjTMessage"), payloadA, {0x01, 0x80}, payloadB,
                                   {0x02, 0x00}, {0x00, 0x00}, NewClassTag("ObjTEmpty"), {0x05, 0x00}});
    EXPECT_EQ(ToBytes(out.Bytes()), expected);

    Archive in = Archive::ForLoading(expected);
    // Needed before the repeated references are read; without it an object index is refused with
    // badIndex even when it is valid.
    in.SetAllowSharedReferences(true);
    std::unique_ptr<px::Object> a2(in.ReadObject());
    std::unique_ptr<px::Object> b2(in.ReadObject());
    // Kept as a raw pointer because it is the object that a2 already owns; a second unique_ptr
    // would delete it twice. The same holds for eAgain and e2.
    px::Object* again = in.ReadObject();
    px::Object* none = in.ReadObject();
    std::unique_ptr<px::Object> e2(in.ReadObject());
    px::Object* eAgain = in.ReadObject();
    EXPECT_TRUE(in.AtEnd());

    auto* ma = px::DynamicCast<ObjTMessage>(a2.get());
    auto* mb = px::DynamicCast<ObjTMessage>(b2.get());
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(ma->param1, "a");
    EXPECT_EQ(mb->param1, "b");
    EXPECT_EQ(again, a2.get());
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(e2->GetRuntimeClass(), PX_RUNTIME_CLASS(ObjTEmpty));
    EXPECT_EQ(eAgain, e2.get());
}

TEST(Archive, TwoObjectsOfOneClassNameTheClassOnce)
{
    // Two services of the same class in one archive: the second starts with
    // 0x8000 | the class's index.
    px::ObList list;
    // The messages are local variables, so the list must not delete them.
    list.SetOwnsElements(false);
    ObjTMessage m1, m2;
    list.AddTail(&m1);
    list.AddTail(&m2);
    Archive out;
    // The list's payload is its element count, 02 00, and then each element as an object with its
    // own tag. A default message is five zero bytes: a 16-bit type and three empty texts.
    out.WriteObject(&list);
    // ObList class 1, the list 2, ObjTMessage class 3, m1 4, then m2 as 0x8003.
    const Bytes msg{0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(ToBytes(out.Bytes()),
              Concat({NewClassTag("ObList"), {0x02, 0x00}, NewClassTag("ObjTMessage"), msg, {0x03, 0x80}, msg}));
}

TEST(Archive, IndexesFrom0x7FFFUseTheLongForms)
{
    // Fill the index space: one class (index 1) and 0x7FFF objects (2 ..
    // 0x8000), so that the next class gets index 0x8001.
    std::vector<ObjTEmpty> empties(0x7FFF);
    ObjTMessage m1, m2;
    Archive out;
    for (const ObjTEmpty& e : empties)
        out.WriteObject(&e);
    // Remembers where the filler ends, so that only the five writes below are compared byte by
    // byte.
    const std::size_t before = out.Bytes().size();
    out.WriteObject(&m1);             // class 0x8001, object 0x8002
    out.WriteObject(&m2);             // 0x7FFF, 0x80000000 | 0x8001
    out.WriteObject(&empties[0x7FFC]);  // object 0x7FFE: still short
    out.WriteObject(&empties[0x7FFD]);  // object 0x7FFF: long
    out.WriteObject(&m1);             // object 0x8002: long

    Bytes tail(out.Bytes().begin() + static_cast<long>(before), out.Bytes().end());
    const Bytes msg{0x00, 0x00, 0x00, 0x00, 0x00};
    // The word 0x7FFF announces a 32-bit index, so index 0x7FFF itself cannot be stored short. The
    // top bit of the long value marks a class: class 0x8001 is 0x80008001, stored as 01 80 00 80,
    // while object 0x8002 is 02 80 00 00.
    EXPECT_EQ(tail, Concat({NewClassTag("ObjTMessage"), msg, {0xFF, 0x7F, 0x01, 0x80, 0x00, 0x80}, msg,
                            {0xFE, 0x7F}, {0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00},
                            {0xFF, 0x7F, 0x02, 0x80, 0x00, 0x00}}));

    Archive in = Archive::ForLoading(out.Bytes());
    in.SetAllowSharedReferences(true);
    std::vector<std::unique_ptr<px::Object>> loaded;
    // The loaded objects stay in stream order, so loaded[i] corresponds to empties[i] in the
    // identity checks below.
    for (std::size_t i = 0; i < empties.size(); ++i)
        loaded.emplace_back(in.ReadObject(PX_RUNTIME_CLASS(ObjTEmpty)));
    std::unique_ptr<px::Object> l1(in.ReadObject(PX_RUNTIME_CLASS(ObjTMessage)));
    std::unique_ptr<px::Object> l2(in.ReadObject(PX_RUNTIME_CLASS(ObjTMessage)));
    EXPECT_NE(l1, nullptr);
    EXPECT_NE(l2, nullptr);
    EXPECT_NE(l1.get(), l2.get());
    EXPECT_EQ(in.ReadObject(), loaded[0x7FFC].get());
    EXPECT_EQ(in.ReadObject(), loaded[0x7FFD].get());
    EXPECT_EQ(in.ReadObject(), l1.get());
    EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, NestedObjectsRoundTrip)
{
    auto root = std::make_unique<ObjTNode>();
    root->value = 1;
    // The middle node has a derived class but hangs on a base class pointer, so the loader has to
    // recreate it from the stored class and not from the type of the field.
    auto* mid = new ObjTDerivedNode;
    mid->value = 2;
    mid->extra = "mid";
    root->child = mid;
    auto* leaf = new ObjTNode;
    leaf->value = 3;
    mid->child = leaf;

    Archive out;
    out.WriteObject(root.get());
    Archive in = Archive::ForLoading(out.Bytes());
    std::unique_ptr<ObjTNode> back(in.ReadObjectAs<ObjTNode>());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->value, 1);
    auto* backMid = px::DynamicCast<ObjTDerivedNode>(back->child);
    ASSERT_NE(backMid, nullptr);
    EXPECT_EQ(backMid->value, 2);
    EXPECT_EQ(backMid->extra, "mid");
    auto* backLeaf = px::DynamicCast<ObjTNode>(backMid->child);
    ASSERT_NE(backLeaf, nullptr);
    EXPECT_EQ(backLeaf->value, 3);
    // The null child was stored too, and it is what ends the chain on loading.
    EXPECT_EQ(backLeaf->child, nullptr);
    EXPECT_TRUE(in.AtEnd());
}

TEST(Archive, ValueTypes)
{
    // Held as one count of ten-thousandths: -1 * 10000 - 5000 = -15000.
    const px::Currency money = px::Currency::FromUnits(-1, -5000);  // -1.5000
    const px::OleDateTime date(1.25);
    const px::Time t(0x01020304);
    Archive out;
    // -15000 is 0xFFFFFFFFFFFFC568 in 64 bits. The high half is stored before the low one although
    // each half is little-endian, giving FF FF FF FF and then 68 C5 FF FF. The date also starts
    // with a four-byte status, followed by 1.25 as a double; the time is a bare 32-bit number.
    out << money << date << t;
    // Currency: status, high half, low half of -15000.
    EXPECT_EQ(ToBytes(out.Bytes()),
              Concat({{0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x68, 0xC5, 0xFF, 0xFF},
                      {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0xF4, 0x3F},
                      {0x04, 0x03, 0x02, 0x01}}));
    Archive in = Archive::ForLoading(out.Bytes());
    px::Currency money2;
    px::OleDateTime date2;
    px::Time t2;
    in >> money2 >> date2 >> t2;
    EXPECT_EQ(money2, money);
    EXPECT_EQ(date2.Value(), 1.25);
    EXPECT_TRUE(date2.IsValid());
    EXPECT_EQ(t2.GetTime(), t.GetTime());
}

TEST(Archive, GrowthStepDoesNotChangeTheBytes)
{
    // Each round below stores 5 to 11 bytes: four for the number, one for the text length and up
    // to six letters. Writes therefore do not line up with the tiny step of 3.
    Archive small(3), large;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        small << i << std::string(i % 7, 'k');
        large << i << std::string(i % 7, 'k');
    }
    EXPECT_EQ(ToBytes(small.Bytes()), ToBytes(large.Bytes()));
    // Taking the bytes also empties the archive, as the last check shows, so compare small.Bytes()
    // before this call.
    Bytes taken = small.TakeBytes();
    EXPECT_EQ(taken, ToBytes(large.Bytes()));
    EXPECT_TRUE(small.Bytes().empty());
}

TEST(Archive, LoadCopyOutlivesItsSource)
{
    // Held on the heap so that the source can be destroyed before the first read.
    auto source = std::make_unique<Bytes>(Bytes{0x02, 'o', 'k'});
    Archive in = Archive::ForLoadingCopy(*source);
    source.reset();
    EXPECT_EQ(in.ReadString(), "ok");
}

TEST(Archive, WrongDirectionIsRefused)
{
    Archive out;
    EXPECT_TRUE(out.IsStoring());
    try {
        out.ReadUInt8();
        // FAIL returns from the test and does not throw, so the catch block below cannot hide a
        // call that was wrongly accepted.
        FAIL();
    } catch (const ArchiveException& e) {
        EXPECT_EQ(e.GetCause(), ArchiveException::writeOnly);
    }
    Bytes bytes{1, 2, 3};
    Archive in = Archive::ForLoading(bytes);
    EXPECT_TRUE(in.IsLoading());
    try {
        in.WriteUInt8(1);
        FAIL();
    } catch (const ArchiveException& e) {
        EXPECT_EQ(e.GetCause(), ArchiveException::readOnly);
    }
}

TEST(Archive, StoringANonSerialisableClassIsRefused)
{
    ObjTCreatable c;
    Archive out;
    try {
        // The refusal comes while storing, so a class that could not be loaded again never gets
        // into an archive this way.
        out.WriteObject(&c);
        FAIL();
    } catch (const ArchiveException& e) {
        EXPECT_EQ(e.GetCause(), ArchiveException::badClass);
    }
}

// --- hostile input ------------------------------------------------------------

TEST(ArchiveHostile, EveryTruncationFailsCleanly)
{
    // A list of nested nodes, messages and collections: every proper prefix
    // must fail with an archive exception and free what it had created.
    auto list = std::make_unique<px::ObList>();
    // The text lengths are chosen so that cuts fall inside different prefix forms: 300 and 260 use
    // the 16-bit length, and the 70000 characters of the string list use the 32-bit one.
    for (int i = 0; i < 3; ++i) {
        auto* node = new ObjTNode;
        node->value = i;
        auto* child = new ObjTDerivedNode;
        child->extra = std::string(300, 'e');
        node->child = child;
        list->AddTail(node);
        list->AddTail(new ObjTMessage(static_cast<std::uint16_t>(i), "p", std::string(260, 'w'), ""));
    }
    auto* strings = new px::StringList{"one", "two", std::string(70000, 'l')};
    list->AddTail(strings);
    auto* map = new px::MapStringToOb;
    map->SetAt("k", new ObjTMessage(9, "", "", ""));
    list->AddTail(map);

    Archive out;
    out.WriteObject(list.get());
    const Bytes full = ToBytes(out.Bytes());
    // Taken after the source objects were built, because they stay alive throughout the loop.
    const int liveBefore = ObjTCounted::live;

    // Tries each length within 2000 bytes of either end and then steps by 97 in between, where
    // nearly everything is the 70000-character text. The full length is left out, since it must
    // succeed.
    for (std::size_t n = 0; n < full.size(); n += (n < 2000 || full.size() - n < 2000) ? 1 : 97) {
        Archive in = Archive::ForLoading(full.data(), n);
        try {
            // Declared inside the try block, so an object that does load is destroyed before the
            // leak check.
            std::unique_ptr<px::Object> obj(in.ReadObject());
            ADD_FAILURE() << "prefix of " << n << " bytes loaded";
        } catch (const ArchiveException& e) {
            EXPECT_EQ(e.GetCause(), ArchiveException::endOfFile) << n;
        }
        ASSERT_EQ(ObjTCounted::live, liveBefore) << "leak at prefix " << n;
    }

    // The uncut bytes must load, which proves that the failures above came from the cuts alone.
    Archive in = Archive::ForLoading(full);
    std::unique_ptr<px::Object> back(in.ReadObject());
    EXPECT_TRUE(in.AtEnd());
    auto* backList = px::DynamicCast<px::ObList>(back.get());
    ASSERT_NE(backList, nullptr);
    EXPECT_EQ(backList->GetCount(), list->GetCount());
}

TEST(ArchiveHostile, LengthsAndCountsBeyondTheDataFailFast)
{
    // Each row promises more data than it holds and must end as endOfFile, not as a huge
    // allocation or a long loop. 00 CA 9A 3B is 1000000000 with ten bytes or fewer behind it. The
    // odd-byte row needs four bytes for its two units and has three. The class name row claims
    // 0x20 characters and supplies two.
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(Archive&)> read;
    } cases[] = {
        {"text 32-bit length", {0xFF, 0xFF, 0xFF, 0x00, 0xCA, 0x9A, 0x3B, 'a', 'b'},
         [](Archive& a) { a.ReadString(); }},
        {"text 16-bit length", {0xFF, 0x00, 0x10, 'a'}, [](Archive& a) { a.ReadString(); }},
        {"wide text length", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0},
         [](Archive& a) { a.ReadString(); }},
        {"wide text odd byte", {0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b'}, [](Archive& a) { a.ReadString(); }},
        {"count 1e9", {0xFF, 0xFF, 0x00, 0xCA, 0x9A, 0x3B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         [](Archive& a) { a.ReadCount(); }},
        {"list of 1e9", {0xFF, 0xFF, 0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         [](Archive& a) { px::ObList l; l.Serialize(a); }},
        {"array of 1e9", {0xFF, 0xFF, 0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         [](Archive& a) { px::ObArray l; l.Serialize(a); }},
        {"string list of 4e9", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
         [](Archive& a) { px::StringList l; l.Serialize(a); }},
        {"value map of 65534", {0xFE, 0xFF, 0, 0, 0, 0, 0}, [](Archive& a) { px::MapStringToUInt32 m; m.Serialize(a); }},
        {"class name length", {0xFF, 0xFF, 0x01, 0x00, 0x20, 0x00, 'O', 'b'},
         [](Archive& a) { ReadOwned(a); }},
        {"empty input", {}, [](Archive& a) { ReadOwned(a); }},
        {"half a tag", {0xFF}, [](Archive& a) { ReadOwned(a); }},
        {"long tag without index", {0xFF, 0x7F, 0x01}, [](Archive& a) { ReadOwned(a); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadCause(c.bytes, c.read), ArchiveException::endOfFile) << c.what;
}

TEST(ArchiveHostile, BadClassesAndIndexes)
{
    const Bytes msg{0x00, 0x00, 0x00, 0x00, 0x00};
    const px::RuntimeClass* const any = nullptr;
    const px::RuntimeClass* const counted = PX_RUNTIME_CLASS(ObjTCounted);
    // In rows that start with a complete message, ObjTMessage is class 1 and the message object 2.
    // So 0x8002 asks for a class where an object stands, and 0x0001 asks for an object where a
    // class stands; both are badIndex. The wrong-base rows name known classes that do not derive
    // from ObjTCounted, which is badClass.
    struct Case {
        const char* what;
        Bytes bytes;
        ArchiveException::Cause cause;
        int reads;                        // objects read; the last one fails
        const px::RuntimeClass* expected; // for the last read
        // Whether repeated references are allowed. Rows about unused object indexes set it, since
        // otherwise the refusal of any repeat would give the same badIndex and hide what they
        // test.
        bool shared;
    } cases[] = {
        {"unknown class", NewClassTag("CNoSuchClass"), ArchiveException::badClass, 1, any, false},
        {"name with a zero byte", NewClassTag(std::string("ObjTEmpty\0x", 11)), ArchiveException::badClass, 1, any, false},
        {"names are case-sensitive", NewClassTag("objtempty"), ArchiveException::badClass, 1, any, false},
        {"abstract class", NewClassTag("ObjTAbstract", px::RuntimeClass::kNoSchema), ArchiveException::badClass, 1, any, false},
        {"creatable, not serialisable", NewClassTag("ObjTCreatable", px::RuntimeClass::kNoSchema),
         ArchiveException::badClass, 1, any, false},
        {"the root class", NewClassTag("Object", px::RuntimeClass::kNoSchema), ArchiveException::badClass, 1, any, false},
        {"schema mismatch", NewClassTag("ObjTMessage", 2), ArchiveException::badSchema, 1, any, false},
        {"schema mismatch the other way", NewClassTag("ObjTSchema2", 1), ArchiveException::badSchema, 1, any, false},
        {"class name too long", NewClassTag(std::string(300, 'C')), ArchiveException::badClass, 1, any, false},
        {"wrong base", Concat({NewClassTag("ObjTMessage"), msg}), ArchiveException::badClass, 1, counted, false},
        {"wrong base by class index", Concat({NewClassTag("ObjTMessage"), msg, {0x01, 0x80}, msg}),
         ArchiveException::badClass, 2, counted, false},
        {"class index 0", {0x00, 0x80}, ArchiveException::badIndex, 1, any, false},
        {"class index unused", {0x05, 0x80}, ArchiveException::badIndex, 1, any, false},
        {"long class index unused", {0xFF, 0x7F, 0x05, 0x00, 0x00, 0x80}, ArchiveException::badIndex, 1, any, false},
        {"object index unused", {0x05, 0x00}, ArchiveException::badIndex, 1, any, true},
        {"long object index unused", {0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00}, ArchiveException::badIndex, 1, any, true},
        {"class index naming an object", Concat({NewClassTag("ObjTMessage"), msg, {0x02, 0x80}}),
         ArchiveException::badIndex, 2, any, false},
        {"object index naming a class", Concat({NewClassTag("ObjTMessage"), msg, {0x01, 0x00}}),
         ArchiveException::badIndex, 2, any, true},
        {"repeated reference without sharing", Concat({NewClassTag("ObjTMessage"), msg, {0x02, 0x00}}),
         ArchiveException::badIndex, 2, any, false},
        {"repeated reference of the wrong class", Concat({NewClassTag("ObjTMessage"), msg, {0x02, 0x00}}),
         ArchiveException::badClass, 2, counted, true},
        {"self reference while loading", Concat({NewClassTag("ObjTNode"), {0, 0, 0, 0}, {0x02, 0x00}}),
         ArchiveException::badIndex, 1, any, false},
        {"reference to an object whose load failed",
         Concat({NewClassTag("ObjTNode"), {0, 0, 0, 0}, {0x05, 0x80}, {0x02, 0x00}}),
         ArchiveException::badIndex, 2, any, true},
    };
    const int liveBefore = ObjTCounted::live;
    for (const Case& c : cases) {
        auto cause = LoadCause(c.bytes, [&](Archive& a) {
            a.SetAllowSharedReferences(c.shared);
            // Local to the lambda, so everything loaded is freed before the live count is checked,
            // also when the last read throws. A row in which a repeated reference succeeds must
            // not be added, as two entries would own one object.
            std::vector<std::unique_ptr<px::Object>> loaded;
            // In the last row the node becomes object 2, but its child asks for the unused class
            // 5, so the first read throws. The second read then asks for object 2 and must get
            // badIndex, not a pointer to the node that was discarded.
            for (int i = 0; i < c.reads; ++i) {
                try {
                    loaded.emplace_back(a.ReadObject(i + 1 == c.reads ? c.expected : nullptr));
                } catch (const ArchiveException&) {
                    // Only the last read's exception counts as the case's result.
                    if (i + 1 == c.reads)
                        throw;
                    // The case's first read fails on purpose; go on reading.
                }
            }
        });
        EXPECT_EQ(cause, c.cause) << c.what;
        EXPECT_EQ(ObjTCounted::live, liveBefore) << c.what;
    }

    // A second wide mark stands where the length should be. The expected cause is generic and not
    // endOfFile, although no data follows.
    EXPECT_EQ(LoadCause({0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF}, [](Archive& a) { a.ReadString(); }),
              ArchiveException::generic);
}

TEST(ArchiveHostile, NestingIsBounded)
{
    // depth nodes, each the child of the one before.
    auto build = [](int depth) {
        auto root = std::make_unique<ObjTNode>();
        ObjTNode* at = root.get();
        // Starts at 1 because the root already counts as the first level.
        for (int i = 1; i < depth; ++i) {
            auto* next = new ObjTNode;
            at->child = next;
            at = next;
        }
        return root;
    };
    {
        // Exactly the maximum must work for storing and loading alike; the next block adds one
        // level and is refused while storing, so such an archive is never produced.
        auto ok = build(Archive::kDefaultMaxDepth);
        Archive out;
        out.WriteObject(ok.get());
        Archive in = Archive::ForLoading(out.Bytes());
        std::unique_ptr<px::Object> back(in.ReadObject());
        EXPECT_TRUE(in.AtEnd());
    }
    {
        auto tooDeep = build(Archive::kDefaultMaxDepth + 1);
        Archive out;
        try {
            out.WriteObject(tooDeep.get());
            FAIL();
        } catch (const ArchiveException& e) {
            EXPECT_EQ(e.GetCause(), ArchiveException::tooDeep);
        }
    }

    // Hand-made: a node, then ever more nodes by class index, far deeper
    // than allowed, as a hostile sender would.
    Bytes deep = Concat({NewClassTag("ObjTNode"), {0, 0, 0, 0}});
    // Each step is one node: class index 1, then the value 0. Its child is simply the next step,
    // so without the bound the loader would recurse 100000 levels and could exhaust the stack.
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {0x01, 0x80, 0, 0, 0, 0});
    const int liveBefore = ObjTCounted::live;
    EXPECT_EQ(LoadCause(deep, [](Archive& a) { ReadOwned(a); }), ArchiveException::tooDeep);
    // The nodes created before the bound was hit must have been freed as the exception passed
    // through them.
    EXPECT_EQ(ObjTCounted::live, liveBefore);

    // Collections nest too: lists in lists.
    Bytes lists = Concat({NewClassTag("ObList"), {0x01, 0x00}});
    // Each step is a list of class 1 holding one element, which is the next list. The innermost of
    // the 1001 lists promises an element that never comes. The default bound stops the load before
    // that point; with a bound of 2000 the same bytes are read to their end and give endOfFile.
    for (int i = 0; i < 1000; ++i)
        lists.insert(lists.end(), {0x01, 0x80, 0x01, 0x00});
    EXPECT_EQ(LoadCause(lists, [](Archive& a) { ReadOwned(a); }), ArchiveException::tooDeep);

    // The bound can be changed per archive.
    EXPECT_EQ(LoadCause(lists, [](Archive& a) { a.SetMaxDepth(2000); ReadOwned(a); }),
              ArchiveException::endOfFile);
}
