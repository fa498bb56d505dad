/*
 * Tells whether a service process is running, what it last reported and how to reach it, by means
 * of three files per service and a Unix-domain socket. FilesOf turns a service name into those
 * files, and a held write lock on the lock file is what counts as running. TryLock must have
 * succeeded before ListenRendezvous is called, since that deletes any socket file it finds.
 * FormatStatus and ParseStatus serve both the status file and the packets, so the order of the
 * seven numbers has to stay the same in both.
 */
#include "platform/ServiceChannel.h"

#include "platform/ProgramPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace px::detail {
namespace {

// Keeps the longest file name, stem plus ".status.", a process id and ".tmp", far below the usual
// 255-byte limit on a name.
constexpr std::size_t kMaxPlainStem = 48;

// Names that fold alike get the same stem and so share lock, status and socket. A changed rule
// here would cut a running service off from its files.
std::string Stem(const std::string& name)
{
    std::string folded = FoldRegistryName(name);
    std::string lower;
    // A leading dot is refused, which rules out "." and ".." and hidden files.
    bool plain = !folded.empty() && folded.size() <= kMaxPlainStem && folded[0] != '.';
    for (char c : folded) {
        char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '_' || l == '-'))
            plain = false;
        lower += l;
    }
    if (plain)
        return lower;
    // Anything else (spaces, long names) is named by a digest of the folded name.
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (char c : folded) {
        // The cast keeps a byte above 0x7F from being sign-extended into the upper bits of the
        // hash, so the digest is the same whether char is signed or not.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    // "svc-" and 16 hex digits make 20 characters, so a name such as "My Service" gets a stem of
    // fixed length.
    char digest[32];
    std::snprintf(digest, sizeof digest, "svc-%016llx", static_cast<unsigned long long>(h));
    return digest;
}

// Runs op (bind or connect) on the socket path. A path too long for a socket
// address is reached through the directory's descriptor in /proc.
int WithSocketAddress(const ServiceFiles& files, int (*op)(int, const sockaddr*, socklen_t), int fd)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = files.Socket();
    int dirFd = -1;
    // The comparison is >= because the terminating zero must fit in sun_path as well.
    if (path.size() >= sizeof addr.sun_path) {
        dirFd = open(files.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return -1;
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + files.stem + ".sock";
        if (path.size() >= sizeof addr.sun_path) {
            close(dirFd);
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int rc = op(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // close may overwrite errno, and callers report the error of op.
    int saved = errno;
    if (dirFd >= 0)
        close(dirFd);
    errno = saved;
    return rc;
}

// A single read, so text beyond kMaxPacket bytes is cut off; a status line is far shorter than
// that.
bool ReadSmallFile(const std::string& path, std::string* text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[kMaxPacket];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return false;
    text->assign(buf, static_cast<std::size_t>(n));
    return true;
}

} // namespace

ServiceFiles FilesOf(const std::string& serviceName)
{
    ServiceFiles files;
    files.directory = MachineDirectory() + "/services";
    // The result is ignored because the directory usually exists already; any other failure shows
    // when a file in it is opened. Only the last level is made, so MachineDirectory() must exist.
    mkdir(files.directory.c_str(), 0700);
    files.stem = Stem(serviceName);
    return files;
}

int OpenLockFile(const ServiceFiles& files)
{
    int fd;
    do
        fd = open(files.Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The lock belongs to the open file description, not to the process. It passes to a child that
// inherits the descriptor, and it is not dropped when the process closes another descriptor of the
// same file, as IsLocked does.
bool TryLock(int fd)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, F_OFD_SETLK, &lock);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Only asks and never takes the lock, so it cannot get in the way of a starting service. As it
// opens its own file description, it also sees a lock that this same process holds.
bool IsLocked(const ServiceFiles& files)
{
    int fd = open(files.Lock().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // never started on this machine
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, F_OFD_GETLK, &lock);
    while (rc != 0 && errno == EINTR);
    close(fd);
    // The kernel sets l_type to F_UNLCK when the write lock could have been taken; otherwise it
    // describes the lock in the way.
    return rc == 0 && lock.l_type != F_UNLCK;
}

// Seven numbers of at most 10 digits, six spaces and the final zero need 77 bytes, so nothing is
// cut off.
std::string FormatStatus(const ServiceStatus& s)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%u %u %u %u %u %u %u", s.serviceType, s.currentState,
                  s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint,
                  s.waitHint);
    return buf;
}

// Text after the seventh number is ignored, which lets the status file add a process id. On
// failure *status is left untouched.
bool ParseStatus(const std::string& text, std::size_t pos, ServiceStatus* status)
{
    std::uint32_t values[7];
    const char* p = text.c_str() + std::min(pos, text.size());
    for (std::uint32_t& v : values) {
        while (*p == ' ')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        std::uint64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(*p - '0');
            // Tested after each digit, so n cannot overflow: 4294967295 passes and 4294967296 is
            // refused.
            if (n > 0xFFFFFFFFull)
                return false;
            ++p;
        }
        v = static_cast<std::uint32_t>(n);
    }
    status->serviceType = values[0];
    status->currentState = values[1];
    status->controlsAccepted = values[2];
    status->win32ExitCode = values[3];
    status->serviceSpecificExitCode = values[4];
    status->checkPoint = values[5];
    status->waitHint = values[6];
    return true;
}

bool WriteStoredStatus(const ServiceFiles& files, const ServiceStatus& status, int processId)
{
    std::string text = FormatStatus(status) + " " + std::to_string(processId) + "\n";
    // The process id in the name keeps two processes from writing the same temporary file. Readers
    // see the old status or the new one, not a half-written line.
    std::string temp = files.Status() + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok && rename(temp.c_str(), files.Status().c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}

StoredStatus ReadStoredStatus(const ServiceFiles& files)
{
    StoredStatus stored;
    std::string text;
    if (!ReadSmallFile(files.Status(), &text) || !ParseStatus(text, 0, &stored.status))
        return stored;
    stored.present = true;
    // The process id follows the seven numbers.
    std::size_t pos = 0;
    // Each pass moves pos to the space after one number. For "16 4 1 0 0 0 0 812" the seventh pass
    // ends at the space before 812, which atoi skips. With nothing after the seventh number,
    // processId stays 0.
    for (int field = 0; field < 7 && pos != std::string::npos; ++field) {
        pos = text.find_first_not_of(' ', pos);
        pos = pos == std::string::npos ? pos : text.find(' ', pos);
    }
    if (pos != std::string::npos)
        stored.processId = std::atoi(text.c_str() + pos);
    return stored;
}

bool SendPacket(int fd, const std::string& text, bool wait)
{
    if (fd < 0 || text.size() > kMaxPacket)
        return false;
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
    // process.
    do
        n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

Receive ReceivePacket(int fd, std::string* text, int timeoutMs)
{
    std::int64_t deadline = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int wait = -1;
        // Worked out anew on each round, so signals and false wakeups do not lengthen the total
        // wait. A timeout of 0 still polls once.
        if (timeoutMs >= 0)
            wait = static_cast<int>(std::max<std::int64_t>(0, deadline - NowMs()));
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return Receive::Failed;
        if (rc == 0)
            return Receive::Timeout;
        char buf[kMaxPacket + 1];
        // MSG_TRUNC returns the real length of the packet even when it did not fit, which is how
        // an over-long one is noticed. MSG_DONTWAIT sends a false wakeup back to poll instead of
        // blocking past the deadline.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return (errno == ECONNRESET) ? Receive::Closed : Receive::Failed;
        if (n == 0)
            return Receive::Closed;
        if (static_cast<std::size_t>(n) > kMaxPacket) {
            text->clear(); // over-long: never a valid message
            return Receive::Packet;
        }
        text->assign(buf, static_cast<std::size_t>(n));
        return Receive::Packet;
    }
}

int ListenRendezvous(const ServiceFiles& files)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Only the holder of the lock gets here, so a socket file still there is
    // a crashed predecessor's.
    unlink(files.Socket().c_str());
    // The mask makes bind create a socket file that only the owner can connect to. It applies to
    // the whole process, so it is put back at once.
    mode_t old = umask(0077);
    int rc = WithSocketAddress(files, &::bind, fd);
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int ConnectRendezvous(const ServiceFiles& files)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (WithSocketAddress(files, &::connect, fd) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The kernel supplies these credentials, not the peer's messages. A failed lookup counts as
// another user.
bool PeerIsSameUser(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid();
}

// Several system errors share one Windows number, so the original cannot be recovered from the
// result.
std::uint32_t ErrorFromErrno(int systemError)
{
    switch (systemError) {
    case ENOENT: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return 193;             // ERROR_BAD_EXE_FORMAT
    case EMFILE: case ENFILE: return 4;   // ERROR_TOO_MANY_OPEN_FILES
    case ENOMEM: case EAGAIN: return 8;   // ERROR_NOT_ENOUGH_MEMORY
    case ENOSPC: return 112;              // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;        // ERROR_FILENAME_EXCED_RANGE
    default: return 31;                   // ERROR_GEN_FAILURE
    }
}

// Counts from an arbitrary start and ignores changes of the wall clock, so use it for deadlines
// and differences, not as a time of day.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace px::detail
