#include "engine/ProgramEntry.h"

#include "engine/EngineService.h"
#include "engine/ServiceFunctions.h"
#include "platform/EventLog.h"
#include "platform/Messages.h"
#include "platform/NamedObjects.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

constexpr const char* kProgramFileName = "PontrixEngine";
constexpr const char* kOlderServiceName = "Orlo Pontrix Engine";
constexpr const char* kInstanceMutexName = "PontrixEngineApp";
constexpr const char* kCallbackWindowTitle = "PontrixEngineCallbackWindow";
constexpr const char* kSettingsKey = "SOFTWARE\\Orlo Software\\Pontrix 2\\Settings";
constexpr std::uint16_t kSocketsVersion11 = 0x0101;

void RemoveOlderInstallation(CEngineService& service)
{
    if (!ServiceExists(kOlderServiceName))
        return;
    if (!StopNamedService(kOlderServiceName)) {
        std::printf("Could not stop previous beta version\n");
        service.ReportToEventLog(px::EVENTLOG_WARNING_TYPE, 8, "Could not stop previous beta version");
        return;
    }
    service.ReportToEventLog(px::EVENTLOG_WARNING_TYPE, 8, "Stopped previous beta version");
    if (DeleteNamedService(kOlderServiceName)) {
        std::printf("uninstalled previous beta version\n");
        service.ReportToEventLog(px::EVENTLOG_WARNING_TYPE, 8, "uninstalled previous beta version");
    } else {
        std::printf("Could not uninstall previous beta version\n");
        service.ReportToEventLog(px::EVENTLOG_WARNING_TYPE, 8, "Could not uninstall previous beta version");
    }
}

// A relative machine directory would move with the working directory.
void PinMachineDirectory()
{
    const char* machine = std::getenv("PONTRIX_MACHINE");
    if (machine == nullptr || *machine == '\0' || *machine == '/')
        return;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(machine, ec);
    if (!ec)
        setenv("PONTRIX_MACHINE", absolute.c_str(), 1);
}

// True when the installer flag said to install (whatever came of it): the
// service is then not run by this process.
bool HandleInstallerFlag(CEngineService& service)
{
    px::RegKey settings;
    if (px::RegKey::Root().Open(kSettingsKey, settings) != px::ERROR_SUCCESS)
        return false;
    std::uint32_t install = 0;
    if (settings.QueryDWORD("InstallService", &install) != px::ERROR_SUCCESS || install != 1)
        return false;
    if (!service.IsRegistered()) {
        if (service.Register()) {
            service.ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8,
                                     "Pontrix Engine service installed from installer");
            settings.DeleteValue("InstallService");
        } else {
            service.ReportToEventLog(px::EVENTLOG_INFORMATION_TYPE, 8,
                                     "Pontrix Engine service failed to install from installer");
        }
    }
    return true;
}

// Windows Sockets 1.1 start-up; here the socket layer must also be able to
// make an IPv4 stream socket.
bool StartSockets()
{
    if (px::StartupSockets(kSocketsVersion11) != 0)
        return false;
    px::SOCKET probe = px::CreateSocket(px::SocketType::Stream);
    if (probe == px::INVALID_SOCKET)
        return false;
    px::CloseSocket(probe);
    return true;
}

} // namespace

std::string PontrixDirectoryFromProgramPath(const std::string& programPath)
{
    const std::string name = kProgramFileName;
    // Where the program file's name starts. The name counts only as the last
    // component: a directory of the same name earlier in the path is not
    // where the program lives.
    std::size_t start;
    std::size_t size = programPath.size();
    if (size >= name.size() && programPath.compare(size - name.size(), name.size(), name) == 0 &&
        (size == name.size() || programPath[size - name.size() - 1] == '/')) {
        start = size - name.size();
    } else {
        std::size_t slash = programPath.rfind('/');
        start = slash == std::string::npos ? 0 : slash + 1;
    }
    // Without the file name and without the separator in front of it.
    if (start < 2)
        return {};
    return programPath.substr(0, start - 1);
}

int PontrixEngineMain(int argc, char** argv)
{
    CEngineService service;

    RemoveOlderInstallation(service);

    PinMachineDirectory();
    std::string programPath = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    std::string directory = PontrixDirectoryFromProgramPath(programPath);
    if (!directory.empty()) {
        std::error_code ec;
        std::filesystem::current_path(directory, ec);
        if (ec) {
            std::printf("Could not change to Pontrix directory - terminating\n");
            service.ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8, "Could not change to Pontrix directory - terminating");
            return 0;
        }
    }

    std::uint32_t mutexError = 0;
    std::unique_ptr<px::NamedMutex> instance = px::CreateNamedMutex(kInstanceMutexName, true, &mutexError);
    if (mutexError == px::ERROR_ALREADY_EXISTS) {
        service.ReportToEventLog(px::EVENTLOG_WARNING_TYPE, 8, "Pontrix already running - terminating");
        return 0;
    }

    if (!service.ParseArguments(argc, argv) && !HandleInstallerFlag(service)) {
        if (!StartSockets()) {
            service.ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8, "Could not initialise socket subsystem - terminating");
            return 0;
        }
        // The window lives until the process ends; nothing else is on this
        // thread yet, so there are no other windows of it to destroy.
        px::WindowHandle callbackWindow = px::CreateWindow(
            kCallbackWindowTitle, [](px::WindowHandle, std::uint32_t, px::WPARAM, px::LPARAM) -> px::LRESULT { return 0; });
        if (callbackWindow == 0) {
            service.ReportToEventLog(px::EVENTLOG_ERROR_TYPE, 8,
                                     "Could not create PontrixEngineCallbackWindow - terminating");
            return 0;
        }
        service.DebugTrace("Calling StartServiceCtrlDispatcher()");
        service.StartDispatcher();
        service.DebugTrace("Returned from StartServiceCtrlDispatcher()");
    }

    if (instance) {
        if (instance->IsOwnedByCaller())
            instance->Release();
        instance.reset();
    }
    return static_cast<int>(service.ExitCode());
}
