/*
 * Simulates dial-up lines by keeping connections in a table file and moving them on by the clock.
 * A dial decides its outcome at once and stores it with the times of answer and drop; later calls
 * read the phonebook again and run Refresh inside UpdateConnectionTable, so a line is brought up
 * to date when somebody looks at it. Whoever waits for a line, the loop in SimDial or the thread
 * of an asynchronous dial, polls through Snapshot and sleeps in Pause for at most 100 ms. Those
 * threads are listed in g_threads, and StopNotifiers wakes and joins them before the library goes.
 */
#include "platform/rasapi/SimRas.h"

#include "platform/rasapi/SimConnectionTable.h"
#include "platform/rasapi/SimPhonebook.h"
#include "platform/rasapi/RasBuffers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pxras {

namespace {

// Guards g_programDirectory, which one thread may set while another resolves paths.
std::mutex g_pathLock;
std::string g_programDirectory;

// The notifier threads of asynchronous dials.
struct NotifierThreads {
    // Guards stopping and threads; Pause sleeps on it. Never join a thread that may still call
    // Pause while holding it.
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    struct Entry {
        std::thread thread;
        // Shared by the list entry and the thread itself, which sets it as its last act, so either
        // side may let go of it first.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Entry> threads;

    // Waits ms or until stopping; false when stopping.
    bool Pause(std::uint64_t ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        // wait_for returns the predicate's value, so a timeout gives false and is turned into
        // true, "carry on". The predicate also absorbs spurious wake-ups, and a wait of 0 ms
        // returns at once.
        return !wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping; });
    }
    void ReapFinished()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done->load()) {
                // Joining under the lock is possible here because a thread whose done is set has
                // left RunNotifier and will not ask for the lock again.
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Defined before the unloading guard below: destroyed after it.
NotifierThreads g_threads;

NotifierThreads& Threads()
{
    return g_threads;
}

void StopNotifiers();

// Unloading the library (or the program's end) ends the notifier threads first.
struct NotifiersOnUnload {
    // The threads run this library's code, so they must be gone before it is unmapped; destroying
    // a std::thread that is still joinable would also terminate the process.
    ~NotifiersOnUnload() { StopNotifiers(); }
} g_notifiersOnUnload;

// A file that cannot be opened reads as empty text, so a missing phonebook behaves like one
// without entries.
std::string ReadFile(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buffer[4096];
    std::size_t n;
    // Reads up to 1 MiB: after 256 full blocks of 4096 bytes the size test fails, and a further
    // block is read but not appended.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (1u << 20))
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

std::vector<SimEntry> ReadPhonebook(const SimPaths& paths)
{
    return ParseSimPhonebook(ReadFile(paths.phonebook));
}

// Logging is best effort: when the log cannot be opened or written, the call being logged goes on
// unchanged.
void AppendCall(const SimPaths& paths, const std::string& line)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string text = std::string(stamp) + "\t" + line + "\n";
    // O_APPEND places the line at the current end of the file even when other processes log too,
    // and the line goes out in a single write. A newly created log is accessible to its owner
    // only.
    int fd = ::open(paths.callsLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

// Brings the table up to date with the phonebook and the clock.
void Refresh(SimConnectionTable& table, const std::vector<SimEntry>& entries, std::vector<std::uintptr_t>* dropped = nullptr)
{
    table.Settle(SimNowMs(), dropped);
    // seeded remembers which Connected=1 entries have had their line brought up. A name is
    // forgotten once its entry disappears or loses Connected, so setting Connected=1 again later
    // brings the line up anew.
    for (auto it = table.seeded.begin(); it != table.seeded.end();) {
        const SimEntry* entry = FindSimEntry(entries, *it);
        it = entry == nullptr || !entry->connected ? table.seeded.erase(it) : std::next(it);
    }
    for (const SimEntry& entry : entries) {
        // Without the seeded test, a line hung up by the user would be back on the next call for
        // as long as the phonebook says Connected=1.
        if (!entry.connected || table.seeded.count(entry.name) != 0)
            continue;
        // Marked even when the entry already has a connection from a dial: hanging that one up
        // must not make a seeded line appear in its place.
        table.seeded.insert(entry.name);
        if (table.FindEntry(entry.name) != nullptr)
            continue;
        SimConnection conn;
        conn.handle = table.next++;
        conn.entry = entry.name;
        conn.user = entry.user.value_or("");
        // A seeded line skips dialling: FailWith, AnswerAfterMs and DropAfterMs are not applied to
        // it.
        conn.phase = SimPhase::Connected;
        conn.localAddress = entry.localAddress;
        table.connections.push_back(conn);
    }
}

// A copy of the connection of that handle, brought up to date; false when there is none.
bool Snapshot(const SimPaths& paths, std::uintptr_t handle, SimConnection& out)
{
    const std::vector<SimEntry> entries = ReadPhonebook(paths);
    bool found = false;
    UpdateConnectionTable(paths.connections, [&](SimConnectionTable& table) {
        Refresh(table, entries);
        if (SimConnection* conn = table.Find(handle)) {
            out = *conn;
            found = true;
        }
        return true;
    });
    // Stays false too if the table could not be opened for the callback, so callers treat that
    // like an unknown handle.
    return found;
}

void Notify(PxRasNotifier notifier, void* context, PxRasHandle handle, std::uint32_t state, std::uint32_t error)
{
    if (notifier != nullptr)
        notifier(context, handle, state, error);
}

// The progress of one asynchronous dial, on a thread of the library's own.
void RunNotifier(SimPaths paths, PxRasHandle handle, PxRasNotifier notifier, void* context)
{
    // The paths come by value from the dial, so this thread keeps watching the same table even if
    // the environment changes meanwhile.
    NotifierThreads& threads = Threads();
    Notify(notifier, context, handle, kRasStateOpenPort, 0);
    Notify(notifier, context, handle, kRasStatePortOpened, 0);
    Notify(notifier, context, handle, kRasStateConnectDevice, 0);
    SimConnection conn;
    // Until the line answers (or is hung up meanwhile: then nothing more is said).
    for (;;) {
        if (!Snapshot(paths, handle, conn))
            return;
        if (conn.phase != SimPhase::Dialling)
            break;
        std::uint64_t now = SimNowMs();
        // answerAt 0 means the line never answers, so only a hang-up or stopping ends the loop.
        // Otherwise sleep until the answer, in steps of at most 100 ms so that a hang-up is
        // noticed soon: 300 ms to go sleeps 100, 40 ms to go sleeps 40.
        std::uint64_t wait = conn.answerAt == 0 ? 100 : (conn.answerAt > now ? conn.answerAt - now : 0);
        // False means StopNotifiers is waiting for this thread: leave without another
        // notification.
        if (!threads.Pause(wait < 100 ? wait : 100))
            return;
    }
    // A failure is reported as the connecting state with a nonzero error, and it is the last
    // notification of this dial.
    if (conn.phase == SimPhase::Failed) {
        Notify(notifier, context, handle, kRasStateConnectDevice, conn.error);
        return;
    }
    Notify(notifier, context, handle, kRasStateDeviceConnected, 0);
    Notify(notifier, context, handle, kRasStateAllDevicesConnected, 0);
    Notify(notifier, context, handle, kRasStateAuthenticate, 0);
    Notify(notifier, context, handle, kRasStateConnected, 0);
    if (conn.dropAt == 0)
        return;
    // Until the line drops; a hang-up before that ends the watch quietly.
    for (;;) {
        std::uint64_t now = SimNowMs();
        if (now >= conn.dropAt)
            break;
        std::uint64_t wait = conn.dropAt - now;
        if (!threads.Pause(wait < 100 ? wait : 100))
            return;
        SimConnection current;
        if (!Snapshot(paths, handle, current)) {
            // A missing connection has two causes, told apart by the clock. With dropAt 6400,
            // finding it gone at 6405 means another call's Refresh removed it after the drop,
            // which is still reported; gone at 3000 means a hang-up.
            if (SimNowMs() >= conn.dropAt)
                break; // the drop itself took it away
            return;    // hung up
        }
    }
    Notify(notifier, context, handle, kRasStateDisconnected, kRasErrorPortDisconnected);
}

} // namespace

void SetSimProgramDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> guard(g_pathLock);
    g_programDirectory = directory;
}

SimPaths ResolveSimPaths()
{
    SimPaths paths;
    // An empty variable counts as unset, here and for PONTRIX_MACHINE below.
    const char* named = std::getenv("PONTRIX_RAS_SIM");
    if (named != nullptr && *named != '\0') {
        paths.phonebook = named;
    } else {
        std::string machine;
        const char* env = std::getenv("PONTRIX_MACHINE");
        if (env != nullptr && *env != '\0') {
            machine = env;
        } else {
            // Copied under the lock, since SetSimProgramDirectory may be replacing the string.
            std::lock_guard<std::mutex> guard(g_pathLock);
            machine = (g_programDirectory.empty() ? std::string(".") : g_programDirectory) + "/var";
        }
        paths.phonebook = machine + "/ras/phonebook.ini";
    }
    // The table and the log live beside the phonebook: "/srv/ras/phonebook.ini" gives "/srv/ras",
    // "/p.ini" gives "/", and a bare "p.ini" gives ".".
    std::size_t slash = paths.phonebook.rfind('/');
    paths.directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : paths.phonebook.substr(0, slash));
    paths.connections = paths.directory + "/connections";
    paths.callsLog = paths.directory + "/calls.log";
    return paths;
}

std::vector<SimEntry> ReadSimPhonebook()
{
    return ReadPhonebook(ResolveSimPaths());
}

std::uint32_t SimDial(const PxRasDialParams* params, PxRasNotifier notifier, void* context, PxRasHandle* connection)
{
    if (params == nullptr || connection == nullptr)
        return kRasErrorInvalidParameter;
    *connection = 0;
    // Works on a copy because the terminators are written into the fields and the caller's
    // structure is const.
    PxRasDialParams p = *params;
    // Fields are used as zero-terminated texts whatever the caller left in them.
    p.entryName[kRasEntryNameSize - 1] = '\0';
    p.userName[kRasUserNameSize - 1] = '\0';
    p.password[kRasPasswordSize - 1] = '\0';
    p.domain[kRasDomainSize - 1] = '\0';
    const SimPaths paths = ResolveSimPaths();
    // Logged before the entry is looked up, so dials to unknown entries appear as well; dials with
    // null arguments do not.
    AppendCall(paths, std::string("RasDialA\t") + p.entryName + "\t" + p.userName + "\t" + p.domain);
    const std::vector<SimEntry> entries = ReadPhonebook(paths);
    const SimEntry* entry = FindSimEntry(entries, p.entryName);
    if (entry == nullptr)
        return kRasErrorCannotFindEntry;

    std::uint32_t result = kRasSuccess;
    SimConnection made;
    bool ok = UpdateConnectionTable(paths.connections, [&](SimConnectionTable& table) {
        Refresh(table, entries);
        if (SimConnection* existing = table.FindEntry(entry->name)) {
            // A dialling or connected line blocks a second dial to the same entry. A failed one
            // does not, so the caller can redial without hanging up first.
            if (existing->phase != SimPhase::Failed) {
                result = kRasErrorDeviceUnavailable; // the line is in use
                return false;
            }
        }
        SimConnection conn;
        conn.handle = table.next++;
        conn.entry = entry->name;
        conn.user = p.userName;
        conn.localAddress = entry->localAddress;
        const std::uint64_t now = SimNowMs();
        // The outcome is fixed now, but the waiters act on it only when the phase leaves Dialling.
        // 0 marks a line that never answers.
        conn.answerAt = entry->neverAnswer ? 0 : now + entry->answerAfterMs;
        // Checked before FailWith, so a dial with wrong credentials does not use up one of the
        // FailTimes failures. An absent User or Password accepts anything.
        if ((entry->user && *entry->user != p.userName) || (entry->password && *entry->password != p.password)) {
            conn.error = kRasErrorAuthenticationFailed;
        } else if (entry->failWith && *entry->failWith != 0) {
            // The count lives in the table and so carries over between dials. With FailTimes=2 the
            // first dial sees 0 and fails, the second sees 1 and fails, the third sees 2, resets
            // the count and succeeds; the fourth fails again.
            std::uint32_t& failed = table.fails[entry->name];
            if (!entry->failTimes || failed < *entry->failTimes) {
                conn.error = *entry->failWith;
                ++failed;
            } else {
                failed = 0;
            }
        }
        // The drop counts from the answer, not from the dial: dialled at 1000 with
        // AnswerAfterMs=400 and DropAfterMs=5000, the line answers at 1400 and drops at 6400.
        // Failing or never answering lines get no drop time.
        if (conn.error == 0 && entry->dropAfterMs && conn.answerAt != 0)
            conn.dropAt = conn.answerAt + *entry->dropAfterMs;
        table.connections.push_back(conn);
        made = conn;
        return true;
    });
    // No reason was set by the callback, so the table update itself failed; a busy line is told
    // apart by its own code.
    if (!ok && result == kRasSuccess)
        return kRasErrorDeviceFailed;
    if (result != kRasSuccess)
        return result;
    *connection = made.handle;

    if (notifier == nullptr) {
        // Synchronous: until the line answers, or the dial is hung up.
        for (;;) {
            SimConnection conn;
            // The caller's handle is already filled in, so another thread can hang up this dial
            // while it waits; the connection is then gone and the wait ends here.
            if (!Snapshot(paths, made.handle, conn))
                return kRasErrorPortDisconnected;
            if (conn.phase == SimPhase::Connected)
                return kRasSuccess;
            if (conn.phase == SimPhase::Failed)
                return conn.error;
            std::uint64_t now = SimNowMs();
            std::uint64_t wait = conn.answerAt == 0 ? 100 : (conn.answerAt > now ? conn.answerAt - now : 0);
            if (!Threads().Pause(wait < 100 ? wait : 100))
                return kRasErrorPortDisconnected;
        }
    }

    NotifierThreads& threads = Threads();
    // Must precede taking the lock below, as ReapFinished locks the same non-recursive mutex.
    threads.ReapFinished();
    std::lock_guard<std::mutex> guard(threads.lock);
    // A thread started now would miss the list StopNotifiers has already taken away to join, so
    // none is started.
    if (threads.stopping)
        return kRasErrorDeviceFailed;
    auto done = std::make_shared<std::atomic<bool>>(false);
    PxRasHandle handle = made.handle;
    // The thread may call the notifier before SimDial returns, which is why the caller's handle is
    // stored earlier. Holding the lock until the entry is listed keeps StopNotifiers from
    // overlooking the new thread.
    threads.threads.push_back(NotifierThreads::Entry{std::thread([paths, handle, notifier, context, done] {
                                                         RunNotifier(paths, handle, notifier, context);
                                                         done->store(true);
                                                     }),
                                                     done});
    return kRasSuccess;
}

std::uint32_t SimEnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    const SimPaths paths = ResolveSimPaths();
    const std::vector<SimEntry> entries = ReadPhonebook(paths);
    std::vector<PxRasConnection> records;
    UpdateConnectionTable(paths.connections, [&](SimConnectionTable& table) {
        Refresh(table, entries);
        for (const SimConnection& conn : table.connections) {
            PxRasConnection record{};
            record.size = sizeof record;
            record.handle = conn.handle;
            RasCopyField(record.entryName, sizeof record.entryName, conn.entry.c_str());
            const SimEntry* entry = FindSimEntry(entries, conn.entry);
            // A connection outlives its phonebook entry if that is edited away, hence the fallback
            // texts.
            RasCopyField(record.deviceType, sizeof record.deviceType, entry ? entry->deviceType.c_str() : "modem");
            RasCopyField(record.deviceName, sizeof record.deviceName, entry ? entry->deviceName.c_str() : "");
            records.push_back(record);
        }
        return true;
    });
    return FillRecords(buffer, bytes, count, records);
}

std::uint32_t SimEnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    const std::vector<SimEntry> entries = ReadPhonebook(ResolveSimPaths());
    std::vector<PxRasEntryName> records;
    for (const SimEntry& entry : entries) {
        PxRasEntryName record{};
        record.size = sizeof record;
        RasCopyField(record.entryName, sizeof record.entryName, entry.name.c_str());
        records.push_back(record);
    }
    return FillRecords(buffer, bytes, count, records);
}

std::uint32_t SimGetConnectStatus(PxRasHandle connection, PxRasConnStatus* status)
{
    if (status == nullptr)
        return kRasErrorInvalidParameter;
    const SimPaths paths = ResolveSimPaths();
    SimConnection conn;
    // An unknown handle returns before the caller's structure is touched.
    if (!Snapshot(paths, connection, conn))
        return kRasErrorInvalidHandle;
    const std::vector<SimEntry> entries = ReadPhonebook(paths);
    const SimEntry* entry = FindSimEntry(entries, conn.entry);
    std::memset(status, 0, sizeof *status);
    status->size = sizeof *status;
    // Dialling and failed lines both show the connecting state; only the error field, 0 while
    // dialling, tells them apart.
    status->state = conn.phase == SimPhase::Connected ? kRasStateConnected : kRasStateConnectDevice;
    status->error = conn.phase == SimPhase::Failed ? conn.error : 0;
    RasCopyField(status->deviceType, sizeof status->deviceType, entry ? entry->deviceType.c_str() : "modem");
    RasCopyField(status->deviceName, sizeof status->deviceName, entry ? entry->deviceName.c_str() : "");
    return kRasSuccess;
}

std::uint32_t SimGetErrorString(std::uint32_t error, char* buffer, std::uint32_t size)
{
    return CopyErrorString(error, buffer, size);
}

std::uint32_t SimHangUp(PxRasHandle connection)
{
    const SimPaths paths = ResolveSimPaths();
    const std::vector<SimEntry> entries = ReadPhonebook(paths);
    std::string entryName;
    bool found = false;
    UpdateConnectionTable(paths.connections, [&](SimConnectionTable& table) {
        Refresh(table, entries);
        if (SimConnection* conn = table.Find(connection)) {
            // The name is copied first because conn points into the table and must not be used
            // after Remove.
            entryName = conn->entry;
            found = table.Remove(connection);
        }
        return found;
    });
    // Logged after the update, when the entry name is known. An unknown handle is logged too, with
    // an empty name.
    AppendCall(paths, "RasHangUpA\t" + entryName);
    return found ? kRasSuccess : kRasErrorInvalidHandle;
}

std::uint32_t SimGetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size)
{
    // The buffer is checked before the connection, so a wrong projection or size is reported even
    // for an unknown handle.
    if (std::uint32_t checked = CheckPppIpBuffer(projection, buffer, size); checked != kRasSuccess)
        return checked;
    SimConnection conn;
    if (!Snapshot(ResolveSimPaths(), connection, conn))
        return kRasErrorInvalidHandle;
    // The handle exists but has no address to give yet, or its dial failed: a different error from
    // an unknown handle.
    if (conn.phase != SimPhase::Connected)
        return kRasErrorPortDisconnected;
    return ReturnPppIp(buffer, size, conn.localAddress.c_str());
}

namespace {

// Waits for a notifier callback in progress to return, and so must not be called from inside one:
// the thread would join itself.
void StopNotifiers()
{
    NotifierThreads& threads = Threads();
    std::list<NotifierThreads::Entry> all;
    {
        std::lock_guard<std::mutex> guard(threads.lock);
        // Set under the lock so that a thread about to sleep in Pause either sees it or is already
        // waiting for the wake-up. The list is moved out so the joins can run unlocked; woken
        // threads need the lock to leave Pause.
        threads.stopping = true;
        all.swap(threads.threads);
    }
    threads.wake.notify_all();
    for (NotifierThreads::Entry& entry : all)
        entry.thread.join();
    std::lock_guard<std::mutex> guard(threads.lock);
    // Allows asynchronous dials again after SimShutdown, for a program that goes on using the
    // library.
    threads.stopping = false;
}

} // namespace

void SimShutdown()
{
    StopNotifiers();
}

} // namespace pxras
