// A cache directory of one test, index records written by hand, and the
// steps a WWW session takes to store a body.
#pragma once

#include "support/TempDir.h"

#include "platform/Archive.h"
#include "www/WWWCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace cachetest {

namespace fs = std::filesystem;

using ::TempDir;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One index record as the cache writes it.
struct Record {
    std::string key;
    std::string fileName;
    std::uint32_t lastChecked = 0;
    std::uint32_t lastModified = 0;
    std::string contentType = "text/html";
    std::uint32_t size = 0;
    std::uint32_t hits = 0;
};

// The archive string form: a one-byte length below 255, else 0xFF and 16
// bits below 0xFFFE, else 0xFF 0xFFFF and 32 bits; then the bytes.
inline void PutString(std::string& out, const std::string& text)
{
    auto put16 = [&](std::uint32_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    if (text.size() < 255) {
        out += static_cast<char>(text.size());
    } else if (text.size() < 0xFFFE) {
        out += '\xFF';
        put16(static_cast<std::uint32_t>(text.size()));
    } else {
        out += '\xFF';
        put16(0xFFFF);
        put16(static_cast<std::uint32_t>(text.size()) & 0xFFFF);
        put16(static_cast<std::uint32_t>(text.size()) >> 16);
    }
    out += text;
}

inline void PutUInt32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string RecordBytes(const Record& r)
{
    std::string out;
    PutString(out, r.key);
    PutString(out, r.fileName);
    PutUInt32(out, r.lastChecked);
    PutUInt32(out, r.lastModified);
    PutString(out, r.contentType);
    PutUInt32(out, r.size);
    PutUInt32(out, r.hits);
    return out;
}

// Writes the records as cache.idx in directory, and for each record with a
// valid-looking name a body file of its size (unless bodies is false).
inline void WriteIndex(const std::string& directory, const std::vector<Record>& records, bool bodies = true)
{
    fs::create_directories(directory);
    std::string bytes;
    for (const Record& r : records) {
        bytes += RecordBytes(r);
        if (bodies && r.fileName.size() == 8 && r.fileName.find('/') == std::string::npos)
            WriteFile(directory + "/" + r.fileName + ".pxc", std::string(r.size, 'b'));
    }
    WriteFile(directory + "/cache.idx", bytes);
}

// The names of the body files in directory.
inline std::set<std::string> BodyFiles(const std::string& directory)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(directory))
        if (e.path().extension() == ".pxc")
            names.insert(e.path().stem().string());
    return names;
}

// What a WWW session does with a cacheable response: a new entry, the body
// into its file, then the entry into the cache. Returns the file name.
inline std::string Store(CWWWCache& cache, const std::string& key, const std::string& body,
                         const std::string& contentType = "text/html")
{
    std::unique_ptr<CCacheEntry> entry = cache.AllocateEntry(key);
    const std::string name = entry->m_FileName;
    WriteFile(cache.BodyPath(*entry), body);
    entry->m_ContentType = contentType;
    entry->m_Size = static_cast<std::uint32_t>(body.size());
    cache.AddEntry(std::move(entry));
    return name;
}

} // namespace cachetest
