// The event log: an append-only file in the machine directory, plus syslog.
//
// A source is registered on the machine (the machine directory is taken at
// RegisterEventSource) and takes its message table from the program's
// Resources/<source>.messages, or the program's compiled-in table when that
// file is missing. Each reported event becomes one line of
// MachineDirectory()/eventlog:
//
//   <local time>\t<source>\t<type name>\t<id>\t<text>\n
//
// with the time as "YYYY-MM-DD HH:MM:SS +hhmm", the text the message with
// %1, %2, ... filled in and its trailing line break trimmed, and every
// control character (and "\") escaped so that a record is always one line.
// Each record is appended with a single write on an O_APPEND descriptor, so
// several processes can share the file. The file is created with mode 0600.
//
// Syslog receives the same text (ident = source) when /dev/log exists and
// syslog is not switched off (SetEventLogSyslog(false), or the environment
// variable PONTRIX_SYSLOG=0).
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace px {

constexpr std::uint16_t EVENTLOG_SUCCESS = 0;
constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;
constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 8;
constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 16;

using EventSourceHandle = std::uintptr_t; // 0 is never a source

// 0 when the name is empty or the machine directory cannot be used.
EventSourceHandle RegisterEventSource(const std::string& sourceName);

// Records one event. Insertion strings fill %1, %2, ... of the message; the
// engine passes up to three. False for an unknown handle or when the record
// could not be written.
bool ReportEvent(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
                 std::uint32_t eventId, const std::vector<std::string>& strings);

// False for an unknown handle.
bool DeregisterEventSource(EventSourceHandle source);

// Message ids to texts. The file form is one message per line, "id=text",
// the id decimal (or 0x hexadecimal), the text with the escapes \r \n \t \\ (backslash)
// and \xHH; blank lines and lines starting with "#" are comments.
class MessageTable {
public:
    // Lines that are not understood, and repeated ids (the first wins), are
    // skipped and counted in *badLines.
    static MessageTable Parse(const std::string& fileText, std::size_t* badLines = nullptr);
    // nullopt when the file cannot be read.
    static std::optional<MessageTable> Load(const std::string& path);
    // The program's own table, compiled in.
    static const MessageTable& Builtin();

    const std::string* Find(std::uint32_t id) const;
    const std::map<std::uint32_t, std::string>& Messages() const { return messages_; }

private:
    std::map<std::uint32_t, std::string> messages_;
};

// Fills %1 .. %99 with the insertion strings (in one pass: a string that
// itself contains "%1" is not expanded again); "%%" is "%"; a number with no
// string, and any other "%", stay as they are.
std::string FormatEventMessage(const std::string& text, const std::vector<std::string>& strings);

struct EventRecord {
    std::string time;           // as recorded
    std::string source;
    std::uint16_t type = 0;     // EVENTLOG_*_TYPE
    std::uint32_t id = 0;
    std::string text;           // the filled-in message, unescaped
};

// "Error", "Warning", "Information", "Success", "AuditSuccess",
// "AuditFailure", or the number for any other type.
std::string EventTypeName(std::uint16_t type);

// One record in its file form (without the line feed).
std::string FormatEventRecord(const EventRecord& record);
// nullopt when the line is not a record.
std::optional<EventRecord> ParseEventRecord(const std::string& line);

// MachineDirectory() + "/eventlog".
std::string EventLogPath();

// The records of the machine's event log (or of the given file), oldest
// first, optionally only those of one source (compared ignoring case, as
// source names are). Lines that are not records are skipped.
std::vector<EventRecord> ReadEventLog(const std::string& source = {});
std::vector<EventRecord> ReadEventLogFile(const std::string& path, const std::string& source = {});

// Overrides the PONTRIX_SYSLOG environment setting for this process.
void SetEventLogSyslog(bool enabled);

} // namespace px
