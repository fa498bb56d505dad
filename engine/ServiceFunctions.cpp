/*
 * Each helper opens the named service with the one service right it needs; a failed open at either
 * step gives false.
 */
#include "engine/ServiceFunctions.h"

#include "platform/Messages.h"
#include "platform/ServiceControl.h"

namespace {

bool OpenNamed(const std::string& serviceName, std::uint32_t access, px::Service& service)
{
    // The manager is local, so the opened service must stay usable after it is gone.
    px::ServiceManager manager;
    return manager.Open(px::SC_MANAGER_ALL_ACCESS) && manager.OpenService(serviceName, access, service);
}

} // namespace

bool ServiceExists(const std::string& serviceName)
{
    px::Service service;
    return OpenNamed(serviceName, px::SERVICE_QUERY_CONFIG, service);
}

bool StopNamedService(const std::string& serviceName)
{
    px::Service service;
    if (!OpenNamed(serviceName, px::SERVICE_STOP, service))
        return false;
    px::ServiceStatus status;
    // Nothing waits here: true can mean the stop was only accepted, with the service still ending.
    return service.Control(px::SERVICE_CONTROL_STOP, &status) ||
           px::GetLastError() == px::ERROR_SERVICE_NOT_ACTIVE;
}

bool DeleteNamedService(const std::string& serviceName)
{
    px::Service service;
    return OpenNamed(serviceName, px::SERVICE_DELETE, service) && service.Delete();
}
