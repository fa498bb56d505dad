#include "engine/PontrixEngine.h"

#include "engine/NTService.h"

#include "config/RegistryAccess.h"
#include "framework/Machine.h"
#include "framework/Service.h"
#include "framework/Session.h"
#include "net/X1Socket.h"
#include "net/X1SocketException.h"
#include "log/LogLines.h"
#include "platform/Archive.h"
#include "platform/EventLog.h"
#include "platform/Exceptions.h"
#include "platform/Messages.h"
#include "platform/Sync.h"
#include "policy/Recipient.h"
#include "remote/EventSubscriber.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

PX_IMPLEMENT_SERIAL(CPontrixEngine, px::Object, 1)

const std::array<CPontrixEngine::RightDefault, CPontrixEngine::kRightCount> CPontrixEngine::kEngineRights = {{
    {"DefaultRights\\Access", 0, "Users can access services", nullptr},
    {"DefaultRights\\StartStop", 1, "Users can start/stop services", "Administrators"},
    {"DefaultRights\\Edit", 2, "Users can modify services", "Administrators"},
    {"SystemRights\\UserAdd", 3, "Users can create and edit users", "Administrators"},
    {"SystemRights\\ServiceAdd", 4, "Users can create/delete services", "Administrators"},
    {"SystemRights\\ActivityMonitor", 5, "Users can monitor activity on this server", "Administrators"},
    {"SystemRights\\ActivityControl", 6, "Users can delete sessions from this server", "Administrators"},
    {"SystemRights\\PolicyEdit", 7, "Users can modify system policies", "Administrators"},
    {"SystemRights\\DialerEdit", 8, "Users can modify and control Pontrix Dialer", "Administrators"},
    {"SystemRights\\CacheManagement", 9, "Users can modify and control Pontrix cache", "Administrators"},
    {"SystemRights\\Shutdown", 10, "Users can shutdown Pontrix", "Administrators"},
}};

namespace {

// Thread message to the engine thread: kill the timer of wParam (thread
// timers can only be killed on their own thread).
constexpr std::uint32_t WM_ENGINE_KILL_TIMER = px::WM_USER + 50;
// Thread message to the engine thread: run a task (lParam: an EngineTask
// the message owns a reference to).
constexpr std::uint32_t WM_ENGINE_TASK = px::WM_USER + 51;
// How long a caller waits for the engine thread to take a task up.
constexpr std::uint32_t kEngineTaskWaitMs = 10000;
// Thread message to the engine thread: restart the dialer's thread (the
// dialer asks from its own thread, so nobody waits for it).
constexpr std::uint32_t WM_ENGINE_RESTART_DIALER = px::WM_USER + 52;

// How long ShutDown waits for a start still in progress to finish.
constexpr std::uint32_t kStartWaitMs = 30000;
// How long ShutDown waits for the log manager and the engine thread to end
// after the pauses of the sequence.
constexpr std::uint32_t kThreadEndWaitMs = 5000;

// The event-log source of the engine (its service name) and the message id
// whose text is a free text.
const char kEventSource[] = "PontrixEngine";
constexpr std::uint32_t kFreeTextEvent = 8;

const char kInternalErrorTitle[] = "Pontrix Internal Error";
const char kUserDatabaseErrorText[] = "There was an error writing Pontrix User database\nto registry.  There may be a "
                                      "security\ncompromise as a result.  Make sure you log back in\nand check users "
                                      "and groups";
const char kConfigurationErrorText[] = "There was an error writing Pontrix configuration\nto file.  Pontrix may be in "
                                       "an unstable state\n";

// Debug output of the engine (the same switch as the service shell's trace).
void EngineDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EngineDebug(const char* format, ...)
{
    static const bool enabled = [] {
        const char* setting = std::getenv("PONTRIX_DEBUG");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    if (!enabled)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

} // namespace

// The services' accept callbacks run on the engine thread, so that is where
// services are stopped and deleted: no callback can then be on its way into
// a service that has gone. Whoever claims the task first does the work.
struct CPontrixEngine::EngineTask {
    std::function<void()> work;
    std::atomic<bool> claimed{false};
    px::Event done{true, false};
    std::exception_ptr error;

    void RunOnce()
    {
        if (claimed.exchange(true))
            return;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done.Set();
    }
};

CPontrixEngine::CPontrixEngine()
{
    m_Subscribers.SetOwnsElements(false);
    m_Dialer.SetHost(this);
}

CPontrixEngine::~CPontrixEngine()
{
    if (IsRunning()) {
        px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
        Join();
    }
    // The machine records book to the accounts as they go: before those.
    m_Machines.RemoveAllMachines();
    if (GetUserDatabase() == &m_UserDatabase)
        SetUserDatabase(nullptr);
    if (GetDefaultRights() == this)
        SetDefaultRights(nullptr);
    if (GetEngineServices() == this)
        SetEngineServices(nullptr);
    if (GetWebCache() == &m_WebCache)
        SetWebCache(nullptr);
    {
        CLockableList::Guard lock(m_Subscribers);
        m_Subscribers.RemoveAll();
    }
}

CPontrixEngine& CPontrixEngine::Instance()
{
    // Never deleted: session threads may still be finishing when the process ends.
    static CPontrixEngine* engine = new CPontrixEngine;
    return *engine;
}

void CPontrixEngine::MakeProcessWide()
{
    SetUserDatabase(&m_UserDatabase);
    SetDefaultRights(this);
    SetEngineServices(this);
}

// ---- lifecycle --------------------------------------------------------------------

bool CPontrixEngine::Initialize()
{
    EngineDebug("CPontrixEngine::Initialize()\n");
    MakeProcessWide();
    m_StartDone.Reset();
    bool created = CreateThread();
    if (!created)
        m_StartDone.Set();
    EngineDebug("CreateThread %s\n", created ? "succeeded" : "failed");
    return true;
}

bool CPontrixEngine::InitInstance()
{
    try {
        SetRegistryRoot("Orlo Software", "Pontrix 2");
        StartEngine();
    } catch (...) {
        // What started stays started; the timer is still set.
    }
    // From here a LoadConfiguration replaces the running set.
    m_Started = true;
    {
        std::lock_guard<std::mutex> guard(m_TimerLock);
        if (!m_ShuttingDown)
            m_TimerId = px::SetTimer(0, 0, kTimerElapseMs);
    }
    m_StartDone.Set();
    return true;
}

void CPontrixEngine::StartEngine()
{
    // The engine thread owns the socket notification window: every accept
    // of every service is handled here.
    X1Socket::InitializeNotifications();

    LoadConfiguration();
    std::vector<std::string> unusable = DropUnusableNames(m_Services);
    m_UserDatabase.EnsureBuiltInAccounts();
    m_Services.EnsureRemoteControlService();
    EnsureDefaultRights();
    // Lines lost to a full disk are reported to the event log as well.
    m_LogManager.SetWarningReporter([](const std::string& text) {
        static const px::EventSourceHandle source = px::RegisterEventSource(kEventSource);
        if (source != 0)
            px::ReportEvent(source, px::EVENTLOG_WARNING_TYPE, 0, kFreeTextEvent, {text});
    });
    m_LogManager.Start();
    m_WebCache.LoadIndex();
    SetWebCache(&m_WebCache);
    m_Dialer.Start();
    {
        CServiceManager::Guard lock(m_Services);
        for (CService* service : m_Services.Services()) {
            service->OpenLogFile();
            service->Activate();
        }
    }
    m_UserDatabase.OpenAuditFiles();
    ReportUnusableNames(unusable);
}

std::vector<std::string> CPontrixEngine::DropUnusableNames(CServiceManager& services)
{
    // Their names would become paths (log and audit files) and keys: a
    // hand-edited registry must not make the engine write outside its
    // directories.
    std::vector<std::string> dropped;
    {
        CServiceManager::Guard lock(services);
        for (CService* service : services.Services()) {
            std::string name = service->GetName();
            if (IsUsableRecordName(name))
                continue;
            services.RemoveService(name);
            service->Retire();
            dropped.push_back("service \"" + name + "\"");
        }
    }
    {
        CGroupMemberDatabase::Guard lock(m_UserDatabase);
        std::vector<std::string> names;
        for (const auto& entry : m_UserDatabase)
            if (!IsUsableRecordName(entry.first))
                names.push_back(entry.first);
        for (const std::string& name : names) {
            m_UserDatabase.Remove(name);
            dropped.push_back("account \"" + name + "\"");
        }
    }
    {
        CLocationArray::Guard lock(m_Locations);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < m_Locations.GetSize(); ++i)
            if (auto* location = dynamic_cast<CLocation*>(m_Locations.GetAt(i)))
                if (!IsUsableRecordName(location->GetName()))
                    names.push_back(location->GetName());
        for (const std::string& name : names) {
            m_Locations.DeleteLocation(name);
            dropped.push_back("location \"" + name + "\"");
        }
    }
    return dropped;
}

void CPontrixEngine::ReportUnusableNames(const std::vector<std::string>& dropped)
{
    if (dropped.empty())
        return;
    CServiceManager::Guard lock(m_Services);
    CService* remote = m_Services.FindService(CServiceManager::kRemoteControlServiceName);
    if (remote == nullptr)
        return;
    for (const std::string& what : dropped)
        remote->WriteServiceLog(ServiceLogKind::ServiceMessage, "Skipped %s from the registry - its name cannot be a file or key name",
                                what.c_str());
}

int CPontrixEngine::Run()
{
    px::Message msg;
    for (;;) {
        try {
            if (!px::GetMessage(msg))
                break;
            if (msg.window == 0)
                OnThreadMessage(msg);
            else
                px::DispatchMessage(msg);
        } catch (const px::Exception&) {
            // A failing handler counts as handled; the loop goes on.
        } catch (...) {
            return -1;
        }
    }
    return ExitInstance();
}

bool CPontrixEngine::OnThreadMessage(const px::Message& msg)
{
    switch (msg.message) {
    case px::WM_TIMER:
        OnTimer(static_cast<std::uint32_t>(msg.wParam));
        return true;
    case WM_ENGINE_RESTART_DIALER:
        m_Dialer.Restart();
        return true;
    case WM_ENGINE_KILL_TIMER:
        px::KillTimer(0, static_cast<std::uint32_t>(msg.wParam));
        return true;
    case WM_ENGINE_TASK: {
        std::unique_ptr<std::shared_ptr<EngineTask>> task(reinterpret_cast<std::shared_ptr<EngineTask>*>(msg.lParam));
        if (task != nullptr && *task != nullptr)
            (*task)->RunOnce();
        return true;
    }
    default:
        return false;
    }
}

int CPontrixEngine::ExitInstance()
{
    return 0;
}

void CPontrixEngine::OnTimer(std::uint32_t timerId)
{
    std::lock_guard<std::mutex> guard(m_TimerLock);
    if (timerId == 0 || timerId != m_TimerId.load())
        return;
    try {
        // Ends idle sessions; records whose last session ends meanwhile (or
        // whose check fails) are removed after the walk.
        m_Machines.CheckIdleTimeouts();
    } catch (...) {
    }
    // The first tick saves too, then every 60th.
    if (m_Ticks.fetch_add(1) % kUserDatabaseSaveTicks == 0) {
        try {
            SaveUserDatabase();
        } catch (...) {
        }
    }
}

void CPontrixEngine::ShutDown(int exitProcess)
{
    try {
        EngineDebug("CPontrixEngine::ShutDown()\n");
        // A stop that arrives while the engine is still starting waits for
        // the start, so that nothing it starts outlives the shutdown.
        if (IsRunning())
            m_StartDone.Wait(kStartWaitMs);

        {
            std::lock_guard<std::mutex> guard(m_TimerLock);
            m_ShuttingDown = true;
            std::uint32_t timer = m_TimerId.exchange(0);
            if (timer != 0)
                px::PostThreadMessage(Id(), WM_ENGINE_KILL_TIMER, timer, 0);
        }

        // Deleting a machine record ends all its sessions.
        m_Machines.RemoveAllMachines();
        px::Sleep(500);

        RunOnEngineThread([this] { m_Services.RetireAll(); });
        // No session can reach the cache any more; it writes its index.
        if (GetWebCache() == &m_WebCache)
            SetWebCache(nullptr);
        m_WebCache.ShutDownCache();
        // The dialer hangs up the lines it dialled.
        m_Dialer.Stop();
        px::Sleep(500);

        m_UserDatabase.DeleteAllAccounts();
        m_Locations.DeleteAll();
        {
            CLockableList::Guard lock(m_Subscribers);
            m_Subscribers.RemoveAll();
        }

        m_LogManager.Stop();
        px::Sleep(300);
        m_LogManager.Join(kThreadEndWaitMs);

        if (IsRunning()) {
            px::PostThreadMessage(Id(), px::WM_QUIT, 0, 0);
            px::Sleep(300);
            Join(kThreadEndWaitMs);
        }
    } catch (...) {
        // The remaining steps are skipped.
    }
    if (exitProcess != 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

void CPontrixEngine::ShutDownFromAdministration()
{
    std::thread([this] {
        if (CNTService* service = CNTService::Instance())
            service->Handler(px::SERVICE_CONTROL_STOP);
        else
            ShutDown(1);
    }).detach();
}

void CPontrixEngine::RunOnEngineThread(const std::function<void()>& work)
{
    auto task = std::make_shared<EngineTask>();
    task->work = work;
    if (IsRunning() && px::CurrentThreadId() != Id()) {
        auto* message = new std::shared_ptr<EngineTask>(task);
        if (px::PostThreadMessage(Id(), WM_ENGINE_TASK, 0, reinterpret_cast<px::LPARAM>(message))) {
            if (task->done.Wait(kEngineTaskWaitMs) != px::WAIT_OBJECT_0 && task->claimed.load())
                task->done.Wait(px::INFINITE); // taken up late: it is running there
        } else {
            delete message;
        }
    }
    // No engine thread, the engine thread itself, or one that does not answer.
    task->RunOnce();
    if (task->error)
        std::rethrow_exception(task->error);
}

// ---- configuration ------------------------------------------------------------------

void CPontrixEngine::LoadFromRegistry(CServiceManager& services)
{
    try {
        m_UserDatabase.LoadFromRegistry("UserDatabase");
        services.LoadFromRegistry("Services");
        m_Locations.LoadFromRegistry("Locations");
        m_Dialer.LoadFromRegistry("Dialer");
        m_WebCache.LoadFromRegistry("Cache");
        for (std::size_t i = 0; i < kRightCount; ++i)
            m_Rights[i].LoadFromRegistry(kEngineRights[i].key);
    } catch (...) {
        // What was loaded stays.
    }
}

void CPontrixEngine::LoadConfiguration()
{
    if (!m_Started.load()) {
        // The engine's start: nothing runs yet, the start goes on from here.
        LoadFromRegistry(m_Services);
        return;
    }
    // A reload: the new set is read aside and replaces the running one
    // whole, so exactly one set runs afterwards.
    CServiceManager loaded;
    LoadFromRegistry(loaded);
    std::vector<std::string> unusable;
    try {
        RunOnEngineThread([this, &loaded, &unusable] {
            unusable = DropUnusableNames(loaded);
            m_Services.ReplaceWith(loaded);
        });
    } catch (...) {
    }
    EnsureDefaultRights();
    // The accounts loaded are new records: their audit files open now.
    m_UserDatabase.OpenAuditFiles();
    ReportUnusableNames(unusable);
    // The dialer's log settings may have changed.
    m_Dialer.ReopenLog();
}

void CPontrixEngine::UploadServices(px::Archive& ar)
{
    CServiceManager incoming;
    try {
        // Into an empty manager: only read, nothing started.
        incoming.Serialize(ar);
    } catch (...) {
        RunOnEngineThread([this] { m_Services.EnsureRemoteControlServiceRunning(); });
        throw;
    }
    RunOnEngineThread([this, &incoming] { m_Services.ReplaceWith(incoming); });
}

bool CPontrixEngine::RetireService(const std::string& name)
{
    bool found = false;
    RunOnEngineThread([this, &name, &found] { found = m_Services.RetireService(name); });
    return found;
}

bool CPontrixEngine::ModifyService(const std::string& name, px::Archive& ar)
{
    CServiceManager::Guard lock(m_Services);
    CService* service = m_Services.FindService(name);
    if (service == nullptr)
        return false;

    // Read whole into a new object first: a bad archive changes nothing.
    std::unique_ptr<px::Object> created = service->GetRuntimeClass()->CreateObject();
    auto* received = px::DynamicCast<CService>(created.get());
    if (received == nullptr)
        throw px::Exception("the service cannot be read");
    received->Serialize(ar);
    const std::string newName = received->GetName();
    if (newName != name && m_Services.FindService(newName) != nullptr)
        throw px::Exception("a service named '" + newName + "' exists already");
    px::Archive stored = px::Archive::ForStoring();
    received->Serialize(stored);
    std::vector<std::uint8_t> bytes = stored.TakeBytes();

    {
        // The accept handler copies the settings under the same lock.
        CService::SettingsGuard settings(service->SettingsMutex());
        px::Archive in = px::Archive::ForLoading(bytes);
        service->Serialize(in);
    }
    if (newName != name) {
        m_Services.RemoveService(name);
        m_Services.AddService(service);
    }
    service->OpenLogFile();
    std::uint32_t restart = 0;
    {
        CService::SettingsGuard settings(service->SettingsMutex());
        restart = service->m_RestartRequired;
    }
    if (restart != 0)
        service->Restart();
    service->WriteServiceLog(ServiceLogKind::ConfigurationChanged, "%s", "");
    return true;
}

bool CPontrixEngine::TerminateSession(const std::string& address, std::uint32_t number, int exitCode)
{
    CMachineMap::Guard lock(m_Machines);
    CMachine* machine = m_Machines.FindMachine(address);
    if (machine == nullptr)
        return false;
    machine->SessionEnded(number, exitCode);
    return true;
}

void CPontrixEngine::SaveUserDatabase()
{
    CGroupMemberDatabase::Guard lock(m_UserDatabase);
    try {
        m_UserDatabase.SaveToRegistry("UserDatabase");
    } catch (const px::Exception&) {
        Broadcast(kEventInternalError, kInternalErrorTitle, kUserDatabaseErrorText, "");
    }
}

void CPontrixEngine::SaveConfiguration()
{
    try {
        SaveUserDatabase();
        m_Services.SaveToRegistry("Services");
        m_Locations.SaveToRegistry("Locations");
        m_Dialer.SaveToRegistry("Dialer");
        m_WebCache.SaveToRegistry("Cache");
        for (std::size_t i = 0; i < kRightCount; ++i)
            m_Rights[i].SaveToRegistry(kEngineRights[i].key);
    } catch (...) {
        Broadcast(kEventInternalError, kInternalErrorTitle, kConfigurationErrorText, "");
    }
}

void CPontrixEngine::EnsureDefaultRights()
{
    for (std::size_t i = 0; i < kRightCount; ++i) {
        CRight& right = m_Rights[i];
        // A right that was saved once keeps what it holds.
        if (!right.GetDescription().empty())
            continue;
        const RightDefault& defaults = kEngineRights[i];
        right.SetRightType(defaults.rightType);
        right.SetDescription(defaults.description);
        if (defaults.recipient != nullptr)
            right.AddRecipient(std::string(defaults.recipient));
        else
            right.AddRecipient(new CRecipient());
    }
}

// ---- accounts and machines ---------------------------------------------------------------

CFilterComponent* CPontrixEngine::FindUser(const std::string& name, bool group)
{
    return m_UserDatabase.FindUser(name, group);
}

void CPontrixEngine::DeleteUser(const std::string& name)
{
    {
        CGroupMemberDatabase::Guard lock(m_UserDatabase);
        if (m_UserDatabase.GetUser(name) == nullptr)
            return;
        m_UserDatabase.Remove(name);
    }
    // Every machine known as that user goes (not only the first): a machine
    // left behind would keep running sessions for an account that is gone.
    CMachineMap::Guard lock(m_Machines);
    std::vector<std::string> addresses;
    for (const auto& [address, record] : m_Machines)
        if (static_cast<CMachine*>(record)->GetUserName() == name)
            addresses.push_back(address);
    for (const std::string& address : addresses)
        m_Machines.RemoveMachine(address);
}

void CPontrixEngine::RegisterSession(CSession& session)
{
    m_Machines.RegisterSession(session);
}

void CPontrixEngine::RemoveMachine(const std::string& address)
{
    m_Machines.RemoveMachine(address);
}

bool CPontrixEngine::UserForAddress(const std::string& address, std::string& userName)
{
    userName = m_Locations.UserForAddress(address);
    return !userName.empty();
}

void CPontrixEngine::CheckDialFirst(CSession& session)
{
    try {
        m_Dialer.CheckDialFirst(session);
    } catch (const X1SocketException& e) {
        throw X1SocketException(e.GetCode(), e.GetText());
    } catch (...) {
    }
}

void CPontrixEngine::RestartDialer()
{
    // The dialer asks from its own thread, which cannot wait for itself.
    if (IsRunning())
        px::PostThreadMessage(Id(), WM_ENGINE_RESTART_DIALER, 0, 0);
}

bool CPontrixEngine::AnySessionUsesLocalAddress(const std::string& address)
{
    return m_Machines.AnySessionUsesLocalAddress(address);
}

bool CPontrixEngine::AnyServiceExists()
{
    CServiceManager::Guard lock(m_Services);
    return !m_Services.Services().empty();
}

CRight* CPontrixEngine::GetDefaultRight(std::uint32_t rightType)
{
    switch (rightType) {
    case 0:
        return &m_Rights[kAccess];
    case 1:
        return &m_Rights[kStartStop];
    case 2:
        return &m_Rights[kEdit];
    default:
        return nullptr;
    }
}

// ---- subscribers ---------------------------------------------------------------------------

bool CPontrixEngine::Subscribe(CSession* session)
{
    if (dynamic_cast<IEventSubscriber*>(session) == nullptr)
        return false;
    CLockableList::Guard lock(m_Subscribers);
    if (m_Subscribers.Find(session) != m_Subscribers.end())
        return false;
    m_Subscribers.AddTail(session);
    return true;
}

void CPontrixEngine::Unsubscribe(CSession* session)
{
    CLockableList::Guard lock(m_Subscribers);
    m_Subscribers.Remove(session);
}

bool CPontrixEngine::IsSubscribed(const CSession* session) const
{
    CLockableList::Guard lock(m_Subscribers);
    return m_Subscribers.Find(session) != m_Subscribers.end();
}

void CPontrixEngine::Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                               const std::string& text3)
{
    BroadcastWhere(nullptr, event, text1, text2, text3);
}

void CPontrixEngine::BroadcastWhere(const std::string* address, std::uint32_t event, const std::string& text1,
                                    const std::string& text2, const std::string& text3)
{
    CLockableList::Guard lock(m_Subscribers);
    // One subscriber that fails (a full queue) must not cost the others
    // their notification; it is dropped instead.
    std::vector<px::Object*> failed;
    for (px::Object* subscriber : m_Subscribers) {
        auto* target = dynamic_cast<IEventSubscriber*>(subscriber);
        if (target == nullptr)
            continue;
        try {
            if (address != nullptr && target->SubscriberAddress() != *address)
                continue;
            target->QueueMessage(static_cast<std::uint16_t>(event), text1, text2, text3);
        } catch (...) {
            failed.push_back(subscriber);
        }
    }
    for (px::Object* subscriber : failed)
        m_Subscribers.Remove(subscriber);
}

void CPontrixEngine::BroadcastToMachine(const std::string& address, std::uint32_t event, const std::string& text1,
                                        const std::string& text2, const std::string& text3)
{
    BroadcastWhere(&address, event, text1, text2, text3);
}
