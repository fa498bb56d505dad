/*
 * Drives dial-up lines from a thread with a message loop: InitInstance loads the library and makes
 * a window, and Run hands out timer ticks, remote commands and dial progress. CheckDialFirst dials
 * on the caller's thread, while remote commands are queued and run on worker threads, so the loop
 * stays free to turn progress messages into status texts and to wake the waiting dial. The profile
 * table's lock covers the profiles and the loading and unloading of the library, m_DialLock the
 * current dial, m_SettingsLock the lists, paths and log file. Shutdown wakes the dial before it
 * waits for any lock or thread that dial holds up.
 */
#include "dialer/Dialer.h"

#include "config/RegistryAccess.h"
#include "dialer/DialerHost.h"
#include "framework/Session.h"
#include "log/LogManager.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "platform/Registry.h"
#include "remote/PXDataObject.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>

PX_IMPLEMENT_SERIAL(CDialer, px::Object, 1)

namespace {

// Records a library may report before the dialer stops believing it.
constexpr std::uint32_t kMaxRecords = 4096;
// How long Start waits for the thread's start.
constexpr std::uint32_t kStartWaitMs = 30000;

// The one dial sequence of the process.
std::mutex g_sequenceLock;
// Signalled when a sequence ends; each waiter tests g_sequenceRunning again under g_sequenceLock
// before it goes on.
std::condition_variable g_sequenceEnded;
// True from BeginDialSequence to EndDialSequence. Being a flag and not a mutex held for the whole
// dial, it lets IsDialInProgress answer at once while a dial runs.
bool g_sequenceRunning = false;

std::string FormatV(const char* format, va_list args)
{
    char buffer[2048];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    // A formatting error gives an empty text.
    if (n < 0)
        return std::string();
    // vsnprintf returns the length the whole text would need, not what it wrote. With n = 3000 the
    // buffer holds 2047 characters and the terminator, so the length is cut to 2047.
    return std::string(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                            : sizeof buffer - 1);
}

bool ContainsIgnoringCase(const std::string& text, const std::string& part)
{
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, and a plain char above 127 may
        // be negative, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    // With both strings empty, search returns begin(), which equals end(); the second test keeps
    // that case a match.
    return it != text.end() || part.empty();
}

bool SameIgnoringCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // The loop stops at the first terminator, so the strings are equal only if both end here:
    // "isdn" against "isdn2" compares the terminator with '2' and gives false.
    return *a == *b;
}

std::uint32_t DialEventNumber()
{
    // Registered once, on first use, by whichever thread comes first. The poster (DialNotifier)
    // and the receiver (the window made in InitInstance) must agree on the number, so both take it
    // from here, fallback included.
    static const std::uint32_t number = [] {
        std::uint32_t n = px::RegisterWindowMessage("RasDialEvent");
        return n != 0 ? n : CDialer::kFallbackDialEventMessage;
    }();
    return number;
}

// Unlocks a table taken with TryLock.
struct TableTryLock {
    // The try may fail, so held_ must be tested before the table is touched.
    explicit TableTryLock(const CLockableMap& table) : table_(table), held_(table.TryLock()) {}
    ~TableTryLock()
    {
        // After a failed try the lock belongs to someone else and must not be released here.
        if (held_)
            table_.Unlock();
    }
    const CLockableMap& table_;
    bool held_;
};

// Copies the pointers out, so that a caller may remove entries while it walks the result, as
// Serialize does. The caller must hold the table's lock for as long as it uses the pointers.
// Objects of another class are left out.
std::vector<CDialerProfile*> ProfilesOf(CLockableMap& table)
{
    std::vector<CDialerProfile*> profiles;
    for (auto& [name, object] : table)
        if (auto* profile = px::DynamicCast<CDialerProfile>(object))
            profiles.push_back(profile);
    return profiles;
}

} // namespace

CDialer::CDialer() : m_Profiles(PX_RUNTIME_CLASS(CDialerProfile)) {}

CDialer::~CDialer()
{
    // The thread and the workers use members of this object, so they must have ended before the
    // members are destroyed.
    Stop();
}

void CDialer::SetLibraryPath(const std::string& path)
{
    // The path is read by InitInstance, so a change counts from the next start of the thread. An
    // empty path selects the library's default path.
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    m_LibraryPath = path;
}

// ---- lifecycle ---------------------------------------------------------------------------

bool CDialer::Start()
{
    // m_LifeLock makes Start, Stop and Restart take turns. On a dialer that already runs, Start
    // changes nothing and reports whether the library is loaded.
    std::lock_guard<std::mutex> life(m_LifeLock);
    if (IsRunning())
        return m_RasLoaded.load();
    // Cleared before the thread exists. A stop left over from an earlier run would make
    // StartWorker refuse commands, and SetCurrentDial would end each dial at once.
    m_Stopping = false;
    m_StopEvent.Reset();
    m_Started.Reset();
    if (!CreateThread())
        return false;
    // InitInstance sets the event on success and on failure alike, so the result comes from
    // m_RasLoaded and not from the wait.
    m_Started.Wait(kStartWaitMs);
    return m_RasLoaded.load() && IsRunning();
}

// Ends the workers, then the message loop. The caller holds m_LifeLock, and must not hold the
// table's lock, which a worker needs in order to finish.
void CDialer::EndThread()
{
    // Set before m_DialLock is taken: a dial that registers after the block below sees the flag in
    // SetCurrentDial and is woken there instead.
    m_Stopping = true;
    m_StopEvent.Set();
    {
        std::lock_guard<std::mutex> guard(m_DialLock);
        if (m_DialDone)
            m_DialDone->Set();
    }
    JoinWorkers();
    if (IsRunning()) {
        // WM_QUIT makes GetMessage return false, which takes Run out of its loop and through
        // ExitInstance.
        px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
        Join();
    }
}

// Hangs up and deletes all profiles, then ends the thread and unloads the library. Afterwards the
// table is empty, so profiles must be loaded again before a later Start has anything to dial.
void CDialer::Stop()
{
    std::lock_guard<std::mutex> life(m_LifeLock);
    m_Stopping = true;
    m_StopEvent.Set();
    {
        // The running dial must be woken before the table is locked below. It holds the table
        // until it ends, so locking first would wait for the whole dial.
        std::lock_guard<std::mutex> guard(m_DialLock);
        if (m_DialDone)
            m_DialDone->Set();
    }
    JoinWorkers();
    {
        CLockableMap::Guard lock(m_Profiles);
        // Lines are hung up while the library is still loaded; EndThread and Unload follow.
        if (m_RasLoaded) {
            for (CDialerProfile* profile : ProfilesOf(m_Profiles)) {
                if (profile->IsConnected()) {
                    WriteLog(kDebugLine, "Hanging up profile %s", profile->m_Name.c_str());
                    profile->HangUp();
                }
            }
        }
        m_Profiles.DeleteAll();
    }
    // Repeats the stop signals, which does no harm, and finds the workers already joined; what is
    // left for it is the message loop.
    EndThread();
    // Unloading under the table's lock keeps the library in place for a CheckDialFirst that is in
    // the middle of a dial. One that was waiting for the lock tests m_RasLoaded again once it has
    // it.
    CLockableMap::Guard lock(m_Profiles);
    m_RasLoaded = false;
    m_Ras.Unload();
}

// Replaces the thread and the library but, unlike Stop, keeps the profiles and does not hang up.
// It must be called from a thread other than the dialer's own, since EndThread waits for that one
// to finish.
void CDialer::Restart()
{
    {
        std::lock_guard<std::mutex> life(m_LifeLock);
        EndThread();
        CLockableMap::Guard lock(m_Profiles);
        m_RasLoaded = false;
        m_Ras.Unload();
    }
    // Called after the block has released m_LifeLock, because Start locks it again and a
    // std::mutex cannot be locked twice by one thread.
    Start();
}

// Sets up the log, library, window and timer, in that order. Each way out must set m_Started, or
// Start would sit out its full wait.
bool CDialer::InitInstance()
{
    try {
        m_ExceptionCount = 0;
        m_Ticks = 0;
        // The log first, so that a library that cannot be used says so there.
        ReopenLog();
        std::string path;
        {
            std::lock_guard<std::mutex> guard(m_SettingsLock);
            path = m_LibraryPath.empty() ? px::RasLibrary::DefaultPath() : m_LibraryPath;
        }
        px::RasLibrary::LoadResult loaded;
        {
            CLockableMap::Guard lock(m_Profiles);
            loaded = m_Ras.Load(path);
        }
        if (loaded == px::RasLibrary::kLibraryMissing) {
            WriteLog(kNormalLine, "could not load library RASAPI32 - RAS is not installed");
            m_Started.Set();
            return false;
        }
        if (loaded == px::RasLibrary::kEntryPointMissing) {
            WriteLog(kNormalLine, "Error getting process addresses in RASAPI32 - check the version of this DLL");
            m_Started.Set();
            return false;
        }
        m_DialEventMessage = DialEventNumber();
        px::WindowHandle window =
            px::CreateWindow(kWindowTitle, [this](px::WindowHandle, std::uint32_t message, px::WPARAM wParam,
                                                  px::LPARAM lParam) -> px::LRESULT {
                // The parameters are in the order in which DialNotifier posts them: the state,
                // then the error.
                if (message == m_DialEventMessage)
                    OnDialEvent(static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam));
                return 0;
            });
        m_Window = window;
        // Without a window, progress messages have nowhere to arrive, so dialing is marked as
        // synchronous.
        m_Synchronous = window == 0;
        if (m_TimerInterval.load() == 0)
            m_TimerInterval = 2;
        // A timer without a window sends WM_TIMER to the thread itself, so it reaches
        // OnThreadMessage and not the window's handler. The returned number tells it from other
        // timers.
        m_TimerId = px::SetTimer(0, 0, kTimerMs);
        // Set after the window and the timer, because CheckDialFirst and DialCommand turn away
        // callers until it is true.
        m_RasLoaded = true;
        RefreshPhonebook();
        WriteLog(kDebugLine, "Dialer thread started");
    } catch (...) {
        WriteLog(kNormalLine, "Caught unknown exception in CDialer::InitInstance - dialing will be disabled");
        {
            // Undoes the steps above, so that a half-finished start looks like one without a
            // library.
            CLockableMap::Guard lock(m_Profiles);
            m_RasLoaded = false;
            m_Ras.Unload();
        }
        if (m_Window.load() != 0)
            px::DestroyWindow(m_Window.exchange(0));
        m_Started.Set();
        return false;
    }
    m_Started.Set();
    return true;
}

int CDialer::Run()
{
    px::Message msg;
    for (;;) {
        // The try is inside the loop, so an exception from one message does not end the thread.
        try {
            if (!px::GetMessage(msg))
                break;
            // Timer ticks and posted commands carry no window, and DispatchMessage would have no
            // handler for them.
            if (msg.window == 0)
                OnThreadMessage(msg);
            else
                px::DispatchMessage(msg);
        } catch (...) {
            // OnTimer sets the count back to 0, so it measures the exceptions since the last tick,
            // not since the start.
            ++m_ExceptionCount;
            WriteLog(kNormalLine, "Caught unknown exception in CDialer main thread loop (%u this second)",
                     m_ExceptionCount);
            if (m_ExceptionCount >= kExceptionsBeforeRestart) {
                WriteLog(kNormalLine, "********* Too many exceptions in CDialer::Run - restarting thread *******");
                m_ExceptionCount = 0;
                // The host is asked to restart because this thread cannot wait for its own end.
                // Without a host the loop simply goes on.
                if (IDialerHost* host = m_Host.load())
                    host->RestartDialer();
            }
        }
    }
    return ExitInstance();
}

// Handles messages addressed to the thread and returns whether the message was one of its kinds.
bool CDialer::OnThreadMessage(const px::Message& msg)
{
    if (msg.message == px::WM_TIMER) {
        if (static_cast<std::uint32_t>(msg.wParam) == m_TimerId)
            OnTimer();
        return true;
    }
    if (msg.message == WM_DIALER_COMMAND) {
        Command command;
        {
            // The command comes from the queue, not from the message, whose parameters are not
            // read. Commands run in the order they were queued, and the lock is released before a
            // worker is started.
            std::lock_guard<std::mutex> guard(m_CommandLock);
            // A stray 1087 finds nothing to do.
            if (m_Commands.empty())
                return true;
            command = std::move(m_Commands.front());
            m_Commands.pop_front();
        }
        StartWorker(std::move(command));
        return true;
    }
    return false;
}

// Releases what InitInstance made, on the same thread. The exchange empties m_Window in one step,
// so no other reader picks up the handle of a window being destroyed.
int CDialer::ExitInstance()
{
    if (m_TimerId != 0) {
        px::KillTimer(0, m_TimerId);
        m_TimerId = 0;
    }
    if (px::WindowHandle window = m_Window.exchange(0))
        px::DestroyWindow(window);
    if (m_RasLoaded)
        WriteLog(kDebugLine, "Dialer thread stopping");
    return 0;
}

void CDialer::OnTimer()
{
    if (m_Stopping)
        return;
    // Starts a new count of exceptions for Run.
    m_ExceptionCount = 0;
    const std::uint32_t tick = ++m_Ticks;
    try {
        // With a period of N above 1 this is true for ticks 1, N + 1, 2N + 1 and so on. The two
        // parts have a try each, so a failing refresh does not keep idle lines from being checked.
        if (tick % kPhonebookRefreshTicks == 1)
            RefreshPhonebook();
    } catch (...) {
        WriteLog(kNormalLine, "Caught unknown exception in CDialer::OnTimer part 1 - ignoring");
    }
    try {
        std::uint32_t interval = m_TimerInterval.load();
        // LoadFromRegistry stores the value as it finds it, so 0 is possible here and would divide
        // by zero below. With an interval of 2, ticks 2, 4 and 6 check the lines.
        if (interval == 0)
            interval = 2;
        if (tick % interval == 0) {
            // A dial holds the table until it ends, and its progress comes
            // through this thread: waiting for the table here would hold the
            // dial up to its time-out. A busy tick is skipped.
            TableTryLock lock(m_Profiles);
            if (lock.held_)
                for (CDialerProfile* profile : ProfilesOf(m_Profiles))
                    if (profile->IsConnected())
                        profile->CheckIdle();
        }
    } catch (...) {
        WriteLog(kNormalLine, "Caught unknown exception in CDialer::OnTimer part 2 - ignoring");
    }
}

// ---- dial progress ----------------------------------------------------------------------------

void CDialer::DialNotifier(void* context, PxRasHandle, std::uint32_t state, std::uint32_t error)
{
    // The context must be the handle of the dialer's window. Posting returns without waiting for
    // the handler, so the status is worked out later, on the dialer thread, in OnDialEvent.
    px::PostMessage(reinterpret_cast<px::WindowHandle>(context), DialEventNumber(), state, error);
}

// Turns a progress report into the profile's status and sets m_DialDone when the dial has ended:
// on an error, when connected, or when disconnected. m_DialLock is held throughout, so SetStatus
// must not lead back to SetCurrentDial or ClearCurrentDial.
void CDialer::OnDialEvent(std::uint32_t state, std::uint32_t error)
{
    std::lock_guard<std::mutex> guard(m_DialLock);
    CDialerProfile* profile = m_DialProfile;
    // A report that arrives after ClearCurrentDial belongs to a dial that is over and is dropped.
    if (profile == nullptr)
        return;
    const char* entry = m_DialEntry.c_str();
    if (error != 0) {
        // The text goes in as an argument, since a percent sign in it would be taken for a
        // conversion if it were the format.
        profile->SetStatus("%s", ErrorText(error).c_str());
        m_DialDone->Set();
        return;
    }
    switch (state) {
    case kRasStateOpenPort:
        profile->SetStatus("Opening Port");
        break;
    case kRasStatePortOpened:
        profile->SetStatus("Port Opened");
        break;
    case kRasStateConnectDevice: {
        PxRasConnection connection{};
        PxRasConnStatus status{};
        status.size = sizeof status;
        // The message carries a state and an error but no connection handle, so the connection is
        // looked up by its entry name. If that fails, the previous status stays.
        if (!FindConnection(m_DialEntry, connection) || m_Ras.GetConnectStatus(connection.handle, &status) != 0)
            break;
        status.deviceType[sizeof status.deviceType - 1] = '\0';
        status.deviceName[sizeof status.deviceName - 1] = '\0';
        // Device types outside these lists leave the status as it was.
        if (SameIgnoringCase(status.deviceType, "modem") || SameIgnoringCase(status.deviceType, "pad") ||
            SameIgnoringCase(status.deviceType, "null"))
            profile->SetStatus("Connecting to %s", status.deviceName);
        else if (SameIgnoringCase(status.deviceType, "isdn"))
            profile->SetStatus("Connecting (ISDN) to %s", status.deviceName);
        else if (SameIgnoringCase(status.deviceType, "switch"))
            profile->SetStatus("Postconnecting through %s", status.deviceName);
        break;
    }
    case kRasStateDeviceConnected:
        profile->SetStatus("Connected");
        break;
    case kRasStateAllDevicesConnected:
        profile->SetStatus("All devices connected");
        break;
    case kRasStateAuthenticate:
        profile->SetStatus("Verifying username and password");
        break;
    case kRasStateAuthRetry:
        profile->SetStatus("Retry Authentication");
        break;
    case kRasStateAuthChangePassword:
        profile->SetStatus("Change Password");
        break;
    case kRasStateAuthProject:
        profile->SetStatus("Registering your computer on the network");
        break;
    case kRasStateAuthLinkSpeed:
        profile->SetStatus("Calculating Link Speed");
        break;
    case kRasStateReAuthenticate:
        profile->SetStatus("Re-authenticating");
        break;
    case kRasStateConnected:
        profile->SetStatus("On line to %s", entry);
        m_DialDone->Set();
        break;
    case kRasStateDisconnected:
        profile->SetStatus("Disconnected");
        m_DialDone->Set();
        break;
    // Other states change nothing, and the dial goes on waiting.
    default:
        break;
    }
}

// Waits until no other dial sequence runs in the process, then claims the turn. Each call needs
// one EndDialSequence, also after an exception, or later dials wait forever. The result true means
// that another sequence ran in between, so what the caller knew about the lines may be out of
// date.
bool CDialer::BeginDialSequence()
{
    std::unique_lock<std::mutex> guard(g_sequenceLock);
    bool waited = false;
    // A loop, because another waiter may have claimed the turn first and a condition variable may
    // wake without a signal.
    while (g_sequenceRunning) {
        waited = true;
        g_sequenceEnded.wait(guard);
    }
    g_sequenceRunning = true;
    return waited;
}

void CDialer::EndDialSequence()
{
    {
        std::lock_guard<std::mutex> guard(g_sequenceLock);
        g_sequenceRunning = false;
    }
    g_sequenceEnded.notify_all();
}

// Covers the dials of every CDialer in the process, and the answer may be out of date as soon as
// it is returned.
bool CDialer::IsDialInProgress() const
{
    std::lock_guard<std::mutex> guard(g_sequenceLock);
    return g_sequenceRunning;
}

// Makes profile the receiver of progress reports. done must not be null, because OnDialEvent sets
// it without a test while a profile is registered.
void CDialer::SetCurrentDial(CDialerProfile* profile, const std::string& entryName, std::shared_ptr<px::Event> done)
{
    std::lock_guard<std::mutex> guard(m_DialLock);
    m_DialProfile = profile;
    m_DialEntry = entryName;
    m_DialDone = std::move(done);
    // Stop and EndThread may have looked for an event before this one was registered; setting it
    // here keeps the dial from waiting through a shutdown.
    if (m_Stopping)
        m_DialDone->Set();
}

// Must run before the profile can be deleted, because OnDialEvent writes to it for as long as it
// is registered.
void CDialer::ClearCurrentDial()
{
    std::lock_guard<std::mutex> guard(m_DialLock);
    m_DialProfile = nullptr;
    m_DialEntry.clear();
    m_DialDone.reset();
}

bool CDialer::Pause(std::uint32_t ms)
{
    // True when the whole time has passed, false when a stop cut the wait short and the caller
    // should give up.
    return m_StopEvent.Wait(ms) == px::WAIT_TIMEOUT;
}

// ---- CheckDialFirst ------------------------------------------------------------------------------

void CDialer::CheckDialFirst(CSession& session)
{
    if (!m_RasLoaded)
        return;
    // Noted here and thrown after the try block, since a throw inside it would be swallowed by the
    // catch-all. By then the table is unlocked as well.
    const char* failure = nullptr;
    try {
        std::string host;
        auto* twoEnd = dynamic_cast<CTwoEndTCPSession*>(&session);
        // A session that does not connect directly is judged by its proxy, the machine it really
        // connects to.
        if (twoEnd != nullptr && twoEnd->GetConnectMethod() != CTwoEndTCPSession::kConnectDirect) {
            host = twoEnd->GetProxyServer();
        } else {
            CPXDataObject value;
            session.GetSessionValue(2, value);
            host = value.GetText();
        }
        for (const std::string& site : GetLocalSites()) {
            // Host names are not case-sensitive.
            if (ContainsIgnoringCase(host, site)) {
                WriteLog(kDebugLine, "Local site %s not dialed - matched on %s", host.c_str(), site.c_str());
                return;
            }
        }
        const std::string description = session.GetDescription();
        // Held through the dial. A second session waits here and then usually finds the line up in
        // the first loop below, so it does not dial again.
        CLockableMap::Guard lock(m_Profiles);
        // Tested again because the library may have been unloaded while this call waited for the
        // lock.
        if (!m_RasLoaded)
            return;
        std::vector<CDialerProfile*> profiles = ProfilesOf(m_Profiles);
        // An empty table ends here too, as none_of is true for no elements. The session then goes
        // on without a dial and without an error.
        if (std::none_of(profiles.begin(), profiles.end(),
                         [](CDialerProfile* p) { return p->m_AutoConnect != 0; })) {
            WriteLog(kNormalLine, "All profiles disabled - not dialing");
            return;
        }
        for (CDialerProfile* profile : profiles) {
            // A line that is already up serves the session even if its profile is not set to dial
            // by itself.
            if (profile->IsConnected() && profile->m_AccessRights.IsAllowed(session, false)) {
                WriteLog(kDebugLine, "Profile %s on line and grants access for %s", profile->m_Name.c_str(),
                         description.c_str());
                return;
            }
        }
        CDialerProfile* chosen = nullptr;
        for (CDialerProfile* profile : profiles) {
            // The first match in table order is taken, and no other profile is tried if its dial
            // fails.
            if (profile->m_AutoConnect != 0 && profile->m_AccessRights.IsAllowed(session, false)) {
                chosen = profile;
                break;
            }
        }
        if (chosen == nullptr) {
            WriteLog(kNormalLine, "No acceptable dialer profiles - request denied for %s", description.c_str());
            failure = kNoAccessText;
        } else {
            WriteLog(kNormalLine, "Dialing profile %s", chosen->m_Name.c_str());
            WriteLog(kDebugLine, "Dialing profile %s", chosen->m_Name.c_str());
            chosen->Dial();
            // Dial returns nothing that is used here; whether it worked is read from the profile.
            if (!chosen->IsConnected()) {
                WriteLog(kNormalLine, "Profile %s failed connection", chosen->m_Name.c_str());
                failure = kFailedText;
            }
        }
    } catch (...) {
        // An unexpected exception lets the session go on; just the two noted failures refuse it.
        WriteLog(kNormalLine, "Caught unknown exception in CDialer::CheckDialFirst - ignoring");
        return;
    }
    if (failure != nullptr)
        throw X1SocketException(0, failure);
}

// ---- remote commands ------------------------------------------------------------------------------

void CDialer::StoreSettings(px::Archive& ar)
{
    Serialize(ar);
}

void CDialer::LoadSettings(px::Archive& ar)
{
    try {
        Serialize(ar);
    } catch (...) {
        // A load that breaks off may already have stored a new logging switch, so the log is
        // brought into line before the same exception goes on.
        ReopenLog();
        throw;
    }
    ReopenLog();
}

CDialer::CommandResult CDialer::DialCommand(const std::string& profileName, std::uint32_t action)
{
    if (action != kResetProfile && action != kDialProfile)
        return CommandResult::kBadAction;
    if (!m_RasLoaded || !IsRunning())
        return CommandResult::kNotRunning;
    // First: a dial holds the profile table until it ends.
    if (IsDialInProgress()) {
        // Ignored: the administrator hears so instead of a silent "done".
        if (IDialerHost* host = m_Host.load())
            host->Broadcast(kEventDialer, profileName, std::to_string(CDialerProfile::kOffLine),
                            DialInProgressText(action));
        return CommandResult::kDialInProgress;
    }
    {
        // Checks that the name exists now. The profile can be gone before the command runs, so the
        // queue carries the name and RunCommand looks it up again.
        CLockableMap::Guard lock(m_Profiles);
        if (FindProfile(profileName) == nullptr)
            return CommandResult::kNoSuchProfile;
    }
    {
        // Queued before the message is posted: the thread may handle the message at once, and one
        // that finds the queue empty is dropped.
        std::lock_guard<std::mutex> guard(m_CommandLock);
        m_Commands.push_back(Command{profileName, action});
    }
    if (!px::PostThreadMessage(Id(), WM_DIALER_COMMAND, action, 0)) {
        // A command left in the queue without its message would be run by the next message, in
        // place of that message's own.
        std::lock_guard<std::mutex> guard(m_CommandLock);
        if (!m_Commands.empty())
            m_Commands.pop_back();
        return CommandResult::kNotRunning;
    }
    return CommandResult::kPosted;
}

const char* CDialer::DialInProgressText(std::uint32_t action)
{
    return action == kResetProfile ? "Dial in progress - hang up ignored" : "Dial in progress - dial ignored";
}

// Runs the command on a thread of its own, because a dial waits for progress that arrives through
// the loop calling this method. Finished workers are cleared away first.
void CDialer::StartWorker(Command command)
{
    std::lock_guard<std::mutex> guard(m_WorkerLock);
    for (auto it = m_Workers.begin(); it != m_Workers.end();) {
        if (it->done->load()) {
            // done is the last thing a worker sets, so this join returns almost at once and does
            // not hold up the loop.
            it->thread.join();
            it = m_Workers.erase(it);
        } else {
            ++it;
        }
    }
    // Tested under m_WorkerLock. JoinWorkers takes the list under the same lock after m_Stopping
    // is set, so no worker can be added once it has done so.
    if (m_Stopping)
        return;
    // Shared by the list entry and the thread, so the flag lives as long as either needs it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_Workers.push_back(Worker{std::thread([this, command = std::move(command), done] {
                                   // An exception that left a std::thread's function would end the
                                   // process.
                                   try {
                                       RunCommand(command);
                                   } catch (...) {
                                   }
                                   done->store(true);
                               }),
                               done});
}

void CDialer::RunCommand(const Command& command)
{
    // The profile is looked up under the table's lock, which keeps an upload
    // from deleting it while it is dialled or hung up.
    CLockableMap::Guard lock(m_Profiles);
    // The wait for the table can be long, so the state is tested again after it.
    if (m_Stopping || !m_RasLoaded)
        return;
    CDialerProfile* profile = FindProfile(command.profile);
    if (profile == nullptr)
        return;
    if (command.action == kDialProfile)
        profile->Dial();
    else
        profile->Reset();
}

void CDialer::JoinWorkers()
{
    // The list is taken out first, so that m_WorkerLock is free during the joins. StartWorker
    // would otherwise block the message loop until the last dial ended. The caller must not hold
    // the table's lock, which RunCommand needs.
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> guard(m_WorkerLock);
        workers.swap(m_Workers);
    }
    for (Worker& worker : workers)
        worker.thread.join();
}

// ---- profiles and settings -------------------------------------------------------------------------

CDialerProfile* CDialer::AddProfile(std::unique_ptr<CDialerProfile> profile)
{
    if (profile == nullptr)
        return nullptr;
    // The table takes over the profile under its m_Name, which must be set before the call. The
    // returned pointer can be relied on while the caller holds the table's lock.
    CLockableMap::Guard lock(m_Profiles);
    CDialerProfile* added = profile.release();
    added->SetDialer(this);
    px::Object* replaced = m_Profiles.SetAt(added->m_Name, added);
    // SetAt hands back the profile that had this name, and it is deleted here, unless the same
    // object was put in again.
    if (replaced != nullptr && replaced != added)
        delete replaced;
    return added;
}

// Callers that go on to use the result must hold the table's lock themselves, as the one taken
// here ends with the call. It may be taken again by the thread that already has it.
CDialerProfile* CDialer::FindProfile(const std::string& name)
{
    CLockableMap::Guard lock(m_Profiles);
    return px::DynamicCast<CDialerProfile>(m_Profiles.Lookup(name));
}

px::StringList CDialer::GetLocalSites() const
{
    // Returns a copy, so the caller can walk the list without holding the lock.
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    return m_LocalSites;
}

void CDialer::SetLocalSites(const px::StringList& sites)
{
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    m_LocalSites = sites;
}

px::StringList CDialer::GetPhonebookEntries() const
{
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    return m_PhonebookEntries;
}

// ---- log ---------------------------------------------------------------------------------------------

void CDialer::ReopenLog()
{
    // The file is opened before m_SettingsLock is taken, so that slow file access does not hold up
    // readers of the settings. If it cannot be opened, logging is switched off.
    LogFilePtr file;
    if (m_LoggingEnabled.load() != 0) {
        const std::string directory = ReadText("Settings", "LogFileDirectory", "Logs");
        file = CLogFile::Open(directory, "Dialer");
        if (!file)
            m_LoggingEnabled = 0;
    }
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    m_LogFile = std::move(file);
}

LogFilePtr CDialer::GetLogFile() const
{
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    return m_LogFile;
}

void CDialer::WriteLog(std::uint32_t type, const char* format, ...)
{
    // type is a bit in m_LogOptions, and lines of a type that is not selected are dropped before
    // any formatting.
    if ((m_LogOptions.load() & type) == 0)
        return;
    va_list args;
    va_start(args, format);
    std::string message = FormatV(format, args);
    va_end(args);
    LogLine(type, message);
}

void CDialer::LogLine(std::uint32_t type, const std::string& message)
{
    // Takes its own pointer to the file, since ReopenLog may replace m_LogFile meanwhile. Without
    // a file, a host or a log manager the line is dropped.
    LogFilePtr file = GetLogFile();
    IDialerHost* host = m_Host.load();
    CLogManager* log = host != nullptr ? host->GetLogManager() : nullptr;
    if (!file || log == nullptr)
        return;
    const std::string time = log->TimeText();
    if (type == kDebugLine)
        log->Write(file, "%s\tDebug:\t%s\r\n", time.c_str(), message.c_str());
    else
        log->Write(file, "%s\t%s\r\n", time.c_str(), message.c_str());
}

// ---- the library ------------------------------------------------------------------------------------------

std::vector<PxRasConnection> CDialer::EnumConnections()
{
    std::vector<PxRasConnection> connections;
    if (!m_Ras.IsLoaded())
        return connections;
    // The first call offers room for one record. If that is too little, the library reports the
    // bytes it needs: for three records, 3 + 1 = 4 are offered in the second call, the extra one
    // for a line that comes up in between. A second failure is not retried.
    std::vector<PxRasConnection> buffer(1);
    // The library takes the structure's size from the record, so it must be filled in before the
    // call.
    buffer[0].size = sizeof(PxRasConnection);
    std::uint32_t bytes = sizeof(PxRasConnection);
    std::uint32_t count = 0;
    std::uint32_t result = m_Ras.EnumConnections(buffer.data(), &bytes, &count);
    if (result == kRasErrorBufferTooSmall) {
        std::uint32_t records = bytes / sizeof(PxRasConnection) + 1;
        if (records > kMaxRecords)
            records = kMaxRecords;
        buffer.assign(records, PxRasConnection{});
        for (PxRasConnection& record : buffer)
            record.size = sizeof(PxRasConnection);
        bytes = records * sizeof(PxRasConnection);
        count = 0;
        result = m_Ras.EnumConnections(buffer.data(), &bytes, &count);
    }
    if (result == kRasErrorNotEnoughMemory) {
        WriteLog(kNormalLine, "Not enough memory to enum connections in CDialer::EnumConnections()");
        return connections;
    }
    if (result != 0) {
        WriteLog(kNormalLine, "Error in RasEnumConnections (code %u) returning 0", result);
        return connections;
    }
    // The loop must stay inside the buffer, whatever count the library reports.
    count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(buffer.size()));
    for (std::uint32_t i = 0; i < count; ++i) {
        PxRasConnection record = buffer[i];
        record.entryName[sizeof record.entryName - 1] = '\0';
        record.deviceType[sizeof record.deviceType - 1] = '\0';
        record.deviceName[sizeof record.deviceName - 1] = '\0';
        connections.push_back(record);
    }
    return connections;
}

// Compares names exactly, letter case included. found is left untouched when the result is false,
// which also covers a failed enumeration.
bool CDialer::FindConnection(const std::string& entryName, PxRasConnection& found)
{
    for (const PxRasConnection& connection : EnumConnections()) {
        if (entryName == connection.entryName) {
            found = connection;
            return true;
        }
    }
    return false;
}

void CDialer::RefreshPhonebook()
{
    WriteLog(kDebugLine, "Refreshing OS phonebook entries");
    // Filled in two calls, as in EnumConnections. After an error the list is still empty and
    // replaces the old one below.
    px::StringList names;
    if (m_Ras.IsLoaded()) {
        std::vector<PxRasEntryName> buffer(1);
        buffer[0].size = sizeof(PxRasEntryName);
        std::uint32_t bytes = sizeof(PxRasEntryName);
        std::uint32_t count = 0;
        std::uint32_t result = m_Ras.EnumEntries(buffer.data(), &bytes, &count);
        if (result == kRasErrorBufferTooSmall) {
            std::uint32_t records = bytes / sizeof(PxRasEntryName) + 1;
            if (records > kMaxRecords)
                records = kMaxRecords;
            buffer.assign(records, PxRasEntryName{});
            for (PxRasEntryName& record : buffer)
                record.size = sizeof(PxRasEntryName);
            bytes = records * sizeof(PxRasEntryName);
            count = 0;
            result = m_Ras.EnumEntries(buffer.data(), &bytes, &count);
        }
        if (result == 0) {
            count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(buffer.size()));
            for (std::uint32_t i = 0; i < count; ++i) {
                buffer[i].entryName[sizeof buffer[i].entryName - 1] = '\0';
                names.AddTail(buffer[i].entryName);
            }
        }
    }
    std::lock_guard<std::mutex> guard(m_SettingsLock);
    m_PhonebookEntries = names;
}

std::string CDialer::ErrorText(std::uint32_t error) const
{
    char buffer[kRasErrorTextSize] = {};
    if (m_Ras.GetErrorString(error, buffer, sizeof buffer) == 0) {
        buffer[sizeof buffer - 1] = '\0';
        return buffer;
    }
    // When the library has no text for error 5, the result is "Dial-up error 5".
    return "Dial-up error " + std::to_string(error);
}

// ---- registry and archive -------------------------------------------------------------------------------------

void CDialer::SaveToRegistry(const std::string& keyPath)
{
    const std::string profilesKey = ChildPath(keyPath, "Profiles");
    const std::string sitesKey = ChildPath(keyPath, "LocalSites");
    CLockableMap::Guard lock(m_Profiles);
    // Keys of profiles no longer in the table are removed, or the next load would bring them back.
    for (const std::string& child : EnumerateSubKeys(profilesKey))
        if (!m_Profiles.Contains(child))
            DeleteKeyTree(ChildPath(profilesKey, child));
    for (CDialerProfile* profile : ProfilesOf(m_Profiles))
        profile->SaveToRegistry(ChildPath(profilesKey, profile->m_Name));
    // Each site is the name of a value whose data, 0, is not read back. Deleting the key first
    // removes sites that have left the list.
    DeleteKeyTree(sitesKey);
    {
        px::StringList sites = GetLocalSites();
        px::RegKey key = OpenSettingsKey(sitesKey);
        for (const std::string& site : sites)
            WriteDWORD(sitesKey, site, 0);
    }
    WriteDWORD(keyPath, "LoggingEnabled", m_LoggingEnabled.load());
    WriteDWORD(keyPath, "LogOptions", m_LogOptions.load());
    WriteDWORD(keyPath, "TimerInterval", m_TimerInterval.load());
}

void CDialer::LoadFromRegistry(const std::string& keyPath)
{
    m_LoggingEnabled = ReadDWORD(keyPath, "LoggingEnabled", 1);
    m_LogOptions = ReadDWORD(keyPath, "LogOptions", 1);
    m_TimerInterval = ReadDWORD(keyPath, "TimerInterval", 2);

    px::StringList sites;
    {
        px::RegKey key = OpenSettingsKey(ChildPath(keyPath, "LocalSites"));
        std::string name;
        // Values are numbered from 0, and the first number that cannot be read ends the list.
        for (std::uint32_t i = 0; key.EnumValue(i, &name) == px::ERROR_SUCCESS; ++i)
            if (name.size() <= 512)
                sites.AddTail(name);
    }
    SetLocalSites(sites);

    const std::string profilesKey = ChildPath(keyPath, "Profiles");
    CLockableMap::Guard lock(m_Profiles);
    // Adds and updates profiles but removes none: one in the table without a key here stays.
    for (const std::string& child : EnumerateSubKeys(profilesKey)) {
        if (child.size() > 512)
            continue;
        // A profile already in the table is loaded in place: its line, and
        // whether it was dialled here, stay known.
        if (CDialerProfile* existing = FindProfile(child)) {
            existing->LoadFromRegistry(ChildPath(profilesKey, child));
            existing->m_Name = child;
            continue;
        }
        auto profile = std::make_unique<CDialerProfile>();
        profile->LoadFromRegistry(ChildPath(profilesKey, child));
        // The table is keyed by the key's name, which a save derives from Name.
        profile->m_Name = child;
        AddProfile(std::move(profile));
    }
}

// Both directions must keep the same order: the count, each name with its profile, the phonebook,
// the sites, the three numbers. The table stays locked throughout, so a load waits for a running
// dial.
void CDialer::Serialize(px::Archive& ar)
{
    CLockableMap::Guard lock(m_Profiles);
    if (ar.IsStoring()) {
        std::vector<CDialerProfile*> profiles = ProfilesOf(m_Profiles);
        ar << static_cast<std::uint32_t>(profiles.size());
        for (CDialerProfile* profile : profiles) {
            // The name goes ahead of the profile's own data because a load needs it to choose the
            // object that reads that data.
            ar << profile->m_Name;
            profile->Serialize(ar);
        }
        GetPhonebookEntries().Serialize(ar);
        GetLocalSites().Serialize(ar);
        ar << m_LoggingEnabled.load() << m_LogOptions.load() << m_TimerInterval.load();
        return;
    }
    std::uint32_t count = 0;
    ar >> count;
    // Every profile takes more than a byte: a count beyond what is left is a lie.
    if (count > ar.Remaining())
        throw px::ArchiveException(px::ArchiveException::endOfFile, "dialer profile count");
    std::vector<std::string> received;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = ar.ReadString();
        // A known profile is read in place and keeps its object. A name that occurs twice finds
        // the profile added the first time and overwrites it.
        CDialerProfile* profile = FindProfile(name);
        std::unique_ptr<CDialerProfile> fresh;
        if (profile == nullptr) {
            fresh = std::make_unique<CDialerProfile>();
            profile = fresh.get();
        }
        profile->Serialize(ar);
        // The table's key and the profile's name stay one.
        profile->m_Name = name;
        if (fresh)
            AddProfile(std::move(fresh));
        received.push_back(name);
    }
    // Read even when it is not used, because the sites and numbers come after it in the archive.
    px::StringList phonebook;
    phonebook.Serialize(ar);
    // A dialer with a library keeps the library's list, not a client's copy of it.
    if (!m_RasLoaded) {
        std::lock_guard<std::mutex> guard(m_SettingsLock);
        m_PhonebookEntries = phonebook;
    }
    px::StringList sites;
    sites.Serialize(ar);
    // Read into locals first, so an archive that ends here leaves the three settings and the sites
    // unchanged.
    std::uint32_t loggingEnabled = 0, logOptions = 0, timerInterval = 0;
    ar >> loggingEnabled >> logOptions >> timerInterval;
    SetLocalSites(sites);
    m_LoggingEnabled = loggingEnabled;
    m_LogOptions = logOptions;
    m_TimerInterval = timerInterval == 0 ? 2 : timerInterval;

    // Profiles missing from the archive go last, after everything has been read, so a broken
    // archive removes none of them.
    for (CDialerProfile* profile : ProfilesOf(m_Profiles)) {
        if (std::find(received.begin(), received.end(), profile->m_Name) != received.end())
            continue;
        // The line is hung up while its profile still exists, since nothing could do it after the
        // deletion.
        if (m_RasLoaded)
            profile->HangUp();
        m_Profiles.DeleteKey(profile->m_Name);
    }
}
