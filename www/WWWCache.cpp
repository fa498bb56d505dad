/*
 * Keeps cached responses as a map of entries in memory, one body file per entry, and an index file
 * from which the map is rebuilt. LoadIndex opens the index; until then AddEntry keeps nothing. A
 * new response gets its file name from AllocateEntry and ends in AddEntry, or in AbandonEntry when
 * it is dropped. Additions append a record, while purge, verify, load and shutdown rewrite the
 * whole index. Where both locks are held, the map lock is taken before the file lock, and methods
 * call each other with them held, so both must be re-entrant.
 */
#include "www/WWWCache.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Time.h"
#include "remote/PXDataObject.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

PX_IMPLEMENT_SERIAL(CWWWCache, CLockableMap, 1)

namespace {

constexpr double kMegabyte = 1048576.0;
constexpr char kIndexName[] = "cache.idx";
// The rewritten index is written here and then renamed over the index, so
// that a crash during a rewrite leaves the old index or the new one whole.
constexpr char kRewriteName[] = "cache.new";
constexpr std::size_t kRewriteBuffer = 8192;

// Atomic because sessions on other threads may read it. The pointer does not own the cache; the
// destructor clears it if it still names that cache.
std::atomic<CWWWCache*> g_WebCache{nullptr};

bool IsBase36Name(const std::string& name)
{
    if (name.size() != 8)
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool EqualsNoCase(const std::string& text, const char* expected)
{
    return strcasecmp(text.c_str(), expected) == 0;
}

std::uint32_t Now()
{
    return px::Time::GetCurrentTime().Seconds32();
}

// pwrite may write less than asked, so the loop goes on from where it stopped. A result of zero
// counts as failure, which keeps the loop from spinning. The file position is not moved.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The size is taken once, up front. If the file turns out shorter, the buffer is cut to what was
// read and the call still succeeds.
bool ReadWhole(int fd, std::vector<std::uint8_t>& bytes)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return true;
}

// A rename survives a crash for certain only once its directory is flushed too. Failure is
// ignored, as the renamed file is already in use.
void SyncDirectory(const std::string& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// An unchecked cast: it holds because this map stores nothing but CCacheEntry objects. Null stays
// null, which callers use to test a lookup.
CCacheEntry* AsEntry(px::Object* object)
{
    return static_cast<CCacheEntry*>(object);
}

} // namespace

CWWWCache* GetWebCache()
{
    return g_WebCache.load();
}

void SetWebCache(CWWWCache* cache)
{
    g_WebCache.store(cache);
}

CWWWCache::CWWWCache() : CLockableMap(PX_RUNTIME_CLASS(CCacheEntry)) {}

CWWWCache::~CWWWCache()
{
    if (GetWebCache() == this)
        SetWebCache(nullptr);
    Guard lock(*this);
    CloseIndexFile();
    ClearEntries();
}

// ---- settings ---------------------------------------------------------------------

void CWWWCache::SaveToRegistry(const std::string& keyPath)
{
    Guard lock(*this);
    WriteText(keyPath, std::string("CacheDirectory"), m_CacheDirectory);
    // The configured options are saved, not the live ones, so a stop at the size limit or a
    // running purge does not end up as a setting.
    WriteDWORD(keyPath, "CacheOptions", m_ConfiguredOptions);
    WriteDWORD(keyPath, "SpecifyWhatToCache", m_SpecifyWhatToCache);
    WriteDWORD(keyPath, "LimitCacheSize", m_LimitCacheSize);
    WriteDWORD(keyPath, "MaxSize", m_MaxSize);
    WriteDWORD(keyPath, "AutoPurge", m_AutoPurge);
    WriteDWORD(keyPath, "DaysBeforeCheckVolatile", m_DaysBeforeCheckVolatile);
    WriteDWORD(keyPath, "DaysBeforeCheckNonVolatile", m_DaysBeforeCheckNonVolatile);
    m_CacheFilter.SaveToRegistry(ChildPath(keyPath, "CacheFilter"));
    m_PurgeFilter.SaveToRegistry(ChildPath(keyPath, "PurgeFilter"));
}

void CWWWCache::LoadFromRegistry(const std::string& keyPath)
{
    {
        Guard lock(*this);
        m_CacheDirectory = ReadText(keyPath, "CacheDirectory", "cache");
        m_ConfiguredOptions = ReadDWORD(keyPath, "CacheOptions", kStoreNew | kUseCache);
        // Loading settings also resets the live options, which ends a stop made by the size limit.
        m_CacheOptions = m_ConfiguredOptions;
        m_StoppedByLimit = false;
        m_SpecifyWhatToCache = ReadDWORD(keyPath, "SpecifyWhatToCache", 0);
        m_LimitCacheSize = ReadDWORD(keyPath, "LimitCacheSize", 1);
        m_MaxSize = ReadDWORD(keyPath, "MaxSize", 100);
        m_AutoPurge = ReadDWORD(keyPath, "AutoPurge", 1);
        m_DaysBeforeCheckVolatile = ReadDWORD(keyPath, "DaysBeforeCheckVolatile", 2);
        m_DaysBeforeCheckNonVolatile = ReadDWORD(keyPath, "DaysBeforeCheckNonVolatile", 60);
    }
    m_CacheFilter.LoadFromRegistry(ChildPath(keyPath, "CacheFilter"));
    m_PurgeFilter.LoadFromRegistry(ChildPath(keyPath, "PurgeFilter"));
}

void CWWWCache::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        {
            Guard lock(*this);
            // The reading half below takes the fields in exactly this order, so a change here must
            // be made there too.
            ar << m_CacheDirectory << m_ConfiguredOptions << m_LimitCacheSize << m_SpecifyWhatToCache << m_MaxSize
               << m_AutoPurge << m_DaysBeforeCheckVolatile << m_DaysBeforeCheckNonVolatile
               << m_TotalSize.load() << m_TotalSaved.load();
        }
        m_CacheFilter.Serialize(ar);
        m_PurgeFilter.Serialize(ar);
        return;
    }
    // Everything up to the totals is read into locals first. If the archive ends early and throws,
    // none of these members has changed.
    std::string directory = ar.ReadString();
    std::uint32_t options = ar.ReadUInt32();
    std::uint32_t limit = ar.ReadUInt32();
    std::uint32_t specify = ar.ReadUInt32();
    std::uint32_t maxSize = ar.ReadUInt32();
    std::uint32_t autoPurge = ar.ReadUInt32();
    std::uint32_t daysVolatile = ar.ReadUInt32();
    std::uint32_t daysNonVolatile = ar.ReadUInt32();
    // The totals are the cache's own count of its entries, not a setting.
    ar.ReadDouble();
    ar.ReadDouble();
    {
        Guard lock(*this);
        m_CacheDirectory = directory;
        m_ConfiguredOptions = options;
        m_CacheOptions = options;
        m_StoppedByLimit = false;
        m_LimitCacheSize = limit;
        m_SpecifyWhatToCache = specify;
        m_MaxSize = maxSize;
        m_AutoPurge = autoPurge;
        m_DaysBeforeCheckVolatile = daysVolatile;
        m_DaysBeforeCheckNonVolatile = daysNonVolatile;
    }
    m_CacheFilter.Serialize(ar);
    m_PurgeFilter.Serialize(ar);
}

void CWWWCache::SetCacheOptions(std::uint32_t options)
{
    Guard lock(*this);
    m_ConfiguredOptions = options;
    m_CacheOptions = options;
    m_StoppedByLimit = false;
}

std::uint32_t CWWWCache::DaysBeforeCheck(bool isVolatile) const
{
    Guard lock(*this);
    return isVolatile ? m_DaysBeforeCheckVolatile : m_DaysBeforeCheckNonVolatile;
}

double CWWWCache::TotalSize() const
{
    return m_TotalSize.load();
}

double CWWWCache::TotalSaved() const
{
    return m_TotalSaved.load();
}

bool CWWWCache::IsOpen() const
{
    std::lock_guard<px::Mutex> file(m_FileLock);
    return m_IndexFile >= 0;
}

std::string CWWWCache::IndexPath() const
{
    Guard lock(*this);
    // Once loaded, the cache stays in the directory it was opened in. A changed CacheDirectory
    // takes effect at the next LoadIndex, so the index and its bodies are not split over two
    // places.
    return (m_IndexDirectory.empty() ? m_CacheDirectory : m_IndexDirectory) + "/" + kIndexName;
}

std::size_t CWWWCache::EntryCount() const
{
    Guard lock(*this);
    return GetCount();
}

std::string CWWWCache::BodyPath(const CCacheEntry& entry) const
{
    return BodyPath(entry.m_FileName);
}

std::string CWWWCache::BodyPath(const std::string& fileName) const
{
    // Only names the cache hands out: nothing else can reach outside the
    // cache directory.
    if (!IsBase36Name(fileName))
        return {};
    Guard lock(*this);
    return (m_IndexDirectory.empty() ? m_CacheDirectory : m_IndexDirectory) + "/" + fileName + ".pxc";
}

// ---- lookups ------------------------------------------------------------------------

bool CWWWCache::MayCache(const IPolicySession& session) const
{
    // Any exception while the session is asked means "do not cache", so a failing lookup costs a
    // cache hit but not the request.
    try {
        CPXDataObject protocol;
        CPXDataObject method;
        session.GetSessionValue(12, protocol);
        session.GetSessionValue(13, method);
        if (!EqualsNoCase(protocol.GetText(), "HTTP") || !EqualsNoCase(method.GetText(), "GET"))
            return false;
        bool specify = false;
        {
            Guard lock(*this);
            specify = m_SpecifyWhatToCache != 0;
        }
        // The filter asks the session, which may take the account database:
        // not under the map lock.
        return !specify || m_CacheFilter.MatchesSession(session);
    } catch (...) {
        return false;
    }
}

std::optional<CCacheEntry> CWWWCache::Lookup(const std::string& key) const
{
    Guard lock(*this);
    px::Object* found = MapStringToOb::Lookup(key);
    if (found == nullptr)
        return std::nullopt;
    // Returns a copy, so the caller can go on using it after the lock is released, even if another
    // thread removes the entry.
    return *AsEntry(found);
}

bool CWWWCache::Exists(const std::string& key) const
{
    Guard lock(*this);
    return Contains(key);
}

void CWWWCache::MarkServed(const std::string& key, std::uint32_t now)
{
    Guard lock(*this);
    if (CCacheEntry* entry = AsEntry(MapStringToOb::Lookup(key))) {
        entry->m_Hits.fetch_add(1);
        entry->m_LastChecked = now;
        // The saved total is the sum of size times hits, so one more hit adds one size. This keeps
        // it in step with AddToTotals, which later takes out the whole product.
        m_TotalSaved = m_TotalSaved.load() + entry->m_Size;
    }
}

void CWWWCache::MarkChecked(const std::string& key, std::uint32_t now)
{
    Guard lock(*this);
    if (CCacheEntry* entry = AsEntry(MapStringToOb::Lookup(key)))
        entry->m_LastChecked = now;
}

bool CWWWCache::ExceedsLimit(std::uint64_t bodyBytes) const
{
    Guard lock(*this);
    return OverLimit(m_TotalSize.load() + double(bodyBytes));
}

bool CWWWCache::OverLimit(double totalBytes) const
{
    // The limit itself is still allowed: with m_MaxSize 100, a total of 104857600 bytes fits and
    // one byte more does not.
    return m_LimitCacheSize != 0 && totalBytes / kMegabyte > double(m_MaxSize);
}

// ---- storing ----------------------------------------------------------------------

std::string CWWWCache::NextFileName()
{
    // Among this many successive names one is free.
    for (std::size_t attempt = 0; attempt <= m_NamesInUse.size(); ++attempt) {
        std::string& name = m_LastFileName;
        for (std::size_t i = name.size(); i-- > 0;) {
            if (name[i] != 'Z') {
                name[i] = name[i] == '9' ? 'A' : static_cast<char>(name[i] + 1);
                break;
            }
            name[i] = '0';
        }
        // The highest name is passed over and the count starts again at the bottom, where names
        // freed since may be found.
        if (name == "ZZZZZZZZ")
            name = "00000000";
        if (m_NamesInUse.count(name) == 0)
            return name;
    }
    throw px::Exception("no free cache file name");
}

// A sign of -1 takes an entry out and +1 puts it in. Call it with -1 before the entry's size or
// hits change, or the totals no longer cancel out. An entry of 500 bytes with 3 hits counts 500 in
// size and 1500 in saved bytes.
void CWWWCache::AddToTotals(const CCacheEntry& entry, double sign)
{
    // Written under the map lock only, so load and store do not race.
    m_TotalSize = m_TotalSize.load() + sign * double(entry.m_Size);
    m_TotalSaved = m_TotalSaved.load() + sign * double(entry.m_Size) * double(entry.m_Hits.load());
}

// Drops what belongs to an entry: body file, share of the totals and reserved name. Taking it out
// of the map and deleting the object stay with the caller. The entry must still carry its old file
// name here.
void CWWWCache::ForgetEntry(CCacheEntry* entry)
{
    const std::string path = BodyPath(*entry);
    if (!path.empty())
        ::unlink(path.c_str());
    AddToTotals(*entry, -1);
    m_NamesInUse.erase(entry->m_FileName);
}

std::unique_ptr<CCacheEntry> CWWWCache::AllocateEntry(const std::string& key)
{
    Guard lock(*this);
    // The name is chosen while the old entry's name is still reserved, so the new body cannot get
    // the file that is about to be unlinked.
    std::string name = NextFileName();
    std::unique_ptr<CCacheEntry> entry;
    if (px::Object* old = MapStringToOb::Lookup(key)) {
        // The stored copy gives way to the new one; the object is reused.
        RemoveKey(key);
        // RemoveKey left the object alive, so it is owned here from now on and goes to the caller
        // like a fresh one.
        entry.reset(AsEntry(old));
        ForgetEntry(entry.get());
    } else {
        entry = std::make_unique<CCacheEntry>(key);
    }
    entry->m_FileName = name;
    entry->m_Cache = this;
    const std::uint32_t now = Now();
    entry->m_LastChecked = now;
    entry->m_LastModified = now;
    // Reserved before the entry is in the map, so no other session gets the same name while this
    // body is being written. AbandonEntry frees it again.
    m_NamesInUse.insert(name);
    return entry;
}

void CWWWCache::AppendRecord(CCacheEntry& entry)
{
    if (m_IndexFile < 0)
        return;
    px::Archive ar(256);
    entry.Serialize(ar);
    // WriteAll does not move the file position, so the end is looked up for each record. It is
    // also the length to cut back to if the write fails. The caller holds the file lock.
    const off_t end = ::lseek(m_IndexFile, 0, SEEK_END);
    if (end < 0)
        return;
    // A record written only in part would misalign every later one.
    if (!WriteAll(m_IndexFile, ar.Bytes().data(), ar.Bytes().size(), end) && ::ftruncate(m_IndexFile, end) != 0) {
        // Nothing more to do: the load stops at the torn record.
    }
}

// Takes ownership in every case. The entry ends in the map, or it is dropped with its body when
// the cache is closed or the entry would exceed the limit.
void CWWWCache::AddEntry(std::unique_ptr<CCacheEntry> entry)
{
    if (entry == nullptr)
        return;
    bool overLimit = false;
    bool autoPurge = false;
    {
        Guard lock(*this);
        std::lock_guard<px::Mutex> file(m_FileLock);
        if (m_IndexFile < 0 || !IsBase36Name(entry->m_FileName)) {
            // A cache that is not open keeps nothing.
            AbandonEntry(std::move(entry));
            return;
        }
        // Written before the limit is checked. If the entry is removed again below, its record
        // stays behind until the next rewrite, and a load drops a record whose body is gone.
        AppendRecord(*entry);
        CCacheEntry* added = entry.release();
        added->m_Cache = this;
        const std::string key = added->m_Key;
        if (px::Object* replaced = SetAt(key, added); replaced != nullptr && replaced != added) {
            // Another session stored the same key meanwhile: its copy goes.
            CCacheEntry* old = AsEntry(replaced);
            // With the same file name, the old entry's body is now the new entry's, so only its
            // share of the totals is removed.
            if (old->m_FileName != added->m_FileName)
                ForgetEntry(old);
            else
                AddToTotals(*old, -1);
            delete old;
        }
        m_NamesInUse.insert(added->m_FileName);
        AddToTotals(*added, +1);
        if (OverLimit(m_TotalSize.load())) {
            RemoveEntry(key, true);
            overLimit = true;
            autoPurge = m_AutoPurge != 0;
        }
    }
    // Done after both locks are released, because Purge may broadcast an event and must not do so
    // while this thread holds them.
    if (overLimit) {
        if (autoPurge)
            Purge();
        else
            StopStoringForLimit();
    }
}

void CWWWCache::AbandonEntry(std::unique_ptr<CCacheEntry> entry)
{
    if (entry == nullptr)
        return;
    Guard lock(*this);
    // A copy of a stored entry must not take the stored body with it.
    for (const auto& [key, object] : *this)
        if (AsEntry(object)->m_FileName == entry->m_FileName)
            return;
    const std::string path = BodyPath(*entry);
    if (!path.empty())
        ::unlink(path.c_str());
    m_NamesInUse.erase(entry->m_FileName);
}

// For a response found too large before it was stored. It reacts as AddEntry does when the limit
// is passed.
void CWWWCache::AbandonOverLimit(std::unique_ptr<CCacheEntry> entry)
{
    AbandonEntry(std::move(entry));
    bool autoPurge = false;
    {
        Guard lock(*this);
        autoPurge = m_AutoPurge != 0;
    }
    if (autoPurge)
        Purge();
    else
        StopStoringForLimit();
}

void CWWWCache::StopStoringForLimit()
{
    Guard lock(*this);
    // Just the storing bit goes, so what is already cached can still be served. The flag tells
    // ResumeStoringIfRoom that the limit, not a setting, turned storing off.
    m_CacheOptions.fetch_and(~kStoreNew);
    m_StoppedByLimit = true;
}

void CWWWCache::ResumeStoringIfRoom()
{
    // Needs a total strictly below the limit, while OverLimit needs one strictly above. At exactly
    // the limit neither acts and the state stays as it is. The caller holds the map lock, which
    // guards the flag.
    if (m_StoppedByLimit && (m_LimitCacheSize == 0 || double(m_MaxSize) > m_TotalSize.load() / kMegabyte)) {
        m_CacheOptions.fetch_or(kStoreNew);
        m_StoppedByLimit = false;
    }
}

// ---- removing ---------------------------------------------------------------------

void CWWWCache::RemoveEntry(const std::string& key, bool recheck)
{
    Guard lock(*this);
    px::Object* found = MapStringToOb::Lookup(key);
    if (found == nullptr)
        return;
    RemoveKey(key);
    CCacheEntry* entry = AsEntry(found);
    ForgetEntry(entry);
    delete entry;
    if (recheck)
        ResumeStoringIfRoom();
}

void CWWWCache::RemoveURL(const std::string& url)
{
    if (url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0)
        RemoveEntry(url.substr(7), true);
    else
        RemoveEntry(url, true);
}

namespace {

// Caching is suspended while a purge or verify runs: the options' storing
// and using bits are cleared and put back however the run ends.
class SuspendedCaching {
public:
    // The caller must already have set the busy flag with exchange; this object just clears it.
    // fetch_and returns the options from before the change, which is what gets saved.
    SuspendedCaching(std::atomic<bool>& busy, std::atomic<std::uint32_t>& options)
        : busy_(busy), options_(options), saved_(options.fetch_and(~(CWWWCache::kStoreNew | CWWWCache::kUseCache)))
    {
    }
    // The options go back before the busy flag is cleared. The other way round, a new run could
    // save the suspended options as if they were the real ones.
    ~SuspendedCaching()
    {
        if (!restored_)
            Restore();
        busy_ = false;
    }
    // Can be called early when more option changes follow; the destructor then leaves those
    // changes alone.
    void Restore()
    {
        options_ = saved_;
        restored_ = true;
    }

private:
    std::atomic<bool>& busy_;
    std::atomic<std::uint32_t>& options_;
    std::uint32_t saved_;
    bool restored_ = false;
};

} // namespace

void CWWWCache::Purge()
{
    // One purge or verify runs at a time. A second caller returns at once instead of waiting.
    if (m_Busy.exchange(true))
        return;
    bool full = false;
    {
        SuspendedCaching suspended(m_Busy, m_CacheOptions);
        Guard lock(*this);
        std::lock_guard<px::Mutex> file(m_FileLock);
        // Keys are collected first, since removing an entry inside the loop would disturb the walk
        // over the map.
        std::vector<std::string> doomed;
        for (const auto& [key, object] : *this)
            if (m_PurgeFilter.MatchesEntry(*AsEntry(object)))
                doomed.push_back(key);
        for (const std::string& key : doomed)
            RemoveEntry(key, false);
        // A purge that removed nothing leaves the index as it is: with a full
        // cache and AutoPurge every response that does not fit purges, and a
        // rewrite (with its flush to disk) each time would hold every lookup.
        if (!doomed.empty())
            SaveIndex();
        // Must come before the limit checks. They change the storing bit, and a restore in the
        // destructor would overwrite that.
        suspended.Restore();
        ResumeStoringIfRoom();
        // When AddEntry or AbandonOverLimit calls this, the response that did not fit is no longer
        // counted, so the check concerns just the entries that remain.
        if (OverLimit(m_TotalSize.load())) {
            m_CacheOptions.fetch_and(~kStoreNew);
            m_StoppedByLimit = true;
            full = true;
        }
    }
    // Announced with no lock of the cache held.
    if (full)
        if (IEngineServices* engine = GetEngineServices())
            engine->Broadcast(kEventCacheFull, "", "", "");
}

// Compares the file's kind and size with the entry, not its content. A missing file, a directory
// or a body cut short all fail.
bool CWWWCache::BodyIsWhole(const CCacheEntry& entry) const
{
    const std::string path = BodyPath(entry);
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == entry.m_Size;
}

// Goes from entries to files: an entry whose body is missing or has another size is removed along
// with what is left of the file. Body files that no entry names are not looked for.
void CWWWCache::VerifyFiles()
{
    if (m_Busy.exchange(true))
        return;
    SuspendedCaching suspended(m_Busy, m_CacheOptions);
    Guard lock(*this);
    std::lock_guard<px::Mutex> file(m_FileLock);
    std::vector<std::string> gone;
    for (const auto& [key, object] : *this)
        if (!BodyIsWhole(*AsEntry(object)))
            gone.push_back(key);
    for (const std::string& key : gone)
        RemoveEntry(key, false);
    SaveIndex();
}

// ---- the index file ------------------------------------------------------------------

void CWWWCache::CloseIndexFile()
{
    std::lock_guard<px::Mutex> file(m_FileLock);
    if (m_IndexFile >= 0)
        ::close(m_IndexFile);
    // A value of -1 marks the cache as closed, and AddEntry and AppendRecord test for it.
    m_IndexFile = -1;
}

// Empties the memory side only. Body files stay on disk, so a later LoadIndex can find them again.
void CWWWCache::ClearEntries()
{
    DeleteAll();
    m_NamesInUse.clear();
    m_TotalSize = 0;
    m_TotalSaved = 0;
}

void CWWWCache::SaveIndex()
{
    Guard lock(*this);
    std::lock_guard<px::Mutex> file(m_FileLock);
    px::Archive ar(kRewriteBuffer);
    double totalSize = 0;
    double totalSaved = 0;
    for (const auto& [key, object] : *this) {
        CCacheEntry* entry = AsEntry(object);
        entry->Serialize(ar);
        totalSize += double(entry->m_Size);
        totalSaved += double(entry->m_Size) * double(entry->m_Hits.load());
    }
    // The totals are counted afresh from the entries, even when no index file is open.
    m_TotalSize = totalSize;
    m_TotalSaved = totalSaved;
    if (m_IndexFile < 0)
        return;

    const std::string directory = m_IndexDirectory;
    const std::string indexPath = directory + "/" + kIndexName;
    const std::string rewritePath = directory + "/" + kRewriteName;
    const auto bytes = ar.Bytes();
    int fd = ::open(rewritePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // The data is flushed before the rename. In the other order, a crash could leave the index
        // name on a file whose content never reached the disk.
        if (WriteAll(fd, bytes.data(), bytes.size(), 0) && ::fdatasync(fd) == 0 &&
            ::rename(rewritePath.c_str(), indexPath.c_str()) == 0) {
            SyncDirectory(directory);
            ::close(m_IndexFile);
            // The old descriptor still refers to the replaced file, and records appended there
            // would be lost. Later appends must go to the new one.
            m_IndexFile = fd;
            return;
        }
        ::close(fd);
        ::unlink(rewritePath.c_str());
    }
    // No room for a second file: rewrite in place.
    if (WriteAll(m_IndexFile, bytes.data(), bytes.size(), 0)) {
        // Cut after writing, because the new index may be shorter and old records left behind it
        // would be read at the next load.
        if (::ftruncate(m_IndexFile, static_cast<off_t>(bytes.size())) == 0)
            ::fdatasync(m_IndexFile);
    }
}

void CWWWCache::LoadIndex()
{
    Guard lock(*this);
    std::lock_guard<px::Mutex> file(m_FileLock);
    // A second load starts afresh.
    CloseIndexFile();
    ClearEntries();
    // The starting point for new names; the loop below raises it to the highest name found, so new
    // names continue after those in use.
    m_LastFileName = "00000000";
    m_IndexDirectory = m_CacheDirectory;
    ::mkdir(m_IndexDirectory.c_str(), 0755);
    const std::string indexPath = m_IndexDirectory + "/" + kIndexName;
    m_IndexFile = ::open(indexPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_IndexFile < 0) {
        // Without an index the cache neither stores nor serves. The configured options are
        // untouched, so the setting itself survives.
        m_CacheOptions.fetch_and(~(kStoreNew | kUseCache));
        return;
    }
    ::unlink((m_IndexDirectory + "/" + kRewriteName).c_str());

    try {
        std::vector<std::uint8_t> bytes;
        if (!ReadWhole(m_IndexFile, bytes))
            throw px::Exception("the cache index cannot be read");
        px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
        while (!ar.AtEnd()) {
            auto entry = std::make_unique<CCacheEntry>();
            try {
                entry->Serialize(ar);
            } catch (const px::ArchiveException& e) {
                // A record cut short at the end is one that was being
                // written; anything else is damage.
                if (e.GetCause() != px::ArchiveException::endOfFile)
                    m_CacheOptions.fetch_and(~(kStoreNew | kUseCache));
                break;
            }
            const std::string& name = entry->m_FileName;
            if (!IsBase36Name(name))
                continue;
            CCacheEntry* earlier = AsEntry(MapStringToOb::Lookup(entry->m_Key));
            // The same key and the same file mean a second record for one body, not a newer body.
            // The file must then be kept, whichever record wins.
            const bool sameFile = earlier != nullptr && earlier->m_FileName == name;
            // Another key's body file.
            if (m_NamesInUse.count(name) != 0 && !sameFile)
                continue;
            if (!BodyIsWhole(*entry)) {
                // A body that never was finished (or was cut since) is not
                // served; its file goes.
                if (!sameFile) {
                    const std::string path = BodyPath(*entry);
                    struct stat st {};
                    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        ::unlink(path.c_str());
                }
                continue;
            }
            // A later record for a key replaces the earlier one.
            if (sameFile) {
                // The new record takes over the body file, so the old entry is removed by hand;
                // RemoveEntry would unlink that file.
                RemoveKey(entry->m_Key);
                AddToTotals(*earlier, -1);
                delete earlier;
            } else if (earlier != nullptr) {
                // The earlier record has a body of its own, which is now out of date, so file and
                // name go too.
                RemoveEntry(entry->m_Key, true);
            }
            entry->m_Cache = this;
            // Plain text comparison gives the counting order, as the names have equal length and
            // digits sort before capitals: "00000009" is below "0000000A".
            if (name > m_LastFileName)
                m_LastFileName = name;
            m_NamesInUse.insert(name);
            AddToTotals(*entry, +1);
            CCacheEntry* loaded = entry.release();
            SetAt(loaded->m_Key, loaded);
        }
    } catch (...) {
        m_CacheOptions.fetch_and(~(kStoreNew | kUseCache));
    }
    // Rewrites the index from what was kept. This drops replaced and stale records and a torn end,
    // so the next append starts on a record boundary.
    SaveIndex();
}

void CWWWCache::ShutDownCache()
{
    Guard lock(*this);
    std::lock_guard<px::Mutex> file(m_FileLock);
    // The order matters: clearing first would write an empty index, and closing first would leave
    // nothing to write to.
    SaveIndex();
    ClearEntries();
    CloseIndexFile();
}
