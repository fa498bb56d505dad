/*
 * Runs one object as a service and installs or removes it from the command line. The dispatcher
 * enters through static functions that find the object in g_service. ServiceMain registers the
 * control handler, lets Initialize call OnInit and report RUNNING, and stays in Run until
 * m_running is cleared. Handler works on another thread and shares m_status with it under
 * m_statusLock. The last error carries the reason of a failure from OnInit to the exit code and
 * from Register or Unregister to the printed message, so helpers in between must preserve it.
 */
#include "engine/NTService.h"

#include "platform/Messages.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "platform/Sync.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Atomic because the control handler may read it on another thread than the one that constructs or
// destroys the object.
std::atomic<CNTService*> g_service{nullptr};

constexpr const char* kEventLogSourcesPath = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool DebugTraceEnabled()
{
    static const bool enabled = [] {
        const char* setting = std::getenv("PONTRIX_DEBUG");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return enabled;
}

bool SameIgnoringCase(const char* a, const char* b)
{
    // The loop ends where the shorter string ends, and the last comparison then holds only if both
    // ended: "-V" matches "-v", but "-ver" does not. The casts matter because tolower is undefined
    // for negative char values.
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

} // namespace

CNTService::CNTService(const char* serviceName, const char* displayName)
    : m_serviceName(serviceName), m_displayName(displayName)
{
    m_status.serviceType = px::SERVICE_WIN32_OWN_PROCESS;
    m_status.currentState = px::SERVICE_STOPPED;
    m_status.controlsAccepted = px::SERVICE_ACCEPT_STOP;
    m_status.win32ExitCode = 0;
    m_status.serviceSpecificExitCode = 0;
    m_status.checkPoint = 0;
    m_status.waitHint = 0;
    // Published after the base fields are filled. A second object would take the place of the
    // first here.
    g_service = this;
}

CNTService::~CNTService()
{
    DebugTrace("CNTService::~CNTService()");
    if (m_eventSource != 0)
        px::DeregisterEventSource(m_eventSource);
    m_eventSource = 0;
    CNTService* self = this;
    // Clears the pointer only while it still names this object, so a service constructed later
    // stays reachable. A failed exchange writes to its first argument, hence the local copy.
    g_service.compare_exchange_strong(self, nullptr);
}

CNTService* CNTService::Instance() { return g_service; }

std::uint32_t CNTService::ExitCode() const
{
    std::lock_guard<std::mutex> guard(m_statusLock);
    return m_status.win32ExitCode;
}

// ---- overridables ----

void CNTService::Run()
{
    DebugTrace("Entering CNTService::Run()");
    while (m_running) {
        DebugTrace("Sleeping...");
        px::Sleep(5000);
    }
    DebugTrace("Leaving CNTService::Run()");
}

// An override that returns false should set the last error first, since Initialize turns it into
// the exit code.
bool CNTService::OnInit()
{
    DebugTrace("CNTService::OnInit()");
    return true;
}

void CNTService::OnStop() { DebugTrace("CNTService::OnStop()"); }
void CNTService::OnInterrogate() { DebugTrace("CNTService::OnInterrogate()"); }
void CNTService::OnPause() { DebugTrace("CNTService::OnPause()"); }
void CNTService::OnContinue() { DebugTrace("CNTService::OnContinue()"); }
void CNTService::OnShutdown() { DebugTrace("CNTService::OnShutdown()"); }

bool CNTService::OnUserControl(std::uint32_t code)
{
    DebugTrace("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(code));
    return false;
}

// ---- the service ----

void CNTService::StaticServiceMain(int argc, char** argv)
{
    // Without an object the call is ignored.
    if (CNTService* service = g_service.load())
        service->ServiceMain(argc, argv);
}

void CNTService::StaticHandler(std::uint32_t code)
{
    if (CNTService* service = g_service.load())
        service->Handler(code);
}

void CNTService::ServiceMain(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    DebugTrace("Entering CNTService::ServiceMain()");
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        m_status.currentState = px::SERVICE_START_PENDING;
    }
    // Must precede Initialize, whose status reports go through this handle.
    m_statusHandle = px::RegisterServiceControlHandler(m_serviceName, &CNTService::StaticHandler);
    if (m_statusHandle == 0) {
        ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 3);
        return;
    }
    // Running before RUNNING is reported: a stop that follows the report at
    // once must not be undone by setting the flag afterwards.
    m_running = true;
    // Initialize stores the last error even on success, and a harmless failed lookup in OnInit may
    // have left one there. Resetting the code here lets a normal run end with exit code 0.
    if (Initialize()) {
        {
            std::lock_guard<std::mutex> guard(m_statusLock);
            m_status.win32ExitCode = 0;
            m_status.checkPoint = 0;
            m_status.waitHint = 0;
        }
        Run();
    } else {
        // Undoes the early setting above, so IsRunning is false after a failed start.
        m_running = false;
    }
    // Reached only after Run has returned or Initialize has failed, so STOPPED is not reported
    // while Run is still at work.
    SetStatus(px::SERVICE_STOPPED);
    DebugTrace("Leaving CNTService::ServiceMain()");
}

bool CNTService::Initialize()
{
    DebugTrace("Entering CNTService::Initialize()");
    SetStatus(px::SERVICE_START_PENDING);
    bool ok = OnInit();
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        // Read before any other platform call can replace the error OnInit left.
        m_status.win32ExitCode = px::GetLastError();
        m_status.checkPoint = 0;
        m_status.waitHint = 0;
    }
    if (!ok) {
        ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 4);
        SetStatus(px::SERVICE_STOPPED);
        return false;
    }
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 5);
    // Reported only once OnInit has succeeded; a stop may follow at once on the handler's thread.
    SetStatus(px::SERVICE_RUNNING);
    DebugTrace("Leaving CNTService::Initialize()");
    return true;
}

// Changes the state and copies the record under the lock, then reports the copy after releasing
// it. The mutex is not recursive, so a report that led back into SetStatus or ExitCode under the
// lock would deadlock.
void CNTService::SetStatus(std::uint32_t state)
{
    DebugTrace("CNTService::SetStatus(%lu, %lu)", static_cast<unsigned long>(m_statusHandle),
               static_cast<unsigned long>(state));
    px::ServiceStatus status;
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        m_status.currentState = state;
        status = m_status;
    }
    px::SetServiceStatus(m_statusHandle, status);
}

// Sends the record as it stands, without setting a state. traceFormat must take exactly two
// unsigned long values, the handle and the state.
void CNTService::ReportStatus(const char* traceFormat)
{
    px::ServiceStatus status;
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        status = m_status;
    }
    DebugTrace(traceFormat, static_cast<unsigned long>(m_statusHandle),
               static_cast<unsigned long>(status.currentState));
    px::SetServiceStatus(m_statusHandle, status);
}

void CNTService::Handler(std::uint32_t code)
{
    DebugTrace("CNTService::Handler(%lu)", static_cast<unsigned long>(code));
    switch (code) {
    case px::SERVICE_CONTROL_STOP:
        // The order matters: STOP_PENDING is reported first, OnStop does its work, and only then
        // does the flag release Run. Clearing the flag earlier could let the service main thread
        // report STOPPED while OnStop is still busy.
        SetStatus(px::SERVICE_STOP_PENDING);
        OnStop();
        m_running = false;
        ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 6);
        break;
    case px::SERVICE_CONTROL_PAUSE:
        // Pausing and continuing leave the recorded state alone; an override that wants another
        // state must call SetStatus itself.
        OnPause();
        break;
    case px::SERVICE_CONTROL_CONTINUE:
        OnContinue();
        break;
    case px::SERVICE_CONTROL_INTERROGATE:
        OnInterrogate();
        break;
    case px::SERVICE_CONTROL_SHUTDOWN:
        OnShutdown();
        break;
    default:
        if (code >= px::SERVICE_USER_CONTROL_FIRST) {
            if (!OnUserControl(code))
                ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 7);
        } else {
            ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 7);
        }
        break;
    }
    // The service main thread may have reported STOPPED by now. Reading the current record, rather
    // than a state remembered from above, keeps this report from setting an older state again.
    ReportStatus("Updating status (%lu, %lu)");
}

// ---- command line and installation ----

bool CNTService::ParseArguments(int argc, char** argv)
{
    if (argc < 2 || argv[1] == nullptr)
        return false;
    const char* arg = argv[1];
    const char* display = m_displayName.c_str();
    bool handled = true;
    if (SameIgnoringCase(arg, "-v")) {
        std::printf("%s Version 2.0b\n", display);
        std::printf("The service is%s installed\n", IsRegistered() ? "" : " not");
    } else if (SameIgnoringCase(arg, "-i")) {
        if (IsRegistered())
            std::printf("%s is already installed\n", display);
        else if (Register())
            std::printf("%s installed\n", display);
        else
            std::printf("%s failed to install. Error %d\n", display, static_cast<int>(px::GetLastError()));
    } else if (SameIgnoringCase(arg, "-u")) {
        if (!IsRegistered())
            std::printf("%s is not installed\n", display);
        else if (Unregister())
            std::printf("%s removed. (You must delete the file (%s) yourself.)\n", display,
                        px::ProgramPath().c_str());
        else
            std::printf("Could not remove %s. Error %d\n", display, static_cast<int>(px::GetLastError()));
    } else {
        std::printf("Invalid parameter - valid parameters are\n-i\tInstall service\n-u\tUninstall "
                    "service\n-v\tQuery service version number");
        handled = false;
    }
    // The usage text has no final line break, so it could otherwise linger in the buffer.
    std::fflush(stdout);
    return handled;
}

// False also covers a service manager that could not be opened, for instance for want of rights.
bool CNTService::IsRegistered()
{
    px::ServiceManager manager;
    if (!manager.Open(px::SC_MANAGER_ALL_ACCESS))
        return false;
    px::Service service;
    return manager.OpenService(m_serviceName, px::SERVICE_QUERY_CONFIG, service);
}

bool CNTService::Register()
{
    px::ServiceManager manager;
    if (!manager.Open(px::SC_MANAGER_ALL_ACCESS))
        return false;
    std::string programPath = px::ProgramPath();
    px::ServiceConfig config;
    config.serviceType = px::SERVICE_WIN32_OWN_PROCESS;
    config.startType = px::SERVICE_DEMAND_START;
    config.errorControl = px::SERVICE_ERROR_NORMAL;
    config.binaryPathName = programPath;
    px::Service service;
    if (!manager.CreateService(m_serviceName, m_displayName, px::SERVICE_ALL_ACCESS, config, service))
        return false;

    px::RegKey source;
    std::uint32_t rc = px::RegKey::Root().Create(kEventLogSourcesPath + m_serviceName, source);
    if (rc != px::ERROR_SUCCESS) {
        // The registry call returns its error as a value, whereas ParseArguments prints the last
        // error, so it is copied over.
        px::SetLastError(rc);
        return false;
    }
    // The program itself is named as the holder of the event texts, so the entry depends on the
    // program staying at this path.
    source.SetString("EventMessageFile", programPath, px::REG_EXPAND_SZ);
    source.SetDWORD("TypesSupported", 7);
    source.Close();
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 0, m_serviceName.c_str());
    px::SetLastError(px::ERROR_SUCCESS);
    return true;
}

// Deletes only the service entry. The event source key that Register wrote remains, and the event
// below is reported under the same source name.
bool CNTService::Unregister()
{
    bool ok = false;
    px::ServiceManager manager;
    if (manager.Open(px::SC_MANAGER_ALL_ACCESS)) {
        px::Service service;
        if (manager.OpenService(m_serviceName, px::SERVICE_DELETE, service))
            ok = service.Delete();
    }
    if (ok)
        ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 1, m_serviceName.c_str());
    else
        ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 2, m_serviceName.c_str());
    return ok;
}

void CNTService::ReportToEventLog(std::uint16_t eventType, std::uint32_t eventId, const char* s1,
                                  const char* s2, const char* s3)
{
    // Callers report the error of the operation after reporting the event.
    std::uint32_t savedError = px::GetLastError();
    px::EventSourceHandle source;
    {
        // The source is registered at the first event and kept until the destructor. The lock
        // keeps two threads from both registering it and losing one handle; the report itself runs
        // outside it.
        std::lock_guard<std::mutex> guard(m_eventSourceLock);
        if (m_eventSource == 0)
            m_eventSource = px::RegisterEventSource(m_serviceName);
        source = m_eventSource;
    }
    // If the source could not be registered, the event is dropped, but the next call tries again.
    if (source != 0) {
        std::vector<std::string> strings;
        for (const char* s : {s1, s2, s3}) {
            if (s == nullptr)
                break;
            strings.emplace_back(s);
        }
        px::ReportEvent(source, eventType, 0, eventId, strings);
    }
    px::SetLastError(savedError);
}

bool CNTService::StartDispatcher()
{
    // The entry holds no object pointer, so the service object must exist before this call.
    std::vector<px::ServiceTableEntry> table = {{m_serviceName, &CNTService::StaticServiceMain}};
    return px::StartServiceDispatcher(table);
}

void CNTService::DebugTrace(const char* format, ...)
{
    if (!DebugTraceEnabled())
        return;
    char text[1024];
    int used = std::snprintf(text, sizeof text, "[%s](%lu): ", m_serviceName.c_str(),
                             static_cast<unsigned long>(px::CurrentThreadId()));
    if (used < 0)
        return;
    // Two bytes stay reserved for the line break and the terminator, so the offset never exceeds
    // 1022 of the 1024 bytes.
    std::size_t offset = std::min(static_cast<std::size_t>(used), sizeof text - 2);
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(text + offset, sizeof text - 1 - offset, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so it must be capped. With a
    // prefix of 30 and a message of 2000 characters, 992 are stored, the offset becomes 1022
    // instead of 2030, and the line break overwrites the terminator there.
    if (written > 0)
        offset = std::min(offset + static_cast<std::size_t>(written), sizeof text - 2);
    text[offset] = '\n';
    text[offset + 1] = '\0';
    std::fputs(text, stderr);
}
