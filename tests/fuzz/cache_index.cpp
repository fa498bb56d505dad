// Loads the web cache's index file "cache.idx" from arbitrary bytes. Whatever
// the file holds, loading must end normally, touch no file outside the cache
// directory, load only entries with proper names whose bodies are whole, and
// write an index that loads again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "www/WWWCache.h"

namespace {

namespace fs = std::filesystem;

struct Place {
    std::string root;
    std::string cache;
    std::string sentinel;
};

const Place& TheDirectory()
{
    // Never destroyed: the exit handler below still needs it.
    static const Place& place = *[] {
        std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        std::string pattern = base + "/pontrix-fuzz-cache-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        auto* p = new Place{pattern, pattern + "/cache", pattern + "/abc.pxc"};
        fs::create_directories(p->cache);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(TheDirectory().root, ignored);
        });
        return p;
    }();
    return place;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Place& place = TheDirectory();
    // Bodies of 0 to 9 bytes named 00000000 .. 00000009, for records to meet.
    static const std::uint8_t body[16] = {};
    for (int i = 0; i < 10; ++i)
        WriteFile(place.cache + "/0000000" + std::to_string(i) + ".pxc", body, static_cast<std::size_t>(i));
    WriteFile(place.sentinel, body, 3);
    WriteFile(place.cache + "/cache.idx", data, size);

    std::size_t count = 0;
    {
        CWWWCache cache;
        cache.m_CacheDirectory = place.cache;
        cache.LoadIndex();
        Check(cache.IsOpen());
        {
            CLockableMap::Guard lock(cache);
            for (const auto& [key, object] : cache) {
                const auto* entry = static_cast<const CCacheEntry*>(object);
                Check(entry->m_Key == key);
                Check(!cache.BodyPath(*entry).empty());
                Check(fs::file_size(cache.BodyPath(*entry)) == entry->m_Size);
            }
        }
        // Storing goes on after whatever was loaded.
        auto entry = cache.AllocateEntry("fuzz/new");
        Check(!cache.BodyPath(*entry).empty());
        WriteFile(cache.BodyPath(*entry), body, 4);
        entry->m_Size = 4;
        cache.AddEntry(std::move(entry));
        count = cache.EntryCount();
        cache.ShutDownCache();
    }
    Check(fs::exists(place.sentinel));

    CWWWCache again;
    again.m_CacheDirectory = place.cache;
    again.LoadIndex();
    Check(again.EntryCount() == count);
    Check(again.GetCacheOptions() == 3);
    again.ShutDownCache();
    return 0;
}
