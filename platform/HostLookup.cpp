// Lookups through c-ares on one resolver thread. The thread sleeps in poll on
// the resolver's sockets and a wake-up descriptor: no polling loop.

#include "platform/HostLookup.h"
#include "platform/Sockets.h"

#include <ares.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace px {

// Counts the bytes of a flat host entry with 4-byte pointers, the figure Deliver compares with the
// caller's buffer size. The name "host" with no alias and one address takes 16 + 4 + 8 + 4 + 5 =
// 37 bytes.
std::size_t HostEntry::FlatSize() const
{
    std::size_t size = 16;                        // the entry's header
    size += (aliases.size() + 1) * 4;             // alias pointers and terminator
    size += (addresses.size() + 1) * 4;           // address pointers and terminator
    size += addresses.size() * 4;                 // the addresses
    size += name.size() + 1;
    for (const std::string& a : aliases)
        size += a.size() + 1;
    return size;
}

namespace {

int LookupError(int status)
{
    // Time-outs, refused connections, server failures and abandoned queries become WSATRY_AGAIN,
    // since none of them says whether the name exists. Unlisted statuses count as not recoverable.
    switch (status) {
    case ARES_SUCCESS: return 0;
    case ARES_ENODATA: return WSANO_DATA;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return WSAHOST_NOT_FOUND;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: return WSATRY_AGAIN;
    case ARES_ENOMEM: return WSAENOBUFS;
    default: return WSANO_RECOVERY;
    }
}

// One lookup, shared between requests_, the waiting queue and a blocking caller. Once it is
// queued, its changing fields are read and written under the resolver's mu_.
struct Request {
    LookupHandle handle = 0;
    std::string name;
    // Asynchronous: where the result goes and whom to tell.
    WindowHandle window = 0;
    std::uint32_t message = 0;
    HostEntry* result = nullptr;
    std::size_t bufferSize = 0;
    // Set by Cancel; the request stays in requests_ until the resolver thread drops it or its
    // callback arrives.
    bool cancelled = false;
    // Blocking: the caller waits for done.
    bool blocking = false;
    bool done = false;
    int error = 0;
    HostEntry entry;
};

class Resolver {
public:
    static Resolver& Instance()
    {
        // Never destroyed: lookups may complete while statics are torn down.
        static Resolver* resolver = new Resolver;
        return *resolver;
    }

    int Lookup(const std::string& name, HostEntry& entry)
    {
        auto r = std::make_shared<Request>();
        r->name = name;
        r->blocking = true;
        std::unique_lock<std::mutex> g(mu_);
        Queue(r);
        // The wait releases mu_ so the resolver thread can finish the request. The predicate is
        // needed because notify_all wakes all blocked callers, whichever request is done.
        doneCv_.wait(g, [&] { return r->done; });
        if (r->error == 0)
            entry = std::move(r->entry);
        return r->error;
    }

    LookupHandle Start(WindowHandle window, std::uint32_t message, const std::string& name,
                       HostEntry* result, std::size_t bufferSize)
    {
        auto r = std::make_shared<Request>();
        r->name = name;
        r->window = window;
        r->message = message;
        r->result = result;
        r->bufferSize = bufferSize;
        std::lock_guard<std::mutex> g(mu_);
        Queue(r);
        return r->handle;
    }

    // Completes a request that needs no lookup as if the resolver had answered.
    LookupHandle StartAnswered(WindowHandle window, std::uint32_t message, HostEntry entry,
                               HostEntry* result, std::size_t bufferSize)
    {
        // The request never enters requests_, so Cancel answers -1 for its handle. The completion
        // is posted before this returns, possibly before the caller has stored the handle.
        std::lock_guard<std::mutex> g(mu_);
        Request r;
        r.handle = NextHandle();
        r.window = window;
        r.message = message;
        r.result = result;
        r.bufferSize = bufferSize;
        r.entry = std::move(entry);
        Deliver(r);
        return r.handle;
    }

    int Cancel(LookupHandle handle)
    {
        // Deliver also runs under mu_, so once this returns 0 the result is no longer written and
        // no completion is posted. A finished, blocking or already cancelled request gives -1.
        std::lock_guard<std::mutex> g(mu_);
        auto it = requests_.find(handle);
        if (it == requests_.end() || it->second->blocking || it->second->cancelled)
            return -1;
        it->second->cancelled = true;
        return 0;
    }

    void SetServers(const std::string& servers)
    {
        // Does not wake the thread. StartWaiting compares the list on its next pass, which the
        // next queued lookup brings about at the latest.
        std::lock_guard<std::mutex> g(mu_);
        configuredServers_ = servers;
    }

private:
    // The wake-up descriptor and the channel must exist before the thread starts, as Run uses both
    // without checking for their set-up. Detaching fits an instance that is never destroyed.
    Resolver()
    {
        ares_library_init(ARES_LIB_INIT_ALL);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        InitChannel("");
        std::thread(&Resolver::Run, this).detach();
    }

    LookupHandle NextHandle()
    {
        LookupHandle h = nextHandle_++;
        // Skips 0 on wrap-around, because AsyncGetHostByName returns 0 for failure.
        if (nextHandle_ == 0)
            nextHandle_ = 1;
        return h;
    }

    // Caller holds mu_.
    void Queue(const std::shared_ptr<Request>& r)
    {
        // The request is in both containers before the write, so the woken thread finds it once it
        // gets mu_. Writes add up in the eventfd counter, so several requests may share one
        // wake-up.
        r->handle = NextHandle();
        requests_[r->handle] = r;
        waiting_.push_back(r);
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }

    bool InitChannel(const std::string& servers)
    {
        // Destroying a channel calls back its pending queries, and OnHost would lock mu_ again
        // while StartWaiting holds it. Callers therefore replace a channel only when active_ is 0.
        if (channel_) {
            ares_destroy(channel_);
            channel_ = nullptr;
        }
        ares_options options{};
        char lookups[] = "fb"; // hosts file, then DNS
        options.lookups = lookups;
        // Milliseconds, because the mask has ARES_OPT_TIMEOUTMS; without that flag the field would
        // mean seconds.
        options.timeout = 2000;
        options.tries = 2;
        int mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
            channel_ = nullptr;
            return false;
        }
        // An empty list leaves the channel with the servers c-ares took from the system
        // configuration.
        if (!servers.empty())
            ares_set_servers_ports_csv(channel_, servers.c_str());
        appliedServers_ = servers;
        return true;
    }

    std::string WantedServers()
    {
        // The environment is read again on each StartWaiting pass and wins over SetNameServers; an
        // empty variable counts as unset.
        const char* env = std::getenv("PONTRIX_NAMESERVERS");
        if (env && *env)
            return env;
        return configuredServers_;
    }

    // Called by c-ares on the resolver thread, either inside ares_gethostbyname or from
    // ares_process_fd. It takes mu_ itself, so neither call may be made with the lock held.
    static void OnHost(void* arg, int status, int, hostent* host)
    {
        auto* r = static_cast<Request*>(arg);
        Resolver& self = Instance();
        std::lock_guard<std::mutex> g(self.mu_);
        r->error = LookupError(status);
        if (r->error == 0 && host) {
            r->entry.name = host->h_name ? host->h_name : r->name;
            for (char** a = host->h_aliases; a && *a; ++a)
                r->entry.aliases.emplace_back(*a);
            if (host->h_addrtype == AF_INET && host->h_length == 4) {
                for (char** a = host->h_addr_list; a && *a; ++a) {
                    // The address bytes arrive in network order and are joined into a host-order
                    // number: 1, 2, 3, 4 become 0x01020304. Going through unsigned char avoids
                    // sign extension of bytes above 127.
                    unsigned char* b = reinterpret_cast<unsigned char*>(*a);
                    r->entry.addresses.push_back(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                                 std::uint32_t(b[2]) << 8 | b[3]);
                }
            }
            // An answer without a usable IPv4 address is reported as no data, so success implies
            // at least one address.
            if (r->entry.addresses.empty())
                r->error = WSANO_DATA;
        } else if (r->error == 0) {
            r->error = WSANO_DATA;
        }
        // c-ares holds only a raw pointer, so the map entry may be the last owner. This copy keeps
        // the request alive through the erase and the delivery below.
        auto keep = self.requests_[r->handle];
        self.requests_.erase(r->handle);
        --self.active_;
        if (r->blocking) {
            r->done = true;
            self.doneCv_.notify_all();
        } else if (!r->cancelled) {
            self.Deliver(*r);
        }
    }

    // Stores the result and posts the completion. Caller holds mu_.
    void Deliver(Request& r)
    {
        std::uint32_t length = 0;
        int error = r.error;
        if (error == 0) {
            std::size_t size = r.entry.FlatSize();
            // When the buffer is too small, nothing is written, and the message carries WSAENOBUFS
            // with the size needed, so the caller can retry. With 37 bytes needed and 32 given,
            // the length is 37. Other errors carry length 0.
            if (size > r.bufferSize) {
                error = WSAENOBUFS;
                length = static_cast<std::uint32_t>(size);
            } else {
                length = static_cast<std::uint32_t>(size);
                if (r.result)
                    *r.result = r.entry;
            }
        }
        PostMessage(r.window, r.message, static_cast<WPARAM>(r.handle),
                    MakeSelectLParam(length, static_cast<std::uint32_t>(error)));
    }

    // Moves waiting requests to c-ares. Requests held back by a server change stay in waiting_;
    // the callbacks that bring active_ to 0 run in Run's loop, which then comes back here.
    void StartWaiting()
    {
        std::deque<std::shared_ptr<Request>> start;
        {
            std::lock_guard<std::mutex> g(mu_);
            std::string wanted = WantedServers();
            if (wanted != appliedServers_ || !channel_) {
                // The servers of a channel change only while it has no queries.
                if (active_ > 0)
                    return;
                if (!InitChannel(wanted)) {
                    // FailNow erases the map entry, so waiting_ must keep its references until the
                    // loop is over.
                    for (auto& r : waiting_)
                        FailNow(*r, WSANO_RECOVERY);
                    waiting_.clear();
                    return;
                }
            }
            while (!waiting_.empty()) {
                auto r = waiting_.front();
                waiting_.pop_front();
                // Cancelled before it was started: it is forgotten without a query or a message.
                if (r->cancelled) {
                    requests_.erase(r->handle);
                    continue;
                }
                // Counted before the call to c-ares, because OnHost may run inside that call and
                // count down again. The copy in start likewise outlives the map entry that OnHost
                // erases.
                ++active_;
                start.push_back(r);
            }
        }
        // Outside the lock: the hosts file answers inside this call.
        for (auto& r : start)
            ares_gethostbyname(channel_, r->name.c_str(), AF_INET, &Resolver::OnHost, r.get());
    }

    // Caller holds mu_.
    void FailNow(Request& r, int error)
    {
        r.error = error;
        requests_.erase(r.handle);
        if (r.blocking) {
            r.done = true;
            doneCv_.notify_all();
        } else if (!r.cancelled) {
            Deliver(r);
        }
    }

    void Run()
    {
        pthread_setname_np(pthread_self(), "px-resolver");
        for (;;) {
            StartWaiting();
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            // One slot more than c-ares can fill, for the wake-up descriptor, which is always at
            // index 0.
            pollfd fds[ARES_GETSOCK_MAXNUM + 1];
            int n = 0;
            fds[n++] = pollfd{wakeFd_, POLLIN, 0};
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i))
                    events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i))
                    events |= POLLOUT;
                if (events)
                    fds[n++] = pollfd{socks[i], events, 0};
            }
            timeval tv{};
            timeval* tvp = ares_timeout(channel_, nullptr, &tv);
            // Rounds up to whole milliseconds: 1500 microseconds give (1500 + 999) / 1000 = 2.
            // Rounding down would wake the thread before the time-out is due. With no query
            // pending the value is -1, and poll waits for a socket or a wake-up.
            int timeoutMs = tvp ? static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000) : -1;
            int r = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
            // An interrupted poll carries on: the revents still hold their initial 0, so only the
            // time-out pass below runs.
            if (r < 0 && errno != EINTR)
                continue;
            if (fds[0].revents & POLLIN) {
                // The read resets the counter to 0; left unread, it would make the next poll
                // return at once.
                std::uint64_t count;
                ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
                (void)ignored;
            }
            bool processed = false;
            for (int i = 1; i < n; ++i) {
                if (fds[i].revents == 0)
                    continue;
                // Errors and hang-ups count as readable, so that c-ares reads the socket and finds
                // the failure itself.
                bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
                bool writable = fds[i].revents & POLLOUT;
                ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
                processed = true;
            }
            // ares_process_fd also checks time-outs when given a socket, so this extra call is
            // needed only when no socket was ready.
            if (!processed)
                ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
        }
    }

    // Guards the request maps and queue, active_, nextHandle_ and configuredServers_. The channel
    // belongs to the resolver thread once the constructor has started it.
    std::mutex mu_;
    std::condition_variable doneCv_;
    std::unordered_map<LookupHandle, std::shared_ptr<Request>> requests_;
    std::deque<std::shared_ptr<Request>> waiting_;
    int active_ = 0; // started with c-ares, not yet called back
    LookupHandle nextHandle_ = 1;
    std::string configuredServers_;
    std::string appliedServers_;
    ares_channel channel_ = nullptr;
    int wakeFd_ = -1;
};

bool ValidName(const std::string& name)
{
    // A name with an embedded null would be cut short by c_str() and look up a different host.
    return !name.empty() && name.size() <= 255 && name.find('\0') == std::string::npos;
}

HostEntry DottedEntry(const std::string& name, std::uint32_t address)
{
    HostEntry e;
    e.name = name;
    e.addresses.push_back(address);
    return e;
}

} // namespace

int GetHostByName(const std::string& name, HostEntry& entry)
{
    std::uint32_t address = 0;
    // A dotted address is answered right here, without the resolver thread.
    if (ParseDottedAddress(name, address)) {
        entry = DottedEntry(name, address);
        return 0;
    }
    // On failure entry is left as it was, since Lookup fills it only when the error is 0.
    int error = ValidName(name) ? Resolver::Instance().Lookup(name, entry) : WSAHOST_NOT_FOUND;
    if (error != 0)
        WSASetLastError(error);
    return error;
}

LookupHandle AsyncGetHostByName(WindowHandle window, std::uint32_t message, const std::string& name,
                                HostEntry* result, std::size_t bufferSize)
{
    // Failures found here return 0 and post no message; those found during the lookup arrive in
    // the completion message, so a caller must handle both.
    if (window == 0 || !result) {
        WSASetLastError(WSAEINVAL);
        return 0;
    }
    std::uint32_t address = 0;
    if (ParseDottedAddress(name, address))
        return Resolver::Instance().StartAnswered(window, message, DottedEntry(name, address), result,
                                                  bufferSize);
    if (!ValidName(name)) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return 0;
    }
    return Resolver::Instance().Start(window, message, name, result, bufferSize);
}

int CancelLookup(LookupHandle handle)
{
    // An error here can also mean that the lookup has just finished, so its completion may already
    // be posted.
    if (Resolver::Instance().Cancel(handle) != 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return 0;
}

void SetNameServers(const std::string& servers) { Resolver::Instance().SetServers(servers); }

} // namespace px
