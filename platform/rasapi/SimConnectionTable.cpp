/*
 * Keeps a table of simulated connections in a text file of tab-separated lines that several
 * processes can share. UpdateConnectionTable takes a lock, parses the file, lets the caller's
 * function change the table and writes it back if asked to. Settle moves connections on by
 * comparing their stored times with the time it is given. ParseConnectionTable and
 * FormatConnectionTable must agree on the field order and the phase names, or saved lines are
 * dropped on the next read.
 */
#include "platform/rasapi/SimConnectionTable.h"

#include "platform/RasApi.h"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pxras {

namespace {

// There is at least one field, an empty one for an empty line, so f[0] is valid for the parser.
// Empty fields are kept: "a", two tabs and "b" give three. The views point into the text passed in
// and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (true) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
    return fields;
}

bool Number(std::string_view text, std::uint64_t& value)
{
    // Nineteen digits at most cannot overflow: 9999999999999999999 is below 2^64. Twenty digits
    // could.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// Texts of the file never hold tabs or line ends: they are cut there.
std::string Clean(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
            break;
        out.push_back(c);
    }
    return out;
}

// The parser compares against these same words, so a change here needs the same change there.
const char* PhaseName(SimPhase phase)
{
    switch (phase) {
    case SimPhase::Connected:
        return "connected";
    case SimPhase::Failed:
        return "failed";
    default:
        return "dialling";
    }
}

bool WriteAll(int fd, const std::string& text)
{
    // write may take just part of the text, so the loop goes on from where it stopped.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void SimConnectionTable::Settle(std::uint64_t nowMs, std::vector<std::uintptr_t>* dropped)
{
    // Both steps are tried in one pass, so a connection looked at late can answer and drop at
    // once. With answerAt 1000, dropAt 5000 and error 0, a call at 6000 marks it connected, then
    // reports its handle as dropped and erases it.
    for (auto it = connections.begin(); it != connections.end();) {
        // answerAt 0 means no answer is due, and the connection keeps dialling. The error stored
        // beforehand decides how the dial turns out.
        if (it->phase == SimPhase::Dialling && it->answerAt != 0 && nowMs >= it->answerAt)
            it->phase = it->error == 0 ? SimPhase::Connected : SimPhase::Failed;
        // A failed connection does not drop by time; it stays until Remove takes it out. dropAt 0
        // means the line holds.
        if (it->phase == SimPhase::Connected && it->dropAt != 0 && nowMs >= it->dropAt) {
            if (dropped != nullptr)
                dropped->push_back(it->handle);
            it = connections.erase(it);
            continue;
        }
        ++it;
    }
}

// The pointer leads into the table itself, so changes through it are changes to the table. It must
// not be used after its connection has been removed.
SimConnection* SimConnectionTable::Find(std::uintptr_t handle)
{
    for (SimConnection& c : connections)
        if (c.handle == handle)
            return &c;
    return nullptr;
}

// Gives the first match in table order if several connections share an entry.
SimConnection* SimConnectionTable::FindEntry(std::string_view entry)
{
    for (SimConnection& c : connections)
        if (c.entry == entry)
            return &c;
    return nullptr;
}

bool SimConnectionTable::Remove(std::uintptr_t handle)
{
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->handle == handle) {
            connections.erase(it);
            return true;
        }
    return false;
}

SimConnectionTable ParseConnectionTable(std::string_view text)
{
    SimConnectionTable table;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A line the table would not write (a text with a zero byte or a CR in it) is damaged.
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
            continue;
        std::vector<std::string_view> f = Fields(line);
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        // The field count is tested before any further field is read. A line that fails a check is
        // skipped and the rest of the table survives.
        if (f[0] == "next" && f.size() == 2 && Number(f[1], a) && a != 0) {
            table.next = static_cast<std::uintptr_t>(a);
        } else if (f[0] == "conn" && f.size() == 9 && Number(f[1], a) && a != 0 && !f[2].empty() &&
                   f[2].size() < kRasEntryNameSize && Number(f[5], b) && Number(f[6], c) && Number(f[7], d) &&
                   d <= 0xFFFFFFFFu && f[8].size() < kRasAddressSize) {
            SimConnection conn;
            conn.handle = static_cast<std::uintptr_t>(a);
            conn.entry = std::string(f[2]);
            conn.user = std::string(f[3]);
            if (f[4] == "connected")
                conn.phase = SimPhase::Connected;
            else if (f[4] == "failed")
                conn.phase = SimPhase::Failed;
            else if (f[4] == "dialling")
                conn.phase = SimPhase::Dialling;
            else
                continue;
            conn.answerAt = b;
            conn.dropAt = c;
            conn.error = static_cast<std::uint32_t>(d);
            conn.localAddress = std::string(f[8]);
            // Handles are unique in the table: of two lines with the same handle the first one
            // stays.
            if (table.Find(conn.handle) == nullptr)
                table.connections.push_back(std::move(conn));
        } else if (f[0] == "fails" && f.size() == 3 && !f[1].empty() && Number(f[2], a) && a <= 0xFFFFFFFFu) {
            table.fails[std::string(f[1])] = static_cast<std::uint32_t>(a);
        } else if (f[0] == "seeded" && f.size() == 2 && !f[1].empty()) {
            table.seeded.insert(std::string(f[1]));
        }
    }
    // next must lie above every handle in use, or a new connection could get an existing handle.
    // With "next" at 5 and a connection 7, it becomes 8.
    for (const SimConnection& conn : table.connections)
        if (conn.handle >= table.next)
            table.next = conn.handle + 1;
    return table;
}

// Texts go through Clean, since a tab in a user name would shift the later fields and the parser
// would refuse the line.
std::string FormatConnectionTable(const SimConnectionTable& table)
{
    std::string out = "next\t" + std::to_string(table.next) + "\n";
    for (const SimConnection& c : table.connections)
        out += "conn\t" + std::to_string(c.handle) + "\t" + Clean(c.entry) + "\t" + Clean(c.user) + "\t" +
               PhaseName(c.phase) + "\t" + std::to_string(c.answerAt) + "\t" + std::to_string(c.dropAt) + "\t" +
               std::to_string(c.error) + "\t" + Clean(c.localAddress) + "\n";
    for (const auto& [entry, count] : table.fails)
        out += "fails\t" + Clean(entry) + "\t" + std::to_string(count) + "\n";
    for (const std::string& entry : table.seeded)
        out += "seeded\t" + Clean(entry) + "\n";
    return out;
}

bool UpdateConnectionTable(const std::string& path, const std::function<bool(SimConnectionTable&)>& change)
{
    // The lock is held on a file of its own, from before the read until after the write, so that
    // two updates cannot both start from the same old table and lose a change.
    int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return false;
    // Waits until the current holder is done. change must not call UpdateConnectionTable for the
    // same path: the second open gets a lock of its own and would wait forever.
    if (::flock(lock, LOCK_EX) != 0) {
        ::close(lock);
        return false;
    }
    std::string text;
    // A missing file is created empty and parses as an empty table, so the first use needs no
    // setup.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        char buffer[8192];
        ssize_t n;
        // The file is ours and small; a bound keeps a damaged one from growing a reader without end.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20))
            text.append(buffer, static_cast<std::size_t>(n));
    }
    if (ok) {
        SimConnectionTable table = ParseConnectionTable(text);
        // When change returns false nothing is written, and the call still succeeds.
        if (change(table)) {
            const std::string out = FormatConnectionTable(table);
            // The reads have moved the file offset. Without the seek back to 0 the text would be
            // written after a gap of zero bytes.
            ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, out);
        }
    }
    // The data file is closed before the lock is released, so the next holder starts after this
    // update is finished.
    if (fd >= 0)
        ::close(fd);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ok;
}

// Counts wall-clock milliseconds since the epoch, a scale that means the same in different
// processes, as times kept in a shared file require. It jumps when the system clock is set.
std::uint64_t SimNowMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace pxras
