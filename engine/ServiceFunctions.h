// Service control helpers that take a service name, used at program start
// to remove an older installation.
#pragma once

#include <string>

// The service can be opened for querying its configuration.
bool ServiceExists(const std::string& serviceName);
// Sends the stop control; true also when the service was not running.
bool StopNamedService(const std::string& serviceName);
// Deletes the service.
bool DeleteNamedService(const std::string& serviceName);
