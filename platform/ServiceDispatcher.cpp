/*
 * Runs inside the service process: it takes over the channel passed in environment variables,
 * starts the matching table entry's main function on a thread of its own and keeps the calling
 * thread in a poll loop until the service has stopped. Controllers' requests arrive on the channel
 * or the rendezvous socket, and the control handler is called on the loop's thread. Status reports
 * go the other way, from SetServiceStatus to the stored status and to subscribed peers. Both sides
 * meet in one Dispatcher behind its mutex. A handler must be registered before controls can be
 * delivered, and a STOPPED report ends the loop.
 */
#include "platform/ServiceDispatcher.h"

#include "platform/Messages.h"
#include "platform/ServiceChannel.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace px {
namespace {

// The controller's own channel counts towards this limit too, so with it open at most 31
// connections are kept from the rendezvous.
constexpr std::size_t kMaxPeers = 32;
constexpr std::uint32_t kServiceThreadGraceMs = 5000;

struct Peer {
    int fd = -1;
    // Set for peers that get a "status" packet pushed at each report; the others only get replies
    // to their requests.
    bool subscribed = false;
    bool dead = false; // a push could not be delivered; closed by the loop
};

struct Dispatcher {
    std::mutex lock;
    bool active = false;
    ServiceStatusHandle handle = 0;
    std::string name;
    ServiceControlHandler handler;
    bool handlerSet = false;
    ServiceStatus status;
    // Set once SERVICE_STOPPED is recorded. From then on SetServiceStatus refuses further reports,
    // so the final status cannot be overwritten.
    bool stopped = false;
    detail::ServiceFiles files;
    std::vector<Peer> peers;
    int wakeWrite = -1;
    // Counts up with each dispatcher run, so a handle kept from an earlier run does not match the
    // current one.
    ServiceStatusHandle nextHandle = 0x5C0001;
};

Dispatcher& TheDispatcher()
{
    static Dispatcher d;
    return d;
}

int g_signalWrite = -1;

// Runs in signal context, so it does no more than write one byte to a pipe; taking the lock or
// calling the handler here could deadlock. The loop drains the pipe without looking at the value,
// so SIGTERM and SIGINT both mean stop. The pipe is non-blocking: when it is full the byte is
// lost, but the bytes already there wake the loop just as well.
void OnStopSignal(int signalNumber)
{
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(signalNumber);
    if (g_signalWrite >= 0)
        (void)!write(g_signalWrite, &b, 1);
    // The interrupted code may be about to read errno, which write can change.
    errno = saved;
}

using detail::Fail;

void Wake(int fd)
{
    unsigned char b = 1;
    if (fd >= 0)
        (void)!write(fd, &b, 1);
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, where a
// blocking one would hang the dispatcher.
void Drain(int fd)
{
    unsigned char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool ParseFd(const char* text, int* fd)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < 0 || v > 65535)
        return false;
    *fd = static_cast<int>(v);
    // A well-formed number is not enough, as the descriptor must also be open in this process. "7"
    // passes only if descriptor 7 exists, and "7x" has already failed at the end-of-text test.
    return fcntl(*fd, F_GETFD) >= 0;
}

bool IsSeqPacketSocket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

std::string Reply(std::uint32_t error, const ServiceStatus& status)
{
    return "reply " + std::to_string(error) + " " + detail::FormatStatus(status);
}

// Why the controller would refuse the control, or 0.
std::uint32_t RefuseControl(std::uint32_t code, const ServiceStatus& s)
{
    // The state is tested before the code, so while the service starts or stops even an unknown
    // code gets ERROR_SERVICE_CANNOT_ACCEPT_CTRL. The loop relies on that error to keep a stop
    // signal pending.
    if (s.currentState == SERVICE_STOPPED || s.currentState == SERVICE_START_PENDING ||
        s.currentState == SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    switch (code) {
    case SERVICE_CONTROL_STOP:
        return (s.controlsAccepted & SERVICE_ACCEPT_STOP) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return (s.controlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_PARAMCHANGE:
        return (s.controlsAccepted & SERVICE_ACCEPT_PARAMCHANGE) ? 0 : ERROR_INVALID_SERVICE_CONTROL;
    case SERVICE_CONTROL_INTERROGATE:
        return 0;
    default:
        // In the running state 200 is accepted without looking at controlsAccepted, while 5
        // (shutdown) and 127 end as ERROR_INVALID_PARAMETER.
        if (code >= SERVICE_USER_CONTROL_FIRST && code <= SERVICE_USER_CONTROL_LAST)
            return 0;
        return ERROR_INVALID_PARAMETER;
    }
}

// Runs a control on this (the dispatcher's) thread; the error for the reply.
std::uint32_t DeliverControl(std::uint32_t code, ServiceStatus* after)
{
    // The caller must not hold the dispatcher's lock, which is taken twice here and is not
    // recursive. The status is filled in on refusal too, and the stop-signal code in the loop
    // reads it then.
    Dispatcher& d = TheDispatcher();
    ServiceControlHandler handler;
    std::uint32_t refused;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        refused = d.handlerSet ? RefuseControl(code, d.status) : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        // A copy keeps the function alive during the call even if the service registers another
        // handler meanwhile.
        handler = d.handler;
        *after = d.status;
    }
    if (refused != 0)
        return refused;
    std::uint32_t result = ERROR_SUCCESS;
    try {
        // Called without the lock, because a handler normally reports through SetServiceStatus,
        // which takes it. Until the handler returns, the loop serves no other peer and accepts no
        // connection.
        handler(code);
    } catch (...) {
        result = ERROR_EXCEPTION_IN_SERVICE;
    }
    // Read again, so that the reply carries what the handler has just reported, such as
    // STOP_PENDING after a stop.
    std::lock_guard<std::mutex> guard(d.lock);
    *after = d.status;
    return result;
}

// One request from a controller; false when the peer is to be dropped.
bool HandleRequest(Peer& peer, const std::string& text)
{
    Dispatcher& d = TheDispatcher();
    ServiceStatus status;
    if (text == "query" || text == "subscribe") {
        std::lock_guard<std::mutex> guard(d.lock);
        if (text == "subscribe")
            peer.subscribed = true;
        return detail::SendPacket(peer.fd, Reply(0, d.status), false);
    }
    // Length 9 to 18 means one to ten digits after the eight characters of "control ". Ten digits
    // cannot overflow 64 bits, so "control 9999999999" is read exactly and then turned down by the
    // 32-bit check below.
    if (text.rfind("control ", 0) == 0 && text.size() > 8 && text.size() <= 18) {
        std::uint64_t code = 0;
        bool ok = true;
        for (std::size_t i = 8; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') {
                ok = false;
                break;
            }
            code = code * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        if (ok && code <= 0xFFFFFFFFull) {
            std::uint32_t error = DeliverControl(static_cast<std::uint32_t>(code), &status);
            std::lock_guard<std::mutex> guard(d.lock);
            return detail::SendPacket(peer.fd, Reply(error, status), false);
        }
    }
    std::lock_guard<std::mutex> guard(d.lock);
    return detail::SendPacket(peer.fd, Reply(ERROR_INVALID_PARAMETER, d.status), false);
}

// Shared by the loop and the service thread through a shared_ptr, since a detached thread may
// outlive the dispatcher call.
struct ServiceThreadState {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool threw = false;
};

} // namespace

bool StartServiceDispatcher(const std::vector<ServiceTableEntry>& table)
{
    if (table.empty())
        return Fail(ERROR_INVALID_PARAMETER);
    int channel = -1;
    int lockFd = -1;
    const char* nameText = std::getenv(detail::kNameVariable);
    if (!ParseFd(std::getenv(detail::kChannelVariable), &channel) || !IsSeqPacketSocket(channel) ||
        !ParseFd(std::getenv(detail::kLockVariable), &lockFd) || nameText == nullptr)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> guard(d.lock);
        // Test and set happen under one lock, so of two threads calling at once only one gets past
        // this point.
        if (d.active)
            return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        d.active = true;
    }
    // Copied before the unsetenv calls, because nameText points into the environment.
    std::string name = nameText;
    // The channel and the lock are this process's alone: children of the
    // service must not inherit them, nor take themselves for the service.
    unsetenv(detail::kChannelVariable);
    unsetenv(detail::kLockVariable);
    unsetenv(detail::kNameVariable);
    fcntl(channel, F_SETFD, FD_CLOEXEC);
    fcntl(lockFd, F_SETFD, FD_CLOEXEC);
    // lockFd stays open until the process ends: the service counts as
    // running until then, so a restart cannot meet this process's leftovers
    // (such as its named objects).

    const ServiceTableEntry* entry = nullptr;
    // Names are compared in folded form, so case does not matter. The search does not stop at a
    // match: with duplicate names the last entry wins.
    for (const ServiceTableEntry& e : table)
        if (FoldRegistryName(e.name) == FoldRegistryName(name))
            entry = &e;

    ServiceStatus initial;
    initial.currentState = SERVICE_START_PENDING;
    detail::ServiceFiles files = detail::FilesOf(name);
    // Sent before the table entry is checked, so the controller is told the process id even when
    // the start is refused next.
    detail::SendPacket(channel, "hello " + std::to_string(getpid()), true);

    // Ends a start that failed before the service thread exists: the error is stored and sent as
    // the exit code of a STOPPED status, then the dispatcher is released. Pipes and listener are
    // not touched here, so the callers close what they have opened first.
    auto refuse = [&](std::uint32_t error) {
        ServiceStatus s;
        s.currentState = SERVICE_STOPPED;
        s.win32ExitCode = error;
        detail::WriteStoredStatus(files, s, getpid());
        detail::SendPacket(channel, "status " + detail::FormatStatus(s), true);
        close(channel);
        std::lock_guard<std::mutex> guard(d.lock);
        d.active = false;
        return Fail(error);
    };
    if (entry == nullptr || !entry->main)
        return refuse(ERROR_SERVICE_NOT_IN_EXE);
    int listener = detail::ListenRendezvous(files);
    if (listener < 0)
        return refuse(detail::ErrorFromErrno(errno));

    int wake[2];
    int signals[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listener);
        return refuse(detail::ErrorFromErrno(errno));
    }
    if (pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(wake[0]);
        close(wake[1]);
        close(listener);
        return refuse(detail::ErrorFromErrno(errno));
    }
    detail::WriteStoredStatus(files, initial, getpid());
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.handle = d.nextHandle++;
        d.name = name;
        d.handler = nullptr;
        d.handlerSet = false;
        d.status = initial;
        d.stopped = false;
        d.files = files;
        d.peers.clear();
        // The controller that launched the process is subscribed from the start and need not ask
        // for status reports.
        d.peers.push_back(Peer{channel, true, false});
        d.wakeWrite = wake[1];
    }

    // Set before the handlers are installed, so that a signal arriving right away already finds
    // the pipe.
    g_signalWrite = signals[1];
    struct sigaction action{};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction oldTerm{}, oldInt{};
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGINT, &action, &oldInt);

    auto threadState = std::make_shared<ServiceThreadState>();
    ServiceMainFunction main = entry->main;
    std::string serviceName = name;
    int wakeFd = wake[1];
    // Everything is captured by value, because the thread may be detached and run on after this
    // function's locals and the caller's table are gone.
    std::thread serviceThread([threadState, main, serviceName, wakeFd]() {
        std::string arg0 = serviceName;
        char* argv[] = {arg0.data(), nullptr};
        bool threw = false;
        // An exception leaving a thread's function would terminate the whole process; caught here,
        // it becomes the service's exit code.
        try {
            main(1, argv);
        } catch (...) {
            threw = true;
        }
        {
            std::lock_guard<std::mutex> guard(threadState->lock);
            threadState->finished = true;
            threadState->threw = threw;
        }
        threadState->done.notify_all();
        Wake(wakeFd);
    });

    std::vector<pollfd> fds;
    bool stopSignalled = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.stopped)
                break;
        }
        bool finished;
        bool threw;
        {
            std::lock_guard<std::mutex> guard(threadState->lock);
            finished = threadState->finished;
            threw = threadState->threw;
        }
        if (finished) {
            // The service's main function returned without reporting its
            // stop: the controller must not wait for it forever.
            std::lock_guard<std::mutex> guard(d.lock);
            // Tested again because the service may have reported its stop since the check at the
            // top of the loop.
            if (!d.stopped) {
                ServiceStatus s = d.status;
                s.currentState = SERVICE_STOPPED;
                s.controlsAccepted = 0;
                s.checkPoint = 0;
                s.waitHint = 0;
                // An error the service reported itself is kept: 5 stays 5. With 0, a plain return
                // becomes 1067 (ERROR_PROCESS_ABORTED) and an exception 1064
                // (ERROR_EXCEPTION_IN_SERVICE).
                if (s.win32ExitCode == 0)
                    s.win32ExitCode = threw ? ERROR_EXCEPTION_IN_SERVICE : ERROR_PROCESS_ABORTED;
                d.status = s;
                d.stopped = true;
                detail::WriteStoredStatus(d.files, s, getpid());
                for (Peer& p : d.peers)
                    if (p.subscribed)
                        detail::SendPacket(p.fd, "status " + detail::FormatStatus(s), false);
            }
            break;
        }

        // The order matters below: index 0 is the wake pipe, 1 the signal pipe, 2 the listener,
        // and peers start at 3.
        fds.clear();
        fds.push_back(pollfd{wake[0], POLLIN, 0});
        fds.push_back(pollfd{signals[0], POLLIN, 0});
        fds.push_back(pollfd{listener, POLLIN, 0});
        std::vector<int> peerFds;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            for (auto it = d.peers.begin(); it != d.peers.end();) {
                // During the loop, peers are closed only here, before the poll list is built. A
                // descriptor number in that list therefore cannot be reused by a newly accepted
                // connection in the same pass.
                if (it->dead) {
                    close(it->fd);
                    it = d.peers.erase(it);
                } else {
                    peerFds.push_back(it->fd);
                    ++it;
                }
            }
        }
        for (int fd : peerFds)
            fds.push_back(pollfd{fd, POLLIN, 0});
        // There is no timeout, so a change made on another thread must write to the wake pipe to
        // be noticed.
        int rc = poll(fds.data(), fds.size(), -1);
        if (rc < 0 && errno != EINTR)
            break;
        if (rc <= 0)
            continue;
        if (fds[0].revents != 0)
            Drain(wake[0]);
        if (fds[1].revents != 0) {
            Drain(signals[0]);
            stopSignalled = true;
        }
        if (stopSignalled) {
            // Delivered as soon as the service can take it (not while it
            // starts); dropped when it does not accept stop at all.
            ServiceStatus ignored;
            std::uint32_t error = DeliverControl(SERVICE_CONTROL_STOP, &ignored);
            // A SIGTERM during START_PENDING gets 1061 here and stays pending. When the service
            // reports RUNNING, SetServiceStatus wakes the loop and the stop is tried again.
            if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
                stopSignalled = false;
            else if (ignored.currentState == SERVICE_STOP_PENDING)
                stopSignalled = false;
        }
        if (fds[2].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(d.lock);
                if (d.peers.size() >= kMaxPeers || !detail::PeerIsSameUser(fd))
                    close(fd);
                else
                    d.peers.push_back(Peer{fd, false, false});
            }
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            std::string text;
            detail::Receive got = detail::ReceivePacket(fds[i].fd, &text, 0);
            if (got == detail::Receive::Timeout)
                continue;
            Peer* peer = nullptr;
            Peer copy;
            {
                std::lock_guard<std::mutex> guard(d.lock);
                for (Peer& p : d.peers)
                    if (p.fd == fds[i].fd)
                        peer = &p;
                // The request works on a copy because the lock cannot be held while a handler
                // runs.
                if (peer != nullptr)
                    copy = *peer;
            }
            if (peer == nullptr)
                continue;
            bool keep = got == detail::Receive::Packet && HandleRequest(copy, text);
            std::lock_guard<std::mutex> guard(d.lock);
            // The peer is looked up again and merged field by field, since SetServiceStatus may
            // have set dead in the meantime; writing the whole copy back would lose that.
            for (Peer& p : d.peers) {
                if (p.fd == copy.fd) {
                    p.subscribed = p.subscribed || copy.subscribed;
                    if (!keep)
                        p.dead = true;
                }
            }
        }
    }

    // The old signal actions come back before the pipe is closed below, so that a late signal is
    // not written to a closed or reused descriptor.
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    g_signalWrite = -1;

    {
        std::unique_lock<std::mutex> guard(threadState->lock);
        // The loop can end on the STOPPED report while main is still cleaning up, so it gets up to
        // five seconds to return. If it has finished already, this does not wait.
        threadState->done.wait_for(guard, std::chrono::milliseconds(kServiceThreadGraceMs),
                                   [&] { return threadState->finished; });
    }
    bool joinable = false;
    {
        std::lock_guard<std::mutex> guard(threadState->lock);
        joinable = threadState->finished;
    }
    if (joinable)
        serviceThread.join();
    else
        serviceThread.detach(); // still busy after its stop; the process may end around it

    close(listener);
    unlink(files.Socket().c_str());
    {
        std::lock_guard<std::mutex> guard(d.lock);
        for (Peer& p : d.peers)
            close(p.fd);
        d.peers.clear();
        d.handler = nullptr;
        d.handlerSet = false;
        // With the handle at 0 and active false, a report from a service thread that is still
        // running is refused.
        d.handle = 0;
        d.wakeWrite = -1;
        d.active = false;
    }
    close(signals[0]);
    close(signals[1]);
    close(wake[0]);
    // wake[1] may still be written by a detached service thread.
    if (joinable)
        close(wake[1]);
    detail::RemoveServiceIfMarked(name);
    SetLastError(ERROR_SUCCESS);
    return true;
}

ServiceStatusHandle RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler)
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    // The handle is checked as well because active is set earlier in the start, before the rest of
    // the state is filled in.
    if (!d.active || d.handle == 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    if (FoldRegistryName(name) != FoldRegistryName(d.name) || !handler) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return 0;
    }
    // Registering again replaces the previous handler; the handle stays the same.
    d.handler = std::move(handler);
    d.handlerSet = true;
    SetLastError(ERROR_SUCCESS);
    return d.handle;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.active || handle == 0 || handle != d.handle || d.stopped)
        return Fail(ERROR_INVALID_HANDLE);
    if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    d.status = status;
    detail::WriteStoredStatus(d.files, status, getpid());
    std::string message = "status " + detail::FormatStatus(status);
    // Sent under the lock, so subscribers get the reports in the order in which the states were
    // recorded.
    for (Peer& p : d.peers) {
        if (p.subscribed && !p.dead && !detail::SendPacket(p.fd, message, false)) {
            // Only marked here, as this may be the service's thread and the loop may be polling
            // the descriptor.
            p.dead = true;
            shutdown(p.fd, SHUT_RDWR); // wakes the loop, which closes it
        }
    }
    if (status.currentState == SERVICE_STOPPED)
        d.stopped = true;
    Wake(d.wakeWrite); // the loop looks at the new state (a stop may be waiting for it)
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace px
