/*
 * Ties the engine to the service life cycle that CNTService drives. OnInit refuses to start on a
 * damaged registry and reads the configured start value; Run then prepares process-wide settings,
 * initializes the engine and idles until m_running is cleared. The engine works outside this loop,
 * so the loop only keeps the service alive. Stop and shutdown controls arrive through
 * CNTService::Handler, on another thread than Run, and shut the engine down there. User control
 * 128 stores the current value in the registry.
 */
#include "engine/EngineService.h"

#include "engine/PontrixEngine.h"
#include "net/X1Socket.h"
#include "platform/ProcessLimits.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/Sync.h"

#include <string>

namespace {

// CNTService::Handler passes on only codes from SERVICE_USER_CONTROL_FIRST up, so this value must
// not fall below that bound.
constexpr std::uint32_t kSaveStatusControl = 128;

std::string ServiceSubKey(const std::string& serviceName, const char* child)
{
    return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName + "\\" + child;
}

} // namespace

CEngineService::CEngineService() : CNTService("PontrixEngine", "Orlo Pontrix Engine") {}

bool CEngineService::OnInit()
{
    // A damaged registry is not run on: the engine would save over it and
    // lose what can still be read from it.
    const std::string check = px::Registry::QuickCheck();
    if (check != "ok") {
        // The first finding that names a page ("*** in database main ***" heads them).
        std::string finding = check.substr(0, check.find('\n'));
        // A size smaller than the whole text proves that a line break exists, so next is valid.
        // With "*** in database main ***\nPage 7: x\nPage 9: y" the break is at 24, next is 25 and
        // the finding becomes "Page 7: x". If no second break follows, the length is huge and
        // substr stops at the end of the text.
        if (finding.rfind("***", 0) == 0 && finding.size() < check.size()) {
            const std::size_t next = check.find('\n') + 1;
            finding = check.substr(next, check.find('\n', next) - next);
        }
        ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8,
                         ("The registry " + px::Registry::DatabasePath() + " is damaged (" + finding +
                          ") - terminating; \"pontrix-reg recover FILE.reg\" saves what is still readable")
                             .c_str());
        // Set last, because CNTService::Initialize reads the last error as soon as OnInit returns
        // and makes it the exit code of the service.
        px::SetLastError(px::ERROR_REGISTRY_CORRUPT);
        return false;
    }
    px::RegKey parameters;
    // A missing key or value is no failure: m_startValue then keeps its default 0 and the service
    // starts anyway.
    if (px::RegKey::Root().Open(ServiceSubKey(m_serviceName, "Parameters"), parameters) == px::ERROR_SUCCESS) {
        std::uint32_t value = 0;
        if (parameters.QueryDWORD("Start", &value) == px::ERROR_SUCCESS)
            m_startValue = value;
    }
    m_currentValue = m_startValue;
    return true;
}

void CEngineService::Run()
{
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8, "Started Engine");
    // Every client connection takes a descriptor (a relayed one two).
    const px::DescriptorLimit limit = px::RaiseDescriptorLimit();
    // Limits of 1024 before and 4096 now give "raised from 1024 to 4096"; equal values give only
    // the current limit.
    const std::string limitText = limit.now == limit.before
                                      ? "Open descriptor limit " + std::to_string(limit.now)
                                      : "Open descriptor limit raised from " + std::to_string(limit.before) + " to " +
                                            std::to_string(limit.now);
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8, limitText.c_str());
    X1Socket::SetDefaultIoMode(X1Socket::OverlappedHandle);
    CPontrixEngine::Instance().Initialize();

    // A service may not interact with a desktop; it runs this time and is
    // reconfigured for the next start.
    px::ServiceManager manager;
    px::Service self;
    px::ServiceConfig config;
    // Each step needs the one before it. If one fails, or the interactive bit is not set, the
    // block is skipped without an event and the service runs on.
    if (manager.Open(px::SC_MANAGER_ALL_ACCESS) &&
        manager.OpenService("PontrixEngine", px::SERVICE_ALL_ACCESS, self) && self.QueryConfig(&config) &&
        (config.serviceType & px::SERVICE_INTERACTIVE_PROCESS) != 0) {
        px::ServiceConfigChange change;
        change.serviceType = px::SERVICE_WIN32_OWN_PROCESS;
        if (self.ChangeConfig(change)) {
            ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8,
                             "Service was set to interact with desktop - disabled - will take effect on next start");
        } else {
            DebugTrace("Could not reconfigure the service (%lu)", static_cast<unsigned long>(px::GetLastError()));
            ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8,
                             "Service was set to interact with desktop - could not be disabled");
        }
    }

    // The flag is polled once a second, so Run ends up to about a second after a stop. Handler
    // clears it only after OnStop has returned, so on a stop the engine's ShutDown call is over
    // before Run returns and STOPPED is reported.
    while (m_running)
        px::Sleep(1000);
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8, "stopped running");
}

void CEngineService::OnStop()
{
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8, "Shutdown Engine on stop");
    CPontrixEngine::Instance().ShutDown(0);
}

void CEngineService::OnShutdown()
{
    ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8, "Shutdown Engine on shutdown");
    CPontrixEngine::Instance().ShutDown(0);
}

bool CEngineService::OnUserControl(std::uint32_t code)
{
    if (code == kSaveStatusControl) {
        SaveCurrentStatus();
        return true;
    }
    // False makes Handler log event 7 for the unknown code.
    return false;
}

// A failure is only traced; OnUserControl still counts the control as handled.
void CEngineService::SaveCurrentStatus()
{
    DebugTrace("Saving current status");
    std::string path = ServiceSubKey(m_serviceName, "Status");
    DebugTrace("Creating key: %s", path.c_str());
    px::RegKey status;
    std::uint32_t rc = px::RegKey::Root().Create(path, status);
    if (rc != px::ERROR_SUCCESS) {
        DebugTrace("Failed to create Status key (%lu)", static_cast<unsigned long>(rc));
        return;
    }
    // The cast affects the trace alone: 4294967295 is traced as -1, while the registry gets the
    // unsigned value.
    DebugTrace("Saving 'Current' as %ld", static_cast<long>(static_cast<std::int32_t>(m_currentValue)));
    status.SetDWORD("Current", m_currentValue);
}
