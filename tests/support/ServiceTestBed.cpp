#include "ServiceTestBed.h"

#include "Files.h"

#include "platform/Registry.h"
#include "platform/ServiceChannel.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, hence the writable,
// null-terminated copy of the pattern.
std::string MakeTempDirectory(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return buf.data();
}

} // namespace

TempProgramDirectory::TempProgramDirectory()
{
    dir_ = MakeTempDirectory("pxprog");
    const std::string built = PONTRIX_PROGRAM_DIR;
    for (const char* program : {"PontrixEngine", "pontrix-sc", "pontrix-reg", "pontrix-admin"}) {
        std::error_code ec;
        // Programs that were not built are skipped, so a missing one shows up only when a test
        // tries to run it.
        if (fs::exists(built + "/" + program))
            fs::create_symlink(built + "/" + program, dir_ + "/" + program, ec);
    }
    std::error_code ec;
    fs::create_directory_symlink(built + "/Resources", dir_ + "/Resources", ec);
    machine_ = dir_ + "/machine";
    fs::create_directory(machine_);
    if (const char* old = std::getenv("PONTRIX_MACHINE")) {
        hadPreviousMachine_ = true;
        previousMachine_ = old;
    }
    // The variable is set before the registry is reopened, so that the reopening happens with the
    // new machine in place.
    setenv("PONTRIX_MACHINE", machine_.c_str(), 1);
    setenv("PONTRIX_SYSLOG", "0", 1);
    px::Registry::Reopen();
}

TempProgramDirectory::~TempProgramDirectory()
{
    // Comes first because it finds the processes through status files in the directory that is
    // removed below.
    KillServices();
    px::Registry::Reopen();
    if (hadPreviousMachine_)
        setenv("PONTRIX_MACHINE", previousMachine_.c_str(), 1);
    else
        unsetenv("PONTRIX_MACHINE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TempProgramDirectory::KillServices() const
{
    std::error_code ec;
    fs::path services = fs::path(machine_) / "services";
    if (!fs::is_directory(services, ec))
        return;
    for (const fs::directory_entry& entry : fs::directory_iterator(services, ec)) {
        if (entry.path().extension() != ".status")
            continue;
        px::detail::ServiceFiles files;
        files.directory = services.string();
        files.stem = entry.path().stem().string();
        px::detail::StoredStatus stored = px::detail::ReadStoredStatus(files);
        // A status file can outlive its process and its number can be reused, so the process is
        // killed only while the service's lock is also held.
        if (stored.processId > 0 && px::detail::IsLocked(files)) {
            kill(stored.processId, SIGKILL);
            // Waits up to 250 times 20 ms, about 5 seconds, for the lock to go, then moves on to
            // the next service either way.
            for (int i = 0; i < 250 && px::detail::IsLocked(files); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

BackgroundProgram::BackgroundProgram(const std::string& path, const std::vector<std::string>& args)
{
    dir_ = MakeTempDirectory("pxbg");
    outPath_ = dir_ + "/out";
    errPath_ = dir_ + "/err";
    std::vector<std::string> argvStore;
    argvStore.push_back(path);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // The pointers refer into argvStore, so that vector must be complete before they are taken and
    // must live until execv.
    std::vector<char*> argv;
    for (std::string& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0)
        throw std::runtime_error("cannot open output files");
    px::Registry::Close();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The descriptors made by dup2 do not carry close-on-exec, so the program keeps its
        // standard streams while the originals close at execv.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; Wait then reports 127. _exit avoids running the parent's
        // exit handlers or flushing its copied buffers in the child.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    pid_ = pid;
}

BackgroundProgram::~BackgroundProgram()
{
    if (!reaped_) {
        Kill();
        Wait(10000);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Rereads the whole output file about every 10 ms, and looks at least once even with a time-out of
// 0. It may reap the child itself, in which case the status is stored for Wait.
bool BackgroundProgram::WaitForOutput(const std::string& text, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Out().find(text) != std::string::npos)
            return true;
        if (reaped_ || std::chrono::steady_clock::now() >= deadline)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Looks once more, since the program may have printed the text between the last read
            // and its exit.
            return Out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void BackgroundProgram::Interrupt()
{
    // After reaping, the system may give the same number to another process, so no signal is sent
    // any more.
    if (!reaped_)
        kill(pid_, SIGINT);
}

void BackgroundProgram::Terminate()
{
    if (!reaped_)
        kill(pid_, SIGTERM);
}

void BackgroundProgram::Kill()
{
    if (!reaped_)
        kill(pid_, SIGKILL);
}

// Polls without blocking, trying waitpid before the deadline so that a finished child is collected
// even with a time-out of 0. A result of -2 leaves the child unreaped, and Wait can be called
// again.
int BackgroundProgram::Wait(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // There is no child to collect, so polling would never succeed; status_ keeps its initial
        // -1.
        if (r < 0 && errno != EINTR) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string BackgroundProgram::Out() const { return ReadFile(outPath_); }
std::string BackgroundProgram::Err() const { return ReadFile(errPath_); }

void TerminateProcess(int pid)
{
    // Zero and negative numbers would make kill signal whole process groups.
    if (pid > 0)
        kill(pid, SIGTERM);
}

void KillProcess(int pid)
{
    if (pid > 0)
        kill(pid, SIGKILL);
}

bool ProcessExists(int pid)
{
    // Signal 0 only checks that the process exists; EPERM means it does but belongs to someone
    // else. An exited process that is not yet reaped still counts.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

bool MakeStaleSocket(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating null that the memcpy below copies along.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Closing the socket does not remove the file that bind created, which is what makes it stale.
    // If the path already exists, bind fails and the result is false.
    close(fd);
    return ok;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}
