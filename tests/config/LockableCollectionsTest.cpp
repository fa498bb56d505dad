/*
 * Puts the map, the list and the array through the same lock and runtime-class checks, then tests
 * how each one loads from an archive. A load test stores a source through Store, serialises the
 * bytes into a target that already has content and checks what is left there. Where records are
 * counted, CTestRecord::live is compared with a value taken beforehand, so a leaked record shows
 * as a wrong number. A released lock is probed from a second thread, because the holder could lock
 * again and would notice nothing.
 */
#include "config/LockableArray.h"
#include "config/LockableList.h"
#include "config/LockableMap.h"

#include "ConfigTestRecords.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread can take the collection's lock (a lock left held
// shows as a hang, which the test time-out reports).
template <class C>
bool OtherThreadGetsLock(const C& collection)
{
    // A plain bool is enough: join orders the thread's write before the read below.
    bool got = false;
    std::thread([&] {
        collection.Lock();
        got = true;
        collection.Unlock();
    }).join();
    return got;
}

template <class C>
std::vector<std::uint8_t> Store(C& collection)
{
    px::Archive out;
    collection.Serialize(out);
    return out.TakeBytes();
}

template <class C>
class LockableCollectionTest : public ::testing::Test {};

using CollectionTypes = ::testing::Types<CLockableMap, CLockableList, CLockableArray>;
TYPED_TEST_SUITE(LockableCollectionTest, CollectionTypes);

// Counts the nesting through: one lock, a second by the guard, then a third taken and released
// after the guard has gone. One must remain, and it alone keeps the other thread out.
TYPED_TEST(LockableCollectionTest, TheHolderLocksAgainWithoutBlockingAndOthersWait)
{
    TypeParam collection;
    collection.Lock();
    {
        typename TypeParam::Guard again(collection);
        // A locking operation while the lock is held twice already.
        std::vector<std::uint8_t> bytes = Store(collection);
        EXPECT_FALSE(bytes.empty());
    }
    collection.Lock();
    collection.Unlock();

    std::atomic<bool> got{false};
    std::thread other([&] {
        typename TypeParam::Guard lock(collection);
        got = true;
    });
    // If the other thread starts late, the check below still passes, so a slow machine cannot
    // cause a false failure.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(got.load());
    // Must come before the join, since the other thread cannot end until it has had the lock.
    collection.Unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TYPED_TEST(LockableCollectionTest, IsCreatableByNameWithSchemaOne)
{
    const char* name = px::RuntimeClassOf<TypeParam>()->Name();
    std::unique_ptr<px::Object> made = px::RuntimeClass::CreateObject(name);
    ASSERT_NE(made, nullptr) << name;
    EXPECT_TRUE(made->IsKindOf(px::RuntimeClassOf<TypeParam>()));
    EXPECT_EQ(made->GetRuntimeClass()->Schema(), 1);
    // A cross-cast from px::Object: the made object must also offer the registry interface.
    EXPECT_NE(dynamic_cast<CRegistryPersistent*>(made.get()), nullptr);
}

TYPED_TEST(LockableCollectionTest, GuardReleasesWhenAnExceptionPasses)
{
    TypeParam collection;
    try {
        typename TypeParam::Guard lock(collection);
        throw px::Exception("inside");
    } catch (const px::Exception&) {
    }
    EXPECT_TRUE(OtherThreadGetsLock(collection));
}

CTestRecord* Record(px::Object* obj)
{
    return px::DynamicCast<CTestRecord>(obj);
}

// The record comes back as a bare pointer; the tests hand it straight to a collection, which
// deletes it.
CTestSpecialRecord* Special(std::string name, std::uint32_t value, std::string extra)
{
    auto* r = new CTestSpecialRecord;
    r->name = std::move(name);
    r->value = value;
    r->extra = std::move(extra);
    return r;
}

TEST(LockableCollectionsArchiveTest, ListLoadReplacesTheContent)
{
    int before = CTestRecord::live;
    std::vector<std::uint8_t> bytes;
    {
        CLockableList list;
        list.AddTail(new CTestRecord("a", 1));
        list.AddTail(Special("b", 2, "x"));
        list.AddTail(new CTestRecord("c", 3));
        bytes = Store(list);
    }
    // The list has gone out of scope and deleted its three records, so only the bytes carry them
    // on.
    EXPECT_EQ(CTestRecord::live, before);

    CLockableList target;
    target.AddTail(new CTestRecord("old1", 9));
    target.AddTail(new CTestRecord("old2", 9));
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    target.Serialize(in);
    EXPECT_TRUE(in.AtEnd());
    ASSERT_EQ(target.GetCount(), 3u);
    EXPECT_EQ(CTestRecord::live, before + 3);  // the old two are deleted
    EXPECT_EQ(Record(target.GetAt(0))->name, "a");
    // The cast succeeds only if the archive kept the class of the element and did not bring it
    // back as a plain CTestRecord.
    auto* b = px::DynamicCast<CTestSpecialRecord>(target.GetAt(1));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->extra, "x");
    EXPECT_EQ(Record(target.GetAt(2))->value, 3u);
}

TEST(LockableCollectionsArchiveTest, MapLoadReplacesTheContent)
{
    CLockableMap source;
    source.SetAt("WWW", new CTestRecord("WWW", 8080));
    source.SetAt("SOCKS", Special("SOCKS", 1080, "s"));
    std::vector<std::uint8_t> bytes = Store(source);

    // Taken while source still holds its two records, so they are part of the base count. After
    // the load only the target's two new ones come on top: "stale" and "Telnet" must both be gone.
    int before = CTestRecord::live;
    CLockableMap target;
    target.SetAt("WWW", new CTestRecord("stale", 1));
    target.SetAt("Telnet", new CTestRecord("Telnet", 23));
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    target.Serialize(in);
    EXPECT_EQ(CTestRecord::live, before + 2);
    ASSERT_EQ(target.GetCount(), 2u);
    EXPECT_FALSE(target.Contains("Telnet"));
    EXPECT_EQ(Record(target.Lookup("WWW"))->value, 8080u);
    EXPECT_NE(px::DynamicCast<CTestSpecialRecord>(target.Lookup("SOCKS")), nullptr);
}

TEST(LockableCollectionsArchiveTest, ArrayLoadReplacesTheContentAndKeepsEmptySlots)
{
    CLockableArray source;
    // Setting slots 0 and 3 gives a size of 4 with null in slots 1 and 2; the nulls have to
    // survive the archive so that "fourth" keeps its index.
    source.SetAtGrow(0, new CTestRecord("first", 0));
    source.SetAtGrow(3, new CTestRecord("fourth", 3));
    std::vector<std::uint8_t> bytes = Store(source);

    CLockableArray target;
    target.Add(new CTestRecord("old", 9));
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    target.Serialize(in);
    ASSERT_EQ(target.GetSize(), 4u);
    EXPECT_EQ(Record(target.GetAt(0))->name, "first");
    EXPECT_EQ(target.GetAt(1), nullptr);
    EXPECT_EQ(target.GetAt(2), nullptr);
    EXPECT_EQ(Record(target.GetAt(3))->name, "fourth");
}

TEST(LockableCollectionsArchiveTest, AFailedLoadKeepsWhatWasReadAndReleasesTheLock)
{
    CLockableList source;
    for (int i = 0; i < 3; ++i)
        source.AddTail(new CTestRecord("r" + std::to_string(i), i));
    std::vector<std::uint8_t> bytes = Store(source);
    // A record ends with its four-byte value, so r2 lacks half of that number while r0 and r1 are
    // still complete.
    bytes.resize(bytes.size() - 2);  // the last record is cut short

    int before = CTestRecord::live;
    CLockableList target;
    target.AddTail(new CTestRecord("old", 0));
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    EXPECT_THROW(target.Serialize(in), px::ArchiveException);
    // "old" was dropped before reading began, and r0 and r1 were added as they were read. The live
    // count below also shows that the half-read r2 was deleted.
    ASSERT_EQ(target.GetCount(), 2u);
    EXPECT_EQ(Record(target.GetAt(1))->name, "r1");
    EXPECT_EQ(CTestRecord::live, before + 2);
    EXPECT_TRUE(OtherThreadGetsLock(target));
}

TEST(LockableCollectionsArchiveTest, ANonOwningListLetsGoOfItsElementsOnLoad)
{
    CTestRecord kept("kept", 1);
    CLockableList source;
    source.AddTail(new CTestRecord("new", 2));
    std::vector<std::uint8_t> bytes = Store(source);

    CLockableList target;
    // Must be set before the load: kept lives on the stack, and an owning list would delete it
    // when clearing its content.
    target.SetOwnsElements(false);
    target.AddTail(&kept);
    px::Archive in = px::Archive::ForLoading(bytes.data(), bytes.size());
    target.Serialize(in);
    ASSERT_EQ(target.GetCount(), 1u);
    EXPECT_EQ(Record(target.GetHead())->name, "new");
    EXPECT_EQ(kept.name, "kept");  // still alive, not deleted
    // The list still owns nothing, so the loaded record has to be deleted explicitly. By now kept
    // is no longer among the elements.
    target.DeleteAll();
}

} // namespace
