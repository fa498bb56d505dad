// CCacheEntry: one cached response body - its key (host, optional ":port",
// path), the 8-character base-36 name of its body file "<name>.pxc" in the
// cache directory, its dates, content type, size and hit count.
//
// Entries in the cache's map belong to the cache. Sessions never hold a
// pointer into the map: they get a copy from CWWWCache::Lookup, update the
// live entry through the cache (MarkServed, MarkChecked), and store through
// AllocateEntry / AddEntry, during which the new entry belongs to them.
// Last checked and hits are atomic because sessions update them while the
// index is being written.
//
// m_Size is the number of bytes in the body file: an entry whose file has a
// different size (a torn or truncated body) is not loaded from the index
// and is dropped by CWWWCache::VerifyFiles.
#pragma once

#include "platform/Object.h"
#include "policy/PolicySession.h"

#include <atomic>
#include <cstdint>
#include <string>

class CPXDataObject;
class CWWWCache;

class CCacheEntry : public px::Object, public ICacheEntryValues {
    PX_DECLARE_SERIAL(CCacheEntry)
public:
    CCacheEntry();
    explicit CCacheEntry(std::string key);
    CCacheEntry(const CCacheEntry& other);
    CCacheEntry& operator=(const CCacheEntry& other);
    ~CCacheEntry() override;

    // Properties 0 key, 1 file name, 2 size, 3 content type, 4 hits,
    // 5 size x hits, 6 percentage, 7 hours since last checked, 8 hours
    // since last modified.
    void GetEntryValue(std::uint32_t index, CPXDataObject& value) const override;

    // The index record: key, file name, last checked, last modified,
    // content type, size, hits (archive strings and 32-bit little-endian).
    void Serialize(px::Archive& ar) override;

    std::string m_Key;
    std::string m_FileName;                  // exactly 8 of 0-9A-Z
    std::atomic<std::uint32_t> m_LastChecked{0}; // seconds since 1970, UTC
    std::uint32_t m_LastModified = 0;        // seconds since 1970, UTC
    std::string m_ContentType;
    std::uint32_t m_Size = 0;
    std::atomic<std::uint32_t> m_Hits{0};

    // Size x hits, saturated at the 32-bit maximum (property 5).
    std::uint32_t SizeTimesHits() const;
    // Property 6: how often this entry is hit compared with the cache's
    // byte-weighted average - hits x total size x 100 / total saved, 100
    // when nothing was saved yet (an entry hit as often as the average is
    // at 100).
    double Efficiency(double totalSize, double totalSaved) const;

private:
    friend class CWWWCache;
    // The cache the entry was made by, for the totals of property 6 (none:
    // the entry counts as average).
    const CWWWCache* m_Cache = nullptr;
};
