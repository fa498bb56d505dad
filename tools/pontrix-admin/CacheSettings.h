// The web cache's settings as they travel (the cache's archive form): the
// leading values pontrix-admin shows and sets, and the filters after them,
// which it carries unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

struct CacheSettings {
    std::string directory;
    std::uint32_t options = 0;
    std::uint32_t limitSize = 0;
    std::uint32_t specifyWhatToCache = 0;
    std::uint32_t maxSize = 0;
    std::uint32_t autoPurge = 0;
    std::uint32_t daysVolatile = 0;
    std::uint32_t daysNonVolatile = 0;
    double totalSize = 0;
    double totalSaved = 0;
    std::vector<std::uint8_t> filters; // the cache and purge filters, as they came

    static CacheSettings FromBytes(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> ToBytes() const;
    // KEY=VALUE: directory, options, limit, max-size, auto-purge,
    // days-volatile, days-non-volatile.
    void Set(const std::string& key, const std::string& value);
};

} // namespace admin
