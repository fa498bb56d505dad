// The log manager: the one thread that writes every service log and user
// audit line.
//
// Writers on any thread format their line and post it, with the file it
// belongs to, as thread message 1025 to the manager's thread, which appends
// it. Posting never waits for the disk, and lines never interleave inside a
// line. Lines posted by one thread are written in the order posted.
//
// The engine holds the one instance, calls Start after loading the
// configuration and Stop at shutdown; it hands the instance to whoever writes:
//
//   WriteServiceLog  - a service (CService::WriteServiceLog): kinds 1
//                      configuration changed, 64 service message, 128 error,
//                      with the service's log file and "LogOptions". The
//                      remote administration writes the kind 1 lines through
//                      the service.
//   WriteSessionLog  - a session (CSession::WriteSessionLog): kinds 2, 4, 8,
//                      16, 32, 128, 512 with the log file and options the
//                      session copied from its service.
//   WriteUserLog     - a session or the remote control session
//                      (CSession::WriteUserLog): the caller finds the user
//                      record by the session's user name under the user
//                      database's lock, writes nothing when there is none,
//                      and calls this with the record's audit file,
//                      "AuditUser" and "AuditOptions" while still holding that
//                      lock.
//   Write            - any other line already in its final form (the
//                      dialer's log): printf-style, cut at 2047 bytes.
//
// A gate that is closed (no file, kind bit not set, audit off, a kind the log
// has no line for) writes nothing and reports nothing.
//
// A line that cannot be written (a full disk) is lost whole and counted per
// file. The first line that can be written again is preceded by the service
// message line "N log lines lost (disk full)" in that file, and the same
// text, with the file's path, goes to the warning reporter (the engine's
// event log).
#pragma once

#include "log/LogEntry.h"
#include "log/LogLines.h"
#include "platform/MessageThread.h"
#include "platform/Object.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_set>

// Creatable by class name and serialisable (schema 1, no fields of its own).
class CLogManager : public px::MessageThread, public px::Object {
    PX_DECLARE_SERIAL(CLogManager)
public:
    static constexpr std::uint32_t WM_LOG_ENTRY = px::WM_USER + 1; // 1025

    CLogManager();
    ~CLogManager() override; // stops the thread and waits for it

    // Starts the writer thread (once, at engine start). False if it could not.
    bool Start();
    // Posts WM_QUIT: lines posted before it are written, later ones are not.
    void Stop();

    // Formats text (cut at 2047 bytes, see CutLogLine) and posts it for `file`.
    // Never waits. False when nothing was posted (no file, thread not running).
    bool Write(const LogFilePtr& file, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool WriteText(const LogFilePtr& file, std::string text);

    // Line writers (gates described above). True when a line was posted.
    bool WriteServiceLog(const LogFilePtr& file, std::uint32_t logOptions, std::uint32_t kind,
                         std::string_view message);
    bool WriteSessionLog(const LogFilePtr& file, std::uint32_t logOptions, std::uint32_t kind,
                         const SessionLogFields& session, std::string_view message);
    bool WriteUserLog(const LogFilePtr& auditFile, bool auditUser, std::uint32_t auditOptions,
                      std::uint32_t kind, const SessionLogFields& session, std::string_view message);

    // The current local time as a log line shows it ("%c").
    std::string TimeText() const;

    // Replaces the clock that gives the local time of new lines (tests use a
    // fixed time). Set it before any line is written.
    using LocalTimeSource = std::function<std::tm()>;
    void SetLocalTimeSource(LocalTimeSource source);

    // Called on the writer thread with a warning for the event log. Set it
    // before Start.
    using WarningReporter = std::function<void(const std::string& text)>;
    void SetWarningReporter(WarningReporter reporter);

    // Thread message 1025: appends the entry's text to its file. A message
    // whose lParam is not an entry posted by this manager is ignored.
    void WriteEntry(px::WPARAM wParam, px::LPARAM lParam);

    // Thread overridables.
    bool InitInstance() override;
    int Run() override;
    bool OnThreadMessage(const px::Message& msg) override;
    int ExitInstance() override;

private:
    bool Post(std::string text, const LogFilePtr& file);
    CLogEntry* Claim(px::LPARAM lParam);
    void DropOutstanding();
    bool ReportLostLines(CLogFile& file);

    LocalTimeSource clock_;
    WarningReporter warn_;
    // Entries posted and not yet written. Whoever takes an entry out of this
    // set owns it; the writer thread only touches entries it finds here, so a
    // stray 1025 with any lParam cannot make it follow a bad pointer, and
    // entries left in the queue at the end are freed, not leaked.
    std::mutex outstandingLock_;
    std::unordered_set<CLogEntry*> outstanding_;
};
