// CCacheFileWriter: the body file a WWW session is storing into the web
// cache - created (or truncated) for writing by this session alone, written
// all or nothing, then closed, or deleted when the body is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CCacheFileWriter {
public:
    CCacheFileWriter() = default;
    ~CCacheFileWriter(); // closes (keeps the file)
    CCacheFileWriter(const CCacheFileWriter&) = delete;
    CCacheFileWriter& operator=(const CCacheFileWriter&) = delete;

    // False (errno set) when the file cannot be created.
    bool Create(const std::string& path);
    // The whole block, or false (errno set).
    bool Write(const void* data, std::size_t length);
    void Close();
    // Closes and removes the file.
    void Delete();
    bool IsOpen() const { return m_File >= 0; }
    std::uint64_t Size() const { return m_Size; }
    const std::string& Path() const { return m_Path; }

private:
    int m_File = -1;
    std::string m_Path;
    std::uint64_t m_Size = 0;
};
