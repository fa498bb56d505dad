// The web cache store on a real directory: body file names, the index file
// byte for byte, loading (duplicates, bad names, torn bodies), replacement,
// the size limit, removal, purge and verify, the settings.
#include "CacheTestHelpers.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "platform/Archive.h"
#include "platform/Time.h"
#include "policy/PolicyFakes.h"
#include "policy/RequestCriterion.h"
#include "policy/RequestFilter.h"
#include "remote/PXDataObject.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include <vector>

namespace {

using namespace cachetest;

// Gives each test a cache in a directory of its own, not yet loaded. A test can thus put index and
// body files in place first and then call LoadIndex() to see what the cache makes of them.
class WebCache : public ::testing::Test {
protected:
    WebCache() { cache_.m_CacheDirectory = CacheDir(); }
    // Shutting down rewrites the index, so it has to happen while dir_ still exists. Members are
    // destroyed after this body runs.
    ~WebCache() override { cache_.ShutDownCache(); }

    std::string CacheDir() const { return dir_ / "cache"; }
    std::string BodyFile(const std::string& name) const { return CacheDir() + "/" + name + ".pxc"; }

    TempDir dir_;
    CWWWCache cache_;
};

// Records the notifications the cache raises.
class RecordingEngine : public IEngineServices {
public:
    // Registers itself as the engine for the whole process and withdraws in the destructor, so it
    // must outlive the cache calls whose notifications a test wants to see.
    RecordingEngine() { SetEngineServices(this); }
    ~RecordingEngine() override { SetEngineServices(nullptr); }
    void RegisterSession(CSession&) override {}
    void RemoveMachine(const std::string&) override {}
    bool UserForAddress(const std::string&, std::string&) override { return false; }
    void CheckDialFirst(CSession&) override {}
    void Broadcast(std::uint32_t event, const std::string& a, const std::string& b, const std::string& c) override
    {
        events.push_back(event);
        // The three texts are joined into one, so an entry is empty only if all three were.
        texts.push_back(a + b + c);
    }
    CLogManager* GetLogManager() override { return nullptr; }
    std::vector<std::uint32_t> events;
    std::vector<std::string> texts;
};

TEST_F(WebCache, EmptyDirectoryStartsAnEmptyCacheAndCreatesTheIndex)
{
    cache_.LoadIndex();
    EXPECT_TRUE(cache_.IsOpen());
    EXPECT_EQ(cache_.EntryCount(), 0u);
    EXPECT_TRUE(fs::is_regular_file(CacheDir() + "/cache.idx"));
    EXPECT_EQ(fs::file_size(CacheDir() + "/cache.idx"), 0u);
    // Both bits are set: 1 allows storing and 2 allows serving from the cache. A stop for the size
    // limit clears the first and leaves 2.
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
    // The first name handed out follows "00000000".
    EXPECT_EQ(Store(cache_, "example.com/", "hello"), "00000001");
}

TEST_F(WebCache, AnIndexThatCannotBeOpenedSwitchesCachingOff)
{
    // The cache directory's parent does not exist: only one level is made.
    cache_.m_CacheDirectory = dir_ / "missing/cache";
    cache_.LoadIndex();
    EXPECT_FALSE(cache_.IsOpen());
    EXPECT_EQ(cache_.GetCacheOptions(), 0u);
    // Nothing is stored while it is closed.
    auto entry = cache_.AllocateEntry("example.com/");
    // AllocateEntry() still hands out an entry while the cache is closed; it is AddEntry() that
    // drops it.
    entry->m_Size = 0;
    cache_.AddEntry(std::move(entry));
    EXPECT_EQ(cache_.EntryCount(), 0u);
}

// The digits are 0 to 9, then A to Z, with a carry to the left: Z becomes 0 and the next place
// goes up, so 0000000Z is followed by 00000010. After ZZZZZZZY the count starts over at 00000000
// and leaves out the last name.
TEST_F(WebCache, FileNamesCountInBase36AndNeverUseZZZZZZZZ)
{
    struct Case {
        const char* last;
        const char* next;
    };
    const Case cases[] = {
        {"00000000", "00000001"}, {"00000009", "0000000A"}, {"0000000Z", "00000010"},
        {"000000ZZ", "00000100"}, {"0ZZZZZZZ", "10000000"}, {"ZZZZZZZY", "00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        TempDir dir;
        CWWWCache cache;
        cache.m_CacheDirectory = dir / "cache";
        // A record lists key, file name, last checked, last modified, content type, size and hits.
        // WriteIndex also makes a body file of the stated size, without which the record would not
        // be loaded.
        WriteIndex(cache.m_CacheDirectory, {{"host/last", c.last, 1, 1, "text/plain", 3, 0}});
        cache.LoadIndex();
        ASSERT_EQ(cache.EntryCount(), 1u);
        auto entry = cache.AllocateEntry("host/new");
        EXPECT_EQ(entry->m_FileName, c.next);
        cache.AbandonEntry(std::move(entry));
        cache.ShutDownCache();
    }
}

TEST_F(WebCache, AWrappedCounterSkipsNamesInUse)
{
    // The greatest name loaded is ZZZZZZZY, so the count wraps to 00000000. That name and 00000001
    // belong to stored entries, which makes 00000002 the first free one.
    WriteIndex(CacheDir(), {{"host/a", "00000000", 1, 1, "text/plain", 3, 0},
                            {"host/b", "00000001", 1, 1, "text/plain", 3, 0},
                            {"host/z", "ZZZZZZZY", 1, 1, "text/plain", 3, 0}});
    cache_.LoadIndex();
    auto entry = cache_.AllocateEntry("host/new");
    EXPECT_EQ(entry->m_FileName, "00000002");
    // Two allocations in flight never share a name.
    auto second = cache_.AllocateEntry("host/other");
    // No file exists yet for 00000002, so looking at the disk would not be enough. The counter has
    // moved past it.
    EXPECT_EQ(second->m_FileName, "00000003");
    cache_.AbandonEntry(std::move(entry));
    cache_.AbandonEntry(std::move(second));
    // Had the wrapped counter reused this name, the stored body would have been overwritten or
    // deleted with the abandoned entry.
    EXPECT_EQ(ReadFile(BodyFile("00000000")), "bbb");
}

TEST_F(WebCache, TheIndexHoldsOneRecordPerEntryByteForByte)
{
    cache_.LoadIndex();
    // 17 characters and 300 more make 317, too long for a length of one byte.
    const std::string longKey = "example.com:8080/" + std::string(300, 'p');
    auto a = cache_.AllocateEntry("example.com/index.html");
    WriteFile(cache_.BodyPath(*a), "<html>hello</html>");
    a->m_ContentType = "text/html";
    a->m_Size = 18;
    a->m_LastChecked = 0x01020304;
    a->m_LastModified = 0x0A0B0C0D;
    a->m_Hits = 7;
    cache_.AddEntry(std::move(a));
    auto b = cache_.AllocateEntry(longKey);
    WriteFile(cache_.BodyPath(*b), std::string(1000, 'x'));
    b->m_ContentType = "image/gif";
    b->m_Size = 1000;
    b->m_LastChecked = 1700000000;
    b->m_LastModified = 1600000000;
    cache_.AddEntry(std::move(b));

    // Appended as they were added.
    const std::string expected =
        RecordBytes({"example.com/index.html", "00000001", 0x01020304, 0x0A0B0C0D, "text/html", 18, 7}) +
        RecordBytes({longKey, "00000002", 1700000000, 1600000000, "image/gif", 1000, 0});
    // Compared before shutdown, so the records must already be in the file once AddEntry()
    // returns.
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"), expected);
    // The long key takes the 0xFF form of the length.
    const std::string idx = ReadFile(CacheDir() + "/cache.idx");
    const std::size_t second = RecordBytes({"example.com/index.html", "00000001", 0x01020304, 0x0A0B0C0D,
                                            "text/html", 18, 7})
                                   .size();
    // 0xFF announces a length of two bytes, low byte first: 0x3D, 0x01 is 0x013D = 317.
    EXPECT_EQ(idx.substr(second, 3), std::string("\xFF\x3D\x01", 3));

    // A hit, then the rewrite at shutdown (map order: by key).
    cache_.MarkServed("example.com/index.html", 0x11223344);
    cache_.ShutDownCache();
    const std::string rewritten =
        RecordBytes({"example.com/index.html", "00000001", 0x11223344, 0x0A0B0C0D, "text/html", 18, 8}) +
        RecordBytes({longKey, "00000002", 1700000000, 1600000000, "image/gif", 1000, 0});
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"), rewritten);
    // No cache.new may be left lying beside the index after the rewrite.
    EXPECT_FALSE(fs::exists(CacheDir() + "/cache.new"));

    // And it comes back the same.
    CWWWCache again;
    again.m_CacheDirectory = CacheDir();
    again.LoadIndex();
    auto hit = again.Lookup("example.com/index.html");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->m_Hits.load(), 8u);
    EXPECT_EQ(hit->m_LastChecked.load(), 0x11223344u);
    EXPECT_EQ(hit->m_ContentType, "text/html");
    // 18 + 1000 bytes, added up from the records, as the index holds no totals of its own.
    EXPECT_DOUBLE_EQ(again.TotalSize(), 1018);
    // Bytes saved are size times hits, summed over the entries: 18 * 8 for the first and 1000 * 0
    // for the second.
    EXPECT_DOUBLE_EQ(again.TotalSaved(), 18 * 8);
    again.ShutDownCache();
}

// Allocating for a stored key already removes the old entry, its body and its size; AddEntry()
// comes too late to do it. The total goes from 100 to 0 to 40, and in between the key is a miss
// for other sessions.
TEST_F(WebCache, StoringAKeyAgainDeletesTheOldBodyAndItsSize)
{
    cache_.LoadIndex();
    const std::string first = Store(cache_, "example.com/page", std::string(100, 'a'));
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 100);

    auto again = cache_.AllocateEntry("example.com/page");
    EXPECT_NE(again->m_FileName, first);
    EXPECT_FALSE(fs::exists(BodyFile(first)));
    EXPECT_FALSE(cache_.Exists("example.com/page"));
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 0);
    WriteFile(cache_.BodyPath(*again), std::string(40, 'b'));
    again->m_Size = 40;
    cache_.AddEntry(std::move(again));
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 40);
    // One file for one entry: the old body does not stay behind as an orphan.
    EXPECT_EQ(BodyFiles(CacheDir()).size(), 1u);
}

TEST_F(WebCache, AbandoningDeletesOnlyTheAbandonedBody)
{
    cache_.LoadIndex();
    const std::string stored = Store(cache_, "host/kept", "kept");
    auto entry = cache_.AllocateEntry("host/dropped");
    WriteFile(cache_.BodyPath(*entry), "half");
    const std::string path = cache_.BodyPath(*entry);
    cache_.AbandonEntry(std::move(entry));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(cache_.Exists("host/dropped"));
    // A copy of a stored entry does not take the stored body with it.
    cache_.AbandonEntry(std::make_unique<CCacheEntry>(*cache_.Lookup("host/kept")));
    // The abandoned copy carries the same file name as the stored entry. AbandonEntry() must
    // therefore check whether the name is in use by the cache before it deletes the file.
    EXPECT_EQ(ReadFile(BodyFile(stored)), "kept");
    EXPECT_TRUE(cache_.Exists("host/kept"));
}

// Plays a session that began storing before the shutdown and finishes after it. AddEntry() still
// takes the entry and has to delete its body, since no index record would ever point to that file.
TEST_F(WebCache, AfterShutdownNothingIsStoredAndTheBodyGoes)
{
    cache_.LoadIndex();
    Store(cache_, "host/a", "aaa");
    auto late = cache_.AllocateEntry("host/late");
    cache_.ShutDownCache();
    EXPECT_FALSE(cache_.IsOpen());
    EXPECT_EQ(cache_.EntryCount(), 0u);
    const std::string path = cache_.BodyPath(*late);
    WriteFile(path, "late");
    late->m_Size = 4;
    cache_.AddEntry(std::move(late));
    EXPECT_EQ(cache_.EntryCount(), 0u);
    EXPECT_FALSE(fs::exists(path));
    // The index holds what was there at shutdown.
    const std::string idx = ReadFile(CacheDir() + "/cache.idx");
    EXPECT_NE(idx.find("host/a"), std::string::npos);
    EXPECT_EQ(idx.find("host/late"), std::string::npos);
}

// At both allocations the key is not stored yet, so there is nothing to remove and each session
// gets its own file name. The clash is settled in AddEntry(): the later one wins and the earlier
// body is deleted.
TEST_F(WebCache, TwoSessionsStoringOneKeyLeaveOneEntryAndOneFile)
{
    cache_.LoadIndex();
    auto one = cache_.AllocateEntry("example.com/race");
    auto two = cache_.AllocateEntry("example.com/race");
    ASSERT_NE(one->m_FileName, two->m_FileName);
    WriteFile(cache_.BodyPath(*one), std::string(10, '1'));
    WriteFile(cache_.BodyPath(*two), std::string(20, '2'));
    one->m_Size = 10;
    two->m_Size = 20;
    const std::string secondName = two->m_FileName;
    cache_.AddEntry(std::move(one));
    cache_.AddEntry(std::move(two));
    EXPECT_EQ(cache_.EntryCount(), 1u);
    // The size of the replaced body is taken off again: 10, then 20, not 30.
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 20);
    EXPECT_EQ(BodyFiles(CacheDir()), std::set<std::string>{secondName});
    EXPECT_EQ(cache_.Lookup("example.com/race")->m_FileName, secondName);
}

// An appended index can hold several records for one key, and the last one counts. The loser's
// body file has to go too, or it would take up space that no total includes.
TEST_F(WebCache, ALaterRecordForAKeyReplacesTheEarlierOne)
{
    WriteIndex(CacheDir(), {{"host/a", "00000001", 10, 10, "text/plain", 5, 1},
                            {"host/b", "00000002", 10, 10, "text/plain", 6, 0},
                            {"host/a", "00000003", 20, 20, "text/html", 7, 2}});
    cache_.LoadIndex();
    EXPECT_EQ(cache_.EntryCount(), 2u);
    auto a = cache_.Lookup("host/a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->m_FileName, "00000003");
    EXPECT_EQ(a->m_ContentType, "text/html");
    EXPECT_EQ(a->m_Size, 7u);
    EXPECT_FALSE(fs::exists(BodyFile("00000001")));
    // Only the surviving records count: 7 + 6 bytes.
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 13);
    // 7 * 2 for host/a and 6 * 0 for host/b; the hit of the replaced record is dropped with it.
    EXPECT_DOUBLE_EQ(cache_.TotalSaved(), 14);
    // The load rewrote the index without the replaced record.
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"),
              RecordBytes({"host/a", "00000003", 20, 20, "text/html", 7, 2}) +
                  RecordBytes({"host/b", "00000002", 10, 10, "text/plain", 6, 0}));
    // The next name follows the greatest loaded.
    auto next = cache_.AllocateEntry("host/c");
    EXPECT_EQ(next->m_FileName, "00000004");
    cache_.AbandonEntry(std::move(next));
}

TEST_F(WebCache, RecordsWithBadFileNamesAreSkipped)
{
    // A file the bad records would reach.
    WriteFile(dir_ / "abc.pxc", "outside");
    // A valid name has exactly eight characters from 0-9 and A-Z. "./../abc" has eight and would
    // lead out of the cache directory, so a check of the length alone is not enough. The others
    // are too short or too long, or contain a lower-case letter, a space, a slash or a byte beyond
    // ASCII.
    const char* bad[] = {"./../abc", "../abc", "abc", "0000000a", "000000001", "", "0000 000", "ZZZZ/ZZZ",
                         "0000000\xC9"};
    std::vector<Record> records;
    for (const char* name : bad)
        records.push_back({std::string("host/") + name, name, 1, 1, "text/plain", 7, 0});
    records.push_back({"host/good", "0000000G", 1, 1, "text/plain", 4, 0});
    // The last argument keeps WriteIndex from making bodies, which with these names would land
    // outside the directory. The one good body is written by hand.
    WriteIndex(CacheDir(), records, false);
    WriteFile(BodyFile("0000000G"), "good");
    cache_.LoadIndex();
    EXPECT_EQ(cache_.EntryCount(), 1u);
    EXPECT_TRUE(cache_.Exists("host/good"));
    for (const char* name : bad) {
        EXPECT_FALSE(cache_.Exists(std::string("host/") + name)) << name;
        EXPECT_EQ(cache_.BodyPath(std::string(name)), "") << name;
    }
    // The file has 7 bytes, the size in the bad records, so a check of body sizes would have let
    // the record pass. It must be neither loaded nor deleted.
    EXPECT_EQ(ReadFile(dir_ / "abc.pxc"), "outside");
    // Skipped records do not steer the counter, and damage is not assumed.
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
    auto next = cache_.AllocateEntry("host/next");
    // Follows 0000000G, the one name accepted, although ZZZZ/ZZZ sorts higher.
    EXPECT_EQ(next->m_FileName, "0000000H");
    cache_.AbandonEntry(std::move(next));
}

// The size in the record is checked against the file on disk. A body of 60 bytes with a record of
// 100 is deleted, as serving it would give the client half a page.
TEST_F(WebCache, RecordsWhoseBodyIsMissingOrTornAreNotLoaded)
{
    WriteIndex(CacheDir(), {{"host/whole", "00000001", 1, 1, "text/plain", 5, 0},
                            {"host/short", "00000002", 1, 1, "text/plain", 100, 0},
                            {"host/missing", "00000003", 1, 1, "text/plain", 9, 0}});
    WriteFile(BodyFile("00000002"), std::string(60, 's')); // cut short
    fs::remove(BodyFile("00000003"));
    cache_.LoadIndex();
    EXPECT_TRUE(cache_.Exists("host/whole"));
    EXPECT_FALSE(cache_.Exists("host/short"));
    EXPECT_FALSE(cache_.Exists("host/missing"));
    EXPECT_FALSE(fs::exists(BodyFile("00000002")));
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 5);
}

TEST_F(WebCache, ARecordCutShortAtTheEndIsDropped)
{
    const std::string whole = RecordBytes({"host/a", "00000001", 1, 1, "text/plain", 3, 0});
    const std::string next = RecordBytes({"host/b", "00000002", 1, 1, "text/plain", 3, 0});
    // Cuts the second record after 1, 6, 11 and more bytes, so the end falls within different
    // fields, lengths as well as values.
    for (std::size_t cut = 1; cut < next.size(); cut += 5) {
        SCOPED_TRACE(cut);
        TempDir dir;
        CWWWCache cache;
        cache.m_CacheDirectory = dir / "cache";
        WriteIndex(cache.m_CacheDirectory, {{"host/a", "00000001", 1, 1, "text/plain", 3, 0},
                                            {"host/b", "00000002", 1, 1, "text/plain", 3, 0}});
        WriteFile(cache.m_CacheDirectory + "/cache.idx", whole + next.substr(0, cut));
        cache.LoadIndex();
        EXPECT_EQ(cache.EntryCount(), 1u);
        // A cut at the end is what a write broken off leaves behind, so it does not count as
        // damage and caching stays on.
        EXPECT_EQ(cache.GetCacheOptions(), 3u);
        // The load rewrites the index without the fragment. A record appended behind the fragment
        // would otherwise be unreadable at the next load.
        EXPECT_EQ(ReadFile(cache.m_CacheDirectory + "/cache.idx"), whole);
        cache.ShutDownCache();
    }
}

TEST_F(WebCache, ADamagedIndexKeepsWhatWasReadAndSwitchesCachingOff)
{
    const std::string whole = RecordBytes({"host/a", "00000001", 1, 1, "text/plain", 3, 0});
    WriteIndex(CacheDir(), {{"host/a", "00000001", 1, 1, "text/plain", 3, 0}});
    // A key in the wide form with the marker repeated: not a text at all.
    WriteFile(CacheDir() + "/cache.idx", whole + std::string("\xFF\xFE\xFF\xFF\xFE\xFF\x01\x00", 8) +
                                             RecordBytes({"host/b", "00000002", 1, 1, "text/plain", 3, 0}));
    cache_.LoadIndex();
    // Reading stops at the damage. Records have no marker to find the next one by, so host/b is
    // lost although its bytes are intact.
    EXPECT_EQ(cache_.EntryCount(), 1u);
    // Both bits are cleared: nothing is served or stored, while the entries read so far stay
    // loaded.
    EXPECT_EQ(cache_.GetCacheOptions(), 0u);
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"), whole);
    // Until the settings are loaded again.
    TempMachine machine;
    cache_.LoadFromRegistry("Cache");
    // The registry of the new machine has no value stored, so the default of 3 applies again.
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
}

TEST_F(WebCache, AWideKeyIsReadNarrowed)
{
    // FF FE FF marks a text of two-byte characters, 06 is the length in characters, and 12 bytes
    // follow with the low byte first: 4 + 12 = 16. The length is passed explicitly because the
    // bytes contain zeros.
    std::string bytes("\xFF\xFE\xFF\x06h\0o\0s\0t\0/\0a\0", 16);
    bytes += RecordBytes({"", "00000001", 1, 1, "text/plain", 3, 0}).substr(1);
    WriteIndex(CacheDir(), {{"x", "00000001", 1, 1, "text/plain", 3, 0}});
    // Replaces the index just written but keeps the body file made with it, which the wide record
    // needs in order to load.
    WriteFile(CacheDir() + "/cache.idx", bytes);
    cache_.LoadIndex();
    EXPECT_TRUE(cache_.Exists("host/a"));
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
}

// m_MaxSize counts megabytes of 1048576 bytes, so the 2 MB body alone is over the limit of 1. In
// both rounds it is removed again and host/small stays; the rounds differ in whether new pages may
// be stored afterwards.
TEST_F(WebCache, AnOverLimitBodyIsRemovedAtOnceAndWithoutAutoPurgeStoringStops)
{
    RecordingEngine engine;
    for (std::uint32_t autoPurge : {0u, 1u}) {
        SCOPED_TRACE(autoPurge);
        TempDir dir;
        CWWWCache cache;
        cache.m_CacheDirectory = dir / "cache";
        cache.m_MaxSize = 1;
        cache.m_AutoPurge = autoPurge;
        cache.LoadIndex();
        Store(cache, "host/small", std::string(1000, 's'));
        const std::string name = Store(cache, "host/big", std::string(2 * 1048576, 'B'));
        EXPECT_FALSE(cache.Exists("host/big"));
        EXPECT_FALSE(fs::exists(cache.m_CacheDirectory + "/" + name + ".pxc"));
        EXPECT_TRUE(cache.Exists("host/small"));
        EXPECT_DOUBLE_EQ(cache.TotalSize(), 1000);
        // Without automatic purging storing stays off even though the total is back at 1000 bytes,
        // far below the limit.
        EXPECT_EQ(cache.StoresNew(), autoPurge != 0);
        EXPECT_TRUE(cache.UsesCache());
        cache.ShutDownCache();
    }
    // The purge made room, so nothing was announced.
    EXPECT_TRUE(engine.events.empty());
}

TEST_F(WebCache, StoringAbandonsABodyAsSoonAsItPassesTheLimit)
{
    cache_.m_MaxSize = 1;
    cache_.m_AutoPurge = 0;
    cache_.LoadIndex();
    Store(cache_, "host/a", std::string(600000, 'a'));
    // 1048576 - 600000 = 448576 bytes are left. Filling the cache exactly is allowed; one byte
    // more exceeds the limit.
    EXPECT_FALSE(cache_.ExceedsLimit(448576));
    EXPECT_TRUE(cache_.ExceedsLimit(448577));

    auto entry = cache_.AllocateEntry("host/b");
    const std::string path = cache_.BodyPath(*entry);
    WriteFile(path, std::string(448577, 'b'));
    // Used in place of AddEntry() when the limit is passed before the body is complete. It deletes
    // the part already written and, with m_AutoPurge at 0, stops storing.
    cache_.AbandonOverLimit(std::move(entry));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(cache_.StoresNew());
    EXPECT_FALSE(cache_.Exists("host/b"));

    // Removing an entry makes room: storing resumes.
    cache_.RemoveURL("http://host/a");
    EXPECT_TRUE(cache_.StoresNew());
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 0);
}

// A removal may lift a stop that the limit caused, but not one the settings ask for. The cache has
// to remember which of the two it was, as the options look the same in both cases.
TEST_F(WebCache, StoringStoppedBySettingsIsNotResumedByARemoval)
{
    cache_.LoadIndex();
    Store(cache_, "host/a", "abc");
    cache_.SetCacheOptions(CWWWCache::kUseCache);
    cache_.RemoveURL("host/a");
    EXPECT_EQ(cache_.GetCacheOptions(), CWWWCache::kUseCache);
    cache_.SetCacheOptions(0);
    Store(cache_, "host/b", "abc");
    cache_.RemoveURL("host/b");
    EXPECT_EQ(cache_.GetCacheOptions(), 0u);
}

// The scheme is matched without regard to case and stripped, since keys are stored without it. The
// rest is the exact key: example.com/b stays when example.com/a goes.
TEST_F(WebCache, RemoveURLTakesTheKeyWithOrWithoutHttp)
{
    cache_.LoadIndex();
    const char* urls[] = {"http://example.com/a", "example.com/a", "HTTP://example.com/a", "hTtP://example.com/a"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const std::string name = Store(cache_, "example.com/a", "body");
        Store(cache_, "example.com/b", "other");
        ASSERT_TRUE(cache_.Exists("example.com/a"));
        cache_.RemoveURL(url);
        EXPECT_FALSE(cache_.Exists("example.com/a"));
        EXPECT_FALSE(fs::exists(BodyFile(name)));
        EXPECT_TRUE(cache_.Exists("example.com/b"));
    }
    // Anything else removes nothing.
    cache_.RemoveURL("ftp://example.com/b");
    cache_.RemoveURL("http://");
    EXPECT_TRUE(cache_.Exists("example.com/b"));
    // The five bytes of "other". Each round stored host b's page again, and each store replaced
    // the one before.
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 5);
}

// Builds one condition: the entry property number, the comparison and the value to compare with.
// The tests pass the pointer on to AddCriterion() and do not delete it themselves.
CCachePurgeCriterion* Criterion(std::uint32_t variable, std::uint32_t comparison, const CPXDataObject& value)
{
    auto* c = new CCachePurgeCriterion();
    c->m_DataIndex = variable;
    c->m_Comparison = comparison;
    c->m_Value = value;
    return c;
}

TEST_F(WebCache, PurgeRemovesWhatThePurgeFilterMatchesAndRewritesTheIndex)
{
    cache_.LoadIndex();
    Store(cache_, "host/once", "1111", "text/html");
    Store(cache_, "host/never", "00", "image/gif");
    Store(cache_, "host/often", "333", "text/html");
    cache_.MarkServed("host/once", 100);
    for (int i = 0; i < 3; ++i)
        cache_.MarkServed("host/often", 100);
    // host/once was served once with 4 bytes, host/often three times with 3; host/never adds
    // nothing.
    EXPECT_DOUBLE_EQ(cache_.TotalSaved(), 4 + 9);

    // Hit fewer than twice and of type text/html, or a gif.
    CPXDataObject two;
    two.SetUnsigned(2);
    CPXDataObject html;
    html.SetText("text/");
    CPXDataObject gif;
    gif.SetText("image/gif");
    auto* rare = new CRequestFilter();
    // Criteria within one filter must all hold, while one matching filter is enough. Property 4 is
    // the hits and 3 the content type. host/once has 1 hit and is text, so it goes; host/often has
    // 3 hits and stays; host/never falls to the second filter.
    rare->AddCriterion(Criterion(4, CRequestCriterion::kLessThan, two));
    rare->AddCriterion(Criterion(3, CRequestCriterion::kBeginsWith, html));
    auto* gifs = new CRequestFilter();
    gifs->AddCriterion(Criterion(3, CRequestCriterion::kEquals, gif));
    cache_.m_PurgeFilter.AddFilter(rare);
    cache_.m_PurgeFilter.AddFilter(gifs);

    // Taken before the purge so that the file name can be compared afterwards.
    const auto before = cache_.Lookup("host/often");
    cache_.Purge();
    EXPECT_FALSE(cache_.Exists("host/once"));
    EXPECT_FALSE(cache_.Exists("host/never"));
    EXPECT_TRUE(cache_.Exists("host/often"));
    EXPECT_EQ(BodyFiles(CacheDir()), std::set<std::string>{before->m_FileName});
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 3);
    EXPECT_DOUBLE_EQ(cache_.TotalSaved(), 9);
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
    EXPECT_FALSE(cache_.IsBusy());
    // 100 is the time passed to MarkServed(), which sets the last check along with the hit count.
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"),
              RecordBytes({"host/often", before->m_FileName, 100, before->m_LastModified, "text/html", 3, 3}));
}

TEST_F(WebCache, APurgeThatLeavesTheCacheFullStopsStoringAndAnnouncesIt)
{
    RecordingEngine engine;
    cache_.LoadIndex();
    // Stored under the default limit of 100 MB. The 1400000 bytes become too many when the limit
    // drops to 1 MB below.
    Store(cache_, "host/a", std::string(700000, 'a'));
    Store(cache_, "host/b", std::string(700000, 'b'));
    // The limit drops below what is stored; nothing matches the purge filter.
    // A removal reaches the index only at its next rewrite.
    Store(cache_, "host/c", "c");
    cache_.RemoveURL("host/c");
    cache_.m_MaxSize = 1;
    const std::string index = ReadFile(CacheDir() + "/cache.idx");
    // The leftover record of host/c is the tracer: any rewrite would drop it, so an unchanged
    // index below proves that there was none.
    ASSERT_NE(index.find("host/c"), std::string::npos);
    cache_.Purge();
    EXPECT_EQ(cache_.EntryCount(), 2u);
    // Nothing removed, nothing rewritten.
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"), index);
    EXPECT_FALSE(cache_.StoresNew());
    EXPECT_TRUE(cache_.UsesCache());
    // Exactly one notification, though two entries remain; it concerns the cache as a whole.
    EXPECT_EQ(engine.events, std::vector<std::uint32_t>{131});
    EXPECT_EQ(engine.texts, std::vector<std::string>{""});
    // A purge that makes room resumes storing.
    CPXDataObject b;
    b.SetText("host/b");
    auto* filter = new CRequestFilter();
    filter->AddCriterion(Criterion(0, CRequestCriterion::kEquals, b));
    cache_.m_PurgeFilter.AddFilter(filter);
    cache_.Purge();
    // Without host/b 700000 bytes remain, under the 1048576 allowed. Resuming raises no
    // notification, so the count stays at 1.
    EXPECT_TRUE(cache_.StoresNew());
    EXPECT_EQ(engine.events.size(), 1u);
}

// Does on a running cache what the load does at the start: a body that is missing or whose size
// differs from the entry's is dropped with its entry. Here host/b has 2 bytes of 4. The index is
// rewritten to match.
TEST_F(WebCache, VerifyFilesDropsEntriesWhoseBodyIsGoneOrCut)
{
    cache_.LoadIndex();
    const std::string a = Store(cache_, "host/a", "aaaa");
    const std::string b = Store(cache_, "host/b", "bbbb");
    const std::string c = Store(cache_, "host/c", "cccc");
    fs::remove(BodyFile(a));
    WriteFile(BodyFile(b), "bb");
    cache_.VerifyFiles();
    EXPECT_FALSE(cache_.Exists("host/a"));
    EXPECT_FALSE(cache_.Exists("host/b"));
    EXPECT_TRUE(cache_.Exists("host/c"));
    EXPECT_DOUBLE_EQ(cache_.TotalSize(), 4);
    EXPECT_EQ(BodyFiles(CacheDir()), std::set<std::string>{c});
    const auto entry = cache_.Lookup("host/c");
    EXPECT_EQ(ReadFile(CacheDir() + "/cache.idx"),
              RecordBytes({"host/c", c, entry->m_LastChecked, entry->m_LastModified, "text/html", 4, 0}));
    EXPECT_EQ(cache_.GetCacheOptions(), 3u);
}

TEST_F(WebCache, EntryPropertiesForThePurgeFilter)
{
    cache_.LoadIndex();
    Store(cache_, "host/a", std::string(100, 'a'), "text/plain");
    Store(cache_, "host/b", std::string(300, 'b'), "image/png");
    // Two hits of 100 bytes and one of 300 make 500 bytes saved, out of 400 stored. The percentage
    // below rests on these totals.
    cache_.MarkServed("host/a", 0);
    cache_.MarkServed("host/a", 0);
    cache_.MarkServed("host/b", 0);
    auto a = cache_.Lookup("host/a");
    const std::uint32_t now = px::Time::GetCurrentTime().Seconds32();
    // Ages are given in whole hours, rounded down, so 5 hours and 10 seconds count as 5. Lookup()
    // returned a copy, so the changed dates do not reach the stored entry.
    a->m_LastChecked = now - 5 * 3600 - 10;
    a->m_LastModified = now - 49 * 3600;

    CPXDataObject v;
    a->GetEntryValue(0, v);
    EXPECT_EQ(v.GetText(), "host/a");
    a->GetEntryValue(1, v);
    EXPECT_EQ(v.GetText(), a->m_FileName);
    a->GetEntryValue(2, v);
    EXPECT_EQ(v.GetDataType(), CPXDataObject::kUnsigned);
    EXPECT_EQ(v.GetUnsigned(), 100u);
    a->GetEntryValue(3, v);
    EXPECT_EQ(v.GetText(), "text/plain");
    a->GetEntryValue(4, v);
    EXPECT_EQ(v.GetUnsigned(), 2u);
    a->GetEntryValue(5, v);
    EXPECT_EQ(v.GetDataType(), CPXDataObject::kUnsigned);
    EXPECT_EQ(v.GetUnsigned(), 200u);
    // Hits x total size x 100 / total saved: 2 x 400 x 100 / 500.
    a->GetEntryValue(6, v);
    EXPECT_EQ(v.GetDataType(), CPXDataObject::kDouble);
    EXPECT_DOUBLE_EQ(v.GetDouble(), 160.0);
    // Hours count in UTC seconds, whatever the local zone.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        // With local times, 49 hours across a daylight saving change would come out as 48 or 50.
        ScopedTimeZone tz(zone);
        a->GetEntryValue(7, v);
        EXPECT_EQ(v.GetUnsigned(), 5u) << zone;
        a->GetEntryValue(8, v);
        EXPECT_EQ(v.GetUnsigned(), 49u) << zone;
    }
    // A date ahead of the clock (a clock set back) is 0 hours ago.
    a->m_LastModified = now + 7200;
    a->GetEntryValue(8, v);
    // A plain unsigned subtraction would wrap here to a huge age, and a purge by age would take
    // the newest entries.
    EXPECT_EQ(v.GetUnsigned(), 0u);

    // A huge product saturates; nothing saved yet counts as 100 %.
    CCacheEntry big("k");
    // 0x80000000 * 3 is 0x180000000, beyond 32 bits. Wrapped it would read 0x80000000, less than
    // the true value, so the result stays at the maximum.
    big.m_Size = 0x80000000u;
    big.m_Hits = 3;
    big.GetEntryValue(5, v);
    EXPECT_EQ(v.GetUnsigned(), 0xFFFFFFFFu);
    big.GetEntryValue(6, v);
    // This entry was made without a cache, so there is no total to divide by.
    EXPECT_DOUBLE_EQ(v.GetDouble(), 100.0);
}

// Protocol and method are compared without regard to case, and both must fit. The fake session
// supplies them as properties 12 and 13; the URL is property 15.
TEST_F(WebCache, MayCacheOnlyHttpGetAndWhatTheCacheFilterAllows)
{
    struct Case {
        const char* protocol;
        const char* method;
        bool expected;
    };
    const Case cases[] = {{"HTTP", "GET", true}, {"http", "get", true}, {"HTTP", "POST", false},
                          {"FTP", "GET", false}, {"", "", false},       {"HTTPS", "GET", false}};
    for (const Case& c : cases) {
        FakeSession session;
        session.SetText(12, c.protocol);
        session.SetText(13, c.method);
        EXPECT_EQ(cache_.MayCache(session), c.expected) << c.protocol << " " << c.method;
    }
    // With the cache filter on: only URLs containing "/static/".
    cache_.m_SpecifyWhatToCache = 1;
    auto* criterion = new CRequestCriterion();
    criterion->m_DataIndex = 15;
    criterion->m_Comparison = CRequestCriterion::kContains;
    criterion->m_Value.SetText("/static/");
    auto* filter = new CRequestFilter();
    filter->AddCriterion(criterion);
    cache_.m_CacheFilter.AddFilter(filter);
    FakeSession session;
    session.SetText(12, "HTTP");
    session.SetText(13, "GET");
    session.SetText(15, "http://example.com/static/a.css");
    EXPECT_TRUE(cache_.MayCache(session));
    session.SetText(15, "http://example.com/dynamic");
    EXPECT_FALSE(cache_.MayCache(session));
}

// LoadIndex() fixes the directory in use, and a later change of the setting waits for the next
// load. Otherwise new bodies would go to one directory while the index and the older bodies are in
// the other.
TEST_F(WebCache, ARelocatedDirectoryTakesEffectAtTheNextLoad)
{
    cache_.LoadIndex();
    const std::string name = Store(cache_, "host/a", "abc");
    cache_.m_CacheDirectory = dir_ / "elsewhere";
    // The stored bodies stay where the index is.
    EXPECT_EQ(cache_.BodyPath(name), BodyFile(name));
    EXPECT_EQ(cache_.IndexPath(), CacheDir() + "/cache.idx");
    cache_.ShutDownCache();
    cache_.LoadIndex();
    EXPECT_EQ(cache_.IndexPath(), dir_ / "elsewhere/cache.idx");
    // The entries are not moved along; the new directory starts empty.
    EXPECT_EQ(cache_.EntryCount(), 0u);
}

// Supplies a fresh machine with its own registry, so each test starts with no cache settings
// stored.
class CacheSettings : public ::testing::Test {
protected:
    TempMachine machine_;
};

TEST_F(CacheSettings, DefaultsAndTheRegistryRoundTrip)
{
    CWWWCache defaults;
    defaults.LoadFromRegistry("Cache");
    EXPECT_EQ(defaults.m_CacheDirectory, "cache");
    EXPECT_EQ(defaults.GetCacheOptions(), 3u);
    EXPECT_EQ(defaults.m_SpecifyWhatToCache, 0u);
    EXPECT_EQ(defaults.m_LimitCacheSize, 1u);
    EXPECT_EQ(defaults.m_MaxSize, 100u);
    EXPECT_EQ(defaults.m_AutoPurge, 1u);
    // True asks for the volatile interval, false for the non-volatile one.
    EXPECT_EQ(defaults.DaysBeforeCheck(true), 2u);
    EXPECT_EQ(defaults.DaysBeforeCheck(false), 60u);

    CWWWCache cache;
    cache.m_CacheDirectory = "D:\\webcache";
    // 2 means serving from the cache without storing. It differs from the default of 3, as the
    // other values here differ from theirs, so a setting lost on the way would show.
    cache.SetCacheOptions(2);
    cache.m_SpecifyWhatToCache = 1;
    cache.m_LimitCacheSize = 0;
    cache.m_MaxSize = 250;
    cache.m_AutoPurge = 0;
    cache.m_DaysBeforeCheckVolatile = 3;
    cache.m_DaysBeforeCheckNonVolatile = 30;
    auto* filter = new CRequestFilter();
    filter->m_Name = "Small";
    cache.m_PurgeFilter.AddFilter(filter);
    auto* keep = new CRequestFilter();
    keep->m_Name = "Everything";
    cache.m_CacheFilter.AddFilter(keep);
    cache.SaveToRegistry("Cache");

    EXPECT_EQ(ReadText("Cache", "CacheDirectory", ""), "D:\\webcache");
    // The fallback 9 is not a value saved here, so a missing entry cannot pass for a stored one.
    EXPECT_EQ(ReadDWORD("Cache", "CacheOptions", 9), 2u);
    EXPECT_EQ(ReadDWORD("Cache", "MaxSize", 9), 250u);
    EXPECT_EQ(ReadText("Cache\\PurgeFilter\\Filter0", "Name", ""), "Small");
    EXPECT_EQ(ReadText("Cache\\CacheFilter\\Filter0", "Name", ""), "Everything");

    CWWWCache loaded;
    loaded.LoadFromRegistry("Cache");
    loaded.LoadFromRegistry("Cache"); // a reload does not double the filters
    EXPECT_EQ(loaded.m_CacheDirectory, "D:\\webcache");
    EXPECT_EQ(loaded.GetCacheOptions(), 2u);
    EXPECT_EQ(loaded.m_SpecifyWhatToCache, 1u);
    EXPECT_EQ(loaded.m_LimitCacheSize, 0u);
    EXPECT_EQ(loaded.m_MaxSize, 250u);
    EXPECT_EQ(loaded.m_AutoPurge, 0u);
    EXPECT_EQ(loaded.DaysBeforeCheck(true), 3u);
    EXPECT_EQ(loaded.DaysBeforeCheck(false), 30u);
    EXPECT_EQ(loaded.m_PurgeFilter.GetCount(), 1u);
    EXPECT_EQ(loaded.m_CacheFilter.GetCount(), 1u);
}

// A stop for the limit shows in GetCacheOptions() but is a passing state. Saving it would leave
// storing switched off after a restart, even with room in the cache.
TEST_F(CacheSettings, AStopForTheLimitIsNotSavedAsASetting)
{
    TempDir dir;
    CWWWCache cache;
    cache.m_CacheDirectory = dir / "cache";
    cache.m_MaxSize = 1;
    cache.m_AutoPurge = 0;
    cache.LoadIndex();
    // One byte over 1 MB, the smallest body that breaks the limit.
    Store(cache, "host/big", std::string(1048577, 'x'));
    EXPECT_EQ(cache.GetCacheOptions(), 2u);
    cache.SaveToRegistry("Cache");
    EXPECT_EQ(ReadDWORD("Cache", "CacheOptions", 9), 3u);
    cache.ShutDownCache();
}

// Pins down the order of the fields, which carry no names or tags: the directory with a length
// byte, seven 32-bit numbers, two doubles and the two filter collections. The size limit switch
// comes before m_SpecifyWhatToCache.
TEST_F(CacheSettings, TheArchiveFormCarriesTheSettingsInOrder)
{
    CWWWCache cache;
    cache.m_CacheDirectory = "cache2";
    cache.SetCacheOptions(1);
    cache.m_LimitCacheSize = 0;
    cache.m_SpecifyWhatToCache = 1;
    cache.m_MaxSize = 7;
    cache.m_AutoPurge = 0;
    cache.m_DaysBeforeCheckVolatile = 4;
    cache.m_DaysBeforeCheckNonVolatile = 5;
    px::Archive out;
    cache.Serialize(out);
    std::string expected;
    PutString(expected, "cache2");
    for (std::uint32_t v : {1u, 0u, 1u, 7u, 0u, 4u, 5u})
        PutUInt32(expected, v);
    expected += std::string(16, '\0'); // the two totals, 0.0 each
    expected += std::string("\0\0\0\0", 4); // two empty filter collections
    const auto bytes = out.Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

    // Loading takes the settings; the totals stay the cache's own.
    std::string incoming = expected;
    const double fake = 12345.0;
    // Skips the length byte, the 6 characters of "cache2" and 7 * 4 = 28 bytes of numbers, which
    // lands at offset 35, the first of the two totals.
    std::memcpy(incoming.data() + 1 + 6 + 28, &fake, 8);
    CWWWCache loaded;
    px::Archive in = px::Archive::ForLoading(incoming.data(), incoming.size());
    loaded.Serialize(in);
    // The totals must be read even though they are dropped, or the filter collections would be
    // read from the wrong place.
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(loaded.m_CacheDirectory, "cache2");
    EXPECT_EQ(loaded.GetCacheOptions(), 1u);
    EXPECT_EQ(loaded.m_LimitCacheSize, 0u);
    EXPECT_EQ(loaded.m_SpecifyWhatToCache, 1u);
    EXPECT_EQ(loaded.m_MaxSize, 7u);
    EXPECT_EQ(loaded.m_AutoPurge, 0u);
    EXPECT_EQ(loaded.DaysBeforeCheck(true), 4u);
    EXPECT_EQ(loaded.DaysBeforeCheck(false), 5u);
    // The total describes the bodies this cache has loaded, which is none, whatever the sender
    // reported.
    EXPECT_DOUBLE_EQ(loaded.TotalSize(), 0);
}

} // namespace
