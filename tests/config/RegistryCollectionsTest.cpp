/*
 * Saves and loads lists, arrays and maps of objects that have a registry form, then checks both
 * the keys and the objects in memory. Keys are seeded with PutRecord or by saving a collection; on
 * loading, an element factory decides which class, if any, is made for a child key. Child names
 * differ by kind: a list numbers its elements afresh, an array uses the index, a map uses its own
 * key. Comparing CTestRecord::live before and after an operation shows whether replaced or failed
 * elements were deleted.
 */
#include "config/RegistryCollections.h"

#include "config/RegistryAccess.h"
#include "ConfigTestRecords.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Shared base of the collection tests. The machine member is constructed before SetUp sets the
// root, and both happen anew for each test.
class RegistryCollectionsTest : public ::testing::Test {
protected:
    void SetUp() override { SetRegistryRoot("Orlo Software", "Pontrix 2"); }

    // A record written straight into the registry, as another program would.
    static void PutRecord(const std::string& path, const std::string& type, const std::string& name,
                          std::uint32_t value = 0)
    {
        // An empty type leaves the Type value out altogether. That suits ElementsOfClass, which
        // loads such records, and gives the by-name factories a child with no class to go by.
        if (!type.empty()) {
            ASSERT_TRUE(WriteText(path, std::string("Type"), type));
        }
        ASSERT_TRUE(WriteText(path, std::string("Name"), name));
        ASSERT_TRUE(WriteDWORD(path, "Value", value));
    }

    // Collects the names in list order. The cast result is used unchecked, so the list may hold
    // only CTestRecord objects or classes derived from it.
    static std::vector<std::string> Names(const CLockableList& list)
    {
        std::vector<std::string> names;
        for (px::Object* obj : list)
            names.push_back(px::DynamicCast<CTestRecord>(obj)->name);
        return names;
    }

    static CTestRecord* Record(px::Object* obj) { return px::DynamicCast<CTestRecord>(obj); }

    // Can another thread take the lock? (A lock left held hangs here.)
    template <class C>
    static void ExpectUnlocked(const C& collection)
    {
        // A second thread is essential: the holder of the lock can take it again, so trying it on
        // the calling thread would succeed even if the lock had been left held.
        std::thread([&] {
            collection.Lock();
            collection.Unlock();
        }).join();
    }

    TempMachine machine;
};

// --- lists ----------------------------------------------------------------------

TEST_F(RegistryCollectionsTest, AListOfTwelveComesBackInRegistryNameOrder)
{
    CLockableList list;
    for (int i = 0; i < 12; ++i)
        list.AddTail(new CTestRecord(std::to_string(i), static_cast<std::uint32_t>(i)));
    // The child name is the prefix plus a running number from 0, so the twelfth element lands in
    // Filter11.
    ASSERT_TRUE(SaveListToRegistry(list, "RequestFilter", "Filter"));
    EXPECT_EQ(ReadText("RequestFilter\\Filter11", "Name", ""), "11");
    EXPECT_EQ(ReadDWORD("RequestFilter\\Filter7", "Value", 0), 7u);

    CLockableList loaded;
    ASSERT_TRUE(LoadListFromRegistry(loaded, "RequestFilter", ElementsOfClass<CTestRecord>()));
    // A round trip does not keep the order of more than ten elements: children load in text order,
    // which puts 10 and 11 between 1 and 2.
    std::vector<std::string> expected = {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"};
    EXPECT_EQ(Names(loaded), expected);
}

TEST_F(RegistryCollectionsTest, ListSaveReplacesTheWholeKeyUnlessTheOwnerKeepsIt)
{
    // Three leftovers the default mode must clear: a child with a higher number, a value on the
    // key itself, and a deep subtree under a child name that is about to be reused.
    PutRecord("Filters\\Filter5", "", "stale");
    ASSERT_TRUE(WriteText("Filters", std::string("Name"), std::string("owner's value")));
    ASSERT_TRUE(WriteDWORD("Filters\\Filter0\\Deep\\Deeper", "X", 1));

    CLockableList list;
    list.AddTail(new CTestRecord("a", 1));
    list.AddTail(new CTestPlainObject);  // no registry form: left out, takes no number
    list.AddTail(new CTestRecord("b", 2));
    ASSERT_TRUE(SaveListToRegistry(list, "Filters", "Filter"));
    // The plain object takes no number, so "b", third in the list, becomes Filter1 and no gap
    // appears.
    EXPECT_EQ(EnumerateSubKeys("Filters"), (std::vector<std::string>{"Filter0", "Filter1"}));
    EXPECT_EQ(ReadText("Filters\\Filter1", "Name", ""), "b");
    EXPECT_TRUE(EnumerateSubKeys("Filters\\Filter0").empty());
    EXPECT_EQ(ReadText("Filters", "Name", "gone"), "gone");

    // The owner clears its key itself and writes values of its own there.
    DeleteKeyTree("Filter");
    ASSERT_TRUE(WriteText("Filter", std::string("Name"), std::string("Block ads")));
    // AddToKey writes the children without clearing the key first, so the Name written just above
    // survives. Clearing old children is then up to the caller, as done here with DeleteKeyTree.
    ASSERT_TRUE(SaveListToRegistry(list, "Filter", "Criterion", ListSaveMode::AddToKey));
    EXPECT_EQ(ReadText("Filter", "Name", ""), "Block ads");
    EXPECT_EQ(EnumerateSubKeys("Filter"), (std::vector<std::string>{"Criterion0", "Criterion1"}));
}

TEST_F(RegistryCollectionsTest, ListLoadAppendsAndTakesEveryChildWhateverItsName)
{
    PutRecord("List\\Zeta", "", "z");
    PutRecord("List\\alpha", "", "a");
    CLockableList list;
    list.AddTail(new CTestRecord("present", 0));
    ASSERT_TRUE(LoadListFromRegistry(list, "List", ElementsOfClass<CTestRecord>()));
    // Loaded elements go behind those already present. Registry order ignores letter case, so
    // alpha comes before Zeta although 'Z' has the lower character code.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"present", "a", "z"}));
}

// --- arrays ---------------------------------------------------------------------

TEST_F(RegistryCollectionsTest, ArrayPositionsAreRestoredAndStaleHigherKeysLoadAgain)
{
    // Saving an array overwrites the children of its own indexes but leaves other keys alone. With
    // two elements saved, Location5 remains and comes back on the next load.
    PutRecord("Locations\\Location5", "", "stale", 5);
    CLockableArray array;
    array.Add(new CTestRecord("office", 0));
    array.Add(new CTestRecord("lab", 1));
    ASSERT_TRUE(SaveArrayToRegistry(array, "Locations", "Location"));
    EXPECT_EQ(EnumerateSubKeys("Locations"),
              (std::vector<std::string>{"Location0", "Location1", "Location5"}));

    CLockableArray loaded;
    ASSERT_TRUE(LoadArrayFromRegistry(loaded, "Locations", "Location", ElementsOfClass<CTestRecord>()));
    // The highest index found, 5, sets the size to 6; slots 2 to 4 have no key and stay null.
    // ASSERT guards the GetAt calls below.
    ASSERT_EQ(loaded.GetSize(), 6u);
    EXPECT_EQ(Record(loaded.GetAt(0))->name, "office");
    EXPECT_EQ(Record(loaded.GetAt(1))->name, "lab");
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(loaded.GetAt(i), nullptr) << i;
    EXPECT_EQ(Record(loaded.GetAt(5))->name, "stale");
}

TEST_F(RegistryCollectionsTest, ArraySaveSkipsEmptySlots)
{
    CLockableArray array;
    array.SetAtGrow(0, new CTestRecord("a", 0));
    // Growing from one element to index 2 leaves slot 1 null. It gets no key, and the third slot
    // keeps its number as Location2 instead of moving up, so positions survive a reload.
    array.SetAtGrow(2, new CTestRecord("c", 2));
    ASSERT_TRUE(SaveArrayToRegistry(array, "Locations", "Location"));
    EXPECT_EQ(EnumerateSubKeys("Locations"), (std::vector<std::string>{"Location0", "Location2"}));
}

// IndexFromChildName gives the array position, or -1 for a name that has none. The prefix matches
// in any letter case and leading zeros are accepted, so location07 gives 7. After the prefix only
// digits may follow: a sign, a space or a trailing letter rejects the name. The highest accepted
// index is 4194303, and a number too long for an integer must also give -1 rather than wrap round
// to a valid index.
TEST_F(RegistryCollectionsTest, ArrayIndexesComeOnlyFromPrefixAndDecimalNumber)
{
    struct Case {
        const char* name;
        long long index;
    } cases[] = {
        {"Location0", 0},
        {"Location5", 5},
        {"location07", 7},
        {"LOCATION12", 12},
        {"Location4194303", 4194303},
        {"Location4194304", -1},  // more than an array may hold
        {"Location99999999999999999999999", -1},
        {"Location", -1},
        {"LocationX", -1},
        {"Location-1", -1},
        {"Location 1", -1},
        {"Location1a", -1},
        {"Other5", -1},
        {"Loc5", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IndexFromChildName(c.name, "Location"), c.index) << c.name;

    // Children that cannot be placed are skipped; the rest load.
    PutRecord("Locations\\Location1", "", "one");
    PutRecord("Locations\\LocationX", "", "x");
    PutRecord("Locations\\Location99999999999", "", "far");
    PutRecord("Locations\\Other0", "", "other");
    CLockableArray array;
    ASSERT_TRUE(LoadArrayFromRegistry(array, "Locations", "Location", ElementsOfClass<CTestRecord>()));
    // Only Location1 can be placed, so the size is 2 and slot 0 stays null. The skipped children
    // do not make the load fail.
    ASSERT_EQ(array.GetSize(), 2u);
    EXPECT_EQ(array.GetAt(0), nullptr);
    EXPECT_EQ(Record(array.GetAt(1))->name, "one");
}

TEST_F(RegistryCollectionsTest, ArrayLoadReplacesTheElementAtAnIndex)
{
    PutRecord("Locations\\Location0", "", "new");
    CLockableArray array;
    array.Add(new CTestRecord("old", 0));
    array.Add(new CTestRecord("kept", 1));
    // Taken after both elements exist, so an unchanged count after the load means the replaced
    // "old" was deleted. "kept" has no key at its index and is left untouched.
    int before = CTestRecord::live;
    ASSERT_TRUE(LoadArrayFromRegistry(array, "Locations", "Location", ElementsOfClass<CTestRecord>()));
    EXPECT_EQ(CTestRecord::live, before);  // one made, one deleted
    EXPECT_EQ(Record(array.GetAt(0))->name, "new");
    EXPECT_EQ(Record(array.GetAt(1))->name, "kept");
}

// --- maps -----------------------------------------------------------------------

TEST_F(RegistryCollectionsTest, MapSaveDeletesChildrenNoLongerInTheMap)
{
    PutRecord("Services\\Old", "CTestRecord", "Old");
    // Gives the outdated child a subtree, so removing it has to go through every level.
    ASSERT_TRUE(WriteDWORD("Services\\Old\\AccessRights\\Recipient0", "Kind", 1));
    PutRecord("Services\\Older", "CTestRecord", "Older");
    PutRecord("Services\\www", "CTestRecord", "www");  // same key in another letter case

    CLockableMap map;
    map.SetAt("WWW", new CTestRecord("WWW", 8080));
    map.SetAt("SOCKS", new CTestRecord("SOCKS", 1080));
    ASSERT_TRUE(SaveMapToRegistry(map, "Services"));
    // Keys are compared exactly, so the key is written again with the map's name.
    EXPECT_EQ(EnumerateSubKeys("Services"), (std::vector<std::string>{"SOCKS", "WWW"}));
    EXPECT_EQ(ReadDWORD("Services\\WWW", "Value", 0), 8080u);
    EXPECT_EQ(ReadText("Services\\SOCKS", "Type", ""), "CTestRecord");

    // The next save compares the children with the map again, so an entry removed in memory loses
    // its key then.
    map.DeleteKey("SOCKS");
    ASSERT_TRUE(SaveMapToRegistry(map, "Services"));
    EXPECT_EQ(EnumerateSubKeys("Services"), (std::vector<std::string>{"WWW"}));
}

// The Type value names the class to create. A child whose type is missing, empty, unknown or
// outside the CTestRecord family is passed over, and the load still returns true.
TEST_F(RegistryCollectionsTest, PolymorphicMapLoadCreatesTheNamedClassesAndSkipsTheRest)
{
    PutRecord("Map\\one", "CTestRecord", "one", 1);
    PutRecord("Map\\two", "CTestSpecialRecord", "two", 2);
    ASSERT_TRUE(WriteText("Map\\two", std::string("Extra"), std::string("more")));
    PutRecord("Map\\unknown", "CNoSuchClass", "unknown");
    PutRecord("Map\\untyped", "", "untyped");
    PutRecord("Map\\empty", "", "empty");
    ASSERT_TRUE(WriteText("Map\\empty", std::string("Type"), std::string()));
    PutRecord("Map\\case", "ctestrecord", "case");               // class names are exact
    PutRecord("Map\\wrongFamily", "CLockableList", "family");    // exists, not a record
    PutRecord("Map\\plain", "CTestPlainObject", "plain");        // no registry form

    CLockableMap map;
    ASSERT_TRUE(LoadMapFromRegistry(map, "Map", ElementsByClassName<CTestRecord>("Type")));
    ASSERT_EQ(map.GetCount(), 2u);
    EXPECT_EQ(Record(map.Lookup("one"))->value, 1u);
    // The class comes from the stored name, not from the family argument: a CTestSpecialRecord is
    // made and reads its own Extra value.
    auto* two = px::DynamicCast<CTestSpecialRecord>(map.Lookup("two"));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->extra, "more");

    // Without a family every persistent class is taken; the plain object still is not.
    CLockableMap any;
    ASSERT_TRUE(LoadMapFromRegistry(any, "Map", ElementsByClassName("Type", nullptr)));
    // The two records plus wrongFamily, whose class does have a registry form.
    EXPECT_EQ(any.GetCount(), 3u);
    EXPECT_NE(px::DynamicCast<CLockableList>(any.Lookup("wrongFamily")), nullptr);
    EXPECT_FALSE(any.Contains("plain"));

    // The owner narrows the accepted names.
    CLockableMap narrow;
    // The predicate sees the stored class name and applies on top of the family, so "one" is now
    // refused although it is a CTestRecord.
    ASSERT_TRUE(LoadMapFromRegistry(narrow, "Map", ElementsByClassName<CTestRecord>("Type", [](std::string_view c) {
                                        return c == "CTestSpecialRecord";
                                    })));
    ASSERT_EQ(narrow.GetCount(), 1u);
    EXPECT_TRUE(narrow.Contains("two"));

    // The collection's element class narrows too.
    CLockableMap special(PX_RUNTIME_CLASS(CTestSpecialRecord));
    ASSERT_TRUE(LoadMapFromRegistry(special, "Map", ElementsByClassName<CTestRecord>("Type")));
    ASSERT_EQ(special.GetCount(), 1u);
    EXPECT_TRUE(special.Contains("two"));
}

TEST_F(RegistryCollectionsTest, TypeWordsChooseTheClass)
{
    PutRecord("UserDatabase\\Administrator", "User", "Administrator");
    PutRecord("UserDatabase\\Admins", "Group", "Admins");
    PutRecord("UserDatabase\\Printer", "Device", "Printer");
    CLockableMap map;
    // Maps words stored in Type to classes, so the registry need not hold class names. "Device"
    // has no entry and its child is skipped.
    auto factory = ElementsByTypeName("Type", {{"User", PX_RUNTIME_CLASS(CTestRecord)},
                                               {"Group", PX_RUNTIME_CLASS(CTestSpecialRecord)}});
    ASSERT_TRUE(LoadMapFromRegistry(map, "UserDatabase", factory));
    ASSERT_EQ(map.GetCount(), 2u);
    // Compares the exact class. A DynamicCast to CTestRecord would also succeed for the derived
    // CTestSpecialRecord and so would not tell the two apart.
    EXPECT_EQ(map.Lookup("Administrator")->GetRuntimeClass(), PX_RUNTIME_CLASS(CTestRecord));
    EXPECT_EQ(map.Lookup("Admins")->GetRuntimeClass(), PX_RUNTIME_CLASS(CTestSpecialRecord));
}

TEST_F(RegistryCollectionsTest, MapLoadReplacesEntriesOfTheSameKeyAndKeepsOthers)
{
    PutRecord("Map\\a", "CTestRecord", "a from registry", 1);
    CLockableMap map;
    map.SetAt("a", new CTestRecord("a in memory", 0));
    map.SetAt("b", new CTestRecord("b in memory", 0));
    int before = CTestRecord::live;
    ASSERT_TRUE(LoadMapFromRegistry(map, "Map", ElementsOfClass<CTestRecord>()));
    // One element was created for "a" and the one it displaced was deleted, so the count is
    // unchanged. "b" has no key, and a load does not remove entries.
    EXPECT_EQ(CTestRecord::live, before);
    EXPECT_EQ(Record(map.Lookup("a"))->name, "a from registry");
    EXPECT_EQ(Record(map.Lookup("b"))->name, "b in memory");
}

TEST_F(RegistryCollectionsTest, AnAdderStoresUnderTheLoadedNameAndTheNextSaveMovesTheKey)
{
    PutRecord("Services\\Web", "CTestRecord", "WWW", 80);
    CLockableMap map;
    ASSERT_TRUE(LoadMapFromRegistry(map, "Services", ElementsByClassName<CTestRecord>("Type"),
                                    [&map](const std::string& childName, std::unique_ptr<px::Object> element) {
                                        EXPECT_EQ(childName, "Web");
                                        std::string name = px::DynamicCast<CTestRecord>(element.get())->name;
                                        delete map.SetAt(name, element.release());
                                    }));
    ASSERT_EQ(map.GetCount(), 1u);
    ASSERT_TRUE(map.Contains("WWW"));
    ASSERT_TRUE(SaveMapToRegistry(map, "Services"));
    // The map knows the element as "WWW", so the save finds "Web" no longer in the map, deletes it
    // and writes the new key.
    EXPECT_EQ(EnumerateSubKeys("Services"), (std::vector<std::string>{"WWW"}));
    EXPECT_EQ(ReadDWORD("Services\\WWW", "Value", 0), 80u);
}

// --- failures -------------------------------------------------------------------

TEST_F(RegistryCollectionsTest, AnExceptionEndsTheLoadKeepsWhatWasLoadedAndReleasesTheLock)
{
    // A CTestFailingRecord named "boom" throws while loading; other names load normally. The
    // children come in order, so one element precedes the failure and one would follow it.
    PutRecord("List\\Filter0", "CTestFailingRecord", "first");
    PutRecord("List\\Filter1", "CTestFailingRecord", "boom");
    PutRecord("List\\Filter2", "CTestFailingRecord", "third");
    int before = CTestRecord::live;
    {
        // The inner block destroys the collections and the elements they own before the live count
        // is compared.
        CLockableList list;
        EXPECT_FALSE(LoadListFromRegistry(list, "List", ElementsByClassName<CTestRecord>("Type")));
        EXPECT_EQ(Names(list), (std::vector<std::string>{"first"}));
        ExpectUnlocked(list);

        CLockableMap map;
        EXPECT_FALSE(LoadMapFromRegistry(map, "List", ElementsByClassName<CTestRecord>("Type")));
        EXPECT_EQ(map.GetCount(), 1u);
        ExpectUnlocked(map);

        CLockableArray array;
        EXPECT_FALSE(LoadArrayFromRegistry(array, "List", "Filter", ElementsByClassName<CTestRecord>("Type")));
        // Filter0 was placed at index 0 before Filter1 threw, so the size is 1.
        EXPECT_EQ(array.GetSize(), 1u);
        ExpectUnlocked(array);
    }
    EXPECT_EQ(CTestRecord::live, before);  // the failed element did not leak
}

TEST_F(RegistryCollectionsTest, AnExceptionEndsTheSaveAndReleasesTheLock)
{
    // Makes an element that throws when it is saved. The collection it is put into takes
    // ownership.
    auto boom = [] {
        auto* r = new CTestFailingRecord;
        r->name = "boom";
        return r;
    };
    CLockableList list;
    list.AddTail(new CTestRecord("saved", 0));
    list.AddTail(boom());
    list.AddTail(new CTestRecord("never", 0));
    EXPECT_FALSE(SaveListToRegistry(list, "List", "Filter"));
    // The first element stays written, the failing one leaves no key behind, and the third is not
    // reached. A failed save is therefore partial: the old content of the key is not restored.
    EXPECT_EQ(EnumerateSubKeys("List"), (std::vector<std::string>{"Filter0"}));
    ExpectUnlocked(list);

    CLockableMap map;
    map.SetAt("a", boom());
    EXPECT_FALSE(SaveMapToRegistry(map, "Map"));
    ExpectUnlocked(map);

    CLockableArray array;
    array.Add(boom());
    EXPECT_FALSE(SaveArrayToRegistry(array, "Array", "Item"));
    ExpectUnlocked(array);
}

TEST_F(RegistryCollectionsTest, TheHolderOfTheLockRunsTheAlgorithmsWithoutBlocking)
{
    CLockableList list;
    list.AddTail(new CTestRecord("a", 0));
    // Held until the end of the test, and released before the list is destroyed because it is
    // declared after it. Save and load take the same lock again on this thread.
    CLockableList::Guard held(list);
    EXPECT_TRUE(SaveListToRegistry(list, "List", "Filter"));
    EXPECT_TRUE(LoadListFromRegistry(list, "List", ElementsOfClass<CTestRecord>()));
    // The load appends the record just saved to the one still in the list: 1 + 1 = 2.
    EXPECT_EQ(list.GetCount(), 2u);
}

TEST_F(RegistryCollectionsTest, AnEmptyOrMissingKeyLoadsNothing)
{
    CLockableList list;
    CLockableMap map;
    CLockableArray array;
    // A key without children is a normal state, such as a first start, so the loads return true;
    // false is kept for a load that broke off.
    EXPECT_TRUE(LoadListFromRegistry(list, "Nothing\\Here", ElementsOfClass<CTestRecord>()));
    EXPECT_TRUE(LoadMapFromRegistry(map, "Nothing\\Here", ElementsOfClass<CTestRecord>()));
    EXPECT_TRUE(LoadArrayFromRegistry(array, "Nothing\\Here", "Location", ElementsOfClass<CTestRecord>()));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_TRUE(array.IsEmpty());
}

} // namespace
