/*
 * Converts the web cache's settings between archive bytes and named fields, and changes single
 * fields by key. FromBytes and ToBytes must handle the fields in the same order, since the order
 * is the only thing that tells one value from the next.
 */
#include "CacheSettings.h"

#include "AdminLink.h"
#include "Table.h"

#include "platform/Archive.h"

namespace admin {

CacheSettings CacheSettings::FromBytes(const std::vector<std::uint8_t>& bytes)
{
    CacheSettings s;
    px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
    s.directory = ar.ReadString();
    s.options = ar.ReadUInt32();
    s.limitSize = ar.ReadUInt32();
    s.specifyWhatToCache = ar.ReadUInt32();
    s.maxSize = ar.ReadUInt32();
    s.autoPurge = ar.ReadUInt32();
    s.daysVolatile = ar.ReadUInt32();
    s.daysNonVolatile = ar.ReadUInt32();
    s.totalSize = ar.ReadDouble();
    s.totalSaved = ar.ReadDouble();
    // Position is where the known fields ended; the rest is kept undecoded. ToBytes appends it
    // without a count, so the filters come out byte for byte as they went in.
    s.filters.assign(bytes.begin() + static_cast<std::ptrdiff_t>(ar.Position()), bytes.end());
    return s;
}

std::vector<std::uint8_t> CacheSettings::ToBytes() const
{
    px::Archive ar;
    ar << directory << options << limitSize << specifyWhatToCache << maxSize << autoPurge << daysVolatile
       << daysNonVolatile << totalSize << totalSaved;
    ar.Write(filters.data(), filters.size());
    return ar.TakeBytes();
}

void CacheSettings::Set(const std::string& key, const std::string& value)
{
    // Parsing waits until a numeric key is matched, so a directory is never treated as a number.
    auto number = [&] { return static_cast<std::uint32_t>(ParseNumber(value)); };
    if (key == "directory")
        directory = value;
    else if (key == "options")
        options = number();
    else if (key == "limit")
        limitSize = ParseFlag(value) ? 1 : 0;
    else if (key == "max-size")
        maxSize = number();
    else if (key == "auto-purge")
        autoPurge = ParseFlag(value) ? 1 : 0;
    else if (key == "days-volatile")
        daysVolatile = number();
    else if (key == "days-non-volatile")
        daysNonVolatile = number();
    else
        throw Failure(kUsage, "unknown cache setting: " + key);
}

} // namespace admin
