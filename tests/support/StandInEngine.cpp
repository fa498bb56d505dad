/*
 * Owns the tables, rights and log that sessions need, and registers itself process-wide so that
 * they can reach it. Session code calls in through the engine interfaces, while tests inspect the
 * outcome through events, counters and the polling waits. One mutex guards the events, the dial
 * failure and the stop flag; its condition variable serves both the idle walker and tests waiting
 * for events. Construction registers services only after the log has started, and destruction
 * takes things down in the reverse spirit: walker, machines, registrations, log.
 */
#include "StandInEngine.h"

#include "X1SocketWindowThread.h"
#include "config/RegistryAccess.h"
#include "framework/Machine.h"
#include "net/X1Socket.h"
#include "platform/Sync.h"

#include <chrono>
#include <fstream>
#include <sstream>

StandInEngine::StandInEngine(const std::string& logRoot, bool idleWalk)
{
    StartX1SocketWindowThread();
    // The running service makes every TCP socket use overlapped I/O on its handle.
    m_previousIoMode = X1Socket::GetDefaultIoMode();
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    // The directories are written before log.Start, so they are already in the settings when
    // logging begins.
    WriteText("Settings", std::string("LogFileDirectory"), logRoot + "/Logs");
    WriteText("Settings", std::string("AuditDirectory"), logRoot + "/Audit");
    users.EnsureBuiltInAccounts();
    defaultAccess.SetRightType(0);
    defaultAccess.SetDescription("Users can access services");
    defaultAccess.AddRecipient(new CRecipient());
    defaultStartStop.SetRightType(1);
    defaultStartStop.SetDescription("Users can start/stop services");
    defaultStartStop.AddRecipient("Administrators");
    defaultEdit.SetRightType(2);
    defaultEdit.SetDescription("Users can modify services");
    defaultEdit.AddRecipient("Administrators");
    log.Start();
    SetUserDatabase(&users);
    SetDefaultRights(this);
    SetEngineServices(this);
    // Started last, so the walker never sees a half-built object. Without idleWalk no thread
    // exists, hence the joinable test in the destructor.
    if (idleWalk)
        m_walker = std::thread([this] { Walk(); });
}

StandInEngine::~StandInEngine()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        // Set under the mutex so that the walker cannot miss the change between testing its
        // condition and going to sleep.
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_walker.joinable())
        m_walker.join();
    machines.RemoveAllMachines();
    // Ended sessions leave their machines before their objects go; give the
    // threads time to finish before the services they log through are gone.
    WaitForNoMachines(10000);
    // An empty machine table does not yet mean that the session threads have returned, so they get
    // a little longer before the pointers are cleared.
    px::Sleep(50);
    SetEngineServices(nullptr);
    SetDefaultRights(nullptr);
    log.Stop();
    log.Join(10000);
    SetUserDatabase(nullptr);
    X1Socket::SetDefaultIoMode(m_previousIoMode);
}

void StandInEngine::Walk()
{
    std::unique_lock<std::mutex> g(m_mu);
    while (!m_stop) {
        // Broadcast notifies the same condition variable; the predicate keeps those wake-ups from
        // cutting the two seconds short.
        if (m_cv.wait_for(g, std::chrono::milliseconds(2000), [this] { return m_stop; }))
            break;
        // Released during the check because a Broadcast caused by it needs this mutex, which is
        // not recursive.
        g.unlock();
        machines.CheckIdleTimeouts();
        g.lock();
    }
}

void StandInEngine::RegisterSession(CSession& session) { machines.RegisterSession(session); }
void StandInEngine::RemoveMachine(const std::string& address) { machines.RemoveMachine(address); }

bool StandInEngine::UserForAddress(const std::string& address, std::string& userName)
{
    userName = locations.UserForAddress(address);
    return !userName.empty();
}

void StandInEngine::FailDialling(int code, const std::string& text)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_dialCode = code;
    m_dialText = text;
}

void StandInEngine::CheckDialFirst(CSession&)
{
    std::lock_guard<std::mutex> g(m_mu);
    // The text alone switches the failure on, so FailDialling with an empty text turns it off
    // whatever the code.
    if (!m_dialText.empty())
        throw X1SocketException(m_dialCode, m_dialText);
}

void StandInEngine::Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                              const std::string& text3)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(Event{event, text1, text2, text3});
    }
    // Must wake all waiters: the walker waits here too, and a single wake-up could go to it
    // instead of the test.
    m_cv.notify_all();
}

CRight* StandInEngine::GetDefaultRight(std::uint32_t rightType)
{
    // The numbers match those given to SetRightType in the constructor. The pointers refer to
    // members and are valid only as long as this object.
    switch (rightType) {
    case 0: return &defaultAccess;
    case 1: return &defaultStartStop;
    case 2: return &defaultEdit;
    default: return nullptr;
    }
}

std::vector<StandInEngine::Event> StandInEngine::Events(std::uint32_t code) const
{
    std::lock_guard<std::mutex> g(m_mu);
    std::vector<Event> out;
    for (const Event& e : m_events)
        if (code == 0 || e.code == code)
            out.push_back(e);
    return out;
}

// Searches from the first event on each wake-up, so one sent before the call also counts and the
// oldest match wins. Unlike in Events, code 0 is no wildcard here. pred runs with the mutex held
// and must not call back into Events or FailDialling; found is written only on a match.
bool StandInEngine::WaitForEvent(std::uint32_t code, const std::function<bool(const Event&)>& pred,
                                 std::uint32_t timeoutMs, Event* found)
{
    std::unique_lock<std::mutex> g(m_mu);
    auto match = [&] {
        for (const Event& e : m_events) {
            if (e.code == code && (!pred || pred(e))) {
                if (found != nullptr)
                    *found = e;
                return true;
            }
        }
        return false;
    };
    return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), match);
}

bool StandInEngine::WaitForNoMachines(std::uint32_t timeoutMs)
{
    return WaitForZero(
        [this] {
            // Held only for the one count, so session threads can change the table between polls.
            CMachineMap::Guard lock(machines);
            return static_cast<std::uint32_t>(machines.GetCount());
        },
        timeoutMs);
}

StandInEngine::Counters StandInEngine::UserCounters(const std::string& name)
{
    Counters c;
    // Held while copying, so the user record cannot be removed through the locked database midway.
    // An unknown name gives zeros with exists false.
    CGroupMemberDatabase::Guard lock(users);
    if (CUser* user = users.GetUser(name)) {
        c.exists = true;
        c.clientSend = user->m_ClientSendTraffic;
        c.clientRecv = user->m_ClientRecvTraffic;
        c.nonClientSend = user->m_NonClientSendTraffic;
        c.nonClientRecv = user->m_NonClientRecvTraffic;
        c.timeOnLine = user->m_TimeOnLine;
    }
    return c;
}

// Calls count before looking at the clock, so it runs at least once, then every 5 ms or so.
bool StandInEngine::WaitForZero(const std::function<std::uint32_t()>& count, std::uint32_t timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (count() == 0)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        px::Sleep(5);
    }
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& pred,
                        std::uint32_t timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string text = ReadWholeFile(path);
        // Also returns on time-out, so the caller must check the text itself to tell success from
        // failure.
        if (pred(text) || std::chrono::steady_clock::now() > end)
            return text;
        px::Sleep(5);
    }
}

// Keeps empty lines, unlike SplitLines: "a\r\n\r\nb" gives "a", "" and "b". A final "\r\n" adds no
// empty line, and a last line without one is still returned.
std::vector<std::string> SplitLogLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}
