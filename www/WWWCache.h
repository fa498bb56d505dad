// CWWWCache: the process-wide web cache - a map of cache keys to entries,
// the index file "cache.idx" and the body files in the cache directory, the
// settings under the key "Cache" and the cache and purge filters.
//
// The engine creates the one instance, loads its settings and index at
// start, registers it (SetWebCache) and shuts it down at stop; WWW sessions
// reach it through GetWebCache(), which is null when no cache exists (then
// nothing is cached).
//
// Storing, as a session does it:
//
//     auto entry = cache->AllocateEntry(key);          // fresh file name
//     ... write the body to cache->BodyPath(*entry), asking
//         cache->ExceedsLimit(bytesSoFar) as it grows: when true,
//         cache->AbandonOverLimit(std::move(entry)) and stop storing ...
//     entry->m_ContentType = ...; entry->m_Size = <bytes in the file>;
//     cache->AddEntry(std::move(entry));               // or AbandonEntry
//
// The index only grows between rewrites: AddEntry appends one record, the
// whole index is rewritten by LoadIndex, Purge (when it removed entries),
// VerifyFiles and ShutDownCache (into "cache.new", then renamed over "cache.idx", so that a
// crash leaves one whole index). Loading skips records whose file name is
// not 8 characters of 0-9 and A-Z and records whose body file is missing or
// of another size than the record says; a later record for a key replaces
// the earlier one.
//
// Locks: the map lock (the collection's own) guards the map, the totals and
// the last file name; the file lock guards the index file; where both are
// needed the map lock is taken first.
#pragma once

#include "config/LockableMap.h"
#include "config/RegistryPersistent.h"
#include "platform/Sync.h"
#include "policy/RequestFilter.h"
#include "www/CacheEntry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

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
    // Gives up an allocated entry whose body passed the size limit while it
    // was being stored (ExceedsLimit turned true): deletes its file, then
    // purges when AutoPurge is set and otherwise stops storing, as AddEntry
    // does for an entry over the limit.
    void AbandonOverLimit(std::unique_ptr<CCacheEntry> entry);
    // Would a body of this many bytes take the cache past its size limit?
    // (Storing abandons a file as soon as this turns true.)
    bool ExceedsLimit(std::uint64_t bodyBytes) const;

    // recheck: storing stopped by the size limit resumes when the cache is
    // below its limit again.
    void RemoveEntry(const std::string& key, bool recheck);
    void Purge();
    void VerifyFiles();
    void RemoveURL(const std::string& url);
    void SaveIndex();

    // "<CacheDirectory>/<file name>.pxc" (the directory the index was
    // loaded from, once it is loaded); empty for a name that is not 8
    // characters of 0-9 and A-Z.
    std::string BodyPath(const CCacheEntry& entry) const;
    std::string BodyPath(const std::string& fileName) const;

    // Settings. GetCacheOptions gives the options in force; saving and the
    // archive carry the configured ones.
    std::uint32_t GetCacheOptions() const { return m_CacheOptions.load(); }
    // Setting the options by hand also ends a stop by the size limit.
    void SetCacheOptions(std::uint32_t options);
    bool StoresNew() const { return (GetCacheOptions() & kStoreNew) != 0; }
    bool UsesCache() const { return (GetCacheOptions() & kUseCache) != 0; }
    // Freshness interval in days: text/html entries are volatile.
    std::uint32_t DaysBeforeCheck(bool isVolatile) const;
    double TotalSize() const;
    double TotalSaved() const;
    // A purge or verify is running.
    bool IsBusy() const { return m_Busy.load(); }
    // The index file is open (from LoadIndex to ShutDownCache); a cache that
    // is not open stores nothing.
    bool IsOpen() const;
    // "<directory>/cache.idx" of the directory in use.
    std::string IndexPath() const;
    // The number of entries in the map.
    std::size_t EntryCount() const;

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
    // Both need the map lock held.
    std::string NextFileName();
    void ForgetEntry(CCacheEntry* entry); // deletes its body file, takes it off the totals
    // Writes the record at the end of the index (file lock held); a record
    // that cannot be written whole is cut off again.
    void AppendRecord(CCacheEntry& entry);
    // Is the entry's body file a regular file of the entry's size?
    bool BodyIsWhole(const CCacheEntry& entry) const;
    void ClearEntries();
    void CloseIndexFile();
    // Stops storing because the cache is full (a later removal or purge
    // that makes room resumes it).
    void StopStoringForLimit();
    // Removal made room: storing resumes if the limit stopped it.
    void ResumeStoringIfRoom();
    bool OverLimit(double totalBytes) const; // map lock held
    void AddToTotals(const CCacheEntry& entry, double sign);

    std::atomic<std::uint32_t> m_CacheOptions{kStoreNew | kUseCache};
    // The options as the settings give them (registry, archive,
    // SetCacheOptions): what is saved and sent. m_CacheOptions is what is in
    // force, with the bits a damaged index, a purge or the size limit clear
    // for a while.
    std::uint32_t m_ConfiguredOptions = kStoreNew | kUseCache;
    // Changed under the map lock; read without it (an entry's property 6
    // is asked under a filter's lock, which must not wait for the map's).
    std::atomic<double> m_TotalSize{0};
    std::atomic<double> m_TotalSaved{0};
    std::atomic<bool> m_Busy{false};
    std::string m_LastFileName = "00000000";
    int m_IndexFile = -1;
    // The directory the index was loaded from: body files stay there until
    // the next load, also when the setting changes meanwhile.
    std::string m_IndexDirectory;
    // Body file names of the entries in the map and of those handed out by
    // AllocateEntry and not yet added or abandoned: a name is never handed
    // out twice, also after the counter wraps.
    std::unordered_set<std::string> m_NamesInUse;
    // Storing was stopped by the size limit (not by the settings).
    bool m_StoppedByLimit = false;
    // Recursive: a purge holds it while it rewrites the index.
    mutable px::Mutex m_FileLock;
};

// The registered cache, or null.
CWWWCache* GetWebCache();
void SetWebCache(CWWWCache* cache);
