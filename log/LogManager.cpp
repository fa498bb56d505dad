/*
 * Turns log calls from any thread into heap-allocated entries that one writer thread appends to
 * their files. The public writers check their gates and format the line on the calling thread,
 * then Post records the entry in the outstanding set and sends its address as a thread message.
 * Run receives that message and WriteEntry claims the entry before touching it. The set, guarded
 * by its mutex, decides ownership: whoever removes an entry must free it, be it the writer, a
 * failed post or the final cleanup.
 */
#include "log/LogManager.h"

#include "platform/Sync.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// localtime_r fills the caller's own struct, so threads formatting lines at the same time share no
// static buffer.
std::tm LocalNow()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

} // namespace

PX_IMPLEMENT_SERIAL(CLogManager, px::Object, 1)

CLogManager::CLogManager() : clock_(&LocalNow) {}

CLogManager::~CLogManager()
{
    // The order matters: joining lets the writer finish the lines queued ahead of the quit
    // message, and dropping entries before that would discard them.
    Stop();
    Join(px::INFINITE);
    DropOutstanding();
}

bool CLogManager::Start()
{
    return CreateThread();
}

void CLogManager::Stop()
{
    if (IsRunning())
        px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
}

bool CLogManager::Write(const LogFilePtr& file, const char* format, ...)
{
    if (!file)
        return false;
    std::va_list args;
    va_start(args, format);
    std::string line = VFormatLogLine(format, args);
    va_end(args);
    return Post(std::move(line), file);
}

bool CLogManager::WriteText(const LogFilePtr& file, std::string text)
{
    if (!file)
        return false;
    CutLogLine(text);
    return Post(std::move(text), file);
}

bool CLogManager::Post(std::string text, const LogFilePtr& file)
{
    auto* entry = new CLogEntry(std::move(text), file);
    {
        // The entry must be in the set before its message is posted. Otherwise the writer could
        // handle the message first, find nothing to claim and lose the line.
        std::lock_guard<std::mutex> g(outstandingLock_);
        outstanding_.insert(entry);
    }
    if (px::PostThreadMessage(Id(), WM_LOG_ENTRY, 0, reinterpret_cast<px::LPARAM>(entry)))
        return true;
    // Not posted: take it back unless the thread's end has freed it already.
    std::unique_ptr<CLogEntry> back(Claim(reinterpret_cast<px::LPARAM>(entry)));
    return false;
}

// Uses lParam only as a key to search for and never follows it. The erase succeeds for one caller
// per entry, which then owns it; anyone else gets null.
CLogEntry* CLogManager::Claim(px::LPARAM lParam)
{
    auto* entry = reinterpret_cast<CLogEntry*>(lParam);
    std::lock_guard<std::mutex> g(outstandingLock_);
    return outstanding_.erase(entry) == 1 ? entry : nullptr;
}

void CLogManager::DropOutstanding()
{
    std::vector<CLogEntry*> left;
    {
        // Emptying the set under the lock makes a later Claim of these entries return null, so the
        // deletes can run without holding up other threads.
        std::lock_guard<std::mutex> g(outstandingLock_);
        left.assign(outstanding_.begin(), outstanding_.end());
        outstanding_.clear();
    }
    for (CLogEntry* e : left)
        delete e;
}

bool CLogManager::WriteServiceLog(const LogFilePtr& file, std::uint32_t logOptions,
                                  std::uint32_t kind, std::string_view message)
{
    // The kind is a bit tested against the options: with options 129 (128 + 1), kind 128 passes,
    // while kind 64 gives 0 and nothing is formatted.
    if (!file || (logOptions & kind) == 0)
        return false;
    std::string line = ServiceEventLine(TimeText(), kind, message);
    return !line.empty() && Post(std::move(line), file);
}

bool CLogManager::WriteSessionLog(const LogFilePtr& file, std::uint32_t logOptions,
                                  std::uint32_t kind, const SessionLogFields& session,
                                  std::string_view message)
{
    if (!file || (logOptions & kind) == 0)
        return false;
    std::string line = SessionEventLine(TimeText(), kind, session, message);
    return !line.empty() && Post(std::move(line), file);
}

bool CLogManager::WriteUserLog(const LogFilePtr& auditFile, bool auditUser,
                               std::uint32_t auditOptions, std::uint32_t kind,
                               const SessionLogFields& session, std::string_view message)
{
    if (!auditFile || !auditUser || (auditOptions & kind) == 0)
        return false;
    std::string line = UserAuditLine(TimeText(), kind, session, message);
    return !line.empty() && Post(std::move(line), auditFile);
}

std::string CLogManager::TimeText() const
{
    // The writers call this while formatting, so a line carries the time it was logged, not the
    // time it reached the disk.
    return LogTimeText(clock_());
}

void CLogManager::SetLocalTimeSource(LocalTimeSource source)
{
    // An empty source restores the system clock, so clock_ can be called without a check.
    clock_ = source ? std::move(source) : LocalTimeSource(&LocalNow);
}

void CLogManager::WriteEntry(px::WPARAM, px::LPARAM lParam)
{
    std::unique_ptr<CLogEntry> entry(Claim(lParam));
    if (!entry || !entry->file)
        return;
    CLogFile& file = *entry->file;
    // Lost lines are reported before anything else goes into the file. With 3 lost and the report
    // failing again, this line becomes the 4th; once a report succeeds it says 4, and the current
    // line follows it.
    if (file.LostLines() > 0 && !ReportLostLines(file)) {
        file.CountLostLine();
        return;
    }
    if (!file.Append(entry->text))
        file.CountLostLine();
}

bool CLogManager::ReportLostLines(CLogFile& file)
{
    // Read once, so that the text and the amount forgotten agree. The count is kept when the
    // append fails, and the next entry for this file tries again.
    const std::uint64_t lost = file.LostLines();
    const std::string text = std::to_string(lost) + " log lines lost (disk full)";
    if (!file.Append(ServiceEventLine(TimeText(), ServiceLogKind::ServiceMessage, text)))
        return false;
    file.ForgetLostLines(lost);
    if (warn_)
        warn_(text + " in " + file.Path());
    return true;
}

void CLogManager::SetWarningReporter(WarningReporter reporter)
{
    warn_ = std::move(reporter);
}

bool CLogManager::InitInstance()
{
    return true;
}

int CLogManager::Run()
{
    // An exception from a handler ends the writer thread with -1 instead of leaving the thread
    // function; entries still waiting are freed unwritten.
    try {
        px::Message msg;
        while (px::GetMessage(msg)) {
            // Messages without a window are the thread's own, log entries among them; the rest go
            // to their window.
            if (msg.window == 0)
                OnThreadMessage(msg);
            else
                px::DispatchMessage(msg);
        }
        return ExitInstance();
    } catch (...) {
        DropOutstanding();
        return -1;
    }
}

bool CLogManager::OnThreadMessage(const px::Message& msg)
{
    if (msg.message != WM_LOG_ENTRY)
        return false;
    WriteEntry(msg.wParam, msg.lParam);
    return true;
}

int CLogManager::ExitInstance()
{
    SetAutoDelete(false);
    // Lines still queued behind the quit message are not written.
    DropOutstanding();
    return 0;
}
