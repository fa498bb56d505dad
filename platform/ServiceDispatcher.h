// The service program's side of the service control manager.
//
// A service program calls StartServiceDispatcher from its main thread. When
// the program was started by the controller (Service::Start, pontrix-sc
// start/run), the dispatcher connects to it, runs the service's main function
// on a thread of its own and, on the calling thread, delivers every control
// code to the handler the service registered, until the service reports
// SERVICE_STOPPED. Started any other way (from a console), it fails at once
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// While the dispatcher runs, SIGTERM and SIGINT sent to the process become
// the stop control (when the service accepts it), so that a process manager
// that signals the service process directly still stops it cleanly.
//
// Every status report (SetServiceStatus) is recorded for queries and
// forwarded to the controller that started the service and to every other
// controller waiting on it.
#pragma once

#include "platform/ServiceControl.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace px {

using ServiceMainFunction = std::function<void(int argc, char** argv)>;

struct ServiceTableEntry {
    std::string name;
    ServiceMainFunction main;
};

// Blocks until the service has stopped; true then. False with last error:
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (no controller),
// ERROR_SERVICE_ALREADY_RUNNING (a dispatcher runs in this process already),
// ERROR_SERVICE_NOT_IN_EXE (the table lacks the service that was started),
// ERROR_INVALID_PARAMETER (empty table), or why the rendezvous failed.
// The service's main function gets one argument, the service name.
bool StartServiceDispatcher(const std::vector<ServiceTableEntry>& table);

using ServiceStatusHandle = std::uintptr_t; // 0 is never a handle
using ServiceControlHandler = std::function<void(std::uint32_t control)>;

// Called from the service's main function. 0 with last error
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no dispatcher runs,
// ERROR_SERVICE_DOES_NOT_EXIST when name is not the service being run.
ServiceStatusHandle RegisterServiceControlHandler(const std::string& name,
                                                  ServiceControlHandler handler);

// Records and forwards a status report. False with ERROR_INVALID_HANDLE for
// an unknown handle or after SERVICE_STOPPED was reported, ERROR_INVALID_DATA
// for a state outside 1 to 7.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

} // namespace px
