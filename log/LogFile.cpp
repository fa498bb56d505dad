#include "log/LogFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool NameStaysInDirectory(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

std::shared_ptr<CLogFile> CLogFile::Open(const std::string& directory, const std::string& name)
{
    if (!NameStaysInDirectory(name) || directory.find('\0') != std::string::npos)
        return nullptr;
    if (directory.empty())
        return OpenPath(name + ".log");
    ::mkdir(directory.c_str(), 0755); // exists already, or its parent is missing: ignored
    std::string path = directory;
    if (path.back() != '/')
        path += '/';
    return OpenPath(path + name + ".log");
}

std::shared_ptr<CLogFile> CLogFile::OpenPath(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    // Non-blocking open so that a FIFO planted under the log name cannot hang
    // the caller; only regular files are accepted.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::shared_ptr<CLogFile>(new CLogFile(fd, path));
}

CLogFile::~CLogFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

long CLogFile::WriteSome(const char* data, std::size_t size)
{
    return static_cast<long>(::write(fd_, data, size));
}

bool CLogFile::Append(std::string_view bytes)
{
    if (fd_ < 0)
        return false;
    std::string withBreak;
    if (fragmentLeft_) {
        withBreak = "\r\n";
        withBreak += bytes;
        bytes = withBreak;
    }
    // O_APPEND: every write lands at the end, which is where the line begins.
    const off_t start = ::lseek(fd_, 0, SEEK_END);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        long n = WriteSome(p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Full disk or another write error: the line is lost, and what
            // was written of it goes again.
            if (left != bytes.size() && (start < 0 || ::ftruncate(fd_, start) != 0))
                fragmentLeft_ = true;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    fragmentLeft_ = false;
    return true;
}
