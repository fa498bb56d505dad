/*
 * Writes one body file through a POSIX descriptor, where -1 means closed. The path outlives Close,
 * so Delete can still remove a file that is already closed.
 */
#include "www/CacheFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CCacheFileWriter::~CCacheFileWriter() { Close(); }

bool CCacheFileWriter::Create(const std::string& path)
{
    Close();
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    m_File = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_File < 0)
        return false;
    m_Path = path;
    m_Size = 0;
    return true;
}

bool CCacheFileWriter::Write(const void* data, std::size_t length)
{
    if (m_File < 0) {
        errno = EBADF;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(m_File, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so one is supplied for the caller.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Counts whole blocks only; a failed block may still have left bytes in the file.
    m_Size += length;
    return true;
}

void CCacheFileWriter::Close()
{
    if (m_File >= 0) {
        ::close(m_File);
        m_File = -1;
    }
}

void CCacheFileWriter::Delete()
{
    Close();
    if (!m_Path.empty())
        ::unlink(m_Path.c_str());
    m_Path.clear();
    m_Size = 0;
}
