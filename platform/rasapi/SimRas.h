// The simulated dial-up library: phonebook and line behaviour from an INI
// file (SimPhonebook.h), connections shared between processes in a file
// beside it (SimConnectionTable.h), every RasDialA and RasHangUpA call
// appended to "calls.log" beside it as
//     <time>\tRasDialA\t<entry>\t<user>\t<domain>
//     <time>\tRasHangUpA\t<entry>
// (never a password). The phonebook is read again on every call.
//
// Where: the file named by PONTRIX_RAS_SIM, else
// "<machine directory>/ras/phonebook.ini" with the machine directory
// PONTRIX_MACHINE, else "var" in the program directory.
//
// These functions are the library's eleven entry points (SimExports.cpp
// exports them under their names) and what pontrix-ras uses directly.
#pragma once

#include "platform/RasApi.h"
#include "platform/rasapi/SimPhonebook.h"

#include <string>
#include <vector>

namespace pxras {

struct SimPaths {
    std::string phonebook;   // the INI file
    std::string directory;   // its directory
    std::string connections; // the shared connection file
    std::string callsLog;
};

// The directory that stands for the program directory when PONTRIX_MACHINE
// is not set (the library's own directory, or the tool's).
void SetSimProgramDirectory(const std::string& directory);
SimPaths ResolveSimPaths();
// The phonebook as it is now.
std::vector<SimEntry> ReadSimPhonebook();

std::uint32_t SimDial(const PxRasDialParams* params, PxRasNotifier notifier, void* context, PxRasHandle* connection);
std::uint32_t SimEnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count);
std::uint32_t SimEnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count);
std::uint32_t SimGetConnectStatus(PxRasHandle connection, PxRasConnStatus* status);
std::uint32_t SimGetErrorString(std::uint32_t error, char* buffer, std::uint32_t size);
std::uint32_t SimHangUp(PxRasHandle connection);
std::uint32_t SimGetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size);

// Ends the notifier threads of asynchronous dials and waits for them (the
// library's unloading calls it).
void SimShutdown();

} // namespace pxras
