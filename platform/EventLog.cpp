/*
 * Records events of named sources as tab-separated lines in a text file and, when wanted, in
 * syslog. RegisterEventSource fixes the log path and message table behind a handle; ReportEvent
 * looks the handle up, fills in the message, appends the escaped record and passes the text on to
 * syslog; ReadEventLogFile turns the lines back into records. Escaping keeps tabs and line breaks
 * out of the fields, which is what lets a line be split again. The source map and the syslog state
 * have separate mutexes, and the file is written with neither held.
 */
#include "platform/EventLog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/ProgramPaths.h"
#include "platform/Time.h"

namespace px {
namespace {

// The program's message table, the same text as resources/PontrixEngine.messages,
// so that events read well even when the file is missing.
const char kBuiltinTable[] =
    "0=The %1 service was installed successfully.\\r\\n\n"
    "1=The %1 service was removed successfully.\\r\\n\n"
    "2=The %1 service was not removed successfully.\\r\\n\n"
    "3=The control handler was not installed.  The service will terminate.\\r\\n\n"
    "4=The service could not initialise.  The service will terminate.\\r\\n\n"
    "5=The service has been started.\\r\\n\n"
    "6=The service has been stopped.\\r\\n\n"
    "7=Bad request sent to service.\\r\\n\n"
    "8=%1.\\r\\n\n";

// Bound on a message after filling in, and on each insertion string, so
// that one record stays a reasonable line (the original limit is 32K
// characters per string).
constexpr std::size_t kMaxText = 32 * 1024;

// What a handle refers to. It is filled in before it enters the map and not changed afterwards, so
// ReportEvent can read it without the lock.
struct Source {
    std::string name;
    std::string logPath;
    MessageTable table;
};

// Guards both the map and the handle counter.
std::mutex g_sourcesLock;
// Shared ownership lets a report under way finish with its source even when DeregisterEventSource
// erases the entry meanwhile.
std::map<EventSourceHandle, std::shared_ptr<Source>> g_sources;
// Starts at 1 because RegisterEventSource returns 0 for failure.
EventSourceHandle g_nextHandle = 1;

// The syslog connection and its ident belong to the whole process, so one message at a time goes
// through openlog, syslog and closelog.
std::mutex g_syslogLock;
std::string g_syslogIdent; // openlog keeps a pointer to it
// -1 leaves the choice to the environment; 0 and 1 are set by SetEventLogSyslog.
std::atomic<int> g_syslogOverride{-1};

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes the escapes of the message file and of the records. False on a
// malformed escape.
bool Unescape(const std::string& in, std::string& out)
{
    // After a failure out holds only the part decoded so far; the callers discard it.
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= in.size())
            return false;
        switch (in[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // i stands on the x, so i + 2 is the second hex digit and must still lie inside the
            // text. "\x1B" gives 1 * 16 + 11 = 27.
            if (i + 2 >= in.size())
                return false;
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The inverse of Unescape. The backslash itself is doubled, otherwise a text that already contains
// \n as two characters would come back as a line break.
std::string Escape(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // The test uses the unsigned value, so bytes from 0x80 up, as in UTF-8 text, pass
            // unchanged where a signed char would be negative and count as a control character.
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += hex[u >> 4];
                out += hex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool ParseUnsigned(const std::string& text, std::uint32_t& out)
{
    if (text.empty())
        return false;
    int base = 10;
    std::size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    std::uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        int digit = base == 16 ? HexValue(text[pos]) : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);
        if (digit < 0)
            return false;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked per digit, which keeps value far from the 64-bit limit however long the text is.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool SyslogWanted()
{
    // A choice made by the program wins over the environment variable. Without one, only "0",
    // "off" and "no" switch syslog off; an unset variable leaves it on.
    int forced = g_syslogOverride.load();
    if (forced >= 0)
        return forced != 0;
    const char* env = std::getenv("PONTRIX_SYSLOG");
    if (env != nullptr && (std::strcmp(env, "0") == 0 || EqualsIgnoringCase(env, "off") ||
                           EqualsIgnoringCase(env, "no")))
        return false;
    return true;
}

void SendToSyslog(const std::string& ident, std::uint16_t type, const std::string& text)
{
    if (!SyslogWanted())
        return;
    struct stat st;
    // With no socket there, no syslog daemon is listening and the message is skipped. stat follows
    // a symbolic link, so a linked /dev/log counts too.
    if (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode))
        return;
    int priority = LOG_INFO;
    if (type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE)
        priority = LOG_ERR;
    else if (type == EVENTLOG_WARNING_TYPE)
        priority = LOG_WARNING;
    std::lock_guard<std::mutex> guard(g_syslogLock);
    // The ident may change only under the lock and before openlog, since the pointer openlog keeps
    // is used until closelog.
    g_syslogIdent = ident;
    openlog(g_syslogIdent.c_str(), LOG_PID, LOG_DAEMON);
    // The text goes in as an argument, because a % in it must not be read as a format directive.
    syslog(priority, "%s", text.c_str());
    closelog();
}

bool AppendLine(const std::string& path, const std::string& line)
{
    // O_APPEND puts each write at the current end of the file, even when other processes write
    // too. A newly created file is open to its owner only, and O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // One write keeps the record whole among other writers; a short write to
    // a regular file only happens when the disk is full.
    const char* data = line.data();
    std::size_t left = line.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        // An interrupted write is repeated. Any other error gives up, and bytes already written
        // stay in the file.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    close(fd);
    return ok;
}

// Keeps the event's data readable when the table lacks the id. Id 9 with a and b ends in:
// Insertion strings: "a", "b"
std::string RenderUnknown(std::uint32_t id, const std::vector<std::string>& strings)
{
    std::string text = "No message text for id " + std::to_string(id) + ".";
    if (!strings.empty()) {
        text += " Insertion strings:";
        for (std::size_t i = 0; i < strings.size(); ++i) {
            text += i == 0 ? " \"" : ", \"";
            text += strings[i].substr(0, kMaxText);
            text += '"';
            // Tested after each string, so the list stops once the bound is passed.
            if (text.size() > kMaxText)
                break;
        }
    }
    return text;
}

} // namespace

MessageTable MessageTable::Parse(const std::string& fileText, std::size_t* badLines)
{
    MessageTable table;
    std::size_t bad = 0;
    std::size_t pos = 0;
    while (pos < fileText.size()) {
        std::size_t eol = fileText.find('\n', pos);
        if (eol == std::string::npos)
            eol = fileText.size();
        std::string line = fileText.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The trimmed copy serves only to spot blank lines and comments. The text is cut from line
        // itself, so spaces after the "=" stay part of the message.
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        std::size_t eq = line.find('=');
        std::uint32_t id = 0;
        std::string text;
        // The conditions run in order and emplace comes last, so a line with a bad number or
        // escape stores nothing. A repeated id counts as bad and the first text stays.
        if (eq == std::string::npos || !ParseUnsigned(Trim(line.substr(0, eq)), id) ||
            !Unescape(line.substr(eq + 1), text) || !table.messages_.emplace(id, text).second) {
            ++bad;
            continue;
        }
    }
    if (badLines != nullptr)
        *badLines = bad;
    return table;
}

std::optional<MessageTable> MessageTable::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gives nullopt, not an empty table, so that RegisterEventSource can fall
    // back to the built-in one.
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return Parse(text);
}

const MessageTable& MessageTable::Builtin()
{
    // Parsed once, on the first call; C++ makes this initialisation safe between threads.
    static const MessageTable table = Parse(kBuiltinTable);
    return table;
}

// The pointer leads into the table and is good only while the table lives; ReportEvent holds the
// source for that time.
const std::string* MessageTable::Find(std::uint32_t id) const
{
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
}

// Replaces %1 to %99 by the insertion strings and %% by a single percent sign. Inserted text is
// not scanned again, so a "%2" inside a string stays as it is.
std::string FormatEventMessage(const std::string& text, const std::vector<std::string>& strings)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size() && out.size() < kMaxText; ++i) {
        char c = text[i];
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char next = text[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
            continue;
        }
        // For %0 or %x only the percent sign is copied here; the next round takes the character
        // after it.
        if (next < '1' || next > '9') {
            out += c;
            continue;
        }
        std::size_t number = static_cast<std::size_t>(next - '0');
        std::size_t length = 2;
        // A second digit always belongs to the number: "%12" means string 12, never string 1
        // followed by a 2.
        if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
            number = number * 10 + static_cast<std::size_t>(text[i + 2] - '0');
            length = 3;
        }
        if (number <= strings.size()) {
            out.append(strings[number - 1], 0, kMaxText);
        } else {
            // With too few strings the placeholder itself stays visible in the message.
            out.append(text, i, length);
        }
        i += length - 1;
    }
    // The loop tests the length before each step, so the last insertion can overshoot the bound
    // and is cut here.
    if (out.size() > kMaxText)
        out.resize(kMaxText);
    return out;
}

std::string EventTypeName(std::uint16_t type)
{
    switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE: return "AuditFailure";
    // An unknown type is written as its number, which ParseEventRecord accepts and turns back into
    // the same value.
    default: return std::to_string(type);
    }
}

std::string FormatEventRecord(const EventRecord& record)
{
    // Type and id need no escaping, as neither form can contain a tab or line break.
    return Escape(record.time) + '\t' + Escape(record.source) + '\t' + EventTypeName(record.type) +
           '\t' + std::to_string(record.id) + '\t' + Escape(record.text);
}

std::optional<EventRecord> ParseEventRecord(const std::string& line)
{
    std::string fields[5];
    std::size_t pos = 0;
    for (int f = 0; f < 4; ++f) {
        std::size_t tab = line.find('\t', pos);
        if (tab == std::string::npos)
            return std::nullopt;
        fields[f] = line.substr(pos, tab - pos);
        pos = tab + 1;
    }
    fields[4] = line.substr(pos);
    // A tab within the text would have been written as an escape, so a fifth one means the line is
    // not a record.
    if (fields[4].find('\t') != std::string::npos)
        return std::nullopt;

    EventRecord record;
    if (!Unescape(fields[0], record.time) || !Unescape(fields[1], record.source) ||
        !Unescape(fields[4], record.text))
        return std::nullopt;
    bool typeFound = false;
    // Comparing through EventTypeName keeps reading and writing on the same names. A type given a
    // new name there must be added to this list too, or its records are rejected.
    for (std::uint16_t type : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                               EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS,
                               EVENTLOG_AUDIT_FAILURE}) {
        if (fields[2] == EventTypeName(type)) {
            record.type = type;
            typeFound = true;
            break;
        }
    }
    std::uint32_t number = 0;
    if (!typeFound) {
        // ParseUnsigned also takes hexadecimal, but records are written in decimal, so a field
        // starting with "0x" is refused. The limit is that of the 16-bit type.
        if (fields[2].rfind("0x", 0) == 0 || !ParseUnsigned(fields[2], number) || number > 0xFFFF)
            return std::nullopt;
        record.type = static_cast<std::uint16_t>(number);
    }
    if (fields[3].rfind("0x", 0) == 0 || !ParseUnsigned(fields[3], record.id))
        return std::nullopt;
    return record;
}

EventSourceHandle RegisterEventSource(const std::string& sourceName)
{
    if (sourceName.empty())
        return 0;
    auto source = std::make_shared<Source>();
    source->name = sourceName;
    std::string machine = MachineDirectory();
    struct stat st;
    // The machine directory must exist already; it is not created here, and without it
    // registration fails with 0.
    if (machine.empty() || stat(machine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    source->logPath = machine + "/eventlog";
    // A name that could leave Resources/ gets the compiled-in table.
    std::optional<MessageTable> table;
    if (sourceName.find('/') == std::string::npos && sourceName != "." && sourceName != "..")
        table = MessageTable::Load(ProgramDirectory() + "/Resources/" + sourceName + ".messages");
    // The file's table replaces the built-in one as a whole: an id missing from the file is not
    // looked up in the other.
    source->table = table ? std::move(*table) : MessageTable::Builtin();

    // Taken only after the message file has been read, so slow file access does not hold up other
    // sources.
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    // The counter only goes up, so a handle just given back is not handed to the next source.
    EventSourceHandle handle = g_nextHandle++;
    g_sources.emplace(handle, std::move(source));
    return handle;
}

bool DeregisterEventSource(EventSourceHandle source)
{
    std::lock_guard<std::mutex> guard(g_sourcesLock);
    return g_sources.erase(source) > 0;
}

bool ReportEvent(EventSourceHandle handle, std::uint16_t type, std::uint16_t category,
                 std::uint32_t eventId, const std::vector<std::string>& strings)
{
    // Only the lookup needs the lock. The copied pointer keeps the source alive while the file and
    // syslog are written without it.
    std::shared_ptr<Source> source;
    {
        std::lock_guard<std::mutex> guard(g_sourcesLock);
        auto it = g_sources.find(handle);
        if (it == g_sources.end())
            return false;
        source = it->second;
    }

    EventRecord record;
    record.time = Time::GetCurrentTime().Format("%Y-%m-%d %H:%M:%S %z");
    record.source = source->name;
    record.type = type;
    record.id = eventId;
    if (const std::string* message = source->table.Find(eventId)) {
        record.text = FormatEventMessage(*message, strings);
        // Messages end in a line break meant for a viewer, not for a record.
        while (!record.text.empty() && (record.text.back() == '\n' || record.text.back() == '\r'))
            record.text.pop_back();
    } else {
        record.text = RenderUnknown(eventId, strings);
    }

    // The line break is added after escaping, so it is the only raw one in the record and marks
    // its end.
    bool written = AppendLine(source->logPath, FormatEventRecord(record) + '\n');
    // Syslog gets the escaped text too, which keeps it on one line. Its outcome does not count:
    // the return value speaks for the file alone.
    SendToSyslog(source->name, type, Escape(record.text));
    return written;
}

std::string EventLogPath()
{
    // Must stay the same path that RegisterEventSource builds, or ReadEventLog would look in a
    // different file from the one written.
    return MachineDirectory() + "/eventlog";
}

std::vector<EventRecord> ReadEventLogFile(const std::string& path, const std::string& source)
{
    std::vector<EventRecord> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A missing file ends the loop at once and gives an empty result. Lines that do not parse are
    // passed over, and the rest keep the order of the file.
    while (std::getline(in, line)) {
        auto record = ParseEventRecord(line);
        if (record && (source.empty() || EqualsIgnoringCase(record->source, source)))
            records.push_back(std::move(*record));
    }
    return records;
}

std::vector<EventRecord> ReadEventLog(const std::string& source)
{
    return ReadEventLogFile(EventLogPath(), source);
}

void SetEventLogSyslog(bool enabled)
{
    // Takes effect from the next event on, for all sources. After the first call PONTRIX_SYSLOG is
    // no longer consulted, since nothing sets the override back to -1.
    g_syslogOverride.store(enabled ? 1 : 0);
}

} // namespace px
