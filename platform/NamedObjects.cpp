#include "platform/NamedObjects.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Messages.h"
#include "platform/ProgramPaths.h"

namespace px {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::size_t kMaxName = 260;
// Room for the escaped name plus ".owner" within a 255-byte file name.
constexpr std::size_t kMaxFileStem = 200;

std::uint32_t ErrnoToError(int err)
{
    switch (err) {
    case ENOENT: case ENOTDIR: return 3;          // ERROR_PATH_NOT_FOUND
    case EACCES: case EPERM: case EROFS: return 5; // ERROR_ACCESS_DENIED
    case EMFILE: case ENFILE: return 4;           // ERROR_TOO_MANY_OPEN_FILES
    case ENOSPC: return 112;                      // ERROR_DISK_FULL
    default: return 31;                           // ERROR_GEN_FAILURE
    }
}

std::string FileStem(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string stem;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || (c == '.' && !stem.empty())) {
            stem += c;
        } else {
            stem += '%';
            stem += hex[u >> 4];
            stem += hex[u & 0xF];
        }
    }
    if (stem.size() > kMaxFileStem) {
        // Long names keep a readable prefix and a digest of the whole name.
        std::uint64_t h = 1469598103934665603ull; // FNV-1a
        for (char c : name) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ull;
        }
        std::string digest;
        for (int i = 15; i >= 0; --i)
            digest += hex[(h >> (i * 4)) & 0xF];
        stem = stem.substr(0, kMaxFileStem - 17) + "~" + digest;
    }
    return stem;
}

int OpenFile(const std::string& path)
{
    int fd;
    do
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int Flock(int fd, int operation)
{
    int rc;
    do
        rc = flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

void Report(std::uint32_t code, std::uint32_t* error)
{
    if (error != nullptr)
        *error = code;
    SetLastError(code);
}

} // namespace

struct NamedMutex::State {
    std::string name;
    int existFd = -1; // shared flock while this handle is open
    int ownerFd = -1; // exclusive flock while this handle owns the mutex

    std::mutex lock;
    std::condition_variable freed;
    bool busy = false;          // a thread owns it or is acquiring it
    std::thread::id owner;
    unsigned count = 0;         // recursion depth of the owner

    ~State()
    {
        // Closing drops both locks; a pid left in the owner file marks the
        // mutex abandoned for the next owner.
        if (ownerFd >= 0)
            close(ownerFd);
        if (existFd >= 0)
            close(existFd);
    }
};

NamedMutex::NamedMutex(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedMutex::~NamedMutex() = default;

const std::string& NamedMutex::Name() const
{
    return state_->name;
}

bool NamedMutex::IsOwnedByCaller() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->count > 0 && state_->owner == std::this_thread::get_id();
}

std::uint32_t NamedMutex::Wait(std::uint32_t timeoutMs)
{
    State& s = *state_;
    const auto me = std::this_thread::get_id();
    const bool forever = timeoutMs == INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);

    std::unique_lock<std::mutex> lk(s.lock);
    if (s.busy && s.owner == me && s.count > 0) {
        ++s.count;
        return WAIT_OBJECT_0;
    }
    // Other threads of this process first: the file lock belongs to the
    // handle, not to a thread.
    while (s.busy) {
        if (forever) {
            s.freed.wait(lk);
        } else if (s.freed.wait_until(lk, deadline) == std::cv_status::timeout && s.busy) {
            return WAIT_TIMEOUT;
        }
    }
    s.busy = true;
    s.owner = me;
    s.count = 0;
    lk.unlock();

    bool acquired = false;
    bool failed = false;
    if (forever) {
        acquired = Flock(s.ownerFd, LOCK_EX) == 0;
        failed = !acquired;
    } else {
        for (;;) {
            if (Flock(s.ownerFd, LOCK_EX | LOCK_NB) == 0) {
                acquired = true;
                break;
            }
            if (errno != EWOULDBLOCK) {
                failed = true;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(5)));
        }
    }

    std::uint32_t result = failed ? WAIT_FAILED : WAIT_TIMEOUT;
    if (acquired) {
        // The owner file holds the owning pid while it is owned; finding one
        // means the last owner's process ended without releasing.
        char previous[32];
        ssize_t n = pread(s.ownerFd, previous, sizeof previous, 0);
        result = n > 0 ? WAIT_ABANDONED : WAIT_OBJECT_0;
        std::string pid = std::to_string(getpid());
        if (ftruncate(s.ownerFd, 0) != 0 ||
            pwrite(s.ownerFd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // Ownership stands; only the abandonment mark is lost.
        }
    }

    lk.lock();
    if (acquired) {
        s.count = 1;
    } else {
        s.busy = false;
        s.owner = {};
        s.freed.notify_one();
    }
    return result;
}

bool NamedMutex::Release()
{
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.busy || s.count == 0 || s.owner != std::this_thread::get_id()) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--s.count > 0)
        return true;
    if (ftruncate(s.ownerFd, 0) != 0) {
        // Only the abandonment mark is affected.
    }
    Flock(s.ownerFd, LOCK_UN);
    s.busy = false;
    s.owner = {};
    s.freed.notify_one();
    return true;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, bool create,
                                             bool initiallyOwned, std::uint32_t* error)
{
    if (name.empty() || name.size() > kMaxName) {
        Report(ERROR_INVALID_NAME, error);
        return nullptr;
    }
    const std::string dir = MachineDirectory() + "/objects";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Report(ErrnoToError(errno), error);
        return nullptr;
    }

    // Whether a handle exists is decided under one guard lock per machine,
    // so two creators cannot both see the object as new.
    int guardFd = OpenFile(dir + "/.guard");
    if (guardFd < 0) {
        Report(ErrnoToError(errno), error);
        return nullptr;
    }
    if (Flock(guardFd, LOCK_EX) != 0) {
        Report(ErrnoToError(errno), error);
        close(guardFd);
        return nullptr;
    }

    auto state = std::make_unique<State>();
    state->name = name;
    const std::string stem = dir + "/" + FileStem(name);
    std::uint32_t code = 0;
    bool existed = false;
    state->existFd = OpenFile(stem + ".lock");
    if (state->existFd < 0) {
        code = ErrnoToError(errno);
    } else if (Flock(state->existFd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody else holds a handle. Becoming a holder ourselves is safe
        // although the conversion is not atomic: every probe runs under the guard.
        if (!create)
            code = kErrorFileNotFound;
        else if (Flock(state->existFd, LOCK_SH) != 0)
            code = ErrnoToError(errno);
    } else if (errno == EWOULDBLOCK) {
        existed = true;
        // Holders only keep shared locks; nobody probes while we hold the guard.
        if (Flock(state->existFd, LOCK_SH) != 0)
            code = ErrnoToError(errno);
    } else {
        code = ErrnoToError(errno);
    }
    if (code == 0) {
        state->ownerFd = OpenFile(stem + ".owner");
        if (state->ownerFd < 0)
            code = ErrnoToError(errno);
    }
    close(guardFd);

    if (code != 0) {
        Report(code, error);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> mutex(new NamedMutex(std::move(state)));
    if (initiallyOwned && !existed) {
        std::uint32_t wait = mutex->Wait(INFINITE);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            Report(31, error);
            return nullptr;
        }
    }
    // Only a create tells that the object was there before.
    Report(existed && create ? ERROR_ALREADY_EXISTS : 0, error);
    return mutex;
}

std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name, bool initiallyOwned,
                                             std::uint32_t* error)
{
    return NamedMutex::Open(name, true, initiallyOwned, error);
}

std::unique_ptr<NamedMutex> OpenNamedMutex(const std::string& name, std::uint32_t* error)
{
    return NamedMutex::Open(name, false, false, error);
}

} // namespace px
