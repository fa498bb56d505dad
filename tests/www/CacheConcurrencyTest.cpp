// The web cache under sessions on many threads, and after a process that was
// storing is killed: what is loaded afterwards is whole.
#include "CacheTestHelpers.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace cachetest;

// A body that tells its key and generation: any mix-up or cut shows.
std::string BodyFor(const std::string& key, std::uint32_t generation, std::size_t size)
{
    // The same key and generation give the same letters again, so a check can rebuild the body
    // from an entry alone. The size only decides where the sequence ends: a shorter body is a
    // prefix of a longer one, so the length needs its own check.
    std::string body;
    body.reserve(size);
    std::uint32_t x = generation * 2654435761u;
    for (char c : key)
        x = x * 31 + static_cast<unsigned char>(c);
    while (body.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        body += static_cast<char>('a' + x % 26);
    }
    return body;
}

std::size_t SizeFor(std::uint32_t generation)
{
    // Sizes run from 1 to 150000, so no body is empty. Generation 0 gives 1, generation 1 gives
    // 7920, and generation 19 gives 462, because 19 * 7919 = 150461 wraps at 150000.
    return 1 + (generation * 7919u) % 150000u;
}

// Stores key's body of that generation the way a session does: the body
// reaches its file in pieces, then the entry is added.
void StoreGeneration(CWWWCache& cache, const std::string& key, std::uint32_t generation)
{
    std::unique_ptr<CCacheEntry> entry = cache.AllocateEntry(key);
    const std::string body = BodyFor(key, generation, SizeFor(generation));
    {
        std::ofstream out(cache.BodyPath(*entry), std::ios::binary | std::ios::trunc);
        // Each piece is flushed, so a kill during the loop can leave a partly written file for
        // which no entry was added. A body of 7920 bytes goes out as 4096 and 3824. The enclosing
        // block closes the stream before AddEntry is called.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            out.write(body.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(4096, body.size() - at)));
            out.flush();
        }
    }
    entry->m_ContentType = "gen/" + std::to_string(generation);
    entry->m_Size = static_cast<std::uint32_t>(body.size());
    cache.AddEntry(std::move(entry));
}

// Every entry's body is the one its record describes.
void ExpectWhole(CWWWCache& cache)
{
    CLockableMap::Guard lock(cache);
    for (const auto& [key, object] : cache) {
        const auto* entry = static_cast<const CCacheEntry*>(object);
        // The generation is read back from the content type: "gen/12" gives 12. This assertion
        // comes first because std::stoul throws on text without a number; when it fails, it leaves
        // this function but not the calling test.
        ASSERT_EQ(entry->m_ContentType.rfind("gen/", 0), 0u) << key;
        const auto generation = static_cast<std::uint32_t>(std::stoul(entry->m_ContentType.substr(4)));
        EXPECT_EQ(entry->m_Size, SizeFor(generation)) << key;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of up to 150000
        // bytes.
        EXPECT_TRUE(ReadFile(cache.BodyPath(*entry)) == BodyFor(key, generation, entry->m_Size))
            << key << " generation " << generation << " is not whole";
    }
}

TEST(WebCacheConcurrency, SessionsOnManyThreadsKeepMapFilesAndTotalsInStep)
{
    TempDir dir;
    CWWWCache cache;
    cache.m_CacheDirectory = dir / "cache";
    cache.LoadIndex();

    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<std::uint32_t> generations{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessions;
    for (int t = 0; t < kThreads; ++t) {
        sessions.emplace_back([&, t] {
            // Seeded with its number, a thread draws the same keys and actions on every run; the
            // interleaving is what differs. With 24 keys for 8 threads, the sessions keep meeting
            // on the same entries.
            std::mt19937 random(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = "host/" + std::to_string(random() % 24);
                switch (random() % 6) {
                case 0:
                case 1: {
                    // Sizes here are 1 + generation * 37, from 1 to 1444 bytes for generations 0
                    // to 39, and not those of SizeFor. The check after the run therefore repeats
                    // this formula instead of calling ExpectWhole.
                    std::uint32_t generation = generations.fetch_add(1) % 40;
                    std::unique_ptr<CCacheEntry> entry = cache.AllocateEntry(key);
                    const std::string body = BodyFor(key, generation, 1 + generation * 37);
                    WriteFile(cache.BodyPath(*entry), body);
                    entry->m_ContentType = "gen/" + std::to_string(generation);
                    entry->m_Size = static_cast<std::uint32_t>(body.size());
                    // About one store in eight is given up after its body was written. If such a
                    // body were still there at the end, it would be an extra name in the
                    // comparison of files with entries.
                    if (random() % 8 == 0)
                        cache.AbandonEntry(std::move(entry));
                    else
                        cache.AddEntry(std::move(entry));
                    break;
                }
                case 2:
                case 3:
                    if (auto hit = cache.Lookup(key)) {
                        // The hit is used after Lookup has returned, when another thread may
                        // already have removed or replaced the key.
                        cache.MarkServed(key, hit->m_LastChecked.load() + 1);
                        (void)cache.BodyPath(*hit);
                    }
                    break;
                case 4:
                    cache.MarkChecked(key, 1000);
                    (void)cache.Exists(key);
                    (void)cache.ExceedsLimit(1000);
                    break;
                default:
                    cache.RemoveURL("http://" + key);
                    break;
                }
            }
        });
    }
    // The administrator purges and rebuilds meanwhile.
    std::thread admin([&] {
        while (!stop.load()) {
            cache.Purge();
            cache.VerifyFiles();
            CPXDataObject v;
            if (auto hit = cache.Lookup("host/1"))
                hit->GetEntryValue(6, v);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (std::thread& s : sessions)
        s.join();
    // The flag is set once the sessions are joined, so the purges can overlap with their work to
    // the end. After the second join this thread alone uses the cache, and the totals below stand
    // still.
    stop = true;
    admin.join();

    // No entry lost its file and no file is left without its entry.
    std::set<std::string> names;
    double total = 0;
    double saved = 0;
    {
        CLockableMap::Guard lock(cache);
        for (const auto& [key, object] : cache) {
            const auto* entry = static_cast<const CCacheEntry*>(object);
            names.insert(entry->m_FileName);
            total += entry->m_Size;
            saved += double(entry->m_Size) * entry->m_Hits.load();
        }
    }
    EXPECT_EQ(BodyFiles(cache.m_CacheDirectory), names);
    EXPECT_DOUBLE_EQ(cache.TotalSize(), total);
    EXPECT_DOUBLE_EQ(cache.TotalSaved(), saved);
    EXPECT_EQ(cache.GetCacheOptions(), 3u);
    {
        CLockableMap::Guard lock(cache);
        for (const auto& [key, object] : cache) {
            const auto* entry = static_cast<const CCacheEntry*>(object);
            const auto generation = static_cast<std::uint32_t>(std::stoul(entry->m_ContentType.substr(4)));
            EXPECT_TRUE(ReadFile(cache.BodyPath(*entry)) == BodyFor(key, generation, 1 + generation * 37)) << key;
        }
    }

    // The index written at shutdown brings back the same.
    const std::size_t count = cache.EntryCount();
    cache.ShutDownCache();
    CWWWCache again;
    again.m_CacheDirectory = cache.m_CacheDirectory;
    again.LoadIndex();
    EXPECT_EQ(again.EntryCount(), count);
    EXPECT_DOUBLE_EQ(again.TotalSize(), total);
    again.ShutDownCache();
}

TEST(WebCacheCrash, AKilledStoringProcessLeavesNothingTornToServe)
{
    TempDir dir;
    const std::string directory = dir / "cache";
    std::uint32_t firstGeneration = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t start = firstGeneration;
        ForkedChild child([&](ForkedChild& self) {
            CWWWCache cache;
            cache.m_CacheDirectory = directory;
            cache.LoadIndex();
            // The loop has no end of its own; the child runs until it is killed. There are 13
            // keys, so from the 14th store on entries are replaced.
            for (std::uint32_t g = start;; ++g) {
                StoreGeneration(cache, "host/" + std::to_string(g % 13), g);
                // Rewrites of the index happen now and then as well.
                if (g % 5 == 0)
                    cache.Purge();
                if (g % 7 == 0)
                    cache.VerifyFiles();
                self.Report(std::to_string(g));
            }
            return 0;
        });
        std::string line;
        // The rounds wait for 20, 27, 34 and 41 finished stores, then for 300, 1200, 2100 and 3000
        // microseconds, so the kills land at different points.
        for (int stored = 0; stored < 20 + round * 7; ++stored)
            ASSERT_TRUE(child.ReadLine(&line));
        // Somewhere in the middle of the next store.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + round * 900));
        child.Kill();
        child.Wait();
        // The child may have stored more than the last line read tells; the gap of 1000 keeps the
        // next round's generations apart from those. If the line was 19, the next round starts at
        // 1019 and "host/after" below gets 1018.
        firstGeneration = static_cast<std::uint32_t>(std::stoul(line)) + 1000;

        CWWWCache cache;
        cache.m_CacheDirectory = directory;
        cache.LoadIndex();
        EXPECT_EQ(cache.GetCacheOptions(), 3u);
        EXPECT_GT(cache.EntryCount(), 0u);
        ExpectWhole(cache);
        // Storing goes on over whatever the killed process left behind.
        StoreGeneration(cache, "host/after", firstGeneration - 1);
        ExpectWhole(cache);
        cache.ShutDownCache();
    }
}

} // namespace
