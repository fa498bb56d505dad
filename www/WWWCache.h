// CWWWCache: the process-wide web cache - a map of cache keys to entries,
// the index file "cache.idx" and the body files in the cache directory, the
// settings under the key "Cache" and the cache and purge filters.
//
// The engine creates the one instance, loads its settings and index at
// start, registers it (SetWebCache) and shuts it down at stop; WWW sessions
// reach it through GetWebCache(), which is null when no cache exists (then
// nothing is cached).
//
// Locks: the map lock (the collection's own) guards the map, the totals and
// the last file name; the file lock guards the index file; where both are
// needed the map lock is taken first.
#pragma once

#include "config/LockableMap.h"
#include "config/RegistryPersistent.h"
#include "policy/RequestFilter.h"
#include "www/CacheEntry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class IPolicySession;

class CWWWCache : public CLockableMap {
    PX_DECLARE_SERIAL(CWWWCache)
public:
    // CacheOptions bits.
    static constexpr std::uint32_t kStoreNew = 1;
    static constexpr std::uint32_t kUseCache = 2;
    // Engine event raised when a purge leaves the cache over its limit.
    static constexpr std::uint32_t kEventCacheFull = 131;

    CWWWCache();
    ~CWWWCache() override;

    // Settings in the registry (the engine passes the key "Cache").
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    // The settings' archive form for the remote administration.
    void Serialize(px::Archive& ar) override;

    void LoadIndex();
    void ShutDownCache();

    // May this session's response be stored (HTTP GET, and the cache filter
    // when SpecifyWhatToCache)? Any exception gives false.
    bool MayCache(const IPolicySession& session) const;

    // A copy of the entry for key, or nothing.
    std::optional<CCacheEntry> Lookup(const std::string& key) const;
    bool Exists(const std::string& key) const;
    // A served hit: hits + 1 and last checked := now on the live entry.
    void MarkServed(const std::string& key, std::uint32_t now);
    // A revalidated entry: last checked := now on the live entry.
    void MarkChecked(const std::string& key, std::uint32_t now);

    // A new entry for key with a fresh file name; an entry already stored
    // for key leaves the map, its body file is deleted and its size taken
    // off the total. The caller owns the entry until AddEntry.
    std::unique_ptr<CCacheEntry> AllocateEntry(const std::string& key);
    // Stores a finished entry (appends its index record, keeps the limit).
    void AddEntry(std::unique_ptr<CCacheEntry> entry);
    // Gives up an allocated entry that will not be stored: deletes its file.
    void AbandonEntry(std::unique_ptr<CCacheEntry> entry);
    // Would a body of this many bytes take the cache past its size limit?
    // (Storing abandons a file as soon as this turns true.)
    bool ExceedsLimit(std::uint64_t bodyBytes) const;

    void RemoveEntry(const std::string& key, bool recheck);
    void Purge();
    void VerifyFiles();
    void RemoveURL(const std::string& url);
    void SaveIndex();

    // "<CacheDirectory>/<file name>.pxc".
    std::string BodyPath(const CCacheEntry& entry) const;
    std::string BodyPath(const std::string& fileName) const;

    // Settings.
    std::uint32_t GetCacheOptions() const { return m_CacheOptions.load(); }
    void SetCacheOptions(std::uint32_t options) { m_CacheOptions.store(options); }
    bool StoresNew() const { return (GetCacheOptions() & kStoreNew) != 0; }
    bool UsesCache() const { return (GetCacheOptions() & kUseCache) != 0; }
    // Freshness interval in days: text/html entries are volatile.
    std::uint32_t DaysBeforeCheck(bool isVolatile) const;
    double TotalSize() const;
    double TotalSaved() const;

    std::string m_CacheDirectory = "cache";
    std::uint32_t m_SpecifyWhatToCache = 0;
    std::uint32_t m_LimitCacheSize = 1;
    std::uint32_t m_MaxSize = 100;
    std::uint32_t m_AutoPurge = 1;
    std::uint32_t m_DaysBeforeCheckVolatile = 2;
    std::uint32_t m_DaysBeforeCheckNonVolatile = 60;
    CRequestFilterCollection m_CacheFilter;
    CRequestFilterCollection m_PurgeFilter;

private:
    std::atomic<std::uint32_t> m_CacheOptions{kStoreNew | kUseCache};
    double m_TotalSize = 0;
    double m_TotalSaved = 0;
    std::atomic<bool> m_Busy{false};
    std::string m_LastFileName = "00000000";
    int m_IndexFile = -1;
    mutable std::mutex m_FileLock;
};

// The registered cache, or null.
CWWWCache* GetWebCache();
void SetWebCache(CWWWCache* cache);
