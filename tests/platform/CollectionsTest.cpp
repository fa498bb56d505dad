/*
 * Exercises the px object, string and value collections through two routes: direct calls, and
 * archives whose bytes are compared literally. Small helpers build heap objects, run a
 * collection's Serialize into or out of an in-memory Archive, and turn a load failure into its
 * cause code. The fixture compares the number of live ObjTCounted instances before and after a
 * test, so a leaked or doubly deleted counted element fails even a test that never mentions
 * ownership. Expected bytes depend on order within one archive: the first object of a class
 * carries a new-class tag, and later ones refer back to it.
 */
#include "platform/Collections.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ObjectTestClasses.h"
#include "platform/Archive.h"

using px::Archive;
using px::ArchiveException;

namespace {

// The caller owns the returned object until it is handed to an owning collection. One that is
// dropped shows up as a count mismatch in TearDown.
ObjTCounted* Counted(std::int32_t value)
{
    auto* obj = new ObjTCounted;
    obj->value = value;
    return obj;
}

// Null and an object of another class both give -1. The tests store only non-negative values, so
// -1 cannot be mistaken for a real element.
std::int32_t ValueOf(const px::Object* obj)
{
    auto* counted = px::DynamicCast<ObjTCounted>(obj);
    return counted != nullptr ? counted->value : -1;
}

// Calls Serialize directly instead of WriteObject, so the bytes begin with the collection's
// element count and carry no class tag for the collection itself.
Bytes StorePlain(px::Object& obj)
{
    Archive out;
    obj.Serialize(out);
    return ToBytes(out.Bytes());
}

// The AtEnd check catches a loader that reads the right elements but leaves bytes behind. The
// object passed in may already hold elements.
void LoadPlain(px::Object& obj, const Bytes& bytes)
{
    Archive in = Archive::ForLoading(bytes);
    obj.Serialize(in);
    EXPECT_TRUE(in.AtEnd());
}

// Returns none when loading succeeds, so a case that should fail but doesn't shows up as a wrong
// cause. Exceptions of other types pass through to the test.
ArchiveException::Cause LoadPlainCause(px::Object& obj, const Bytes& bytes)
{
    Archive in = Archive::ForLoading(bytes);
    try {
        obj.Serialize(in);
    } catch (const ArchiveException& e) {
        return e.GetCause();
    }
    return ArchiveException::none;
}

// One ObjTCounted with value 5, the value being four bytes with the lowest first. It holds the
// new-class form, so it fits only where the class first appears in an archive.
const Bytes kCounted5 = Concat({NewClassTag("ObjTCounted"), {5, 0, 0, 0}});

} // namespace

class Collections : public ::testing::Test {
protected:
    void SetUp() override { liveBefore_ = ObjTCounted::live; }
    // Runs after the test body has returned, when its local collections are already destroyed, so
    // whatever they own must be gone by now.
    void TearDown() override { EXPECT_EQ(ObjTCounted::live, liveBefore_) << "objects leaked or lost"; }
    int liveBefore_ = 0;
};

TEST_F(Collections, ObListFormAndRoundTrip)
{
    px::ObList list;
    list.AddTail(Counted(1));
    list.AddTail(Counted(2));
    list.AddHead(Counted(0));
    const Bytes bytes = StorePlain(list);
    // The count 3 is a 16-bit value, low byte first. The first element names its class; the next
    // two start with 01 80, that is 0x8001, which refers back to that class, followed by their own
    // values.
    EXPECT_EQ(bytes, Concat({{0x03, 0x00}, NewClassTag("ObjTCounted"), {0, 0, 0, 0}, {0x01, 0x80, 1, 0, 0, 0},
                             {0x01, 0x80, 2, 0, 0, 0}}));

    px::ObList back;
    LoadPlain(back, bytes);
    ASSERT_EQ(back.GetCount(), 3u);
    EXPECT_EQ(ValueOf(back.GetAt(0)), 0);
    EXPECT_EQ(ValueOf(back.GetAt(1)), 1);
    EXPECT_EQ(ValueOf(back.GetTail()), 2);
    // Reading one past the last index gives null, not an exception.
    EXPECT_EQ(back.GetAt(3), nullptr);
}

TEST_F(Collections, ObListOperations)
{
    px::ObList list;
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.RemoveHead(), nullptr);
    ObjTCounted* a = Counted(1);
    ObjTCounted* b = Counted(2);
    ObjTCounted* c = Counted(3);
    auto pos = list.AddTail(a);
    list.InsertAfter(pos, c);
    // The list goes from 1 to 1, 3 and then to 1, 2, 3, which checks insertion on both sides of a
    // position.
    list.InsertBefore(list.Find(c), b);
    EXPECT_EQ(ValueOf(list.GetAt(1)), 2);
    EXPECT_TRUE(list.Remove(b));
    // The second Remove must come before the delete, while b is still a valid pointer. Remove only
    // unlinks, so the test frees b itself, and likewise c after RemoveTail.
    EXPECT_FALSE(list.Remove(b));
    delete b;
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindIndex(1), list.Find(c));
    // Two elements are left, so index 2 has no position and gives end().
    EXPECT_EQ(list.FindIndex(2), list.end());
    EXPECT_EQ(list.RemoveTail(), c);
    delete c;
    std::vector<std::int32_t> seen;
    for (px::Object* obj : list)
        seen.push_back(ValueOf(obj));
    EXPECT_EQ(seen, std::vector<std::int32_t>{1});
}

TEST_F(Collections, LoadingAddsToWhatIsThere)
{
    px::ObList list;
    list.AddTail(Counted(9));
    // Loading appends: the existing 9 stays at the head and the loaded 5 becomes the tail.
    LoadPlain(list, Concat({{0x01, 0x00}, kCounted5}));
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(ValueOf(list.GetHead()), 9);
    EXPECT_EQ(ValueOf(list.GetTail()), 5);
}

TEST_F(Collections, OwnershipDecidesWhatTheDestructorDeletes)
{
    const int live = ObjTCounted::live;
    {
        px::ObList owning;
        owning.AddTail(Counted(1));
        px::MapStringToOb map;
        map.SetAt("x", Counted(2));
        px::ObArray array;
        // Growing to index 3 leaves slots 0 to 2 null, so the destructor also has to cope with
        // empty slots. Just one object is added, which is why the live count rises by three over
        // the three collections.
        array.SetAtGrow(3, Counted(3));
        EXPECT_EQ(ObjTCounted::live, live + 3);
    }
    EXPECT_EQ(ObjTCounted::live, live);

    auto kept = std::make_unique<ObjTCounted>();
    {
        px::ObList refs;
        // Without this call the list would delete an object that the unique_ptr also owns. Holding
        // the pointer twice makes no difference, since neither entry owns it.
        refs.SetOwnsElements(false);
        refs.AddTail(kept.get());
        refs.AddTail(kept.get());
    }
    EXPECT_EQ(ObjTCounted::live, live + 1);
    // Freed here so that the count at the end of the test is back to the starting value.
    kept.reset();

    // The same object twice is deleted once.
    px::ObList twice;
    ObjTCounted* shared = Counted(4);
    twice.AddTail(shared);
    twice.AddTail(shared);
    // Called explicitly so the count can be checked while the list still exists. The list is left
    // empty, so its destructor has nothing to delete again.
    twice.DeleteAll();
    EXPECT_TRUE(twice.IsEmpty());
    EXPECT_EQ(ObjTCounted::live, live);
}

TEST_F(Collections, ObArrayKeepsNullSlots)
{
    px::ObArray array;
    array.SetAtGrow(0, Counted(0));
    array.SetAtGrow(3, Counted(3));
    EXPECT_EQ(array.GetSize(), 4u);
    EXPECT_EQ(array.GetUpperBound(), 3);
    EXPECT_EQ(array.GetAt(1), nullptr);
    // An index beyond the size reads as null, just like an empty slot. GetSize is needed to tell
    // the two apart.
    EXPECT_EQ(array[7], nullptr);

    const Bytes bytes = StorePlain(array);
    // The count covers slots, not objects: four entries, with 00 00 standing for each null. Nulls
    // do not disturb the class reference, so the last element still uses 0x8001.
    EXPECT_EQ(bytes, Concat({{0x04, 0x00}, NewClassTag("ObjTCounted"), {0, 0, 0, 0}, {0x00, 0x00},
                             {0x00, 0x00}, {0x01, 0x80, 3, 0, 0, 0}}));

    px::ObArray back;
    LoadPlain(back, bytes);
    ASSERT_EQ(back.GetSize(), 4u);
    EXPECT_EQ(ValueOf(back[0]), 0);
    EXPECT_EQ(back[1], nullptr);
    EXPECT_EQ(back[2], nullptr);
    EXPECT_EQ(ValueOf(back[3]), 3);
}

TEST_F(Collections, ObArrayOperations)
{
    px::ObArray array;
    // The elements are stack objects, so an owning array would delete memory that did not come
    // from new.
    array.SetOwnsElements(false);
    ObjTCounted a, b, c;
    EXPECT_EQ(array.Add(&a), 0u);
    EXPECT_EQ(array.Add(&c), 1u);
    array.InsertAt(1, &b);
    EXPECT_EQ(array[1], &b);
    EXPECT_EQ(array[2], &c);
    // With three elements present, inserting at 5 pads slots 3 and 4 with null and gives size 6.
    // RemoveAt(3, 3) then drops slots 3 to 5, back to size 3.
    array.InsertAt(5, &a);
    EXPECT_EQ(array.GetSize(), 6u);
    EXPECT_EQ(array[4], nullptr);
    array.RemoveAt(3, 3);
    EXPECT_EQ(array.GetSize(), 3u);
    // Removing two from index 2 would reach index 3, beyond the last slot. SetAt(3) fails as well,
    // because only SetAtGrow may extend the array.
    EXPECT_THROW(array.RemoveAt(2, 2), std::out_of_range);
    EXPECT_THROW(array.SetAt(3, &a), std::out_of_range);
    array.SetAt(0, nullptr);
    EXPECT_EQ(array[0], nullptr);
    array.SetSize(1);
    EXPECT_EQ(array.GetSize(), 1u);

    // Index kMaxSize would need kMaxSize + 1 slots, so both calls pass the limit by exactly one.
    // The size check after them shows that a refused growth leaves the array as it was.
    EXPECT_THROW(array.SetAtGrow(px::ObArray::kMaxSize, &a), px::MemoryException);
    EXPECT_THROW(array.SetSize(px::ObArray::kMaxSize + 1), px::MemoryException);
    EXPECT_EQ(array.GetSize(), 1u);
}

TEST_F(Collections, MapStringToObIsSortedAndCaseSensitive)
{
    px::MapStringToOb map;
    // SetAt returns the value it displaces, and null when the key is new.
    EXPECT_EQ(map.SetAt("b", Counted(2)), nullptr);
    map.SetAt("a", Counted(1));
    map.SetAt("B", Counted(3));
    EXPECT_EQ(map.GetCount(), 3u);
    EXPECT_EQ(ValueOf(map.Lookup("B")), 3);
    EXPECT_EQ(map.Lookup("A"), nullptr);
    px::Object* found = nullptr;
    EXPECT_TRUE(map.Lookup("a", found));
    EXPECT_EQ(ValueOf(found), 1);

    // Byte order: "B" (0x42) before "a" and "b".
    const Bytes bytes = StorePlain(map);
    // Each key is a length byte and its text, followed by the object. Insertion order was b, a, B,
    // so the new-class tag moves to B, the first entry written.
    EXPECT_EQ(bytes, Concat({{0x03, 0x00}, {0x01, 'B'}, NewClassTag("ObjTCounted"), {3, 0, 0, 0},
                             {0x01, 'a'}, {0x01, 0x80, 1, 0, 0, 0}, {0x01, 'b'}, {0x01, 0x80, 2, 0, 0, 0}}));

    px::MapStringToOb back;
    LoadPlain(back, bytes);
    EXPECT_EQ(back.GetCount(), 3u);
    EXPECT_EQ(ValueOf(back.Lookup("b")), 2);

    // The displaced object is no longer the map's to delete; the caller receives it and must free
    // it.
    px::Object* old = map.SetAt("b", Counted(20));
    EXPECT_EQ(ValueOf(old), 2);
    delete old;
    // DeleteKey frees the object along with the entry. RemoveKey only drops the entry, so the
    // pointer is looked up beforehand and deleted by hand.
    EXPECT_TRUE(map.DeleteKey("b"));
    EXPECT_FALSE(map.DeleteKey("b"));
    px::Object* a = map.Lookup("a");
    EXPECT_TRUE(map.RemoveKey("a"));
    delete a;
    EXPECT_EQ(map.GetCount(), 1u);
}

TEST_F(Collections, HostileCollectionContent)
{
    // The back-reference form of the same object, valid only after kCounted5 has introduced the
    // class in the same archive.
    const Bytes counted{0x01, 0x80, 5, 0, 0, 0};
    // Each case pairs malformed bytes with the cause they must raise. A null element is refused by
    // lists and maps, but an array accepts it: in the array case the first slot passes and the
    // second fails on its class. The truncated map promises two entries and ends after the second
    // key.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<px::Object>()> make;
        Bytes bytes;
        ArchiveException::Cause cause;
    } cases[] = {
        {"null in a list", [] { return std::make_unique<px::ObList>(); },
         Concat({{0x02, 0x00}, kCounted5, {0x00, 0x00}}), ArchiveException::badIndex},
        {"null in a map", [] { return std::make_unique<px::MapStringToOb>(); },
         Concat({{0x01, 0x00}, {0x01, 'k'}, {0x00, 0x00}}), ArchiveException::badIndex},
        {"duplicate map key", [] { return std::make_unique<px::MapStringToOb>(); },
         Concat({{0x02, 0x00}, {0x01, 'k'}, kCounted5, {0x01, 'k'}, counted}), ArchiveException::generic},
        {"element of another class", [] { return std::make_unique<ObjTMessageList>(); },
         Concat({{0x01, 0x00}, kCounted5}), ArchiveException::badClass},
        {"element class on an array",
         [] { return std::make_unique<px::ObArray>(PX_RUNTIME_CLASS(ObjTMessage)); },
         Concat({{0x02, 0x00}, {0x00, 0x00}, kCounted5}), ArchiveException::badClass},
        {"truncated map", [] { return std::make_unique<px::MapStringToOb>(); },
         Concat({{0x02, 0x00}, {0x01, 'k'}, kCounted5, {0x01, 'l'}}), ArchiveException::endOfFile},
    };
    for (const Case& c : cases) {
        // A fresh collection per case, destroyed at the end of the iteration. Elements read before
        // the failure must go with it, or TearDown reports them.
        auto collection = c.make();
        EXPECT_EQ(LoadPlainCause(*collection, c.bytes), c.cause) << c.what;
    }
}

TEST_F(Collections, ElementsLoadedBeforeAFailureStay)
{
    px::ObList list;
    // The count says three. Values 5 and 6 load, then 0x8009 refers to an index this archive never
    // assigned. The two loaded elements stay in the list, which owns and later deletes them.
    EXPECT_EQ(LoadPlainCause(list, Concat({{0x03, 0x00}, kCounted5, {0x01, 0x80, 6, 0, 0, 0}, {0x09, 0x80}})),
              ArchiveException::badIndex);
    ASSERT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(ValueOf(list.GetTail()), 6);
}

TEST_F(Collections, StringListFormAndOperations)
{
    px::StringList list{"ab", ""};
    list.AddTail(std::string(300, 'z'));
    const Bytes bytes = StorePlain(list);
    // Count 2, "ab" with its length byte 3, the empty string 1, then the long string with a
    // three-byte length and 300 characters. A length too big for one byte is written as FF and a
    // 16-bit value: 2C 01 is 0x012C, or 300.
    ASSERT_EQ(bytes.size(), 2u + 3u + 1u + 3u + 300u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), (Bytes{0x03, 0x00, 0x02, 'a', 'b', 0x00, 0xFF, 0x2C, 0x01}));

    px::StringList back;
    LoadPlain(back, bytes);
    EXPECT_EQ(back, list);

    EXPECT_TRUE(back.Contains("ab"));
    EXPECT_FALSE(back.Contains("AB"));
    EXPECT_EQ(back.GetAt(1), "");
    // Index 9 does not exist, yet the result equals that of the stored empty string at index 1.
    // Only the count distinguishes them.
    EXPECT_EQ(back.GetAt(9), "");
    EXPECT_TRUE(back.Remove(""));
    EXPECT_EQ(back.GetCount(), 2u);
    back.InsertAfter(back.Find("ab"), "cd");
    EXPECT_EQ(back.GetAt(1), "cd");
    EXPECT_EQ(back.RemoveHead(), "ab");
    EXPECT_EQ(back.GetHead(), "cd");
    back.RemoveAll();
    EXPECT_EQ(back.RemoveTail(), "");
    EXPECT_EQ(back.GetTail(), "");
}

TEST_F(Collections, MapStringToUInt32Form)
{
    px::MapStringToUInt32 members;
    members.SetAt("Guest", 0);
    members.SetAt("Administrators", 1);
    members.SetAt("guest", 0x01020304);
    const Bytes bytes = StorePlain(members);
    // Keys are in byte order, so uppercase Guest precedes guest although it was added first anyway
    // and Administrators was not. 0E is the key length 14, and 0x01020304 is stored as 4, 3, 2, 1.
    EXPECT_EQ(bytes, Concat({{0x03, 0x00}, {0x0E}, Text("Administrators"), {1, 0, 0, 0}, {0x05},
                             Text("Guest"), {0, 0, 0, 0}, {0x05}, Text("guest"), {4, 3, 2, 1}}));

    px::MapStringToUInt32 back;
    LoadPlain(back, bytes);
    EXPECT_EQ(back, members);
    EXPECT_EQ(back.Lookup("guest"), 0x01020304u);
    // A missing key gives nullopt, which keeps it distinct from a stored 0 such as Guest's.
    EXPECT_EQ(back.Lookup("GUEST"), std::nullopt);
    EXPECT_TRUE(back.RemoveKey("Guest"));
    EXPECT_FALSE(back.Contains("Guest"));

    // A repeated key takes the later value.
    px::MapStringToUInt32 repeated;
    // MapStringToOb rejects the same situation with a generic cause; here there is no object to
    // own, and the count stays 1.
    LoadPlain(repeated, Concat({{0x02, 0x00}, {0x01, 'k'}, {1, 0, 0, 0}, {0x01, 'k'}, {2, 0, 0, 0}}));
    EXPECT_EQ(repeated.GetCount(), 1u);
    EXPECT_EQ(repeated.Lookup("k"), 2u);
}

TEST_F(Collections, NestedCollectionsWithClassIdentity)
{
    // A derived collection written with its class identity, holding
    // collections, comes back as the same classes.
    px::ObList outer;
    auto* messages = new ObjTMessageList;
    messages->AddTail(new ObjTMessage(22, "Bob", "", ""));
    outer.AddTail(messages);
    auto* map = new px::MapStringToOb;
    map->SetAt("svc", Counted(8));
    auto* inner = new px::ObArray;
    // Slot 0 stays null, so a null is also carried through a collection nested two levels deep.
    inner->SetAtGrow(1, Counted(9));
    map->SetAt("arr", inner);
    outer.AddTail(map);
    outer.AddTail(new px::StringList{"x"});
    auto* values = new px::MapStringToUInt32;
    values->SetAt("m", 1);
    outer.AddTail(values);

    Archive out;
    // WriteObject records the class of the outer list too, so the reader can create the objects
    // itself. The bytes then need no prepared collection, unlike with LoadPlain.
    out.WriteObject(&outer);
    Archive in = Archive::ForLoading(out.Bytes());
    // The caller owns the result. Deleting the outer list deletes the nested collections and,
    // through them, their counted elements.
    std::unique_ptr<px::ObList> back(in.ReadObjectAs<px::ObList>());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(in.AtEnd());
    ASSERT_EQ(back->GetCount(), 4u);

    auto* backMessages = px::DynamicCast<ObjTMessageList>(back->GetAt(0));
    ASSERT_NE(backMessages, nullptr);
    EXPECT_EQ(backMessages->ElementClass(), PX_RUNTIME_CLASS(ObjTMessage));
    auto* msg = px::DynamicCast<ObjTMessage>(backMessages->GetHead());
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->param1, "Bob");

    auto* backMap = px::DynamicCast<px::MapStringToOb>(back->GetAt(1));
    ASSERT_NE(backMap, nullptr);
    EXPECT_EQ(ValueOf(backMap->Lookup("svc")), 8);
    auto* backInner = px::DynamicCast<px::ObArray>(backMap->Lookup("arr"));
    ASSERT_NE(backInner, nullptr);
    EXPECT_EQ(backInner->GetAt(0), nullptr);
    EXPECT_EQ(ValueOf(backInner->GetAt(1)), 9);

    auto* backStrings = px::DynamicCast<px::StringList>(back->GetAt(2));
    ASSERT_NE(backStrings, nullptr);
    EXPECT_EQ(backStrings->GetHead(), "x");
    auto* backValues = px::DynamicCast<px::MapStringToUInt32>(back->GetAt(3));
    ASSERT_NE(backValues, nullptr);
    EXPECT_EQ(backValues->Lookup("m"), 1u);
}
