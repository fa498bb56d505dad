/*
 * Dials, watches and hangs up one dial-up phonebook entry, and loads and saves its settings. Dial
 * holds the process-wide dial sequence while it makes its attempts, and relies on IsConnected, not
 * on the dial call's result, to decide whether the line is up. IsConnected asks the library afresh
 * and records state, handle and status as it goes; CheckIdle uses the same test before it times
 * out an unused link. HangUp and Reset share one disconnect routine and differ in which links they
 * may end. Status changes pass through SetStatus, which logs new texts and broadcasts to
 * administrators through the dialer's host.
 */
#include "dialer/DialerProfile.h"

#include "config/RegistryAccess.h"
#include "dialer/Dialer.h"
#include "dialer/DialerHost.h"
#include "net/PasswordScramble.h"
#include "platform/Archive.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

PX_IMPLEMENT_SERIAL(CDialerProfile, CFilterComponent, 1)

namespace {

constexpr const char* kDefaultName = "New Dialer Profile";
constexpr const char* kAccessRightsDescription = "Users can use this dialer account";

// Formats at most limit characters. vsnprintf returns the length the full text needs, not what it
// wrote, so the result is cut to the smaller of the two: with limit 2047, a text of 3000
// characters comes back as its first 2047. A formatting error gives an empty string.
std::string FormatV(std::size_t limit, const char* format, va_list args)
{
    std::string text(limit + 1, '\0');
    int n = std::vsnprintf(text.data(), text.size(), format, args);
    if (n < 0)
        return std::string();
    text.resize(static_cast<std::size_t>(n) < limit ? static_cast<std::size_t>(n) : limit);
    return text;
}

} // namespace

CDialerProfile::CDialerProfile() : CFilterComponent(kDefaultName, "")
{
    m_AccessRights.SetDescription(kAccessRightsDescription);
    m_Description = GetDescription();
}

CDialerProfile::~CDialerProfile() = default;

// Built from the current fields at each call: user "ann" and entry "Office" give "Account ann at
// Office ", with the trailing space, or "Account ann at Office (disabled)" when AutoConnect is 0.
std::string CDialerProfile::GetDescription()
{
    return "Account " + m_Username + " at " + m_ProfileName + " " + (m_AutoConnect != 0 ? "" : "(disabled)");
}

// ---- log and status ------------------------------------------------------------------

void CDialerProfile::Debug(const char* format, ...)
{
    if (m_Dialer == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(2047, format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in a name or library message is
    // not taken as a format a second time.
    m_Dialer->WriteLog(CDialer::kDebugLine, "%s", text.c_str());
}

void CDialerProfile::Normal(const char* format, ...)
{
    if (m_Dialer == nullptr)
        return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(2047, format, args);
    va_end(args);
    m_Dialer->WriteLog(CDialer::kNormalLine, "%s", text.c_str());
}

// Logs when the text changes, but broadcasts when either the text or the state differs from the
// last announcement. Callers therefore set m_State before calling. The broadcast comes after the
// lock is released, so a host that calls GetStatus in response does not block on it.
void CDialerProfile::SetStatus(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string status = FormatV(kMaxStatus, format, args);
    va_end(args);
    const std::uint32_t state = m_State.load();
    bool textChanged = false;
    {
        std::lock_guard<std::mutex> guard(m_StatusLock);
        // The dial's progress already said "On line to ..." while the state
        // was still off line: the on-line test's same text with the new
        // state is announced too, or administrators would never see it.
        if (status == m_Status && state == m_AnnouncedState)
            return;
        textChanged = status != m_Status;
        m_Status = status;
        m_AnnouncedState = state;
    }
    if (textChanged)
        Debug("%s: %s", m_Name.c_str(), status.c_str());
    if (m_Dialer != nullptr)
        if (IDialerHost* host = m_Dialer->GetHost())
            host->Broadcast(CDialer::kEventDialer, m_Name, std::to_string(state), status);
}

std::string CDialerProfile::GetStatus() const
{
    std::lock_guard<std::mutex> guard(m_StatusLock);
    return m_Status;
}

std::string CDialerProfile::ErrorText(std::uint32_t error) const
{
    return m_Dialer != nullptr ? m_Dialer->ErrorText(error) : "Dial-up error " + std::to_string(error);
}

// ---- dialling -------------------------------------------------------------------------------

void CDialerProfile::Dial()
{
    if (m_Dialer == nullptr || !m_Dialer->IsRasLoaded())
        return;
    // A dial already running elsewhere is waited for; if it brought this
    // profile on line there is nothing more to do.
    if (CDialer::BeginDialSequence()) {
        Debug("Dial called (%s) whilst in dial sequence - waiting", m_Name.c_str());
        if (IsConnected()) {
            // The sequence already belongs to this thread here, so the early return must give it
            // back or later dials would wait for ever.
            CDialer::EndDialSequence();
            return;
        }
    }

    // The copy keeps every attempt, log line and progress text on the same entry name.
    const std::string entry = m_ProfileName;
    PxRasDialParams params{};
    params.size = sizeof params;
    RasCopyField(params.entryName, sizeof params.entryName, entry.c_str());
    params.phoneNumber[0] = '\0';
    RasCopyField(params.userName, sizeof params.userName, m_Username.c_str());
    RasCopyField(params.password, sizeof params.password, m_Password.c_str());
    RasCopyField(params.domain, sizeof params.domain, m_Domain.empty() ? "*" : m_Domain.c_str());
    m_ConnectionStatus.deviceType[0] = '\0';
    m_ConnectionStatus.deviceName[0] = '\0';
    SetStatus("Dialling %s", entry.c_str());
    Normal("Dialling %s", entry.c_str());

    const px::RasLibrary& ras = m_Dialer->Ras();
    // m_Retries is the total number of attempts: 3 means at most three dials, not one and three
    // more, and 0 dials nothing. A stopping dialer prevents the next attempt.
    for (std::uint32_t attempt = 0; attempt < m_Retries && !m_Dialer->IsStopping(); ++attempt) {
        // Each attempt has its own event, shared with the dialer so that it lives as long as
        // either side holds it. It is registered before the library call because progress may
        // arrive before that call returns.
        auto done = std::make_shared<px::Event>(true, false);
        m_Dialer->SetCurrentDial(this, entry, done);
        // While this is set, IsConnected answers false and leaves state and status alone, so
        // checks from elsewhere do not disturb the dial. It must be cleared before the test that
        // follows the wait, which would otherwise never succeed.
        m_Dialling = true;
        m_Connection = 0;

        const px::WindowHandle window = m_Dialer->CallbackWindow();
        PxRasHandle handle = 0;
        std::uint32_t result = 0;
        // With a callback window the call only starts the dial and the end is signalled through
        // the event. Without one there is no notifier, and the call returns when the dial has
        // ended.
        if (window != 0)
            result = ras.Dial(params, &CDialer::DialNotifier, reinterpret_cast<void*>(window), &handle);
        else
            result = ras.Dial(params, nullptr, nullptr, &handle);
        if (result != 0) {
            Debug("RasDial (%s) call failed error %u", m_Name.c_str(), result);
            // A failed start can still leave a handle behind; it is hung up, given time, and hung
            // up once more before the next attempt.
            if (handle != 0) {
                Debug("RasDial (%s) call failed but non-null handle - resetting", m_Name.c_str());
                ras.HangUp(handle);
                m_Dialer->Pause(kFailedStartPauseMs);
                ras.HangUp(handle);
            }
        } else if (window != 0) {
            // Whether the wait was signalled or ran out is not looked at; IsConnected below
            // settles both cases.
            done->Wait(kDialWaitMs);
        } else {
            done->Set();
        }

        m_Dialer->ClearCurrentDial();
        m_Dialling = false;

        if (IsConnected()) {
            Debug("Dial (%s) succeeded", m_Name.c_str());
            // Only a line this program brought up is hung up when idle.
            m_DialledHere = true;
            m_HungUp = false;
            break;
        }
        // A line may come up just after the wait ends, so it is tested again after a pause, and
        // only a second failure resets the connection.
        Debug("Dial (%s) failed (point 1) - waiting", m_Name.c_str());
        m_Dialer->Pause(kFailedAttemptPauseMs);
        if (!IsConnected()) {
            Debug("Dial (%s) failed (point 2)- resetting", m_Name.c_str());
            Reset();
        } else {
            m_DialledHere = true;
            m_HungUp = false;
            break;
        }
    }
    // The next idle check starts a full idle time instead of continuing one left from before the
    // dial.
    m_IdleTiming = false;
    CDialer::EndDialSequence();
}

// More than a query: it updates m_State, the connection handle and the status text. True needs all
// of these: no dial running, the entry among the active connections, a status call that succeeds,
// the connected state and error 0.
bool CDialerProfile::IsConnected()
{
    if (m_Dialling || m_Dialer == nullptr || !m_Dialer->IsRasLoaded())
        return false;
    PxRasConnection connection{};
    if (!m_Dialer->FindConnection(m_ProfileName, connection)) {
        m_State = kOffLine;
        SetStatus("Off-Line");
        return false;
    }
    // A handle not seen before marks a new link, whoever dialled it. Dial and Disconnect zero
    // m_Connection, so the next link counts as new.
    if (connection.handle != m_Connection.load()) {
        m_Connection = connection.handle;
        m_NewConnection = true;
    }
    PxRasConnStatus status{};
    status.size = sizeof status;
    std::uint32_t result = m_Dialer->Ras().GetConnectStatus(connection.handle, &status);
    if (result != 0) {
        m_State = kError;
        SetStatus("%s", ErrorText(result).c_str());
        return false;
    }
    m_ConnectionStatus = status;
    // The text is left as it is here, so the last progress message stays visible while the line is
    // still being set up.
    if (status.state != kRasStateConnected) {
        m_State = kOffLine;
        return false;
    }
    if (status.error == 0) {
        m_State = kOnLine;
        SetStatus("On line to %s", m_ProfileName.c_str());
        return true;
    }
    m_State = kError;
    SetStatus("%s", ErrorText(status.error).c_str());
    return false;
}

void CDialerProfile::HangUp()
{
    Disconnect(false);
}

void CDialerProfile::Reset()
{
    Disconnect(true);
}

// Without reset, only a link marked as dialled here is ended; with reset, any active connection of
// the entry is.
void CDialerProfile::Disconnect(bool reset)
{
    if (m_Dialer == nullptr || !m_Dialer->IsRasLoaded())
        return;
    if (!reset && !m_DialledHere)
        return;
    const std::string entry = m_ProfileName;
    Normal(reset ? "Resetting %s" : "Disconnecting from %s", entry.c_str());
    SetStatus("Disconnecting from %s", entry.c_str());
    const px::RasLibrary& ras = m_Dialer->Ras();
    // All passes run, even after a successful one. Each looks the entry up again, so a connection
    // still listed, or another of the same name, is hung up too.
    for (std::uint32_t pass = 1; pass <= kHangUpPasses; ++pass) {
        PxRasConnection connection{};
        if (!m_Dialer->FindConnection(entry, connection)) {
            Debug(reset ? "Could not find connection to reset (%s) try %u"
                        : "Could not find connection to hangup (%s) try %u",
                  m_Name.c_str(), pass);
            continue;
        }
        std::uint32_t result = ras.HangUp(connection.handle);
        if (result != 0) {
            Debug(reset ? "RasHangUp returned error code %u in Reset" : "RasHangUp returned error code %u", result);
            SetStatus("%s", ErrorText(result).c_str());
        } else {
            bool gone = false;
            // An accepted hang-up may not have finished yet, so the handle is polled until the
            // library calls it invalid. The status is checked before the time limit, so there is
            // at least one check.
            for (std::uint32_t waited = 0;; waited += kHangUpPollMs) {
                PxRasConnStatus status{};
                status.size = sizeof status;
                if (ras.GetConnectStatus(connection.handle, &status) == kRasErrorInvalidHandle) {
                    gone = true;
                    break;
                }
                if (waited >= kHangUpWaitMs)
                    break;
                px::Sleep(kHangUpPollMs);
            }
            if (!gone)
                Debug(reset ? "Timed out of Reset (%s) waiting for RAS" : "Timed out of hangup (%s) waiting for RAS",
                      m_Name.c_str());
        }
        m_Connection = 0;
    }
    // Set before SetStatus, which reports the current state with the text. If the entry is still
    // active, the next IsConnected corrects it.
    m_State = kOffLine;
    SetStatus("Disconnected from %s", entry.c_str());
    m_HungUp = true;
    m_IdleTiming = false;
    if (!reset)
        m_DialledHere = false;
}

// Called repeatedly by the dialer's timer. A link counts as used when a session has its local
// address; if the address cannot be had, the existence of any service counts as use. With
// DisconnectAfter 180, the first unused check sets a deadline 180 seconds ahead and the first
// check at or past it hangs up; use seen in between clears the timing.
void CDialerProfile::CheckIdle()
{
    if (m_Dialer == nullptr || !m_Dialer->IsRasLoaded())
        return;
    IDialerHost* host = m_Dialer->GetHost();
    bool inUse = false;
    PxRasPppIp projection{};
    projection.size = sizeof projection;
    std::uint32_t size = sizeof projection;
    std::uint32_t result =
        m_Dialer->Ras().GetProjectionInfo(m_Connection.load(), kRasProjectionPppIp, &projection, &size);
    if (result != 0) {
        Debug("Could not get PPP projection info - result %u", result);
        inUse = host != nullptr && host->AnyServiceExists();
    } else {
        projection.ipAddress[sizeof projection.ipAddress - 1] = '\0';
        inUse = host != nullptr && host->AnySessionUsesLocalAddress(projection.ipAddress);
    }

    if (IsConnected() && !inUse && m_AutoDisconnect != 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!m_IdleTiming) {
            // The deadline is fixed when timing starts, so a changed DisconnectAfter applies from
            // the next idle period.
            m_IdleDeadline = now + std::chrono::seconds(m_DisconnectAfter);
            m_IdleTiming = true;
        } else if (now >= m_IdleDeadline) {
            Debug("Timing out profile %s", m_Name.c_str());
            HangUp();
            // HangUp returns early for a link not dialled here and leaves the timing set, so it is
            // cleared here and a new period begins.
            m_IdleTiming = false;
        }
        return;
    }
    // Any use restarts the full idle time.
    m_IdleTiming = false;
}

// ---- registry and archive ----------------------------------------------------------------------

void CDialerProfile::SaveToRegistry(const std::string& keyPath)
{
    m_Description = GetDescription();
    CFilterComponent::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "AutoConnect", m_AutoConnect);
    WriteDWORD(keyPath, "AutoDisconnect", m_AutoDisconnect);
    WriteDWORD(keyPath, "DisconnectAfter", m_DisconnectAfter);
    WriteText(keyPath, std::string("ProfileName"), m_ProfileName);
    WriteText(keyPath, std::string("Username"), m_Username);
    // The same function is applied when saving and when loading, so it must undo itself; a
    // replacement without that property would break stored passwords.
    WriteText(keyPath, std::string("Password"), ScramblePassword(m_Password));
    WriteText(keyPath, std::string("Domain"), m_Domain);
    WriteDWORD(keyPath, "Retries", m_Retries);
    m_AccessRights.SaveToRegistry(ChildPath(keyPath, "AccessRights"));
}

void CDialerProfile::LoadFromRegistry(const std::string& keyPath)
{
    CFilterComponent::LoadFromRegistry(keyPath);
    // Missing values give a profile that connects and disconnects automatically, after 180 idle
    // seconds, with three attempts.
    m_AutoConnect = ReadDWORD(keyPath, "AutoConnect", 1);
    m_AutoDisconnect = ReadDWORD(keyPath, "AutoDisconnect", 1);
    m_DisconnectAfter = ReadDWORD(keyPath, "DisconnectAfter", 180);
    m_ProfileName = ReadText(keyPath, "ProfileName", "");
    m_Username = ReadText(keyPath, "Username", "");
    m_Password = ScramblePassword(ReadText(keyPath, "Password", ""));
    m_Domain = ReadText(keyPath, "Domain", "");
    m_Retries = ReadDWORD(keyPath, "Retries", 3);
    m_AccessRights.LoadFromRegistry(ChildPath(keyPath, "AccessRights"));
    if (m_AccessRights.GetDescription().empty())
        m_AccessRights.SetDescription(kAccessRightsDescription);
    m_Description = GetDescription();
}

// The order of the fields is the format, so both branches must change together. The status string
// is read even though it is dropped, because the access rights come straight after it.
void CDialerProfile::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        m_Description = GetDescription();
        CFilterComponent::Serialize(ar);
        ar << m_AutoConnect << m_AutoDisconnect << m_DisconnectAfter << m_ProfileName << m_Username
           << ScramblePassword(m_Password) << m_Domain << m_Retries << GetStatus();
    } else {
        CFilterComponent::Serialize(ar);
        ar >> m_AutoConnect >> m_AutoDisconnect >> m_DisconnectAfter >> m_ProfileName >> m_Username;
        m_Password = ScramblePassword(ar.ReadString());
        ar >> m_Domain >> m_Retries;
        // The status is the engine's own: what an administrator sends back is an old copy.
        ar.ReadString();
        m_Description = GetDescription();
    }
    m_AccessRights.Serialize(ar);
}
