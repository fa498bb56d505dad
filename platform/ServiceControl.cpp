/*
 * Keeps services as registry keys under kServicesPath and answers for their running state from the
 * lock, status file and socket of ServiceChannel. A ServiceManager hands out Service handles that
 * carry a name and the access asked for; the configuration calls look the key up again by that
 * name, so a handle can outlive its service. Changes run inside Registry::RunTransaction, which
 * keeps each check together with its write. Deleting a running service only sets kDeleteFlag; the
 * key goes when the process ends, through RemoveServiceIfMarked, or through PurgeIfDeleted when
 * the name is next created.
 */
#include "platform/ServiceControl.h"

#include "platform/Messages.h"
#include "platform/ServiceChannel.h"
#include "platform/Sync.h"

#include <algorithm>
#include <unistd.h>

namespace px {
namespace {

constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::size_t kMaxServiceName = 255; // a registry key name
constexpr const char* kDeleteFlag = "DeleteFlag";

using detail::Fail;
using detail::Succeed;

// The name becomes a single key level, so a backslash must not get in: "a\b" would address a key b
// below a. Length is counted in bytes, and bytes from 0x80 up are allowed, so UTF-8 names pass.
bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxServiceName)
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || u < 0x20 || u == 0x7F)
            return false;
    }
    return true;
}

// The interactive flag may be combined with either type, so it is masked out before the
// comparison. With the Windows values, 0x110 becomes 0x10, an own-process service.
bool ValidType(std::uint32_t type)
{
    std::uint32_t base = type & ~SERVICE_INTERACTIVE_PROCESS;
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// The boot and system start types, which Windows keeps for drivers, are refused.
bool ValidStartType(std::uint32_t start)
{
    return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED;
}

// The value is unsigned, so one comparison covers the whole range from 0 up.
bool ValidErrorControl(std::uint32_t control) { return control <= SERVICE_ERROR_CRITICAL; }

// Checks the form only: the path must be absolute, but whether the program exists is not looked at
// until it is launched.
bool ValidProgramPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A key under Services is a service when it has a Type.
bool IsServiceKey(const RegKey& key)
{
    std::uint32_t type = 0;
    // Only the presence of a readable DWORD counts; its value is not checked here.
    return key.QueryDWORD("Type", &type) == ERROR_SUCCESS;
}

// A missing or unreadable flag counts as not marked.
bool IsMarkedForDelete(const RegKey& key)
{
    std::uint32_t flag = 0;
    return key.QueryDWORD(kDeleteFlag, &flag) == ERROR_SUCCESS && flag != 0;
}

// Works from the leaves up. The child names are collected before anything is deleted, so the list
// does not change while it is walked. It stops at the first error with part of the tree already
// gone, which is why callers run it inside a transaction.
std::uint32_t DeleteTree(RegKey& key)
{
    std::vector<std::string> children;
    std::uint32_t rc = key.SubKeyNames(&children);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (const std::string& child : children) {
        RegKey sub;
        rc = key.Open(child, sub);
        if (rc == ERROR_SUCCESS)
            rc = DeleteTree(sub);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return key.DeleteKey("");
}

// Without this, a service created later under the same name would show the status of the old one.
// The lock file stays: were it unlinked, a new process could lock a fresh file while another still
// held the old one.
void RemoveRunFiles(const std::string& name)
{
    detail::ServiceFiles files = detail::FilesOf(name);
    unlink(files.Status().c_str());
}

// Removes a deleted service whose process has gone. True when it went.
bool PurgeIfDeleted(RegKey& key, const std::string& name)
{
    // False has more than one meaning: not marked, still running, or failed to delete.
    // CreateService tests the mark first to tell these apart.
    if (!IsMarkedForDelete(key) || detail::IsLocked(detail::FilesOf(name)))
        return false;
    if (DeleteTree(key) != ERROR_SUCCESS)
        return false;
    RemoveRunFiles(name);
    return true;
}

// Uses Create rather than Open, so on a fresh registry a lookup reports a missing service, not a
// missing root.
std::uint32_t OpenServicesRoot(RegKey& root)
{
    return RegKey::Root().Create(kServicesPath, root);
}

// Opens the key of an existing service; ERROR_SERVICE_DOES_NOT_EXIST otherwise.
std::uint32_t OpenServiceKey(const std::string& name, RegKey& key)
{
    RegKey root;
    std::uint32_t rc = OpenServicesRoot(root);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = root.Open(name, key);
    // A key without a Type is reported as no service. Other registry errors are passed on, so a
    // failed read is not mistaken for a missing service.
    if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && !IsServiceKey(key)))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    return rc;
}

// Returns the access right a handle needs for a control code. Rights are non-zero bits, so 0 is
// free to mean a code that callers may not send; SERVICE_CONTROL_SHUTDOWN ends there, for example.
std::uint32_t ControlAccess(std::uint32_t code)
{
    switch (code) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default:
        if (code >= SERVICE_USER_CONTROL_FIRST && code <= SERVICE_USER_CONTROL_LAST)
            return SERVICE_USER_DEFINED_CONTROL;
        return 0; // cannot be sent
    }
}

// The status as a query reports it.
void CurrentStatus(const std::string& name, ServiceStatus* status, int* processId)
{
    detail::ServiceFiles files = detail::FilesOf(name);
    // The lock first: a process that ends in between has written its last
    // status before it let go of the lock.
    bool alive = detail::IsLocked(files);
    detail::StoredStatus stored = detail::ReadStoredStatus(files);
    ServiceStatus s = stored.status;
    int pid = 0;
    if (alive) {
        // The process holds the lock but has not written a status yet.
        if (!stored.present)
            s.currentState = SERVICE_START_PENDING;
        // The process id is given only while the lock is held; after that the system may have
        // given the number to another process.
        pid = stored.processId;
    } else if (!stored.present) {
        // No usable status file, so the type comes from the registry. If the key cannot be opened
        // either, the defaults stand.
        s = ServiceStatus{};
        RegKey key;
        if (OpenServiceKey(name, key) == ERROR_SUCCESS)
            key.QueryDWORD("Type", &s.serviceType);
    } else if (s.currentState != SERVICE_STOPPED) {
        // Gone without saying so.
        s.currentState = SERVICE_STOPPED;
        // Only the answer is changed; the status file keeps the last report, for example RUNNING.
        // A service that did report STOPPED skips this branch and keeps its own exit codes.
        s.controlsAccepted = 0;
        s.win32ExitCode = ERROR_PROCESS_ABORTED;
        s.checkPoint = 0;
        s.waitHint = 0;
    }
    if (status != nullptr)
        *status = s;
    if (processId != nullptr)
        *processId = pid;
}

} // namespace

std::string ServiceKeyPath(const std::string& name) { return std::string(kServicesPath) + "\\" + name; }

// Closing first means a failed Open leaves the manager closed rather than on its earlier access.
// The access mask is stored as given and tested by the later calls.
bool ServiceManager::Open(std::uint32_t access)
{
    Close();
    RegKey root;
    std::uint32_t rc = OpenServicesRoot(root);
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    open_ = true;
    access_ = access;
    return Succeed();
}

bool ServiceManager::CreateService(const std::string& name, const std::string& displayName,
                                   std::uint32_t access, const ServiceConfig& config, Service& result)
{
    // Closed before any check, so after a failure the caller does not hold a handle to an earlier
    // service.
    result.Close();
    if (!open_)
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SC_MANAGER_CREATE_SERVICE) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (!ValidName(name))
        return Fail(ERROR_INVALID_NAME);
    if (!ValidType(config.serviceType) || !ValidStartType(config.startType) ||
        !ValidErrorControl(config.errorControl) || !ValidProgramPath(config.binaryPathName))
        return Fail(ERROR_INVALID_PARAMETER);

    std::string stored;
    // The test for an existing service and the writes share one transaction, so two creators of
    // the same name cannot both find it free.
    std::uint32_t rc = Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey root;
        std::uint32_t r = OpenServicesRoot(root);
        if (r != ERROR_SUCCESS)
            return r;
        RegKey key;
        // A key that exists but has no Type is not a service; it falls through and is filled in
        // below.
        if (root.Open(name, key) == ERROR_SUCCESS && IsServiceKey(key)) {
            if (!IsMarkedForDelete(key))
                return ERROR_SERVICE_EXISTS;
            // A marked service whose process has ended is removed here and its name used again.
            // While the process still holds the lock, the name stays taken.
            if (!PurgeIfDeleted(key, name))
                return ERROR_SERVICE_MARKED_FOR_DELETE;
        }
        r = root.Create(name, key);
        if (r != ERROR_SUCCESS)
            return r;
        std::uint32_t results[] = {
            key.SetString("ImagePath", config.binaryPathName, REG_EXPAND_SZ),
            key.SetString("DisplayName", displayName.empty() ? name : displayName),
            key.SetDWORD("Type", config.serviceType),
            key.SetDWORD("Start", config.startType),
            key.SetDWORD("ErrorControl", config.errorControl),
            key.SetString("ObjectName", "LocalSystem"),
        };
        // All six writes have been tried by now, in the order listed; the first error among them
        // is returned.
        for (std::uint32_t each : results)
            if (each != ERROR_SUCCESS)
                return each;
        return key.QueryName(&stored);
    });
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    // The handle gets the name QueryName reported, not the caller's spelling, and only once the
    // transaction has succeeded.
    result.name_ = stored;
    result.access_ = access;
    return Succeed();
}

bool ServiceManager::OpenService(const std::string& name, std::uint32_t access, Service& result)
{
    result.Close();
    if (!open_)
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SC_MANAGER_CONNECT) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (!ValidName(name))
        return Fail(ERROR_INVALID_NAME);
    std::string stored;
    std::uint32_t rc = Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey key;
        std::uint32_t r = OpenServiceKey(name, key);
        if (r != ERROR_SUCCESS)
            return r;
        // A marked service whose process has gone is treated as not existing. One that still runs
        // can be opened, so that it can be queried and stopped.
        if (PurgeIfDeleted(key, name))
            return ERROR_SERVICE_DOES_NOT_EXIST;
        return key.QueryName(&stored);
    });
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    result.name_ = stored;
    result.access_ = access;
    return Succeed();
}

// Results of the single reads are ignored, so a missing value leaves the default of ServiceConfig
// in place. With a null config the call still tells whether the service exists.
bool Service::QueryConfig(ServiceConfig* config) const
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SERVICE_QUERY_CONFIG) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    RegKey key;
    std::uint32_t rc = OpenServiceKey(name_, key);
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    ServiceConfig c;
    key.QueryDWORD("Type", &c.serviceType);
    key.QueryDWORD("Start", &c.startType);
    key.QueryDWORD("ErrorControl", &c.errorControl);
    key.QueryString("ImagePath", &c.binaryPathName);
    key.QueryString("ObjectName", &c.serviceStartName);
    key.QueryString("DisplayName", &c.displayName);
    if (config != nullptr)
        *config = c;
    return Succeed();
}

// Fields that are not set keep their stored values. All given fields are checked before the
// transaction starts, so one bad field means nothing is written.
bool Service::ChangeConfig(const ServiceConfigChange& change)
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SERVICE_CHANGE_CONFIG) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    if ((change.serviceType && !ValidType(*change.serviceType)) ||
        (change.startType && !ValidStartType(*change.startType)) ||
        (change.errorControl && !ValidErrorControl(*change.errorControl)) ||
        (change.binaryPathName && !ValidProgramPath(*change.binaryPathName)))
        return Fail(ERROR_INVALID_PARAMETER);
    std::uint32_t rc = Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey key;
        std::uint32_t r = OpenServiceKey(name_, key);
        if (r != ERROR_SUCCESS)
            return r;
        if (IsMarkedForDelete(key))
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (change.serviceType && (r = key.SetDWORD("Type", *change.serviceType)) != ERROR_SUCCESS)
            return r;
        if (change.startType && (r = key.SetDWORD("Start", *change.startType)) != ERROR_SUCCESS)
            return r;
        if (change.errorControl &&
            (r = key.SetDWORD("ErrorControl", *change.errorControl)) != ERROR_SUCCESS)
            return r;
        if (change.binaryPathName &&
            (r = key.SetString("ImagePath", *change.binaryPathName, REG_EXPAND_SZ)) != ERROR_SUCCESS)
            return r;
        // An empty display name falls back to the service name, as in CreateService.
        if (change.displayName &&
            (r = key.SetString("DisplayName", change.displayName->empty() ? name_ : *change.displayName)) !=
                ERROR_SUCCESS)
            return r;
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS ? Succeed() : Fail(rc);
}

// Once handle and access are accepted this succeeds, even for a service that never ran or has
// since been deleted. Either pointer may be null.
bool Service::QueryStatus(ServiceStatus* status, int* processId) const
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SERVICE_QUERY_STATUS) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    CurrentStatus(name_, status, processId);
    return Succeed();
}

// Sends one control to the running process and waits for its reply. *status is filled from the
// reply, or from the stored status when the process ended before replying; the other failures
// leave it untouched.
bool Service::Control(std::uint32_t code, ServiceStatus* status)
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    std::uint32_t needed = ControlAccess(code);
    if (needed == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    if ((access_ & needed) == 0)
        return Fail(ERROR_ACCESS_DENIED);

    detail::ServiceFiles files = detail::FilesOf(name_);
    // Tested before connecting, because a crashed process can leave its socket file behind while
    // its lock is gone.
    if (!detail::IsLocked(files))
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    int fd = detail::ConnectRendezvous(files);
    if (fd < 0) {
        // Locked but not listening: still starting, or past its end.
        detail::StoredStatus stored = detail::ReadStoredStatus(files);
        // The last status is written before the lock is released, so a locked service can already
        // be STOPPED. Any other state here is taken as not ready for controls.
        if (stored.present && stored.status.currentState == SERVICE_STOPPED)
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    std::string reply;
    detail::Receive got = detail::Receive::Failed;
    if (detail::SendPacket(fd, "control " + std::to_string(code), true)) {
        // One deadline covers all packets, so a service that keeps pushing status reports cannot
        // stretch the wait.
        std::int64_t deadline = detail::NowMs() + kServiceRequestTimeoutMs;
        // Skip status pushes; the reply is what counts.
        do
            got = detail::ReceivePacket(fd, &reply,
                                        static_cast<int>(std::max<std::int64_t>(0, deadline - detail::NowMs())));
        while (got == detail::Receive::Packet && reply.rfind("reply ", 0) != 0);
    }
    close(fd);
    if (got == detail::Receive::Timeout)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    if (got != detail::Receive::Packet) {
        // The process ended while handling it.
        ServiceStatus last;
        // A service may act on a stop and exit before its reply goes out. If it recorded STOPPED
        // with an exit code other than ERROR_PROCESS_ABORTED, the control counts as done;
        // otherwise the loss of the connection is an error.
        CurrentStatus(name_, &last, nullptr);
        if (status != nullptr)
            *status = last;
        return last.currentState == SERVICE_STOPPED && last.win32ExitCode != ERROR_PROCESS_ABORTED
                   ? Succeed()
                   : Fail(ERROR_PROCESS_ABORTED);
    }
    // "reply <error> <status>"
    std::size_t pos = 6;
    // Starts after "reply ", which is 6 characters. For "reply 1061 16 2 ..." the loop gives 1061
    // and leaves pos at 10, on the space that ParseStatus skips. The bound keeps the sum at or
    // below 999999999, within 32 bits.
    std::uint32_t error = 0;
    while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && error < 100000000u)
        error = error * 10 + static_cast<std::uint32_t>(reply[pos++] - '0');
    ServiceStatus s;
    if (pos == 6 || !detail::ParseStatus(reply, pos, &s))
        return Fail(ERROR_INVALID_DATA);
    // Filled in even when the service refused the control, so the caller can see the state that
    // led to the refusal.
    if (status != nullptr)
        *status = s;
    return error == ERROR_SUCCESS ? Succeed() : Fail(error);
}

// Waits for the lock and not for a STOPPED status, because the process reports STOPPED while it
// still holds the lock. A timeout of 0 checks once without sleeping.
bool Service::WaitUntilGone(std::uint32_t timeoutMs) const
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    detail::ServiceFiles files = detail::FilesOf(name_);
    std::int64_t deadline = detail::NowMs() + timeoutMs;
    while (detail::IsLocked(files)) {
        if (detail::NowMs() >= deadline)
            return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
        Sleep(20);
    }
    return Succeed();
}

// Success means either removed or marked. A marked service goes on running and can still be
// controlled; deleting it a second time gives ERROR_SERVICE_MARKED_FOR_DELETE.
bool Service::Delete()
{
    if (!IsOpen())
        return Fail(ERROR_INVALID_HANDLE);
    if ((access_ & SERVICE_DELETE) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    bool removed = false;
    std::uint32_t rc = Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey key;
        std::uint32_t r = OpenServiceKey(name_, key);
        if (r != ERROR_SUCCESS)
            return r;
        if (IsMarkedForDelete(key))
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        // The key must stay while the process lives, since the process and open handles still look
        // the service up by name.
        if (detail::IsLocked(detail::FilesOf(name_)))
            return key.SetDWORD(kDeleteFlag, 1);
        removed = true;
        return DeleteTree(key);
    });
    if (rc != ERROR_SUCCESS)
        return Fail(rc);
    // Done after the transaction has succeeded, so a failed delete keeps the last status.
    if (removed)
        RemoveRunFiles(name_);
    return Succeed();
}

namespace detail {

// The outputs are written only once the service is found and not marked. A missing ImagePath still
// gives ERROR_SUCCESS with an empty path, so the caller has to check for that; a missing Type
// leaves the own-process default.
std::uint32_t ReadLaunchConfig(const std::string& serviceName, std::string* imagePath,
                               std::uint32_t* serviceType)
{
    RegKey key;
    std::uint32_t rc = OpenServiceKey(serviceName, key);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (IsMarkedForDelete(key))
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    imagePath->clear();
    key.QueryString("ImagePath", imagePath);
    *serviceType = SERVICE_WIN32_OWN_PROCESS;
    key.QueryDWORD("Type", serviceType);
    return ERROR_SUCCESS;
}

// Does not go through PurgeIfDeleted, which would refuse because the calling process still holds
// the lock. An unmarked or missing service is left alone, and no error is reported.
void RemoveServiceIfMarked(const std::string& serviceName)
{
    Registry::RunTransaction([&]() -> std::uint32_t {
        RegKey key;
        if (OpenServiceKey(serviceName, key) != ERROR_SUCCESS || !IsMarkedForDelete(key))
            return ERROR_SUCCESS;
        return DeleteTree(key);
    });
}

} // namespace detail

// A state outside the seven known ones comes back as its number, so the result is not empty.
std::string ServiceStateName(std::uint32_t state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return std::to_string(state);
    }
}

// The literal 193 is the number ErrorFromErrno gives for ENOEXEC. Errors without a text of their
// own for services are left to RegistryErrorText.
std::string ServiceErrorText(std::uint32_t error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return "The service program was not found.";
    case ERROR_INVALID_DATA: return "The status data is not valid.";
    case ERROR_INVALID_NAME: return "The service name is not valid.";
    case ERROR_ALREADY_EXISTS: return "The object already exists.";
    case 193: return "The service program is not an executable file.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The service does not accept this control.";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond in time.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "The service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The service is not installed.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept controls in its present state.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service is not running.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return "The program was not started as a service and cannot connect to the service controller.";
    case ERROR_EXCEPTION_IN_SERVICE: return "The service's control handler failed.";
    case ERROR_PROCESS_ABORTED: return "The service process ended unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The service already exists.";
    case ERROR_SERVICE_NOT_IN_EXE: return "The service program does not contain this service.";
    default: return RegistryErrorText(error);
    }
}

} // namespace px
