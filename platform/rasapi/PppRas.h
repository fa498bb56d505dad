// The pppd dial-up library (librasapi32-ppp.so): phonebook entries are the
// peer files of pppd; dialling runs "pppd call ENTRY linkname ENTRY nodetach"
// (and "user NAME" when a user name is given) without a shell; the password
// never goes on a command line: it is written to "<state dir>/ENTRY.secret"
// (mode 0600), which the pppd secrets files name with "@file" (see the
// README). A link is up when the ip-up hook has written its state file and
// its pppd runs; pppd's exit code becomes the dial's error; a hang-up is
// SIGTERM to the link's pppd. A connection's handle is its pppd's pid.
#pragma once

#include "platform/RasApi.h"

namespace pxras {

std::uint32_t PppDial(const PxRasDialParams* params, PxRasNotifier notifier, void* context, PxRasHandle* connection);
std::uint32_t PppEnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count);
std::uint32_t PppEnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count);
std::uint32_t PppGetConnectStatus(PxRasHandle connection, PxRasConnStatus* status);
std::uint32_t PppHangUp(PxRasHandle connection);
std::uint32_t PppGetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                   std::uint32_t* size);
// Ends the watcher threads (pppd processes keep running).
void PppShutdown();

} // namespace pxras
