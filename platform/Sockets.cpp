// BSD sockets behind the Windows Sockets contract: error numbers, blocking
// rules and window-message notification. A socket whose notifications go to
// a known thread is watched by that thread's own message wait; the rest are
// watched by one epoll thread.

#include "platform/Sockets.h"

#include "platform/ThreadWait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <signal.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <chrono>

namespace px {

namespace {

thread_local int t_socketError = 0;
std::atomic<NotificationRouter> g_router{nullptr};
std::atomic<PollerReportHook> g_reportHook{nullptr};

int Fail(int wsaError)
{
    t_socketError = wsaError;
    return SOCKET_ERROR;
}

// What the poller knows of one socket. Created for every socket made here
// (and on first use for a socket handed in from elsewhere).
struct Watch {
    std::uint32_t serial = 0;
    bool datagram = false;
    enum class State { Fresh, Connecting, Connected, Listening } state = State::Fresh;
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uint32_t mask = 0;
    // The blocking mode the socket has for its callers. Once non-blocking,
    // the descriptor itself stays so (kernelNonBlocking): a blocking call on
    // it waits in poll instead, which spares a pair of fcntl calls at every
    // switch (a session switches its sockets several times as it starts).
    bool nonBlocking = false;
    bool kernelNonBlocking = false;
    bool sendShut = false;
    // Enabled events: set by the re-enabling calls, cleared when posted.
    bool readArmed = false;
    bool acceptArmed = false;
    bool writeArmed = false;
    bool connectArmed = false;
    bool closeArmed = false;
    bool peerClosed = false;    // end of stream seen: nothing more to read
    bool closePosted = false;   // FD_CLOSE is posted once per socket
    bool closeDeferred = false; // peer closed while data was unread
    bool hangup = false;        // EPOLLHUP/EPOLLERR are reported whatever the interest
    std::uint32_t registered = 0; // current epoll interest; 0 = not in the set
    // The thread whose message wait watches the socket (0: the poller), and
    // the interest it last collected.
    ThreadId watcher = 0;
    std::uint32_t polled = 0;
    // The thread that collected the socket for its poll last. A poll holds
    // on to its descriptors: a close must wait until that poll has ended.
    ThreadId polledBy = 0;
};

// Notifications are collected under the table lock and posted after it is
// released; the serial in wParam marks one whose socket closed meanwhile.
struct Outgoing {
    WindowHandle window;
    std::uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
};

class SocketTable {
public:
    static SocketTable& Instance()
    {
        // Never destroyed: the poller may run while statics are torn down.
        static SocketTable* table = new SocketTable;
        return *table;
    }

    // The table is split by descriptor number, each part with its own lock,
    // so that the sockets of different sessions do not queue for one lock.
    // Code that holds a part's lock may take the watcher sets' lock
    // (watchMu_), never the other way round, and never two parts' locks.
    struct Shard {
        std::mutex mu;
        std::unordered_map<SOCKET, Watch> watches;
    };
    static constexpr std::size_t kShards = 64;
    Shard& ShardOf(SOCKET s) { return shards_[static_cast<std::size_t>(static_cast<unsigned>(s)) % kShards]; }
    // The lock of s's part of the table.
    std::mutex& LockOf(SOCKET s) { return ShardOf(s).mu; }

    // Entry for s, created on first use for a socket not made here. Null
    // (with the error set) when s is not a socket. Caller holds LockOf(s).
    Watch* Find(SOCKET s, bool create)
    {
        auto& watches = ShardOf(s).watches;
        auto it = watches.find(s);
        if (it != watches.end())
            return &it->second;
        if (!create)
            return nullptr;
        int type = 0;
        socklen_t len = sizeof type;
        if (s < 0 || ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
            t_socketError = WSAENOTSOCK;
            return nullptr;
        }
        Watch& w = Add(s, type == SOCK_DGRAM);
        if (!w.datagram) {
            int listening = 0;
            len = sizeof listening;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
                w.state = Watch::State::Listening;
            else if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
                w.state = Watch::State::Connected;
        }
        int flags = ::fcntl(s, F_GETFL);
        w.nonBlocking = flags >= 0 && (flags & O_NONBLOCK);
        w.kernelNonBlocking = w.nonBlocking;
        return &w;
    }

    Watch& Add(SOCKET s, bool datagram)
    {
        Watch& w = ShardOf(s).watches[s];
        if (w.watcher != 0)
            LeaveWatcher(s, w); // a number closed behind this layer's back
        w = Watch{};
        w.serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
        if (w.serial == 0)
            w.serial = nextSerial.fetch_add(1, std::memory_order_relaxed);
        w.datagram = datagram;
        return w;
    }

    // Brings the epoll registration (or the watching thread) in line with
    // what may be posted next. Caller holds LockOf(s).
    void Update(SOCKET s, Watch& w)
    {
        if (w.watcher != 0) {
            // The watcher collects the interest before each wait; one that
            // waits now must look again if more can be posted than it polls.
            if ((Interest(w) & ~w.polled) != 0 && !w.hangup && w.watcher != detail::CurrentThreadIdIfAny())
                detail::WatchSetChanged(w.watcher);
            return;
        }
        std::uint32_t want = Interest(w);
        if (want == w.registered)
            return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = static_cast<std::uint64_t>(w.serial) << 32 | static_cast<std::uint32_t>(s);
        if (want == 0) {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, s, &ev);
        } else if (w.registered == 0) {
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST)
                ::epoll_ctl(epollFd, EPOLL_CTL_MOD, s, &ev);
        } else {
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, s, &ev);
        }
        w.registered = want;
    }

    // Notifications that are due at once for s (a fresh selection of a
    // socket that is already readable or writable), found without waiting
    // for the poller; the caller posts them once the lock is let go. Caller
    // holds LockOf(s).
    struct Due {
        WindowHandle window;
        std::uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
    };
    void CheckNow(SOCKET s, Watch& w, std::vector<Due>& due)
    {
        if (Interest(w) == 0)
            return;
        if (!w.datagram && w.state != Watch::State::Connected)
            return;
        pollfd p{s, static_cast<short>(POLLIN | POLLOUT | POLLRDHUP), 0};
        if (::poll(&p, 1, 0) != 1 || p.revents == 0 || (p.revents & POLLNVAL))
            return;
        // poll and epoll report these conditions with the same bits.
        std::uint32_t revents = static_cast<std::uint16_t>(p.revents);
        std::uint32_t events = (revents & Interest(w)) | (revents & (POLLHUP | POLLERR));
        if (events == 0)
            return;
        std::vector<Outgoing> found;
        Handle(s, w, events, found);
        for (const Outgoing& o : found)
            due.push_back(Due{o.window, o.message, o.wParam, o.lParam});
        if (w.hangup)
            Unregister(s, w);
    }

    void Unregister(SOCKET s, Watch& w)
    {
        if (w.registered != 0) {
            epoll_event ev{};
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, s, &ev);
            w.registered = 0;
        }
    }

    // Takes s out of its watcher's set. Caller holds LockOf(s).
    void LeaveWatcher(SOCKET s, Watch& w)
    {
        std::lock_guard<std::mutex> g(watchMu_);
        auto it = watchedBy_.find(w.watcher);
        if (it != watchedBy_.end()) {
            std::vector<SOCKET>& set = it->second;
            auto found = std::find(set.begin(), set.end(), s);
            if (found != set.end()) {
                *found = set.back();
                set.pop_back();
                WatchCount(w.watcher).fetch_sub(1, std::memory_order_relaxed);
            }
            if (set.empty())
                watchedBy_.erase(it);
        }
        w.watcher = 0;
        w.polled = 0;
    }

    // Hands s to the message wait of thread (0: the poller). Caller holds LockOf(s).
    void SetWatcher(SOCKET s, Watch& w, ThreadId thread)
    {
        if (w.watcher == thread)
            return;
        if (w.watcher != 0)
            LeaveWatcher(s, w);
        // A thread that has gone (or never was) watches nothing.
        if (thread == 0 || !detail::ThreadHasQueue(thread)) {
            Update(s, w);
            return;
        }
        Unregister(s, w);
        w.watcher = thread;
        w.polled = 0;
        {
            std::lock_guard<std::mutex> g(watchMu_);
            watchedBy_[thread].push_back(s);
            WatchCount(thread).fetch_add(1, std::memory_order_release);
        }
        Update(s, w);
    }

    // The hooks of a watching thread's wait (see platform/ThreadWait.h).
    void Collect(ThreadId thread, std::vector<pollfd>& fds)
    {
        t_collectedSerials.clear();
        // Most waits are of threads that watch no socket at all: they pass
        // by without the table lock. (A socket handed to the thread after
        // this look changes its watch generation, so the wait looks again.)
        if (WatchCount(thread).load(std::memory_order_acquire) == 0)
            return;
        std::vector<SOCKET> set;
        {
            std::lock_guard<std::mutex> g(watchMu_);
            auto it = watchedBy_.find(thread);
            if (it == watchedBy_.end())
                return;
            set = it->second;
        }
        // Each socket is looked at under its own part's lock: one handed on
        // or closed meanwhile is left out (a change of this thread's set
        // changes its watch generation, so the wait looks again).
        for (SOCKET s : set) {
            Shard& shard = ShardOf(s);
            std::lock_guard<std::mutex> g(shard.mu);
            auto found = shard.watches.find(s);
            if (found == shard.watches.end() || found->second.watcher != thread)
                continue;
            Watch& w = found->second;
            // A latched hang-up is reported on every poll: the socket is left
            // out after its report until it is enabled again.
            w.polled = w.hangup ? 0 : Interest(w);
            if (w.polled == 0)
                continue;
            w.polledBy = thread;
            fds.push_back(pollfd{s, static_cast<short>(w.polled), 0});
            t_collectedSerials.push_back(w.serial);
        }
    }

    void Ready(ThreadId thread, std::vector<pollfd>& fds)
    {
        std::vector<Outgoing> posts;
        for (std::size_t i = 0; i < fds.size() && i < t_collectedSerials.size(); ++i) {
            // poll and epoll report these conditions with the same bits.
            std::uint32_t revents = static_cast<std::uint16_t>(fds[i].revents);
            if (revents == 0 || (revents & POLLNVAL))
                continue;
            SOCKET s = fds[i].fd;
            Shard& shard = ShardOf(s);
            std::lock_guard<std::mutex> g(shard.mu);
            auto found = shard.watches.find(s);
            // Closed (perhaps with its number reused) or handed on meanwhile.
            if (found == shard.watches.end() || found->second.serial != t_collectedSerials[i] ||
                found->second.watcher != thread)
                continue;
            Watch& w = found->second;
            std::uint32_t events = (revents & w.polled) | (revents & (POLLHUP | POLLERR));
            if (events != 0)
                Handle(s, w, events, posts);
        }
        Deliver(posts);
    }

    void Ended(ThreadId thread)
    {
        std::vector<SOCKET> set;
        {
            std::lock_guard<std::mutex> g(watchMu_);
            auto it = watchedBy_.find(thread);
            if (it == watchedBy_.end())
                return;
            set = std::move(it->second);
            watchedBy_.erase(it);
            WatchCount(thread).fetch_sub(static_cast<std::uint32_t>(set.size()), std::memory_order_relaxed);
        }
        for (SOCKET s : set) {
            Shard& shard = ShardOf(s);
            std::lock_guard<std::mutex> g(shard.mu);
            auto found = shard.watches.find(s);
            if (found == shard.watches.end() || found->second.watcher != thread)
                continue;
            found->second.watcher = 0;
            found->second.polled = 0;
            Update(s, found->second);
        }
    }

private:
    SocketTable()
    {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        std::thread(&SocketTable::Run, this).detach();
        static const detail::ThreadWaitHooks hooks{
            [](ThreadId thread, std::vector<pollfd>& fds) { Instance().Collect(thread, fds); },
            [](ThreadId thread, std::vector<pollfd>& fds) { Instance().Ready(thread, fds); },
            [](ThreadId thread) { Instance().Ended(thread); },
        };
        detail::SetThreadWaitHooks(&hooks);
    }

    static void Deliver(const std::vector<Outgoing>& posts);

    // The sockets each watching thread polls, and the serials of what the
    // calling thread collected last (Ready checks them).
    std::mutex watchMu_;
    std::unordered_map<ThreadId, std::vector<SOCKET>> watchedBy_;
    // How many sockets the threads of each bucket watch (the sizes of their
    // sets in watchedBy_, kept under watchMu_, read without it): zero means
    // none of them watches anything.
    std::atomic<std::uint32_t> watchCounts_[256]{};
    std::atomic<std::uint32_t>& WatchCount(ThreadId thread) { return watchCounts_[thread & 255u]; }
    static thread_local std::vector<std::uint32_t> t_collectedSerials;

    // The events worth watching, worked out from the Watch alone. Zero means that the socket
    // should not be in the epoll set, and without a selected window that is always the result.
    static std::uint32_t Interest(const Watch& w)
    {
        if (w.window == 0 || w.mask == 0)
            return 0;
        std::uint32_t events = 0;
        if (w.datagram) {
            if (w.readArmed && (w.mask & FD_READ))
                events |= EPOLLIN;
            if (w.writeArmed && (w.mask & FD_WRITE))
                events |= EPOLLOUT;
            return events;
        }
        switch (w.state) {
        case Watch::State::Fresh:
            // An unconnected stream socket reports a hang-up: nothing to watch yet.
            return 0;
        case Watch::State::Connecting:
            // Watched even when the mask lacks FD_CONNECT, because the step to Connected is made
            // in Handle and needs this event.
            return std::uint32_t(EPOLLOUT);
        case Watch::State::Listening:
            return (w.acceptArmed && (w.mask & FD_ACCEPT)) ? std::uint32_t(EPOLLIN) : 0u;
        case Watch::State::Connected:
            break;
        }
        // EPOLLRDHUP is asked for along with the data, so that Handle can see in one report that
        // the peer has closed behind the last bytes.
        if (!w.peerClosed && w.readArmed && (w.mask & FD_READ))
            events |= EPOLLIN | EPOLLRDHUP;
        // While the close is deferred, EPOLLRDHUP would be reported on every wait although nothing
        // may be posted yet, so it is left out until the data has been read.
        if (w.closeArmed && !w.closePosted && !w.closeDeferred && (w.mask & FD_CLOSE))
            events |= EPOLLRDHUP;
        // After a send shutdown the socket counts as writable for good, which must not become
        // FD_WRITE.
        if (w.writeArmed && (w.mask & FD_WRITE) && !w.sendShut)
            events |= EPOLLOUT;
        // A latched hang-up is reported on every wait; register only while
        // something can still be posted, and drop out after each report.
        return events;
    }


    static void Post(std::vector<Outgoing>& out, SOCKET s, const Watch& w, std::uint32_t event, std::uint32_t error)
    {
        WPARAM wParam = static_cast<WPARAM>(static_cast<std::uint64_t>(w.serial) << 32 |
                                            static_cast<std::uint32_t>(s));
        out.push_back(Outgoing{w.window, w.message, wParam, MakeSelectLParam(event, error)});
    }

    void Handle(SOCKET s, Watch& w, std::uint32_t events, std::vector<Outgoing>& out)
    {
        int error = 0;
        if (events & EPOLLERR) {
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0)
                error = SocketErrorFromErrno(soError);
        }
        if (events & (EPOLLHUP | EPOLLERR))
            w.hangup = true;

        if (w.datagram) {
            if ((events & EPOLLIN) && w.readArmed && (w.mask & FD_READ)) {
                w.readArmed = false;
                Post(out, s, w, FD_READ, 0);
            }
            if ((events & EPOLLOUT) && w.writeArmed && (w.mask & FD_WRITE)) {
                w.writeArmed = false;
                Post(out, s, w, FD_WRITE, 0);
            }
            w.hangup = false; // a datagram error (ICMP) has been taken by SO_ERROR
            return;
        }

        switch (w.state) {
        case Watch::State::Fresh:
            return;
        case Watch::State::Connecting:
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                if (error == 0 && (events & EPOLLHUP))
                    error = WSAECONNREFUSED;
                w.state = error == 0 ? Watch::State::Connected : Watch::State::Fresh;
                if (w.connectArmed && (w.mask & FD_CONNECT))
                    Post(out, s, w, FD_CONNECT, static_cast<std::uint32_t>(error));
                w.connectArmed = false;
                w.hangup = false;
                if (error == 0 && w.writeArmed && (w.mask & FD_WRITE)) {
                    w.writeArmed = false;
                    Post(out, s, w, FD_WRITE, 0);
                }
            }
            return;
        case Watch::State::Listening:
            if ((events & EPOLLIN) && w.acceptArmed && (w.mask & FD_ACCEPT)) {
                w.acceptArmed = false;
                Post(out, s, w, FD_ACCEPT, 0);
            }
            return;
        case Watch::State::Connected:
            break;
        }

        bool reset = error != 0;
        bool ended = (events & (EPOLLRDHUP | EPOLLHUP)) != 0 || reset;
        int available = 0;
        if (ended) {
            if (::ioctl(s, FIONREAD, &available) != 0)
                available = 0;
        } else if (events & EPOLLIN) {
            // The wait's report may be older than the lock: a receive in
            // between has taken the data and re-enabled FD_READ, which a
            // post now would disarm with nothing left to enable it again.
            if (::ioctl(s, FIONREAD, &available) != 0)
                available = 1;
        }
        if (available > 0 && !reset) {
            if (w.readArmed && (w.mask & FD_READ)) {
                w.readArmed = false;
                Post(out, s, w, FD_READ, 0);
            }
            if (ended)
                w.closeDeferred = true; // FD_CLOSE waits until the data has been read
        } else if (ended || (events & EPOLLIN)) {
            // Readable with nothing to read: the end of the stream. (A plain
            // EPOLLIN without data is a race with a reader; not an end.)
            if (ended) {
                w.peerClosed = true;
                if (w.closeArmed && !w.closePosted && (w.mask & FD_CLOSE)) {
                    w.closePosted = true;
                    w.closeArmed = false;
                    Post(out, s, w, FD_CLOSE, static_cast<std::uint32_t>(error));
                }
            }
        }
        if ((events & EPOLLOUT) && w.writeArmed && (w.mask & FD_WRITE) && !reset) {
            w.writeArmed = false;
            Post(out, s, w, FD_WRITE, 0);
        }
    }

    void Run()
    {
        pthread_setname_np(pthread_self(), "px-poller");
        epoll_event events[64];
        std::vector<Outgoing> posts;
        for (;;) {
            int n = ::epoll_wait(epollFd, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (PollerReportHook hook = g_reportHook.load(std::memory_order_acquire))
                for (int i = 0; i < n; ++i)
                    hook(static_cast<SOCKET>(events[i].data.u64 & 0xFFFFFFFFu));
            for (int i = 0; i < n; ++i) {
                SOCKET s = static_cast<SOCKET>(events[i].data.u64 & 0xFFFFFFFFu);
                std::uint32_t serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
                Shard& shard = ShardOf(s);
                std::lock_guard<std::mutex> g(shard.mu);
                auto it = shard.watches.find(s);
                // A socket closed (and perhaps its number reused) after the wait returned.
                if (it == shard.watches.end() || it->second.serial != serial)
                    continue;
                Watch& w = it->second;
                if (w.registered == 0)
                    continue;
                Handle(s, w, events[i].events, posts);
                if (w.hangup)
                    Unregister(s, w);
                else
                    Update(s, w);
            }
            Deliver(posts);
            posts.clear();
        }
    }

    Shard shards_[kShards];
    int epollFd = -1;
    std::atomic<std::uint32_t> nextSerial{1};
};

thread_local std::vector<std::uint32_t> SocketTable::t_collectedSerials;

void SocketTable::Deliver(const std::vector<Outgoing>& posts)
{
    NotificationRouter router = g_router.load(std::memory_order_acquire);
    for (const Outgoing& o : posts) {
        if (router == nullptr || !router(o.window, o.message, o.wParam, o.lParam))
            PostMessage(o.window, o.message, o.wParam, o.lParam);
    }
}

// Re-enabling calls. Each takes the table lock only briefly.
enum class Rearm { Read, Accept, Write };

void Reenable(SOCKET s, Rearm what)
{
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, false);
    if (!w || w->mask == 0)
        return;
    switch (what) {
    case Rearm::Read:
        w->readArmed = true;
        w->closeDeferred = false;
        break;
    case Rearm::Accept:
        w->acceptArmed = true;
        break;
    case Rearm::Write:
        w->writeArmed = true;
        break;
    }
    // After a hang-up the registration is renewed only on demand: a fresh
    // registration reports the hang-up once more, which is what is wanted.
    if (w->hangup) {
        w->registered = 0;
        w->hangup = false;
    }
    t.Update(s, *w);
}

// Makes the descriptor itself non-blocking, for good. Caller holds the
// table lock.
int MakeDescriptorNonBlocking(SOCKET s, Watch& w)
{
    if (w.kernelNonBlocking)
        return 0;
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0)
        return Fail(SocketErrorFromErrno(errno));
    if (!(flags & O_NONBLOCK) && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(SocketErrorFromErrno(errno));
    w.kernelNonBlocking = true;
    return 0;
}

// Gives s the blocking mode its callers see; only a first switch to
// non-blocking touches the descriptor. Caller holds the table lock.
int SetBlockingMode(SOCKET s, Watch& w, bool nonBlocking)
{
    if (nonBlocking && MakeDescriptorNonBlocking(s, w) != 0)
        return SOCKET_ERROR;
    w.nonBlocking = nonBlocking;
    return 0;
}

// After a call on s found nothing to do (EAGAIN, EINPROGRESS): true when s
// is blocking for its callers, so the call is to wait and try again.
bool CallerWaits(SOCKET s, int flags)
{
    if (flags & SocketDontWait)
        return false;
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, true);
    return w && !w->nonBlocking;
}

// The wait of a blocking call on a non-blocking descriptor.
void AwaitReady(SOCKET s, short events)
{
    pollfd p{s, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Runs one transfer call until it is not interrupted, waiting for events
// and trying again while s is blocking for its callers. Leaves errno as the
// last call left it.
template <class Call>
ssize_t Transfer(SOCKET s, int flags, short events, Call call)
{
    for (;;) {
        ssize_t n = call();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && CallerWaits(s, flags)) {
            AwaitReady(s, events);
            continue;
        }
        return n;
    }
}

sockaddr_in ToSockaddr(const SocketAddress& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.address);
    sa.sin_port = htons(a.port);
    return sa;
}

SocketAddress FromSockaddr(const sockaddr_in& sa)
{
    SocketAddress a;
    a.address = ntohl(sa.sin_addr.s_addr);
    a.port = ntohs(sa.sin_port);
    return a;
}

bool IsDatagram(SOCKET s)
{
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, false);
    return w && w->datagram;
}

// Maps a failed send's errno; EPIPE depends on who shut the connection down.
int SendError(SOCKET s, int err)
{
    if (err == EPIPE) {
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        Watch* w = t.Find(s, false);
        return (w && w->sendShut) ? WSAESHUTDOWN : WSAECONNRESET;
    }
    if (err == ECONNREFUSED && IsDatagram(s))
        return WSAECONNRESET; // port unreachable on a datagram socket
    return SocketErrorFromErrno(err);
}

int RecvError(SOCKET s, int err)
{
    if (err == ECONNREFUSED && IsDatagram(s))
        return WSAECONNRESET;
    return SocketErrorFromErrno(err);
}

int SystemFlags(int flags)
{
    // Without this flag a send on a broken connection would raise SIGPIPE, which ends the process
    // by default, instead of returning EPIPE.
    int f = MSG_NOSIGNAL;
    if (flags & SocketPeek)
        f |= MSG_PEEK;
    if (flags & SocketDontWait)
        f |= MSG_DONTWAIT;
    return f;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (0 when passed).
int Remaining(Clock::time_point deadline)
{
    // The cast cuts off fractions, so less than a whole millisecond left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    // A timeout may be as large as 4294967295 ms, which does not fit poll's int. A negative value
    // there would mean waiting for ever.
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// Waits for events on s until the deadline. 1 ready, 0 timed out, -1 error.
int WaitFor(SOCKET s, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{s, events, 0};
        // The remaining time is worked out anew on each round, so signals do not lengthen the
        // wait, and a wait that was cut to the int limit goes on.
        int r = ::poll(&p, 1, Remaining(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Fail(SocketErrorFromErrno(errno));
        // An error or a hang-up counts as ready too; the caller's next send or recv then fails
        // with the actual reason.
        if (r > 0)
            return 1;
        if (Remaining(deadline) == 0)
            return 0;
    }
}

} // namespace

int WSAGetLastError() { return t_socketError; }
void WSASetLastError(int error) { t_socketError = error; }

// Zero stays zero, which TimedConnect and the Error option rely on when they pass SO_ERROR through
// here. Values not listed become WSAEINVAL.
int SocketErrorFromErrno(int e)
{
    switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // The two names have the same value on Linux, where a second case label for it would not
    // compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case EPIPE: return WSAECONNRESET;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
    }
}

// Nothing is counted or prepared: the table and its poller thread come into being when a socket
// function first needs them.
int StartupSockets(std::uint16_t) { return 0; }
void CleanupSockets() {}

bool ParseDottedAddress(const std::string& text, std::uint32_t& address)
{
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        std::uint32_t part = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // Checked after every digit, so part stays far from overflow and a four-digit part
            // such as "0001" is refused.
            if (++digits > 3 || part > 255)
                return false;
            ++i;
        }
        result = result << 8 | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    if (i != text.size())
        return false;
    address = result;
    return true;
}

std::string FormatDottedAddress(std::uint32_t a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                  a & 0xFF);
    return text;
}

SOCKET CreateSocket(SocketType type)
{
    bool datagram = type == SocketType::Datagram;
    int s = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Fail(SocketErrorFromErrno(errno));
        return INVALID_SOCKET;
    }
    if (!datagram) {
        // Windows lets a listener bind a port whose old connections linger in
        // TIME_WAIT; a second listener on the port still fails with 10048.
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    t.Add(s, datagram);
    return s;
}

int CloseSocket(SOCKET s)
{
    SocketTable& t = SocketTable::Instance();
    std::unique_lock<std::mutex> g(t.LockOf(s));
    // The table forgets the socket (and the poller's set drops it) under the
    // lock; the close itself comes after, with the lock let go: until then the
    // number stays this socket's, and a report of it still on its way is
    // recognised by its serial.
    ThreadId polledBy = 0;
    auto& watches = t.ShardOf(s).watches;
    auto it = watches.find(s);
    if (it != watches.end()) {
        t.Unregister(s, it->second);
        polledBy = it->second.polledBy;
        if (it->second.watcher != 0)
            t.LeaveWatcher(s, it->second);
        watches.erase(it);
    }
    if (s < 0)
        return Fail(WSAENOTSOCK);
    g.unlock();
    // Another thread's poll may hold the socket: it must let go first, or
    // the close would take effect only when that poll ends.
    if (polledBy != 0 && polledBy != detail::CurrentThreadIdIfAny())
        detail::WaitUntilOutOfPoll(polledBy);
    if (::close(s) != 0 && errno != EINTR)
        return Fail(SocketErrorFromErrno(errno));
    return 0;
}

int Bind(SOCKET s, const SocketAddress& local)
{
    sockaddr_in sa = ToSockaddr(local);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return Fail(SocketErrorFromErrno(errno));
    return 0;
}

int Listen(SOCKET s, int backlog)
{
    if (::listen(s, backlog) != 0)
        return Fail(SocketErrorFromErrno(errno));
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    if (Watch* w = t.Find(s, true)) {
        w->state = Watch::State::Listening;
        t.Update(s, *w);
    }
    return 0;
}

SOCKET Accept(SOCKET s, SocketAddress* peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A socket accepted from a listener with notifications inherits them and
    // is non-blocking from the start.
    bool inherits = false;
    {
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        if (Watch* l = t.Find(s, false))
            inherits = l->mask != 0 && l->window != 0;
    }
    int a = static_cast<int>(Transfer(s, 0, POLLIN, [&] {
        len = sizeof sa;
        return static_cast<ssize_t>(
            ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | (inherits ? SOCK_NONBLOCK : 0)));
    }));
    int err = errno;
    Reenable(s, Rearm::Accept);
    if (a < 0) {
        Fail(SocketErrorFromErrno(err));
        return INVALID_SOCKET;
    }
    if (peer)
        *peer = FromSockaddr(sa);
    // (SO_REUSEADDR comes from the listener, as on Windows.)

    SocketTable& t = SocketTable::Instance();
    Watch inherited;
    {
        std::lock_guard<std::mutex> g(t.LockOf(s));
        if (Watch* l = t.Find(s, false))
            inherited = *l;
    }
    std::lock_guard<std::mutex> g(t.LockOf(a));
    Watch& w = t.Add(a, false);
    w.state = Watch::State::Connected;
    w.kernelNonBlocking = inherits;
    if (inherited.mask != 0 && inherited.window != 0) {
        w.window = inherited.window;
        w.message = inherited.message;
        w.mask = inherited.mask;
        w.readArmed = w.writeArmed = w.closeArmed = true;
        // (The listener's selection may have changed since the accept.)
        if (SetBlockingMode(a, w, true) != 0)
            w.nonBlocking = false;
        // Watched where the listener is (usually the accepting thread), until
        // its new owner takes it: no trip through the poller's set.
        if (inherited.watcher != 0)
            t.SetWatcher(a, w, inherited.watcher);
        else
            t.Update(a, w);
    }
    return a;
}

int Connect(SOCKET s, const SocketAddress& remote)
{
    sockaddr_in sa = ToSockaddr(remote);
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = r == 0 ? 0 : errno;
    bool nonBlocking = false;
    {
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        Watch* w = t.Find(s, true);
        nonBlocking = w && w->nonBlocking;
        if (w && !w->datagram) {
            if (r == 0) {
                w->state = Watch::State::Connected;
                w->writeArmed = true;
            } else if (err == EINPROGRESS && w->nonBlocking) {
                w->state = Watch::State::Connecting;
                w->connectArmed = true;
                w->writeArmed = true;
            }
            t.Update(s, *w);
        }
    }
    if (r == 0)
        return 0;
    if (err == EINPROGRESS && nonBlocking)
        return Fail(WSAEWOULDBLOCK);
    if (err == EINTR || err == EINPROGRESS) {
        // A blocking connect interrupted by a signal (or made on a
        // descriptor that is non-blocking underneath) goes on; wait for it.
        pollfd p{s, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0)
            return Fail(SocketErrorFromErrno(soError));
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        if (Watch* w = t.Find(s, true)) {
            w->state = Watch::State::Connected;
            w->writeArmed = true;
            t.Update(s, *w);
        }
        return 0;
    }
    return Fail(SocketErrorFromErrno(err));
}

namespace {

// Empty pipes kept by the thread that last used one: a session that ends
// hands its pipes to the next session its thread runs, sparing a pipe2, a
// resize and two closes per direction. Only a pipe known to be empty is kept.
// The store is plain data, usable until the thread's storage goes; the
// closer's destructor empties it and shuts it for the rest of the thread's
// life (a pipe let go during thread or program exit is simply closed).
struct SparePipeStore {
    static constexpr int kKept = 4;
    int read[kKept];
    int write[kKept];
    int count; // -1: shut
};
thread_local SparePipeStore t_sparePipes{};

struct SparePipeCloser {
    bool used = false;
    ~SparePipeCloser()
    {
        for (int i = 0; i < t_sparePipes.count; ++i) {
            ::close(t_sparePipes.read[i]);
            ::close(t_sparePipes.write[i]);
        }
        t_sparePipes.count = -1;
    }
};
thread_local SparePipeCloser t_sparePipeCloser;

bool TakeSparePipe(int& read, int& write)
{
    if (t_sparePipes.count <= 0)
        return false;
    int i = --t_sparePipes.count;
    read = t_sparePipes.read[i];
    write = t_sparePipes.write[i];
    return true;
}

bool KeepSparePipe(int read, int write)
{
    if (t_sparePipes.count < 0 || t_sparePipes.count == SparePipeStore::kKept)
        return false;
    t_sparePipeCloser.used = true; // constructs the closer: it registers its destructor
    int i = t_sparePipes.count++;
    t_sparePipes.read[i] = read;
    t_sparePipes.write[i] = write;
    return true;
}

} // namespace

SocketPipe::~SocketPipe()
{
    if (read_ >= 0 && write_ >= 0 && pending_ == 0 && KeepSparePipe(read_, write_))
        return;
    if (read_ >= 0)
        ::close(read_);
    if (write_ >= 0)
        ::close(write_);
}

bool SocketPipe::Open()
{
    if (read_ >= 0)
        return true;
    if (TakeSparePipe(read_, write_))
        return true;
    // A splice into a socket whose peer has gone raises SIGPIPE (it takes no
    // MSG_NOSIGNAL); sockets here never raise it, so it is ignored unless
    // the program has a use for it.
    static std::once_flag ignoreOnce;
    std::call_once(ignoreOnce, [] {
        struct sigaction current{};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
    });
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        Fail(SocketErrorFromErrno(errno));
        return false;
    }
    read_ = fds[0];
    write_ = fds[1];
    // Room for a good part of a socket's buffer in one move.
    ::fcntl(write_, F_SETPIPE_SZ, 1 << 20);
    return true;
}

// Moves up to max bytes from the socket into the pipe without copying them through user memory; 0
// is the end of the stream. WSAEWOULDBLOCK can mean an empty socket or a full pipe, so drain
// before waiting for more data. Unlike Recv it does not arm FD_READ again; ReenableRead does that.
int SocketPipe::Fill(SOCKET s, std::size_t max)
{
    ssize_t n;
    do {
        n = ::splice(s, nullptr, write_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Fail(errno == EAGAIN ? WSAEWOULDBLOCK : RecvError(s, errno));
    pending_ += static_cast<std::size_t>(n);
    return static_cast<int>(n);
}

// Sends what the pipe holds until it is empty or the socket is full. With 300 bytes pending and
// room for 200, it returns 200, keeps 100 in pending_ and arms FD_WRITE for the rest.
// WSAEWOULDBLOCK is returned only when nothing at all was moved.
int SocketPipe::Drain(SOCKET s)
{
    std::size_t done = 0;
    while (pending_ > 0) {
        ssize_t n = ::splice(read_, nullptr, s, nullptr, pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN) {
                Reenable(s, Rearm::Write);
                if (done > 0)
                    return static_cast<int>(done);
                return Fail(WSAEWOULDBLOCK);
            }
            return Fail(SendError(s, err));
        }
        pending_ -= static_cast<std::size_t>(n);
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

int TimedConnect(SOCKET s, const SocketAddress& remote, std::uint32_t timeoutMs, SOCKET watch)
{
    {
        // The attempt is watched with a time-out: the descriptor becomes
        // non-blocking (and stays so; its callers' mode is left as it was).
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        Watch* w = t.Find(s, true);
        if (!w)
            return SOCKET_ERROR;
        if (MakeDescriptorNonBlocking(s, *w) != 0)
            return SOCKET_ERROR;
    }
    sockaddr_in sa = ToSockaddr(remote);
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int error = 0;
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
        error = SocketErrorFromErrno(errno);
    } else if (r != 0) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            pollfd p[2] = {{s, POLLOUT, 0}, {watch, POLLRDHUP, 0}};
            int n = ::poll(p, watch == INVALID_SOCKET ? 1 : 2, Remaining(deadline));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = SocketErrorFromErrno(errno);
                break;
            }
            if (n > 0 && p[0].revents != 0) {
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
                error = SocketErrorFromErrno(soError);
                break;
            }
            bool abandoned = n > 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
            if (abandoned || Remaining(deadline) == 0) {
                error = abandoned ? WSAECONNABORTED : WSAETIMEDOUT;
                // Dissolves the pending attempt: the system stops its retries.
                sockaddr unspecified{};
                unspecified.sa_family = AF_UNSPEC;
                ::connect(s, &unspecified, sizeof unspecified);
                break;
            }
        }
    }
    if (error != 0)
        return Fail(error);
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    if (Watch* w = t.Find(s, true)) {
        w->state = Watch::State::Connected;
        w->writeArmed = true;
        t.Update(s, *w);
    }
    return 0;
}

int Shutdown(SOCKET s, int how)
{
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (how < 0 || how > 2)
        return Fail(WSAEINVAL);
    if (::shutdown(s, h) != 0)
        return Fail(SocketErrorFromErrno(errno));
    if (how != 0) {
        SocketTable& t = SocketTable::Instance();
        std::lock_guard<std::mutex> g(t.LockOf(s));
        if (Watch* w = t.Find(s, false)) {
            w->sendShut = true;
            t.Update(s, *w);
        }
    }
    return 0;
}

int Send(SOCKET s, const void* data, std::size_t length, int flags)
{
    // A blocking send returns once all of it has been taken (or it fails); a
    // non-blocking one takes what there is room for.
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    bool waits = false;
    for (;;) {
        ssize_t n = ::send(s, p + done, length - done, SystemFlags(flags));
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            if (done >= length)
                return static_cast<int>(done);
            continue;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (waits || CallerWaits(s, flags)) {
                waits = true;
                AwaitReady(s, POLLOUT);
                continue;
            }
            if (done > 0)
                return static_cast<int>(done);
            Reenable(s, Rearm::Write);
        }
        if (done > 0)
            return static_cast<int>(done);
        return Fail(SendError(s, err));
    }
}

int SendTo(SOCKET s, const void* data, std::size_t length, const SocketAddress& to, int flags)
{
    sockaddr_in sa = ToSockaddr(to);
    ssize_t n = Transfer(s, flags, POLLOUT, [&] {
        return ::sendto(s, data, length, SystemFlags(flags), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    });
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            Reenable(s, Rearm::Write);
        return Fail(SendError(s, err));
    }
    return static_cast<int>(n);
}

int Recv(SOCKET s, void* buffer, std::size_t size, int flags)
{
    ssize_t n = Transfer(s, flags, POLLIN, [&] { return ::recv(s, buffer, size, SystemFlags(flags)); });
    int err = errno;
    if (!(flags & SocketKeepReadDisarmed))
        Reenable(s, Rearm::Read);
    if (n < 0)
        return Fail(RecvError(s, err));
    return static_cast<int>(n);
}

int RecvFrom(SOCKET s, void* buffer, std::size_t size, SocketAddress* from, int flags)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = Transfer(s, flags, POLLIN, [&] {
        len = sizeof sa;
        return ::recvfrom(s, buffer, size, SystemFlags(flags), reinterpret_cast<sockaddr*>(&sa), &len);
    });
    int err = errno;
    Reenable(s, Rearm::Read);
    if (n < 0)
        return Fail(RecvError(s, err));
    if (from)
        *from = FromSockaddr(sa);
    return static_cast<int>(n);
}

int BytesAvailable(SOCKET s)
{
    int available = 0;
    // The result is 0 both when nothing has arrived and when the peer has closed, so it does not
    // show the end of the stream.
    if (::ioctl(s, FIONREAD, &available) != 0)
        return Fail(SocketErrorFromErrno(errno));
    return available;
}

int SetNonBlocking(SOCKET s, bool nonBlocking)
{
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, true);
    if (!w)
        return SOCKET_ERROR;
    if (!nonBlocking && w->mask != 0)
        return Fail(WSAEINVAL);
    if (w->nonBlocking == nonBlocking)
        return 0;
    if (SetBlockingMode(s, *w, nonBlocking) != 0)
        return SOCKET_ERROR;
    return 0;
}

int SetSocketOption(SOCKET s, SocketOption option, int value)
{
    int level = SOL_SOCKET;
    int name = 0;
    int v = value;
    switch (option) {
    case SocketOption::ReuseAddress: name = SO_REUSEADDR; break;
    case SocketOption::Broadcast: name = SO_BROADCAST; break;
    case SocketOption::KeepAlive: name = SO_KEEPALIVE; break;
    case SocketOption::NoDelay: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case SocketOption::SendBuffer: name = SO_SNDBUF; break;
    case SocketOption::ReceiveBuffer: name = SO_RCVBUF; break;
    case SocketOption::Linger: {
        linger l{};
        // One number stands for both fields: a negative value turns lingering off, 5 lets close
        // wait up to five seconds, and 0 makes it drop the connection at once. GetSocketOption
        // returns -1 for off in the same way.
        l.l_onoff = value >= 0 ? 1 : 0;
        l.l_linger = value >= 0 ? value : 0;
        if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
            return Fail(SocketErrorFromErrno(errno));
        return 0;
    }
    default: return Fail(WSAENOPROTOOPT);
    }
    if (::setsockopt(s, level, name, &v, sizeof v) != 0)
        return Fail(SocketErrorFromErrno(errno));
    return 0;
}

int GetSocketOption(SOCKET s, SocketOption option, int& value)
{
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
    case SocketOption::ReuseAddress: name = SO_REUSEADDR; break;
    case SocketOption::Broadcast: name = SO_BROADCAST; break;
    case SocketOption::KeepAlive: name = SO_KEEPALIVE; break;
    case SocketOption::NoDelay: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case SocketOption::SendBuffer: name = SO_SNDBUF; break;
    case SocketOption::ReceiveBuffer: name = SO_RCVBUF; break;
    case SocketOption::Error: name = SO_ERROR; break;
    case SocketOption::Type: name = SO_TYPE; break;
    case SocketOption::AcceptConn: name = SO_ACCEPTCONN; break;
    case SocketOption::Linger: {
        linger l{};
        socklen_t len = sizeof l;
        if (::getsockopt(s, SOL_SOCKET, SO_LINGER, &l, &len) != 0)
            return Fail(SocketErrorFromErrno(errno));
        value = l.l_onoff ? l.l_linger : -1;
        return 0;
    }
    }
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(s, level, name, &v, &len) != 0)
        return Fail(SocketErrorFromErrno(errno));
    // Error and type are translated to Windows numbers, so 1 is a stream and 2 a datagram whatever
    // the system's constants are. Reading the error also clears it in the system.
    if (option == SocketOption::Error)
        v = SocketErrorFromErrno(v);
    else if (option == SocketOption::Type)
        v = v == SOCK_DGRAM ? 2 : v == SOCK_STREAM ? 1 : v;
    value = v;
    return 0;
}

int GetSockName(SOCKET s, SocketAddress& local)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return Fail(SocketErrorFromErrno(errno));
    local = FromSockaddr(sa);
    return 0;
}

int GetPeerName(SOCKET s, SocketAddress& peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return Fail(SocketErrorFromErrno(errno));
    peer = FromSockaddr(sa);
    return 0;
}

int WaitReadable(SOCKET s, std::uint32_t timeoutMs)
{
    pollfd pfd{static_cast<int>(s), POLLIN, 0};
    // Keeps 0xFFFFFFFF from becoming -1, which poll takes as no limit; the wait is then about 24.8
    // days.
    int wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
    int ready;
    do {
        ready = ::poll(&pfd, 1, wait);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return SOCKET_ERROR;
    return ready > 0 ? 1 : 0;
}

namespace {
// Call it without mu, like the delivery at the end of Run: the router may use socket functions.
void PostDue(const std::vector<SocketTable::Due>& due)
{
    NotificationRouter router = g_router.load(std::memory_order_acquire);
    for (const SocketTable::Due& o : due) {
        if (router == nullptr || !router(o.window, o.message, o.wParam, o.lParam))
            PostMessage(o.window, o.message, o.wParam, o.lParam);
    }
}
} // namespace

int AsyncSelect(SOCKET s, WindowHandle window, std::uint32_t message, std::uint32_t mask)
{
    SocketTable& t = SocketTable::Instance();
    std::unique_lock<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, true);
    if (!w)
        return SOCKET_ERROR;
    if (mask != 0 && window == 0)
        return Fail(WSAEINVAL);
    if (w->nonBlocking != (mask != 0) && SetBlockingMode(s, *w, mask != 0) != 0)
        return SOCKET_ERROR;
    w->window = mask != 0 ? window : 0;
    w->message = message;
    w->mask = mask;
    // A new selection enables every event of the mask again.
    w->readArmed = true;
    w->acceptArmed = true;
    w->writeArmed = w->datagram || w->state == Watch::State::Connected ||
                    w->state == Watch::State::Connecting;
    w->connectArmed = w->state == Watch::State::Connecting;
    w->closeArmed = !w->closePosted;
    w->closeDeferred = false;
    if (w->hangup) {
        w->registered = 0; // dropped from epoll after its last report
        w->hangup = false;
    }
    // What is already true is posted from here, sparing the poller's hop:
    // as the poller would, once, and with those events disarmed.
    std::vector<SocketTable::Due> due;
    t.CheckNow(s, *w, due);
    if (!w->hangup)
        t.Update(s, *w);
    if (!due.empty()) {
        g.unlock();
        PostDue(due);
    }
    return 0;
}

void ReenableRead(SOCKET s) { Reenable(s, Rearm::Read); }

int SetSocketWatcher(SOCKET s, ThreadId thread)
{
    SocketTable& t = SocketTable::Instance();
    std::unique_lock<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, true);
    if (!w)
        return SOCKET_ERROR;
    t.SetWatcher(s, *w, thread);
    // A thread that polled the socket and watches it no more lets go of it
    // first, so that a close that follows takes effect at once.
    ThreadId polledBy = w->polledBy;
    if (polledBy == 0 || polledBy == thread || polledBy == detail::CurrentThreadIdIfAny())
        return 0;
    w->polledBy = 0;
    g.unlock();
    detail::WaitUntilOutOfPoll(polledBy);
    return 0;
}

void SetNotificationRouter(NotificationRouter router) { g_router.store(router, std::memory_order_release); }

void SetPollerReportHook(PollerReportHook hook) { g_reportHook.store(hook, std::memory_order_release); }

bool NotificationIsCurrent(WPARAM wParam)
{
    SOCKET s = NotificationSocket(wParam);
    std::uint32_t serial = static_cast<std::uint32_t>(static_cast<std::uint64_t>(wParam) >> 32);
    SocketTable& t = SocketTable::Instance();
    std::lock_guard<std::mutex> g(t.LockOf(s));
    Watch* w = t.Find(s, false);
    return w && w->serial == serial;
}

int TimedSend(SOCKET s, const void* data, std::size_t length, std::uint32_t timeoutMs,
              std::size_t* transferred)
{
    // One deadline for the whole transfer, not one for each piece.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    int result = 0;
    while (done < length) {
        // MSG_DONTWAIT gives the same behaviour on blocking and non-blocking sockets: all waiting
        // is done in WaitFor, under the deadline.
        ssize_t n = ::send(s, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result = Fail(SendError(s, errno));
            break;
        }
        int ready = WaitFor(s, POLLOUT, deadline);
        if (ready < 0) {
            result = SOCKET_ERROR;
            break;
        }
        if (ready == 0) {
            result = Fail(WSAETIMEDOUT);
            break;
        }
    }
    // Set on failure too. If 4096 of 10000 bytes went out before the time was up, the call returns
    // SOCKET_ERROR and *transferred is 4096.
    if (transferred)
        *transferred = done;
    return result == 0 ? static_cast<int>(done) : result;
}

// Returns as soon as some data is there and does not try to fill the buffer; 0 is the end of the
// stream. FD_READ is armed again after data or a receive error, but not after a timeout, when
// nothing was read.
int TimedRecv(SOCKET s, void* buffer, std::size_t size, std::uint32_t timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ssize_t n = ::recv(s, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            Reenable(s, Rearm::Read);
            return static_cast<int>(n);
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            Reenable(s, Rearm::Read);
            return Fail(RecvError(s, err));
        }
        int ready = WaitFor(s, POLLIN, deadline);
        if (ready < 0)
            return SOCKET_ERROR;
        if (ready == 0)
            return Fail(WSAETIMEDOUT);
    }
}

} // namespace px
