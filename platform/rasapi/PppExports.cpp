// The entry points of librasapi32-ppp.so (the four it does not support are in
// UnsupportedExports.cpp).
#include "platform/rasapi/PppRas.h"
#include "platform/rasapi/RasBuffers.h"
#include "platform/rasapi/RasExport.h"

#include <cstring>

// With no notifier the call returns once the line is up or the dial has failed; with one it
// returns as soon as pppd runs and the outcome arrives through the notifier.
PX_RAS_EXPORT std::uint32_t RasDialA(const PxRasDialParams* params, PxRasNotifier notifier, void* context,
                                     PxRasHandle* connection)
{
    return pxras::PppDial(params, notifier, context, connection);
}

PX_RAS_EXPORT std::uint32_t RasEnumConnectionsA(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    return pxras::PppEnumConnections(buffer, bytes, count);
}

// An entry is listed whether or not its line is up.
PX_RAS_EXPORT std::uint32_t RasEnumEntriesA(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    return pxras::PppEnumEntries(buffer, bytes, count);
}

PX_RAS_EXPORT std::uint32_t RasGetConnectStatusA(PxRasHandle connection, PxRasConnStatus* status)
{
    return pxras::PppGetConnectStatus(connection, status);
}

// Needs no connection: a code without a text, a null buffer or size 0 gives
// kRasErrorInvalidParameter.
PX_RAS_EXPORT std::uint32_t RasGetErrorStringA(std::uint32_t error, char* buffer, std::uint32_t size)
{
    return pxras::CopyErrorString(error, buffer, size);
}

// Also needed after a failed dial, whose record stays listed until it is hung up.
PX_RAS_EXPORT std::uint32_t RasHangUpA(PxRasHandle connection)
{
    return pxras::PppHangUp(connection);
}

PX_RAS_EXPORT std::uint32_t RasGetProjectionInfoA(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                                  std::uint32_t* size)
{
    return pxras::PppGetProjectionInfo(connection, projection, buffer, size);
}
