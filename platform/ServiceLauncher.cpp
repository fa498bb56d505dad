/*
 * Starts a service's program as a child process and follows it over a private socket channel.
 * Service::Start and RunServiceInForeground share Launch, which takes the service's lock, builds
 * the environment, forks and reports whether exec worked. The lock and the child's channel end
 * pass to the service by inheritance, so the lock marks it as running for as long as it lives.
 * After that both callers read "hello", "status" and "reply" packets: Start returns at the first
 * state other than start-pending, while the foreground run stays until the process has ended and
 * turns signals into the stop control.
 */
#include "platform/ServiceLauncher.h"

#include "platform/EventLog.h"
#include "platform/Messages.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "platform/ServiceChannel.h"
#include "platform/Sync.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace px {
namespace {

// Used for two waits: for a stopped service's process to let go of its lock, and for the lock of a
// killed or ended one to disappear.
constexpr std::uint32_t kStoppingGraceMs = 5000;

using detail::Fail;
using detail::Succeed;

std::string AbsoluteMachineDirectory()
{
    // With the directory "data" and the working directory /home/u the result is "/home/u/data". If
    // getcwd fails, the relative name is returned as it is.
    std::string dir = MachineDirectory();
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return dir;
    return std::string(cwd) + "/" + dir;
}

bool StartsWithVariable(const char* entry, const char* name)
{
    std::size_t n = std::strlen(name);
    // The '=' check keeps longer names apart: PONTRIX_MACHINE matches "PONTRIX_MACHINE=x" but not
    // "PONTRIX_MACHINE2=x". entry[n] is only read once the first n characters have matched, so it
    // never lies beyond the terminator.
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// Filled by Launch only on success. The caller then owns channel and has to close it.
struct Launched {
    int channel = -1;
    int pid = 0;
};

// Reports from the launching side of fork: 'P' + the service's process id
// (from the intermediate process), 'E' + errno when exec failed.
struct LaunchReport {
    // Packed to 5 bytes, far below the size up to which pipe writes are atomic, so the records of
    // the two child processes cannot mix.
    char tag;
    int value;
} __attribute__((packed));

void WriteReport(int fd, char tag, int value)
{
    LaunchReport r{tag, value};
    (void)!write(fd, &r, sizeof r);
}

void ResetSignalsInChild()
{
    // The signal mask and ignored signals survive exec. The foreground controller blocks SIGINT
    // and SIGTERM before it forks, and without this reset the service would start with both
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaction(s, &dfl, nullptr);
}

// Everything from 3 up except the channel and the lock is closed at exec: the
// service must not hold on to descriptors its controller happened to inherit.
void CloseOtherDescriptorsOnExec(int keepA, int keepB)
{
    // Sorted so that three ranges cover all the rest: keeping 7 and 5 marks 3 to 4, then 6, then 8
    // and up. The descriptors are marked and not closed, because the report pipe is still needed
    // if exec fails.
    unsigned a = static_cast<unsigned>(keepA < keepB ? keepA : keepB);
    unsigned b = static_cast<unsigned>(keepA < keepB ? keepB : keepA);
    if (a > 3)
        close_range(3, a - 1, CLOSE_RANGE_CLOEXEC);
    if (b > a + 1)
        close_range(a + 1, b - 1, CLOSE_RANGE_CLOEXEC);
    close_range(b + 1, ~0u, CLOSE_RANGE_CLOEXEC);
}

bool WaitForLock(int lockFd, const detail::ServiceFiles& files)
{
    // Waiting is worthwhile only while the stored status says SERVICE_STOPPED. With any other
    // state, or none stored, the holder of the lock counts as a running service and the answer is
    // false at once. Otherwise the lock is tried every 20 ms until the grace period is over.
    if (detail::TryLock(lockFd))
        return true;
    // A process that has reported its stop may still be on its way out.
    std::int64_t deadline = detail::NowMs() + kStoppingGraceMs;
    for (;;) {
        detail::StoredStatus stored = detail::ReadStoredStatus(files);
        if (!stored.present || stored.status.currentState != SERVICE_STOPPED ||
            detail::NowMs() >= deadline)
            return false;
        Sleep(20);
        if (detail::TryLock(lockFd))
            return true;
    }
}

bool Launch(const Service& service, bool foreground, Launched* out)
{
    if (!service.IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if ((service.Access() & SERVICE_START) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    const std::string& name = service.Name();
    std::string image;
    std::uint32_t type = SERVICE_WIN32_OWN_PROCESS;
    // A first read, so that a missing or unusable configuration fails before any lock is touched.
    // It is read again once the lock is held, and the second result is the one used.
    std::uint32_t rc = detail::ReadLaunchConfig(name, &image, &type);
    if (rc != ERROR_SUCCESS)
        return Fail(rc);

    detail::ServiceFiles files = detail::FilesOf(name);
    int lockFd = detail::OpenLockFile(files);
    if (lockFd < 0)
        return Fail(detail::ErrorFromErrno(errno));
    if (!WaitForLock(lockFd, files)) {
        close(lockFd);
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // Deleted (or changed) while we waited for the lock?
    rc = detail::ReadLaunchConfig(name, &image, &type);
    // The child changes to "/" before execve, which does no path search, so only an absolute image
    // path would still name the same file.
    if (rc == ERROR_SUCCESS && (image.empty() || image[0] != '/'))
        rc = ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        close(lockFd);
        return Fail(rc);
    }

    int pair[2];
    // Packets keep their boundaries on SOCK_SEQPACKET, so one receive gives one whole message.
    // Both ends are close-on-exec; the child lifts that for its own end alone.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::uint32_t error = detail::ErrorFromErrno(errno);
        close(lockFd);
        return Fail(error);
    }
    int report[2];
    // Close-on-exec makes success visible: when execve works, the last write end closes and the
    // parent reads end of file. When it fails, an 'E' record comes first.
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::uint32_t error = detail::ErrorFromErrno(errno);
        close(pair[0]);
        close(pair[1]);
        close(lockFd);
        return Fail(error);
    }

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> envText;
    // Inherited copies of these variables are left out, since a controller that is itself run by a
    // service would otherwise pass on its own channel and lock numbers beside the new ones.
    for (char** e = environ; *e != nullptr; ++e) {
        if (StartsWithVariable(*e, detail::kChannelVariable) || StartsWithVariable(*e, detail::kLockVariable) ||
            StartsWithVariable(*e, detail::kNameVariable) || StartsWithVariable(*e, "PONTRIX_MACHINE"))
            continue;
        envText.emplace_back(*e);
    }
    // The service changes its working directory, so the machine is named absolutely.
    envText.push_back("PONTRIX_MACHINE=" + AbsoluteMachineDirectory());
    envText.push_back(std::string(detail::kChannelVariable) + "=" + std::to_string(pair[1]));
    envText.push_back(std::string(detail::kLockVariable) + "=" + std::to_string(lockFd));
    envText.push_back(std::string(detail::kNameVariable) + "=" + name);
    std::vector<char*> envp;
    // Only after the last push_back: a growing vector moves its strings, and pointers from data()
    // taken earlier could dangle.
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = image;
    char* argv[] = {arg0.data(), nullptr};
    const char* devNull = "/dev/null";

    ServiceStatus pending;
    pending.serviceType = type;
    pending.currentState = SERVICE_START_PENDING;
    // Written before the fork, so that it cannot overwrite a status the service itself reports.
    detail::WriteStoredStatus(files, pending, 0);

    Registry::Close(); // an open database must not be carried into a child
    // Buffered output would otherwise exist in both processes after the fork and might be written
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::uint32_t error = detail::ErrorFromErrno(errno);
        close(pair[0]);
        close(pair[1]);
        close(report[0]);
        close(report[1]);
        close(lockFd);
        return Fail(error);
    }
    if (pid == 0) {
        close(report[0]);
        close(pair[0]);
        if (foreground) {
            setpgid(0, 0); // terminal signals are for the controller, not for the service
        } else {
            setsid();
            // The second fork leaves the service in the new session without being its leader, so
            // opening a terminal cannot make that its controlling terminal. The process in between
            // reports the service's id and exits.
            pid_t service = fork();
            if (service < 0) {
                WriteReport(report[1], 'E', errno);
                _exit(127);
            }
            if (service > 0) {
                WriteReport(report[1], 'P', service);
                _exit(0);
            }
        }
        ResetSignalsInChild();
        CloseOtherDescriptorsOnExec(pair[1], lockFd);
        // Undone after the range marking, which spared these two. They were created close-on-exec
        // and must survive execve, because the environment names them by number.
        fcntl(pair[1], F_SETFD, 0);
        fcntl(lockFd, F_SETFD, 0);
        int null = open(devNull, O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            if (!foreground) {
                dup2(null, 1);
                dup2(null, 2);
            }
            // When a standard descriptor was closed, open may have returned 0, 1 or 2 itself;
            // closing it then would take away the stream just set up.
            if (null > 2)
                close(null);
        }
        if (chdir("/") != 0) {
        }
        execve(argv[0], argv, envp.data());
        WriteReport(report[1], 'E', errno);
        _exit(127);
    }

    // The parent's copies must go before the loops that read: an open report[1] would keep the
    // pipe from ever reaching its end, and an open pair[1] would hide the service's exit on the
    // channel.
    close(pair[1]);
    close(report[1]);
    int servicePid = foreground ? pid : 0;
    int execError = 0;
    LaunchReport r;
    // The 'P' and 'E' records come from different processes and may arrive in either order, so
    // reading goes on to the end of the pipe instead of stopping at the first record.
    for (;;) {
        ssize_t n = read(report[0], &r, sizeof r);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof r))
            break;
        if (r.tag == 'P')
            servicePid = r.value;
        else if (r.tag == 'E')
            execError = r.value != 0 ? r.value : EIO;
    }
    close(report[0]);
    if (!foreground) {
        int ignored;
        // Reaps the intermediate process, which exits right after its report. The service is not a
        // child of this process and cannot be waited for here.
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    if (execError != 0 || servicePid <= 0) {
        std::uint32_t error = detail::ErrorFromErrno(execError != 0 ? execError : ECHILD);
        if (foreground) {
            int ignored;
            while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        ServiceStatus failed;
        failed.serviceType = type;
        failed.win32ExitCode = error;
        detail::WriteStoredStatus(files, failed, 0);
        close(pair[0]);
        close(lockFd);
        return Fail(error);
    }
    close(lockFd); // the service process holds the lock now
    out->channel = pair[0];
    out->pid = servicePid;
    return Succeed();
}

bool ParseReplyError(const std::string& text, std::uint32_t* error)
{
    if (text.rfind("reply ", 0) != 0)
        return false;
    std::uint32_t e = 0;
    std::size_t i = 6;
    // "reply 1061" gives 1061. The cap stops before the number can overflow: a value below
    // 100000000 grows to at most 999999999. Text after the digits is ignored, and without a digit
    // the result is false with *error untouched.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && e < 100000000u; ++i)
        e = e * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (i == 6)
        return false;
    *error = e;
    return true;
}

// As a service control manager words it, with the signal's number and name.
std::string UnexpectedEndText(const std::string& serviceName, int signal)
{
    std::string text = "The " + serviceName + " service terminated unexpectedly (signal " + std::to_string(signal);
    if (const char* abbrev = sigabbrev_np(signal))
        text += std::string(", SIG") + abbrev;
    return text + ")";
}

void ReportUnexpectedEnd(const std::string& text)
{
    EventSourceHandle source = RegisterEventSource("Service Control Manager");
    if (source == 0)
        return;
    ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 8, {text});
    DeregisterEventSource(source);
}

int ExitStatusOf(int raw)
{
    // Follows the shell's convention: an exit with 3 gives 3, an end by SIGKILL (9) gives 137.
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return 255;
}

} // namespace

bool Service::Start(ServiceStatus* status, std::uint32_t connectTimeoutMs)
{
    Launched launched;
    if (!Launch(*this, false, &launched))
        return false;
    bool connected = false;
    std::int64_t deadline = detail::NowMs() + connectTimeoutMs;
    ServiceStatus last;
    last.currentState = SERVICE_START_PENDING;
    for (;;) {
        std::string text;
        int wait = static_cast<int>(std::max<std::int64_t>(0, deadline - detail::NowMs()));
        detail::Receive got = detail::ReceivePacket(launched.channel, &text, wait);
        if (got == detail::Receive::Packet) {
            if (text.rfind("hello ", 0) == 0) {
                connected = true;
                // Connecting opens a new time limit for leaving start-pending. Pending status
                // reports do not extend it.
                deadline = detail::NowMs() + kServiceRequestTimeoutMs;
            } else if (text.rfind("status ", 0) == 0 && detail::ParseStatus(text, 7, &last)) {
                // Any state but start-pending ends the wait, SERVICE_STOPPED included, so a caller
                // that needs a running service has to look at *status.
                if (last.currentState != SERVICE_START_PENDING) {
                    close(launched.channel);
                    if (status != nullptr)
                        *status = last;
                    return Succeed();
                }
            }
            continue;
        }
        close(launched.channel);
        if (got == detail::Receive::Timeout) {
            if (status != nullptr)
                *status = last;
            // A service that has connected but is slow to start is left running; only one that
            // never connected is killed. Waiting for its lock then lets a following start find the
            // lock free.
            if (!connected) {
                kill(launched.pid, SIGKILL); // not a service program, or hung before connecting
                detail::ServiceFiles files = detail::FilesOf(name_);
                std::int64_t gone = detail::NowMs() + kStoppingGraceMs;
                while (detail::IsLocked(files) && detail::NowMs() < gone)
                    Sleep(5);
            }
            return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        // The program ended; its lock goes with its last descriptor.
        detail::ServiceFiles files = detail::FilesOf(name_);
        std::int64_t gone = detail::NowMs() + kStoppingGraceMs;
        while (detail::IsLocked(files) && detail::NowMs() < gone)
            Sleep(5);
        ServiceStatus now;
        QueryStatus(&now);
        if (status != nullptr)
            *status = now;
        // A service that connected and ended before this call saw another state still counts as
        // started. Its outcome is in the stored status.
        return connected ? Succeed() : Fail(ERROR_PROCESS_ABORTED);
    }
}

bool RunServiceInForeground(Service& service, const ForegroundRunEvents& events, int* exitCode,
                            std::uint32_t connectTimeoutMs)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t oldMask;
    // Blocked before the launch, so that a Ctrl+C during it stays pending for the signalfd and
    // does not end the controller with the service left behind.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    auto restore = [&]() {
        if (signals >= 0)
            close(signals);
        // Signals taken while blocked were consumed from the signalfd or are
        // handled as they would have been.
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    };
    if (signals < 0) {
        std::uint32_t error = detail::ErrorFromErrno(errno);
        restore();
        return Fail(error);
    }
    Launched launched;
    if (!Launch(service, true, &launched)) {
        std::uint32_t error = GetLastError();
        restore();
        return Fail(error);
    }

    auto notify = [&](std::uint32_t error) {
        if (events.onStopRequest)
            events.onStopRequest(error);
    };
    bool connected = false;
    bool channelOpen = true;
    bool stopWanted = false;  // asked for while the service could not take it yet
    bool stopSent = false;    // waiting for the reply
    bool stopDone = false;
    bool stopped = false;
    // state and accepted mirror the last status report and decide what a stop signal does:
    // remember it, refuse it or send the control.
    std::uint32_t state = SERVICE_START_PENDING;
    std::uint32_t accepted = 0;
    std::int64_t deadline = detail::NowMs() + connectTimeoutMs;
    bool timedOut = false;
    bool killedHere = false; // a signal from this controller ended it

    auto sendStop = [&]() {
        if (detail::SendPacket(launched.channel, "control 1", true)) {
            stopSent = true;
            stopWanted = false;
        } else {
            notify(ERROR_SERVICE_NOT_ACTIVE);
        }
    };

    while (channelOpen) {
        pollfd fds[2] = {{launched.channel, POLLIN, 0}, {signals, POLLIN, 0}};
        int wait = -1;
        // The time limit covers only the wait for "hello"; afterwards poll waits without end for a
        // packet or a signal.
        if (!connected)
            wait = static_cast<int>(std::max<std::int64_t>(0, deadline - detail::NowMs()));
        int rc = poll(fds, 2, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0 && !connected) {
            timedOut = true;
            killedHere = true;
            kill(launched.pid, SIGKILL);
            break;
        }
        if (rc < 0)
            break;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            // The signalfd is non-blocking, so this empties it. Each signal gets one notify: the
            // first stop during start-pending is remembered, and further ones while a reply is
            // outstanding are refused.
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (!connected) {
                    killedHere = true;
                    kill(launched.pid, SIGTERM); // nothing to send a control to yet
                    notify(ERROR_SUCCESS);
                } else if (stopped || stopSent || stopDone || state == SERVICE_STOP_PENDING) {
                    notify(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
                } else if (state == SERVICE_START_PENDING) {
                    stopWanted = true;
                    notify(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
                } else if ((accepted & SERVICE_ACCEPT_STOP) == 0) {
                    notify(ERROR_INVALID_SERVICE_CONTROL);
                } else {
                    sendStop();
                }
            }
        }
        if (fds[0].revents != 0) {
            std::string text;
            detail::Receive got = detail::ReceivePacket(launched.channel, &text, 0);
            if (got == detail::Receive::Timeout)
                continue;
            if (got != detail::Receive::Packet) {
                channelOpen = false;
                break;
            }
            ServiceStatus s;
            std::uint32_t error = 0;
            if (text.rfind("hello ", 0) == 0) {
                connected = true;
            } else if (text.rfind("status ", 0) == 0 && detail::ParseStatus(text, 7, &s)) {
                state = s.currentState;
                accepted = s.controlsAccepted;
                if (state == SERVICE_STOPPED)
                    stopped = true;
                if (events.onStatus)
                    events.onStatus(s);
                // A stop remembered during start-up goes out with the first report of a state that
                // accepts it. sendStop clears stopWanted when the packet is sent, so later reports
                // do not repeat it.
                if (stopWanted && !stopped && state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
                    (accepted & SERVICE_ACCEPT_STOP) != 0)
                    sendStop();
            } else if (ParseReplyError(text, &error) && stopSent) {
                stopSent = false;
                stopDone = error == ERROR_SUCCESS;
                notify(error);
            }
        }
    }
    close(launched.channel);

    // The service has ended (or is ending): wait for its process.
    int raw = 0;
    for (;;) {
        pid_t r = waitpid(launched.pid, &raw, WNOHANG);
        if (r == launched.pid || (r < 0 && errno != EINTR))
            break;
        pollfd p{signals, POLLIN, 0};
        // Doubles as the pause between two waitpid attempts: up to 100 ms, cut short by a signal,
        // which is taken as impatience and ends the process with SIGKILL.
        if (poll(&p, 1, 100) > 0) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            killedHere = true;
            kill(launched.pid, SIGKILL); // asked again while it was already ending
        }
    }
    restore();
    if (WIFSIGNALED(raw) && !killedHere) {
        const std::string text = UnexpectedEndText(service.Name(), WTERMSIG(raw));
        ReportUnexpectedEnd(text);
        if (events.onUnexpectedEnd)
            events.onUnexpectedEnd(text);
    }
    if (exitCode != nullptr)
        *exitCode = ExitStatusOf(raw);
    // Checked before connected, because a timed-out service has not connected either and would be
    // reported as aborted.
    if (timedOut)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    if (!connected)
        return Fail(ERROR_PROCESS_ABORTED);
    return Succeed();
}

} // namespace px
