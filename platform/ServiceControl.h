// The service control manager of the machine: the service database and the
// controller's side of running services.
//
// The database lives in the machine's registry, one key per service under
// HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\<name>" with the
// values ImagePath (REG_EXPAND_SZ, the program's full path), DisplayName,
// Type, Start, ErrorControl and ObjectName. A key there is a service only
// when it has a "Type" value (the event-log registrations share the tree).
// Names are case-insensitive, as registry keys are.
//
// A running service is a process started by Service::Start (pontrix-sc
// start/run) that called StartServiceDispatcher (ServiceDispatcher.h). Its
// run-time files are in MachineDirectory()/services/:
//   <file>.lock    locked (open-file-description lock) by the service process
//                  for its whole life: "running" means "locked", so a process
//                  that died is never taken for a running service;
//   <file>.sock    the process's rendezvous (a Unix-domain seqpacket socket),
//                  through which other processes send controls; a stale one
//                  left by a crash is replaced at the next start;
//   <file>.status  the status the service reported last, so that a query
//                  answers also after the service has stopped.
// <file> is the name in lower case when it is short and plain, else a digest.
//
// Every operation returns true/false (or an open/closed handle) and leaves a
// Windows error number in the calling thread's last error (px::GetLastError).
// Access is checked against what a handle was opened with, not against users.
#pragma once

#include "platform/NamedObjects.h" // ERROR_INVALID_NAME, ERROR_ALREADY_EXISTS
#include "platform/Registry.h"     // ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ...

#include <cstdint>
#include <optional>
#include <string>

namespace px {

// Service types.
constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr std::uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
constexpr std::uint32_t SERVICE_AUTO_START = 2;
constexpr std::uint32_t SERVICE_DEMAND_START = 3;
constexpr std::uint32_t SERVICE_DISABLED = 4;

// Error control.
constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr std::uint32_t SERVICE_ERROR_SEVERE = 2;
constexpr std::uint32_t SERVICE_ERROR_CRITICAL = 3;

// States.
constexpr std::uint32_t SERVICE_STOPPED = 1;
constexpr std::uint32_t SERVICE_START_PENDING = 2;
constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
constexpr std::uint32_t SERVICE_RUNNING = 4;
constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr std::uint32_t SERVICE_PAUSED = 7;

// Control codes; 128 to 255 are the service's own.
constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr std::uint32_t SERVICE_USER_CONTROL_FIRST = 128;
constexpr std::uint32_t SERVICE_USER_CONTROL_LAST = 255;

// Controls a service says it accepts.
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 8;

// Access to the manager.
constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access to a service.
constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr std::uint32_t SERVICE_START = 0x0010;
constexpr std::uint32_t SERVICE_STOP = 0x0020;
constexpr std::uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr std::uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr std::uint32_t SERVICE_DELETE = 0x10000; // DELETE
constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Errors (Windows numbers) of the service manager.
constexpr std::uint32_t ERROR_INVALID_DATA = 13;
constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr std::uint32_t ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr std::uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr std::uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr std::uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

// How long the controller waits for a service program to connect and for a
// control to be handled.
constexpr std::uint32_t kServiceRequestTimeoutMs = 30000;

struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

struct ServiceConfig {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t startType = SERVICE_DEMAND_START;
    std::uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::string binaryPathName; // the program's full path; no arguments
    std::string serviceStartName = "LocalSystem";
    std::string displayName;
};

// What ChangeConfig changes; absent members stay as they are.
struct ServiceConfigChange {
    std::optional<std::uint32_t> serviceType;
    std::optional<std::uint32_t> startType;
    std::optional<std::uint32_t> errorControl;
    std::optional<std::string> binaryPathName;
    std::optional<std::string> displayName;
};

class Service;

// An open connection to the machine's service database.
class ServiceManager {
public:
    ServiceManager() = default;
    bool IsOpen() const { return open_; }
    void Close() { open_ = false; }

    // Connects to the database (the registry of the current machine).
    bool Open(std::uint32_t access = SC_MANAGER_ALL_ACCESS);

    // Adds a service (ERROR_SERVICE_EXISTS when the name is taken,
    // ERROR_SERVICE_MARKED_FOR_DELETE while a deleted one still runs,
    // ERROR_INVALID_NAME for an empty name, one over 255 bytes or with "\" or
    // "/", ERROR_INVALID_PARAMETER for an unknown type, start type or error
    // control, or an empty or relative program path). The account is always
    // LocalSystem. On success result is open with the given access.
    bool CreateService(const std::string& name, const std::string& displayName,
                       std::uint32_t access, const ServiceConfig& config, Service& result);

    // Opens an existing service (ERROR_SERVICE_DOES_NOT_EXIST).
    bool OpenService(const std::string& name, std::uint32_t access, Service& result);

private:
    bool open_ = false;
    std::uint32_t access_ = 0;
};

// An open service.
class Service {
public:
    Service() = default;
    bool IsOpen() const { return !name_.empty(); }
    void Close() { name_.clear(); access_ = 0; }
    // The name as stored in the database.
    const std::string& Name() const { return name_; }
    std::uint32_t Access() const { return access_; }

    // SERVICE_QUERY_CONFIG.
    bool QueryConfig(ServiceConfig* config) const;
    // SERVICE_CHANGE_CONFIG. Checks like CreateService; nothing is changed
    // when any of it is refused.
    bool ChangeConfig(const ServiceConfigChange& change);

    // SERVICE_QUERY_STATUS. The status the service reported last; a service
    // whose process has gone without reporting SERVICE_STOPPED is
    // SERVICE_STOPPED with exit code ERROR_PROCESS_ABORTED. processId (if
    // given) is the service process, 0 when none runs.
    bool QueryStatus(ServiceStatus* status, int* processId = nullptr) const;

    // Sends a control to the running service and returns after its handler
    // has run, with the status as it then is. ERROR_SERVICE_NOT_ACTIVE when
    // it does not run, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or
    // stops, ERROR_INVALID_SERVICE_CONTROL for a control it does not accept,
    // ERROR_INVALID_PARAMETER for codes that cannot be sent (0, shutdown, 7 to
    // 127, above 255), ERROR_SERVICE_REQUEST_TIMEOUT when the handler has not
    // returned in time. Access: SERVICE_STOP, SERVICE_PAUSE_CONTINUE,
    // SERVICE_INTERROGATE or SERVICE_USER_DEFINED_CONTROL by code.
    bool Control(std::uint32_t code, ServiceStatus* status);

    // SERVICE_START. Launches the service program (ImagePath) with a control
    // channel and returns once it has reported SERVICE_RUNNING or
    // SERVICE_STOPPED (status has the report). ERROR_SERVICE_ALREADY_RUNNING,
    // ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED
    // when the program cannot be run, ERROR_PROCESS_ABORTED when it ended
    // without connecting, ERROR_SERVICE_REQUEST_TIMEOUT when it neither
    // connected nor ran within connectTimeoutMs (it is then killed). The
    // program runs in a session of its own with the standard streams on
    // /dev/null and the working directory "/".
    bool Start(ServiceStatus* status, std::uint32_t connectTimeoutMs = kServiceRequestTimeoutMs);

    // Waits until the service process has ended (and so SERVICE_STOPPED).
    // False with ERROR_SERVICE_REQUEST_TIMEOUT when it still runs then.
    bool WaitUntilGone(std::uint32_t timeoutMs) const;

    // SERVICE_DELETE. Removes the service with its key and everything below
    // it; a running service is marked and goes when it stops
    // (ERROR_SERVICE_MARKED_FOR_DELETE when it is marked already).
    bool Delete();

private:
    friend class ServiceManager;
    std::string name_;
    std::uint32_t access_ = 0;
};

// "STOPPED", "START_PENDING", ... or the number.
std::string ServiceStateName(std::uint32_t state);
// A short English text for an error number of this layer.
std::string ServiceErrorText(std::uint32_t error);

// The registry path of the service key ("SYSTEM\CurrentControlSet\Services\" + name).
std::string ServiceKeyPath(const std::string& name);

} // namespace px
