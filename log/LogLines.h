// The text forms of service log and user audit log lines.
//
// Pure formatting, no gates and no I/O: CLogManager's line writers check the
// gates and hand the lines over. Every inserted text (time, client, user,
// description, message) has its CR, LF, TAB and other control characters,
// and the UTF-8 line breaks NEL, U+2028 and U+2029, replaced by a blank, so no
// text from a client can start a line or a field of its own in a log; only
// the line forms themselves put tabs between the fields.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Kinds of service log lines: the bits of a service's "LogOptions".
struct ServiceLogKind {
    static constexpr std::uint32_t ConfigurationChanged = 1; // service
    static constexpr std::uint32_t FailedAuthorisation = 2;  // session
    static constexpr std::uint32_t Created = 4;              // session
    static constexpr std::uint32_t Requested = 8;            // session
    static constexpr std::uint32_t Traffic = 16;             // session
    static constexpr std::uint32_t Terminated = 32;          // session
    static constexpr std::uint32_t ServiceMessage = 64;      // service
    static constexpr std::uint32_t Error = 128;              // service and session
    static constexpr std::uint32_t Debug = 512;              // session
    static constexpr std::uint32_t DefaultOptions = 219;     // 1 + 2 + 8 + 16 + 64 + 128
};

// Kinds of user audit lines: the bits of a user's "AuditOptions".
struct AuditLogKind {
    static constexpr std::uint32_t LoggedIn = 1;
    static constexpr std::uint32_t LoggedOut = 2;
    static constexpr std::uint32_t PlainText = 4;
    static constexpr std::uint32_t FailedAuthorisation = 8;
    static constexpr std::uint32_t Created = 16;
    static constexpr std::uint32_t Requested = 32;
    static constexpr std::uint32_t Traffic = 64;
    static constexpr std::uint32_t Terminated = 256;
};

// What a session line says about its session. The session fills it when it
// writes (the texts are only borrowed for the call).
struct SessionLogFields {
    std::string_view client;            // dotted address of the client
    std::string_view user;              // the session's user name
    std::uint32_t number = 0;           // session number, written "%010u"
    std::string_view description;       // for created and requested lines
    std::uint32_t bytesToClient = 0;    // traffic lines: client socket bytes sent
    std::uint32_t bytesFromClient = 0;  //   client socket bytes received
    std::uint32_t bytesToServer = 0;    //   server side bytes sent (0 without one)
    std::uint32_t bytesFromServer = 0;  //   server side bytes received
    std::uint32_t elapsedSeconds = 0;   //   seconds since the session started
};

// The longest text a log line or a log message may have, in bytes.
constexpr std::size_t kMaxLogText = 2047;

// printf into text of at most kMaxLogText bytes (longer output is cut).
std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VFormatLogText(const char* format, std::va_list args)
    __attribute__((format(printf, 1, 0)));

// printf of a whole line, then cut with CutLogLine (a "\r\n" at its end survives).
std::string VFormatLogLine(const char* format, std::va_list args)
    __attribute__((format(printf, 1, 0)));

// Text a client or server sent, made fit for a log message or description:
// every control character, the tab included, becomes a blank (a tab would
// open a field of its own in the tab-separated lines).
std::string ClientTextForLog(std::string_view text);

// Cuts a line to kMaxLogText bytes. A line that ends in "\r\n" keeps its
// terminator: the text before it is shortened instead, so a cut line never
// runs into the next one.
void CutLogLine(std::string& line);

// The "%c" form of a local time in the process locale (the engine runs in the
// "C" locale: "Fri Dec 31 23:59:58 1999").
std::string LogTimeText(const std::tm& localTime);

// The line of a kind, or "" when the log has no line of that kind. The time
// is the "%c" text. Lines are cut with CutLogLine.
std::string ServiceEventLine(std::string_view time, std::uint32_t kind, std::string_view message);
std::string SessionEventLine(std::string_view time, std::uint32_t kind,
                             const SessionLogFields& session, std::string_view message);
std::string UserAuditLine(std::string_view time, std::uint32_t kind,
                          const SessionLogFields& session, std::string_view message);
