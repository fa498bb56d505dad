/*
 * Holds what a service has in common: its settings, three rights, a socket made on demand and a
 * log file. The settings lock covers the settings, which move as a whole to and from the registry
 * or an archive, while the log file pointer has a lock of its own. Activate, Start and Stop do
 * nothing here, and Restart runs Stop and Start in turn. Log writing takes copies of the file
 * pointer and the options first and then works without either lock. Destruction sets an end
 * signal, on which WaitForEnds can wait for several services.
 */
#include "framework/Service.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "log/LogManager.h"
#include "net/X1Socket.h"
#include "platform/Archive.h"
#include "policy/Right.h"

#include <cstdarg>

PX_IMPLEMENT_SERIAL(CService, px::Object, 1)

const char* const CService::kAccessRightsDescription = "Users can access this service";
const char* const CService::kStartStopRightsDescription = "Users can start/stop this service";
const char* const CService::kEditRightsDescription = "Users can modify this service";

CService::CService() { BuildRights(); }

// The port for non-proxy requests starts out equal to the service's own port, the same fallback
// LoadFromRegistry uses.
CService::CService(std::uint32_t port, std::string name, std::string description, bool critical)
    : m_Port(port), m_Name(std::move(name)), m_Description(std::move(description)),
      m_CriticalService(critical ? 1 : 0), m_NonProxyRequestPort(port)
{
    BuildRights();
}

CService::~CService()
{
    // The rights list only refers to the rights, which the service owns.
    m_Rights.RemoveAll();
    // Set as the last step of the body: any derived part is already destroyed by now, and this
    // class's members follow right after.
    m_EndSignal->Set();
}

// The time-out is one budget for the whole list, not for each signal: with 1000 ms, a first wait
// of 300 ms leaves 700 for the next. Null entries count as ended, and an empty list gives true at
// once.
bool CService::WaitForEnds(const std::vector<EndSignalPtr>& signals, std::uint32_t timeoutMs)
{
    const std::uint32_t start = px::GetTickCount();
    for (const EndSignalPtr& signal : signals) {
        if (!signal)
            continue;
        // Unsigned subtraction gives the right span even if the tick count wrapped since the
        // start.
        std::uint32_t spent = px::GetTickCount() - start;
        // Once the budget is used up the wait becomes 0 instead of wrapping to a huge value;
        // signals already set still pass.
        std::uint32_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
        if (signal->Wait(left) != px::WAIT_OBJECT_0)
            return false;
    }
    return true;
}

void CService::BuildRights()
{
    m_AccessRights = std::make_shared<CRight>();
    m_StartStopRights = std::make_shared<CRight>();
    m_EditRights = std::make_shared<CRight>();
    FixRights();
    // Must come before RemoveAll: the list holds plain pointers to objects that the shared
    // pointers own, and must not delete them.
    m_Rights.SetOwnsElements(false);
    CLockableList::Guard lock(m_Rights);
    m_Rights.RemoveAll();
    // Anyone who replaces one of the right objects must refill this list, or it keeps a dangling
    // pointer. Loading fills the same objects in place, so the list stays valid.
    m_Rights.AddTail(m_AccessRights.get());
    m_Rights.AddTail(m_StartStopRights.get());
    m_Rights.AddTail(m_EditRights.get());
}

void CService::FixRights()
{
    m_AccessRights->SetRightType(kAccessRightType);
    m_AccessRights->SetDescription(kAccessRightsDescription);
    m_StartStopRights->SetRightType(kStartStopRightType);
    m_StartStopRights->SetDescription(kStartStopRightsDescription);
    m_EditRights->SetRightType(kEditRightType);
    m_EditRights->SetDescription(kEditRightsDescription);
}

void CService::Activate() {}
// The object must have been made with new, and the caller must not use it after this call. Its
// destructor sets the end signal.
void CService::Retire()
{
    // Nothing runs at this level: the object can go at once.
    delete this;
}
void CService::Start() {}
void CService::Stop() {}

void CService::Restart()
{
    Stop();
    Start();
    {
        // Cleared only after Start has returned, so an exception from Stop or Start leaves the
        // flag as it was. The lock is not held while the service stops and starts.
        SettingsGuard lock(m_SettingsLock);
        m_RestartRequired = 0;
    }
    WriteServiceLog(ServiceLogKind::ServiceMessage, "%s", "Service restarted");
}

std::string CService::GetName() const
{
    SettingsGuard lock(m_SettingsLock);
    return m_Name;
}

void CService::SetName(const std::string& name)
{
    SettingsGuard lock(m_SettingsLock);
    m_Name = name;
}

std::string CService::GetDescription() const
{
    SettingsGuard lock(m_SettingsLock);
    return m_Description;
}

void CService::SetDescription(const std::string& description)
{
    SettingsGuard lock(m_SettingsLock);
    m_Description = description;
}

void CService::SetInterface(bool bindToInterface, const std::string& address)
{
    // Flag and address change under one lock, so a reader holding it cannot see a new flag with an
    // old address. The address is stored even when binding is off.
    SettingsGuard lock(m_SettingsLock);
    m_SpecifiedInterfaceAddress = bindToInterface ? 1 : 0;
    m_InterfaceAddress = address;
}

X1Socket& CService::Socket()
{
    // Made on first use. The service keeps ownership, so the reference must not outlive it.
    if (!m_Socket)
        m_Socket = std::make_unique<X1Socket>();
    return *m_Socket;
}

// ---- registry -------------------------------------------------------------------------

void CService::SaveToRegistry(const std::string& keyPath)
{
    SettingsGuard lock(m_SettingsLock);
    // LoadFromRegistry does not read this value back: by then the object, and with it its class,
    // already exists.
    WriteText(keyPath, std::string("ServiceType"), std::string(GetRuntimeClass()->Name()));
    WriteText(keyPath, std::string("Name"), m_Name);
    WriteText(keyPath, std::string("Description"), m_Description);
    WriteDWORD(keyPath, "PortNumber", m_Port);
    WriteDWORD(keyPath, "SpecifiedInterfaceAddress", m_SpecifiedInterfaceAddress);
    WriteText(keyPath, std::string("InterfaceAddress"), m_InterfaceAddress);
    WriteDWORD(keyPath, "Enabled", m_Enabled);
    WriteDWORD(keyPath, "CriticalService", m_CriticalService);
    WriteDWORD(keyPath, "TimeOutSessions", m_TimeOutSessions);
    WriteDWORD(keyPath, "SessionTimeout", m_SessionTimeout);
    WriteDWORD(keyPath, "NonProxyRequestAction", m_NonProxyRequestAction);
    WriteText(keyPath, std::string("NonProxyRequestHost"), m_NonProxyRequestHost);
    WriteDWORD(keyPath, "NonProxyRequestPort", m_NonProxyRequestPort);
    WriteDWORD(keyPath, "LoggingEnabled", m_LoggingEnabled);
    WriteDWORD(keyPath, "LogOptions", m_LogOptions);
    WriteDWORD(keyPath, "LimitSessions", m_LimitSessions);
    WriteDWORD(keyPath, "SessionLimit", m_SessionLimit);
    m_AccessRights->SaveToRegistry(ChildPath(keyPath, "AccessRights"));
    m_StartStopRights->SaveToRegistry(ChildPath(keyPath, "StartStopRights"));
    m_EditRights->SaveToRegistry(ChildPath(keyPath, "EditRights"));
}

void CService::LoadFromRegistry(const std::string& keyPath)
{
    // Held to the end, so other users of the lock see no half-loaded settings. A missing value
    // gets the default given here, not the one the object had before. The restart flag is not kept
    // in the registry, only in the archive.
    SettingsGuard lock(m_SettingsLock);
    m_Name = ReadText(keyPath, "Name", "");
    m_Description = ReadText(keyPath, "Description", "");
    m_Port = ReadDWORD(keyPath, "PortNumber", 0);
    m_SpecifiedInterfaceAddress = ReadDWORD(keyPath, "SpecifiedInterfaceAddress", 0);
    m_InterfaceAddress = ReadText(keyPath, "InterfaceAddress", "0.0.0.0");
    m_Enabled = ReadDWORD(keyPath, "Enabled", 1);
    m_CriticalService = ReadDWORD(keyPath, "CriticalService", 0);
    m_TimeOutSessions = ReadDWORD(keyPath, "TimeOutSessions", 1);
    m_SessionTimeout = ReadDWORD(keyPath, "SessionTimeout", 180);
    m_NonProxyRequestAction = ReadDWORD(keyPath, "NonProxyRequestAction", 0);
    m_NonProxyRequestHost = ReadText(keyPath, "NonProxyRequestHost", "");
    // Falls back to the port read above, so the order matters: PortNumber 8080 with no value here
    // gives 8080.
    m_NonProxyRequestPort = ReadDWORD(keyPath, "NonProxyRequestPort", m_Port);
    m_LoggingEnabled = ReadDWORD(keyPath, "LoggingEnabled", 1);
    m_LogOptions = ReadDWORD(keyPath, "LogOptions", ServiceLogKind::DefaultOptions);
    m_LimitSessions = ReadDWORD(keyPath, "LimitSessions", 0);
    m_SessionLimit = ReadDWORD(keyPath, "SessionLimit", 0);
    m_AccessRights->LoadFromRegistry(ChildPath(keyPath, "AccessRights"));
    m_StartStopRights->LoadFromRegistry(ChildPath(keyPath, "StartStopRights"));
    m_EditRights->LoadFromRegistry(ChildPath(keyPath, "EditRights"));
    // Type and description are set again, so the code's own values win over whatever the rights
    // loaded.
    FixRights();
}

// ---- archive ----------------------------------------------------------------------------

void CService::Serialize(px::Archive& ar)
{
    SettingsGuard lock(m_SettingsLock);
    if (ar.IsStoring()) {
        // This order is the archive's format: the loading branch must name the same fields in the
        // same order, and the three rights follow in both directions.
        ar << m_Name << m_Description << m_Port << m_SpecifiedInterfaceAddress << m_InterfaceAddress << m_Enabled
           << m_CriticalService << m_TimeOutSessions << m_SessionTimeout << m_NonProxyRequestAction
           << m_NonProxyRequestHost << m_NonProxyRequestPort << m_LoggingEnabled << m_LogOptions
           << m_RestartRequired << m_LimitSessions << m_SessionLimit;
    } else {
        ar >> m_Name >> m_Description >> m_Port >> m_SpecifiedInterfaceAddress >> m_InterfaceAddress >> m_Enabled >>
            m_CriticalService >> m_TimeOutSessions >> m_SessionTimeout >> m_NonProxyRequestAction >>
            m_NonProxyRequestHost >> m_NonProxyRequestPort >> m_LoggingEnabled >> m_LogOptions >>
            m_RestartRequired >> m_LimitSessions >> m_SessionLimit;
    }
    m_AccessRights->Serialize(ar);
    m_StartStopRights->Serialize(ar);
    m_EditRights->Serialize(ar);
}

// ---- log file ------------------------------------------------------------------------------

void CService::OpenLogFile()
{
    {
        // The old file is dropped first, so nothing stays open for new lines if logging is off or
        // the open below fails. A writer that already fetched the pointer goes on with its own
        // copy.
        std::lock_guard<std::mutex> g(m_LogFileLock);
        m_LogFile.reset();
    }
    std::string name;
    {
        // The name is copied so that the file can be opened without holding the settings lock.
        SettingsGuard lock(m_SettingsLock);
        if (m_LoggingEnabled == 0)
            return;
        name = m_Name;
    }
    std::string directory = ReadText("Settings", "LogFileDirectory", "Logs");
    LogFilePtr file = CLogFile::Open(directory, name);
    if (!file) {
        SettingsGuard lock(m_SettingsLock);
        // A failed open switches logging off, so later calls return early until the setting is
        // turned on again; SaveToRegistry would store the 0 as well.
        m_LoggingEnabled = 0;
        return;
    }
    std::lock_guard<std::mutex> g(m_LogFileLock);
    m_LogFile = std::move(file);
}

LogFilePtr CService::GetLogFile() const
{
    std::lock_guard<std::mutex> g(m_LogFileLock);
    return m_LogFile;
}

void CService::WriteServiceLog(std::uint32_t kind, const char* format, ...)
{
    IEngineServices* engine = GetEngineServices();
    CLogManager* logManager = engine != nullptr ? engine->GetLogManager() : nullptr;
    LogFilePtr file = GetLogFile();
    std::uint32_t options = 0;
    {
        SettingsGuard lock(m_SettingsLock);
        options = m_LogOptions;
    }
    // The kind is tested as bits: options 5 let kind 4 through but drop kind 2. m_LoggingEnabled
    // is not looked at, so switching it off takes effect at the next OpenLogFile. Text is
    // formatted only for lines that pass.
    if (logManager == nullptr || !file || (options & kind) == 0)
        return;
    std::va_list args;
    va_start(args, format);
    std::string message = VFormatLogText(format, args);
    va_end(args);
    logManager->WriteServiceLog(file, options, kind, message);
}
