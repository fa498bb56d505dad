#include "framework/Session.h"

#include "framework/EngineServices.h"
#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/Service.h"
#include "log/LogLines.h"
#include "log/LogManager.h"
#include "platform/Archive.h"
#include "platform/Sync.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Right.h"
#include "remote/PXDataObject.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

PX_IMPLEMENT_SERIAL(CSession, px::Object, 1)

namespace {

// Counts a running EndSession call for as long as it runs. It holds the
// counter itself, so leaving touches nothing of a session that may be gone.
class EndCallScope {
public:
    explicit EndCallScope(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running))
    {
        // Counted before EndSession touches anything else, so WaitForEndCalls also sees calls that
        // turn out to be repeats.
        running_->fetch_add(1);
    }
    ~EndCallScope() { running_->fetch_sub(1); }
    // A copy would subtract a second time for one addition and let WaitForEndCalls return too
    // early.
    EndCallScope(const EndCallScope&) = delete;
    EndCallScope& operator=(const EndCallScope&) = delete;

private:
    std::shared_ptr<std::atomic<int>> running_;
};

} // namespace

// ElapsedSeconds counts from construction, not from StartThread or from the attachment to a
// machine.
CSession::CSession() : m_StartTime(px::Time::GetCurrentTime()) {}

CSession::~CSession()
{
    // The count drops when the object goes, not when EndSession runs, so an ended session still
    // counts towards its service until it is destroyed. The pointer is null for a session that was
    // never given a counter.
    if (m_LiveCounter)
        m_LiveCounter->fetch_sub(1);
}

void CSession::SetLiveCounter(std::shared_ptr<std::atomic<std::uint32_t>> counter)
{
    // Leaves the old counter before joining the new one, so a session is counted in one place at
    // most. Passing null only leaves.
    if (m_LiveCounter)
        m_LiveCounter->fetch_sub(1);
    m_LiveCounter = std::move(counter);
    if (m_LiveCounter)
        m_LiveCounter->fetch_add(1);
}

// ---- overridables ----------------------------------------------------------------

bool CSession::StartThread()
{
    // No thread is started at this level. The deadline is set here so that the idle time runs from
    // the start and not from construction.
    ResetIdleTimer();
    return true;
}

void CSession::EndSession(int exitCode)
{
    // The machine's end may delete a session that has no thread of its own;
    // the scope keeps only the counter alive.
    EndCallScope scope(m_EndCalls);
    // fetch_add returns the earlier value: the first caller gets 0 and goes on, a second gets 1
    // and returns. MarkEndedByMachine raises the same count, so an end done by the machine also
    // stops a later call here.
    if (m_EndCount.fetch_add(1) != 0)
        return;

    unsigned code = static_cast<unsigned>(exitCode);
    // The lines must come before the machine's part, since the session may be gone after it. The
    // traffic message is empty because the byte counts travel in the fields that FillLogFields
    // sets.
    WriteUserLog(AuditLogKind::Traffic, "%s", "");
    WriteUserLog(AuditLogKind::Terminated, "exit code %u", code);
    WriteSessionLog(ServiceLogKind::Traffic, "%s", "");
    WriteSessionLog(ServiceLogKind::Terminated, "exit code %u", code);

    // The table pointer is read without the lock because the lock belongs to the table. The
    // machine pointer is read only under that lock, as DetachFromMachine may have cleared it in
    // the meantime.
    CMachineMap* table = m_MachineTable.load();
    if (table != nullptr) {
        CMachineMap::Guard lock(*table);
        CMachine* machine = m_Machine.load();
        // Posts the quit; nothing of this session is touched afterwards.
        if (machine != nullptr && machine->SessionEnded(*this, exitCode))
            return;
    }
    // Not (or no longer) held by a machine: the quit is still owed.
    PostQuit(exitCode);
}

void CSession::PostQuit(int exitCode)
{
    // Going through unsigned keeps a negative code from being sign-extended where WPARAM is wider
    // than int.
    px::PostThreadMessage(Id(), px::WM_QUIT, static_cast<px::WPARAM>(static_cast<unsigned>(exitCode)), 0);
}

// Defaults for a session without connections of its own: its log lines show zero bytes unless a
// derived class overrides these.
bool CSession::UsesLocalAddress(const std::string&) { return false; }
std::uint32_t CSession::ClientBytesSent() const { return 0; }
std::uint32_t CSession::ClientBytesReceived() const { return 0; }
std::uint32_t CSession::ClientBytesTotal() const { return 0; }
std::uint32_t CSession::ServerBytesSent() const { return 0; }
std::uint32_t CSession::ServerBytesReceived() const { return 0; }
std::uint32_t CSession::ServerBytesTotal() const { return 0; }
std::uint32_t CSession::AllBytesTotal() const { return 0; }

void CSession::TakeNonProxySettings(const CService& service)
{
    // Takes no lock itself; the caller holds the service's settings lock so that action, host and
    // port belong together.
    m_NonProxyRequestAction = service.m_NonProxyRequestAction;
    m_NonProxyRequestHost = service.m_NonProxyRequestHost;
    m_NonProxyRequestPort = service.m_NonProxyRequestPort;
}

void CSession::SetAccessRights(std::shared_ptr<CRight> rights) { m_AccessRights = std::move(rights); }

// Passes through the virtual setter, so an override of SetAccessRights also sees rights taken from
// a service.
void CSession::TakeAccessRights(const CService& service) { SetAccessRights(service.GetSharedAccessRights()); }

void CSession::SetLogTarget(std::uint32_t logOptions, LogFilePtr logFile)
{
    m_LogOptions = logOptions;
    m_LogFile = std::move(logFile);
}

void CSession::TakeLogTarget(const CService& service) { SetLogTarget(service.m_LogOptions, service.GetLogFile()); }

void CSession::SendAccessDenied() {}

std::string CSession::GetDescription() const
{
    // Returns a copy made under the lock; a reference would be read while another thread replaces
    // the text.
    std::lock_guard<std::mutex> g(m_TextLock);
    return m_Description;
}

void CSession::SetDescription(const std::string& description)
{
    std::lock_guard<std::mutex> g(m_TextLock);
    m_Description = description;
}

void CSession::GetHeaderValue(const std::string&, CPXDataObject&) const {}

void CSession::GetSessionValue(std::uint32_t property, CPXDataObject& value) const
{
    switch (property) {
    case 0:
        value.SetText(GetClientAddress());
        return;
    case 1:
        value.SetUnsigned(GetClientPort());
        return;
    case 4:
        value.SetText(GetUserName());
        return;
    case 5:
        value.SetInteger(GetAuthenticationLevel());
        return;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11: {
        CGroupMemberDatabase* database = GetUserDatabase();
        // Without a database, or with a name it does not know, value is left as the caller passed
        // it, unlike an unknown property, which gives 0.
        if (database == nullptr)
            return;
        // Fetched before the database is locked, so the text lock is not taken inside the
        // database's lock.
        std::string userName = GetUserName();
        // Held to the end of the case, because user points into the database and is read further
        // down.
        CGroupMemberDatabase::Guard lock(*database);
        CUser* user = database->GetUser(userName);
        if (user == nullptr)
            return;
        switch (property) {
        case 6: value.SetUnsigned(user->m_ClientSendTraffic); break;
        case 7: value.SetUnsigned(user->m_ClientRecvTraffic); break;
        case 8: value.SetUnsigned(user->m_NonClientSendTraffic); break;
        case 9: value.SetUnsigned(user->m_NonClientRecvTraffic); break;
        case 10: value.SetUnsigned(user->m_TimeOnLine); break;
        // Only property 11 gets here, as the outer switch admits 6 to 11. An invalid balance
        // leaves value untouched.
        default: {
            px::Currency balance = user->UpdateClosingBalance();
            if (!balance.IsValid())
                return;
            // Whole units, truncated toward zero (integer division does).
            std::int64_t units = balance.GetCount() / px::Currency::kScale;
            // Clamped because the value is set as 32 bits: 3000000000 units become 2147483647
            // instead of wrapping to a negative number.
            if (units > INT32_MAX)
                units = INT32_MAX;
            if (units < INT32_MIN)
                units = INT32_MIN;
            value.SetInteger(static_cast<std::int32_t>(units));
            break;
        }
        }
        return;
    }
    default:
        value.SetUnsigned(0);
        return;
    }
}

void CSession::Initialize() {}
void CSession::OnExit() {}

// ---- IPolicySession ----------------------------------------------------------------

std::string CSession::GetUserName() const
{
    std::lock_guard<std::mutex> g(m_TextLock);
    return m_UserName;
}

std::int32_t CSession::GetAuthenticationLevel() const { return m_AuthenticationLevel.load(); }

std::string CSession::GetClientAddress() const
{
    std::lock_guard<std::mutex> g(m_TextLock);
    return m_ClientAddress;
}

void CSession::SetClient(const std::string& address, std::uint32_t port)
{
    {
        std::lock_guard<std::mutex> g(m_TextLock);
        m_ClientAddress = address;
    }
    m_ClientPort.store(port);
}

// ---- the user after a log-in ----------------------------------------------------

void CSession::SetUser(const std::string& userName, std::int32_t level)
{
    {
        std::lock_guard<std::mutex> g(m_TextLock);
        m_UserName = userName;
    }
    m_AuthenticationLevel.store(level);
}

bool CSession::SetMachineUser(const std::string& userName, std::int32_t level)
{
    CMachineMap* table = m_MachineTable.load();
    if (table == nullptr)
        return false;
    // The table's lock keeps the record from going while it is changed.
    CMachineMap::Guard lock(*table);
    CMachine* machine = m_Machine.load();
    if (machine == nullptr)
        return false;
    machine->SetUserName(userName);
    machine->SetAuthenticationLevel(level);
    // Reads the name and level back from the record instead of using the arguments, so session and
    // record agree on what the machine kept.
    SetUser(machine->GetUserName(), machine->GetAuthenticationLevel());
    return true;
}

// ---- machine links -----------------------------------------------------------------

void CSession::AttachToMachine(CMachine* machine, CMachineMap* table, const std::string& userName,
                               std::int32_t level, std::uint32_t number)
{
    {
        std::lock_guard<std::mutex> g(m_TextLock);
        m_UserName = userName;
    }
    m_AuthenticationLevel.store(level);
    // A number set before registration wins: a session carrying 7 that is offered 12 stays 7. Zero
    // means not yet numbered.
    if (m_SessionNumber.load() == 0)
        m_SessionNumber.store(number);
    // The caller holds the table's lock. An EndSession that already sees the table waits for that
    // lock and then finds the machine set too.
    m_MachineTable.store(table);
    m_Machine.store(machine);
}

// A later EndSession then returns at once, writing no lines and posting no quit.
void CSession::MarkEndedByMachine() { m_EndCount.fetch_add(1); }

void CSession::WaitForEndCalls() const
{
    // Polls once a millisecond. Calling this from inside EndSession would never return, since that
    // call is itself counted.
    while (m_EndCalls->load() > 0)
        px::Sleep(1);
}

// ---- idle time-out -------------------------------------------------------------------

namespace {
// One counter for all sessions: a change on any registered session makes every cached earliest
// deadline stale.
std::atomic<std::uint32_t> g_idleSettingsEpoch{0};
} // namespace

std::uint32_t CSession::IdleSettingsEpoch() { return g_idleSettingsEpoch.load(); }

void CSession::SetIdleTimeout(bool on, std::uint32_t seconds)
{
    m_IdleTimeoutOn.store(on ? 1 : 0);
    // Stored before the reset, which computes the deadline from it. The epoch is raised last, so a
    // walk that notices the change finds the new deadline in place.
    m_IdleSeconds.store(seconds);
    ResetIdleTimer();
    // A session not yet held by a machine is taken into account when it is
    // added (CMachine::AddSession reads its deadline after it is attached).
    if (m_Machine.load() != nullptr)
        g_idleSettingsEpoch.fetch_add(1);
}

void CSession::ResetIdleTimer()
{
    // The cap gives at most 2000000 * 1000 = 2000000000 ms, below 2^31 = 2147483648, which the
    // signed comparison in CheckIdleTimeout depends on. The sum may wrap; that is intended.
    std::uint32_t seconds = std::min(m_IdleSeconds.load(), kMaxIdleSeconds);
    m_IdleDeadline.store(px::GetTickCount() + seconds * 1000u);
}

void CSession::CheckIdleTimeout()
{
    if (m_IdleTimeoutOn.load() == 0)
        return;
    // Compared across the wrap of the 32-bit tick: the deadline has passed
    // when now lies less than half the range after it.
    std::uint32_t now = px::GetTickCount();
    // With a deadline of 0xFFFFFF00 and now at 0x10, the difference is 0x110 = 272, so it has
    // passed although now is the smaller number. A tick equal to the deadline does not count as
    // passed. The session may be gone after EndSession.
    if (static_cast<std::int32_t>(now - m_IdleDeadline.load()) > 0)
        EndSession(kExitIdle);
}

std::uint32_t CSession::ElapsedSeconds() const
{
    std::int64_t seconds = px::Time::GetCurrentTime() - m_StartTime;
    // A clock set back after the start would give a negative span, which the cast would turn into
    // a huge number.
    return seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

// ---- access ----------------------------------------------------------------------------

bool CSession::CheckAccess(bool skipRequest)
{
    bool allowed = false;
    try {
        // Missing rights refuse, and so does an exception while they are evaluated: access is
        // granted only on an explicit yes.
        allowed = m_AccessRights != nullptr && m_AccessRights->IsAllowed(*this, skipRequest);
    } catch (...) {
        allowed = false;
    }
    if (allowed)
        return true;
    // The refusal goes out first, while the session still exists. After EndSession it may be gone,
    // so a caller that gets false should only unwind.
    SendAccessDenied();
    std::string description = GetDescription();
    // Passed through "%s" so that a percent sign in the description is not read as a format.
    WriteUserLog(AuditLogKind::FailedAuthorisation, "%s", description.c_str());
    WriteSessionLog(ServiceLogKind::FailedAuthorisation, "%s", description.c_str());
    EndSession(kExitRefused);
    return false;
}

void CSession::CheckDialFirst()
{
    // Without an engine this returns quietly and the caller goes on to connect.
    if (IEngineServices* engine = GetEngineServices())
        engine->CheckDialFirst(*this);
}

// ---- logs --------------------------------------------------------------------------------

void CSession::FillLogFields(SessionLogFields& fields, std::string& client, std::string& user,
                             std::string& description) const
{
    {
        // The lock ends before the byte counts are asked for: those are virtual, and an override
        // reading a text of this session would lock the non-recursive mutex twice.
        std::lock_guard<std::mutex> g(m_TextLock);
        client = m_ClientAddress;
        user = m_UserName;
        description = m_Description;
    }
    fields.client = client;
    fields.user = user;
    fields.description = description;
    fields.number = m_SessionNumber.load();
    fields.bytesToClient = ClientBytesSent();
    fields.bytesFromClient = ClientBytesReceived();
    fields.bytesToServer = ServerBytesSent();
    fields.bytesFromServer = ServerBytesReceived();
    fields.elapsedSeconds = ElapsedSeconds();
}

void CSession::WriteSessionLog(std::uint32_t kind, const char* format, ...)
{
    IEngineServices* engine = GetEngineServices();
    CLogManager* logManager = engine != nullptr ? engine->GetLogManager() : nullptr;
    // Tested before any formatting, so a switched-off kind costs little. With options 219
    // (128+64+16+8+2+1), kind 8 is written and kind 4 is not.
    if (logManager == nullptr || !m_LogFile || (m_LogOptions & kind) == 0)
        return;
    std::va_list args;
    va_start(args, format);
    std::string message = VFormatLogText(format, args);
    va_end(args);
    SessionLogFields fields;
    std::string client, user, description;
    FillLogFields(fields, client, user, description);
    logManager->WriteSessionLog(m_LogFile, m_LogOptions, kind, fields, message);
}

void CSession::EndAfterSocketException(const char* where, const std::string& text)
{
    WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in %s %s - terminating", where, text.c_str());
    EndSession(kExitRefused);
}

void CSession::EndAfterUnknownException(const char* where)
{
    WriteSessionLog(ServiceLogKind::Error, "Caught unknown exception in %s - terminating", where);
    EndSession(kExitRefused);
}

void CSession::WriteUserLog(std::uint32_t kind, const char* format, ...)
{
    IEngineServices* engine = GetEngineServices();
    CLogManager* logManager = engine != nullptr ? engine->GetLogManager() : nullptr;
    CGroupMemberDatabase* database = GetUserDatabase();
    if (logManager == nullptr || database == nullptr)
        return;
    std::va_list args;
    va_start(args, format);
    std::string message = VFormatLogText(format, args);
    va_end(args);
    SessionLogFields fields;
    std::string client, user, description;
    FillLogFields(fields, client, user, description);
    // No option bit is tested here; the kind goes on to the database. The line is filed under the
    // name held at this moment, so lines after a log-in go to the new user.
    database->WriteUserLog(*logManager, user, kind, fields, message);
}

// ---- archive -------------------------------------------------------------------------------

void CSession::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        std::string description, client;
        {
            // Copied first so that the lock is not held while the archive writes.
            std::lock_guard<std::mutex> g(m_TextLock);
            description = m_Description;
            client = m_ClientAddress;
        }
        ar << m_SessionNumber.load() << m_StartTime.Seconds32() << description << client << m_ClientPort.load();
    } else {
        std::uint32_t number = 0, start = 0, port = 0;
        std::string description, client;
        // Must read in exactly the order written above. User, level, idle settings and log target
        // are not stored, so a loaded session keeps its current ones.
        ar >> number >> start >> description >> client >> port;
        m_SessionNumber.store(number);
        m_StartTime = px::Time::FromSeconds32(start);
        SetDescription(description);
        SetClient(client, port);
    }
}
