// Running a service in the foreground (pontrix-sc run): what a terminal user
// or a process manager runs in place of the service control manager.
#pragma once

#include "platform/ServiceControl.h"

#include <cstdint>
#include <functional>
#include <string>

namespace px {

struct ForegroundRunEvents {
    // Every status report of the service, in order.
    std::function<void(const ServiceStatus&)> onStatus;
    // A stop was asked for (SIGINT or SIGTERM to this process): error 0 when
    // the stop control went to the service, ERROR_SERVICE_CANNOT_ACCEPT_CTRL
    // while it is still starting (the stop follows once it runs) or already
    // stopping, or the error the service gave.
    std::function<void(std::uint32_t error)> onStopRequest;
    // The service process was ended by a signal that the controller did not
    // send: the text that went to the event log as an error ("The NAME
    // service terminated unexpectedly (signal 9, SIGKILL)").
    std::function<void(const std::string& text)> onUnexpectedEnd;
};

// Launches the service (SERVICE_START access) as Service::Start does, but
// keeps this process's standard output and error for it, turns SIGINT and
// SIGTERM into the stop control, and returns when the service process has
// ended: true with *exitCode its exit status (128 + n when killed by signal
// n). False with last error when it could not be started
// (ERROR_SERVICE_ALREADY_RUNNING ...), ERROR_PROCESS_ABORTED when it ended
// without ever connecting (*exitCode is set), ERROR_SERVICE_REQUEST_TIMEOUT
// when it did not connect in time (it is killed). A service process that a
// signal ends, unless the controller sent it, is reported to the event log
// (source "Service Control Manager", error) and to onUnexpectedEnd. Meant for a
// single-threaded controller: the two signals are blocked while it runs.
bool RunServiceInForeground(Service& service, const ForegroundRunEvents& events, int* exitCode,
                            std::uint32_t connectTimeoutMs = kServiceRequestTimeoutMs);

} // namespace px
