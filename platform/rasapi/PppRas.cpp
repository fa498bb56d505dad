/*
 * Starts one pppd per dial, follows it until it exits and answers queries about the links. Each
 * dial is recorded in a process-wide table keyed by pid; Watch polls that pppd for its exit and
 * its state file, updates the record and tells the notifier. Queries go through Links, which
 * merges the table with the state files of all peers, so lines started elsewhere show up too. A
 * dial must be in the table before its Watch starts, and the table's lock is not held while a
 * notifier runs, so a notifier may call back into the queries.
 */
#include "platform/rasapi/PppRas.h"

#include "platform/rasapi/PppLinks.h"
#include "platform/rasapi/RasBuffers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pxras {

namespace {

// Bounds how late an exit or a new state file is noticed; a stop request does not wait for it.
constexpr std::uint32_t kPollMs = 100;

// A pppd this library started and is watching.
struct Dial {
    std::string entry;
    bool up = false;        // the link came up
    bool ended = false;     // pppd has exited (reaped)
    std::uint32_t error = 0; // the dial's failure
};

struct State {
    // Guards all the other fields. It is not recursive, so it is released before a notifier is
    // called or a watcher is joined.
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::map<int, Dial> dials; // by pid
    // A watcher that has finished stays here, still joinable, until StopWatchers collects it.
    std::list<std::thread> watchers;
};

// Defined before the unloading guard below: destroyed after it.
State g_state;

State& Shared()
{
    return g_state;
}

void StopWatchers();

// Unloading the library (or the program's end) ends the watcher threads first.
struct WatchersOnUnload {
    // Destroying a std::thread that is still joinable ends the program, so the list must be
    // emptied before g_state goes.
    ~WatchersOnUnload() { StopWatchers(); }
} g_watchersOnUnload;

// Watches one pppd until it exits: reaps it, records the outcome and
// reports it when a notifier is given. Returns when pppd has exited (or the
// library stops).
void Watch(int pid, PppConfig config, PxRasNotifier notifier, void* context, bool untilUp)
{
    State& state = Shared();
    bool reportedUp = false;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop free to look at the state file and the stop flag. Waiting for
        // this pid alone leaves the host program's other children unreaped.
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        std::string entry;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            // The record is present here: PppDial adds it before Watch starts, and PppHangUp
            // erases only dials that have ended.
            entry = state.dials[pid].entry;
        }
        if (reaped == pid) {
            // A pppd killed by a signal has no exit status, so it is mapped as if it had exited
            // with 5.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 5;
            std::uint32_t error = MapPppdExitCode(code);
            bool wasUp;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                Dial& dial = state.dials[pid];
                wasUp = dial.up;
                dial.ended = true;
                // An exit after the line was up is a disconnect, not a failed dial. The exit code
                // counts only for a dial that never came up.
                dial.error = wasUp ? 0 : error;
            }
            if (notifier != nullptr)
                notifier(context, static_cast<PxRasHandle>(pid), wasUp ? kRasStateDisconnected : kRasStateConnectDevice,
                         wasUp ? kRasErrorPortDisconnected : error);
            std::lock_guard<std::mutex> guard(state.lock);
            // A failed dial keeps its record so that its error can still be queried. Erasing by
            // pid does nothing if the notifier has already hung it up.
            if (wasUp)
                state.dials.erase(pid); // a line that came up and went is gone
            return;
        }
        // reportedUp makes the four progress reports below go out once, although the state file is
        // found again on every later round.
        if (!reportedUp && ReadPppLinkState(config, entry)) {
            {
                std::lock_guard<std::mutex> guard(state.lock);
                state.dials[pid].up = true;
            }
            reportedUp = true;
            if (notifier != nullptr) {
                notifier(context, static_cast<PxRasHandle>(pid), kRasStateDeviceConnected, 0);
                notifier(context, static_cast<PxRasHandle>(pid), kRasStateAllDevicesConnected, 0);
                notifier(context, static_cast<PxRasHandle>(pid), kRasStateAuthenticate, 0);
                notifier(context, static_cast<PxRasHandle>(pid), kRasStateConnected, 0);
            }
            // The synchronous dial stops here with pppd still running and not reaped; PppDial then
            // starts a second Watch for that.
            if (untilUp)
                return;
        }
        std::unique_lock<std::mutex> guard(state.lock);
        // The predicate is tested before sleeping as well, so a stop set just before the wait is
        // not missed.
        if (state.wake.wait_for(guard, std::chrono::milliseconds(kPollMs), [&] { return state.stopping; }))
            return;
    }
}

// Puts the password in place for pppd, or removes an older one when the password is empty. The
// text is written to a ".new" file and renamed over the old one, so a reader sees either the old
// password or the new one, never half of it.
bool WriteSecret(const PppConfig& config, const std::string& entry, const char* password)
{
    ::mkdir(config.stateDirectory.c_str(), 0755);
    const std::string path = config.stateDirectory + "/" + entry + ".secret";
    if (password[0] == '\0') {
        ::unlink(path.c_str());
        return true;
    }
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const std::size_t length = std::strlen(password);
    // The mode given to open applies only when the file is created; fchmod also covers a ".new"
    // file left over with other permissions.
    bool ok = ::write(fd, password, length) == static_cast<ssize_t>(length) && ::fchmod(fd, 0600) == 0;
    // close comes first in the expression so that the descriptor is closed even when the write
    // failed.
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// A snapshot, not a live record. With up false, error 0 means still dialling and any other value
// is a failed dial; state is filled only when up is true.
struct Link {
    int pid;
    std::string entry;
    bool up;
    std::uint32_t error;
    PppLinkState state;
};

// Every link: the dials of this process and the lines up on the system.
std::vector<Link> Links(const PppConfig& config)
{
    std::vector<Link> links;
    State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        for (auto& [pid, dial] : state.dials) {
            // Leaves out a line that was up and has just ended, while its watcher is still
            // notifying and has not yet erased it.
            if (dial.ended && dial.error == 0)
                continue;
            // Listed as not up even when dial.up is set: the state file read below decides.
            links.push_back(Link{pid, dial.entry, false, dial.error, {}});
        }
    }
    for (const std::string& peer : ListPeers(config.peersDirectory)) {
        std::optional<PppLinkState> up = ReadPppLinkState(config, peer);
        if (!up)
            continue;
        bool known = false;
        // Matching by pid keeps a line from appearing twice. With dial 812 in the table, a state
        // file with pid 812 updates that link, while one with pid 900 adds a link of its own.
        for (Link& link : links)
            if (link.pid == up->pid) {
                link.up = true;
                link.state = *up;
                known = true;
            }
        if (!known)
            links.push_back(Link{up->pid, peer, true, 0, *up});
    }
    return links;
}

// Builds the list afresh, so a handle is accepted only while its link exists. A linear search is
// enough for the few links there are.
bool FindLink(const PppConfig& config, PxRasHandle handle, Link& found)
{
    for (const Link& link : Links(config))
        if (static_cast<PxRasHandle>(link.pid) == handle) {
            found = link;
            return true;
        }
    return false;
}

} // namespace

std::uint32_t PppDial(const PxRasDialParams* params, PxRasNotifier notifier, void* context, PxRasHandle* connection)
{
    if (params == nullptr || connection == nullptr)
        return kRasErrorInvalidParameter;
    *connection = 0;
    // Works on a copy so that the terminators can be forced without writing to the caller's
    // structure; a field filled to its last byte loses that byte.
    PxRasDialParams p = *params;
    p.entryName[kRasEntryNameSize - 1] = '\0';
    p.userName[kRasUserNameSize - 1] = '\0';
    p.password[kRasPasswordSize - 1] = '\0';
    const PppConfig config = ReadPppConfig();
    const std::string entry = p.entryName;
    // Only a peer that exists is handed to pppd: the name is an argument of
    // pppd's and must not be read as an option or a path.
    std::vector<std::string> peers = ListPeers(config.peersDirectory);
    if (!IsPeerName(entry) || std::find(peers.begin(), peers.end(), entry) == peers.end())
        return kRasErrorCannotFindEntry;
    if (ReadPppLinkState(config, entry))
        return kRasErrorDeviceUnavailable; // the line is up already
    for (const char* c = p.userName; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20)
            return kRasErrorInvalidParameter;
    // Comes before the spawn so that pppd finds the password when it authenticates.
    if (!WriteSecret(config, entry, p.password))
        return kRasErrorDeviceFailed;

    std::vector<std::string> args = {config.pppd, "call", entry, "linkname", entry, "nodetach"};
    if (p.userName[0] != '\0') {
        args.push_back("user");
        args.push_back(p.userName);
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error itself and does no PATH search; pppd inherits this process's
    // environment.
    if (::posix_spawn(&pid, config.pppd.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return kRasErrorDeviceUnavailable;

    State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.dials[pid] = Dial{entry, false, false, 0};
    }
    *connection = static_cast<PxRasHandle>(pid);
    if (notifier == nullptr) {
        // Runs on the calling thread and blocks it until the line is up or pppd has exited.
        Watch(pid, config, nullptr, nullptr, true);
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.dials.find(pid);
        const bool up = it != state.dials.end() && it->second.up;
        const std::uint32_t error = it != state.dials.end() ? it->second.error : kRasErrorPortDisconnected;
        if (up) {
            // Someone must still reap pppd when the line ends.
            state.watchers.emplace_back([pid, config] { Watch(pid, config, nullptr, nullptr, false); });
            return kRasSuccess;
        }
        // The handle has already been handed out, so the caller can still query the failed dial
        // and hang it up. A pppd that ended without an error code and without a line also counts
        // as disconnected.
        return error != 0 ? error : kRasErrorPortDisconnected;
    }
    // These three reports are made on the caller's thread before the watcher exists, so they
    // precede everything the watcher reports.
    notifier(context, static_cast<PxRasHandle>(pid), kRasStateOpenPort, 0);
    notifier(context, static_cast<PxRasHandle>(pid), kRasStatePortOpened, 0);
    notifier(context, static_cast<PxRasHandle>(pid), kRasStateConnectDevice, 0);
    std::lock_guard<std::mutex> guard(state.lock);
    state.watchers.emplace_back([pid, config, notifier, context] { Watch(pid, config, notifier, context, false); });
    return kRasSuccess;
}

std::uint32_t PppEnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    std::vector<PxRasConnection> records;
    for (const Link& link : Links(ReadPppConfig())) {
        PxRasConnection record{};
        record.size = sizeof record;
        record.handle = static_cast<PxRasHandle>(link.pid);
        RasCopyField(record.entryName, sizeof record.entryName, link.entry.c_str());
        RasCopyField(record.deviceType, sizeof record.deviceType, "modem");
        // A link that is still dialling, or whose state file names no device, shows its entry name
        // instead.
        RasCopyField(record.deviceName, sizeof record.deviceName,
                     link.state.device.empty() ? link.entry.c_str() : link.state.device.c_str());
        records.push_back(record);
    }
    // With two links and too small a buffer, the caller gets kRasErrorBufferTooSmall, a count of 0
    // and twice the record size in *bytes. The list may have grown by the next call, so that call
    // can fail the same way.
    return FillRecords(buffer, bytes, count, records);
}

std::uint32_t PppEnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    std::vector<PxRasEntryName> records;
    for (const std::string& peer : ListPeers(ReadPppConfig().peersDirectory)) {
        PxRasEntryName record{};
        record.size = sizeof record;
        RasCopyField(record.entryName, sizeof record.entryName, peer.c_str());
        records.push_back(record);
    }
    return FillRecords(buffer, bytes, count, records);
}

// The return value tells only whether the handle was found. A failed dial returns kRasSuccess,
// with its error in status->error.
std::uint32_t PppGetConnectStatus(PxRasHandle connection, PxRasConnStatus* status)
{
    if (status == nullptr)
        return kRasErrorInvalidParameter;
    Link link{};
    if (!FindLink(ReadPppConfig(), connection, link))
        return kRasErrorInvalidHandle;
    std::memset(status, 0, sizeof *status);
    status->size = sizeof *status;
    status->state = link.up ? kRasStateConnected : kRasStateConnectDevice;
    status->error = link.up ? 0 : link.error;
    RasCopyField(status->deviceType, sizeof status->deviceType, "modem");
    RasCopyField(status->deviceName, sizeof status->deviceName,
                 link.state.device.empty() ? link.entry.c_str() : link.state.device.c_str());
    return kRasSuccess;
}

std::uint32_t PppHangUp(PxRasHandle connection)
{
    Link link{};
    // Only a pppd of a known link is ever signalled, never whatever a handle names.
    if (!FindLink(ReadPppConfig(), connection, link))
        return kRasErrorInvalidHandle;
    State& state = Shared();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // An ended dial has been reaped and its pid may belong to another process by now, so it is
        // forgotten without a signal.
        auto it = state.dials.find(link.pid);
        if (it != state.dials.end() && it->second.ended) {
            state.dials.erase(it); // a failed dial: forgetting it is its hang-up
            return kRasSuccess;
        }
    }
    // ESRCH means pppd has gone in the meantime, which is what was asked for. Otherwise this only
    // requests the end: the watcher reaps pppd and drops the record later.
    if (::kill(link.pid, SIGTERM) != 0 && errno != ESRCH)
        return kRasErrorDeviceFailed;
    return kRasSuccess;
}

std::uint32_t PppGetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size)
{
    // Checked before the handle, so a caller can ask for the size needed without a valid
    // connection.
    if (std::uint32_t checked = CheckPppIpBuffer(projection, buffer, size); checked != kRasSuccess)
        return checked;
    Link link{};
    if (!FindLink(ReadPppConfig(), connection, link))
        return kRasErrorInvalidHandle;
    if (!link.up)
        return kRasErrorPortDisconnected;
    return ReturnPppIp(buffer, size, link.state.local.c_str());
}

namespace {

void StopWatchers()
{
    State& state = Shared();
    std::list<std::thread> watchers;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.stopping = true;
        // The threads are taken out under the lock but joined without it, because a watcher needs
        // the lock to finish its round.
        watchers.swap(state.watchers);
    }
    state.wake.notify_all();
    for (std::thread& watcher : watchers)
        watcher.join();
    std::lock_guard<std::mutex> guard(state.lock);
    // Lets dials made after a PppShutdown be watched again.
    state.stopping = false;
}

} // namespace

// Waits for a notifier that is still running. It must not be called from a notifier on a watcher
// thread, which would then join itself.
void PppShutdown()
{
    StopWatchers();
}

} // namespace pxras
