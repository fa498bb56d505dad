/*
 * Copies, reports and stores the record of one cached body. Copying and Serialize carry the stored
 * fields, while GetEntryValue maps a property number to a field or to a figure worked out by
 * SizeTimesHits, Efficiency or HoursSince. The cache pointer is copied but is not in the index
 * record, so loading leaves it as it was.
 */
#include "www/CacheEntry.h"

#include "platform/Archive.h"
#include "platform/Time.h"
#include "remote/PXDataObject.h"
#include "www/WWWCache.h"

#include <limits>

PX_IMPLEMENT_SERIAL(CCacheEntry, px::Object, 1)

namespace {

// Whole hours from then to now; a date in the future (a clock set back) is 0.
std::uint32_t HoursSince(std::uint32_t then)
{
    // Seconds in 64 bits; a part hour is dropped, so 7199 seconds give 1.
    const std::int64_t now = px::Time::GetCurrentTime().GetTime();
    return now > then ? static_cast<std::uint32_t>((now - then) / 3600) : 0;
}

} // namespace

CCacheEntry::CCacheEntry() = default;

CCacheEntry::CCacheEntry(std::string key) : m_Key(std::move(key)) {}

// Written out because std::atomic cannot be copied. Each atomic is loaded on its own, so the copy
// is no single snapshot while another thread updates the source. A new field must be added here
// and in operator=.
CCacheEntry::CCacheEntry(const CCacheEntry& other)
    : px::Object(other),
      ICacheEntryValues(other),
      m_Key(other.m_Key),
      m_FileName(other.m_FileName),
      m_LastChecked(other.m_LastChecked.load()),
      m_LastModified(other.m_LastModified),
      m_ContentType(other.m_ContentType),
      m_Size(other.m_Size),
      m_Hits(other.m_Hits.load()),
      m_Cache(other.m_Cache)
{
}

CCacheEntry& CCacheEntry::operator=(const CCacheEntry& other)
{
    if (this != &other) {
        m_Key = other.m_Key;
        m_FileName = other.m_FileName;
        m_LastChecked = other.m_LastChecked.load();
        m_LastModified = other.m_LastModified;
        m_ContentType = other.m_ContentType;
        m_Size = other.m_Size;
        m_Hits = other.m_Hits.load();
        m_Cache = other.m_Cache;
    }
    return *this;
}

CCacheEntry::~CCacheEntry() = default;

std::uint32_t CCacheEntry::SizeTimesHits() const
{
    // Widening before multiplying keeps the product exact: 3,000,000,000 bytes x 2 hits is
    // 6,000,000,000, returned as 4,294,967,295.
    const std::uint64_t product = std::uint64_t(m_Size) * m_Hits.load();
    return product > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(product);
}

double CCacheEntry::Efficiency(double totalSize, double totalSaved) const
{
    if (totalSaved == 0)
        return 100.0;
    // With 4 hits, 1000 bytes in total and 2000 saved: 4 x 1000 x 100 / 2000 = 200, twice the
    // average.
    return double(m_Hits.load()) * totalSize * 100.0 / totalSaved;
}

void CCacheEntry::GetEntryValue(std::uint32_t index, CPXDataObject& value) const
{
    switch (index) {
    case 0:
        value.SetText(m_Key);
        break;
    case 1:
        value.SetText(m_FileName);
        break;
    case 2:
        value.SetUnsigned(m_Size);
        break;
    case 3:
        value.SetText(m_ContentType);
        break;
    case 4:
        value.SetUnsigned(m_Hits.load());
        break;
    case 5:
        value.SetUnsigned(SizeTimesHits());
        break;
    case 6:
        value.SetDouble(m_Cache != nullptr ? Efficiency(m_Cache->TotalSize(), m_Cache->TotalSaved())
                                           : Efficiency(0, 0));
        break;
    case 7:
        value.SetUnsigned(HoursSince(m_LastChecked.load()));
        break;
    case 8:
        value.SetUnsigned(HoursSince(m_LastModified));
        break;
    default:
        // A variable entries do not have leaves the value as it is.
        break;
    }
}

void CCacheEntry::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        ar << m_Key << m_FileName << m_LastChecked.load() << m_LastModified << m_ContentType << m_Size
           << m_Hits.load();
    } else {
        // The read order must match the write order above, or every later field is misread.
        ar >> m_Key >> m_FileName;
        m_LastChecked = ar.ReadUInt32();
        ar >> m_LastModified >> m_ContentType >> m_Size;
        m_Hits = ar.ReadUInt32();
    }
}
