// The eleven entry points of librasapi32-ppp.so.
#include "platform/rasapi/PppRas.h"

#include <cstring>

// Exports the C dial-up interface of the library and forwards the dial, hang-up, enumeration,
// status and projection calls unchanged to the pxras functions, whose return codes go straight
// back to the caller. Error texts are answered here without any link state. The phonebook editing
// calls refuse with a fixed code. C linkage keeps the symbol names unmangled, so that a loader can
// look them up by name, and default visibility keeps them exported even when the library is built
// with hidden symbols.
#define PX_RAS_EXPORT extern "C" __attribute__((visibility("default")))


PX_RAS_EXPORT std::uint32_t RasDialA(const PxRasDialParams* params, PxRasNotifier notifier, void* context,
                                     PxRasHandle* connection)
{
    return pxras::PppDial(params, notifier, context, connection);
}

PX_RAS_EXPORT std::uint32_t RasEnumConnectionsA(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    return pxras::PppEnumConnections(buffer, bytes, count);
}

PX_RAS_EXPORT std::uint32_t RasEnumEntriesA(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    return pxras::PppEnumEntries(buffer, bytes, count);
}

PX_RAS_EXPORT std::uint32_t RasGetConnectStatusA(PxRasHandle connection, PxRasConnStatus* status)
{
    return pxras::PppGetConnectStatus(connection, status);
}

PX_RAS_EXPORT std::uint32_t RasGetErrorStringA(std::uint32_t error, char* buffer, std::uint32_t size)
{
    const char* text = RasErrorText(error);
    // A code for which RasErrorText has no text gets the same answer as a missing or zero-sized
    // buffer, and the buffer is left untouched.
    if (buffer == nullptr || size == 0 || text == nullptr)
        return kRasErrorInvalidParameter;
    RasCopyField(buffer, size, text);
    return kRasSuccess;
}

PX_RAS_EXPORT std::uint32_t RasHangUpA(PxRasHandle connection)
{
    return pxras::PppHangUp(connection);
}

PX_RAS_EXPORT std::uint32_t RasGetProjectionInfoA(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                                  std::uint32_t* size)
{
    return pxras::PppGetProjectionInfo(connection, projection, buffer, size);
}

// Peers are edited as pppd's own files; dial parameters are not stored here.
PX_RAS_EXPORT std::uint32_t RasCreatePhonebookEntryA(const char*)
{
    return kRasErrorNotSupported;
}

PX_RAS_EXPORT std::uint32_t RasEditPhonebookEntryA(const char*)
{
    return kRasErrorNotSupported;
}

PX_RAS_EXPORT std::uint32_t RasSetEntryDialParamsA(const PxRasDialParams*, std::uint32_t)
{
    return kRasErrorNotSupported;
}

PX_RAS_EXPORT std::uint32_t RasGetEntryDialParamsA(PxRasDialParams*, std::uint32_t*)
{
    // Neither output argument is written, so the caller's record keeps what it held.
    return kRasErrorNotSupported;
}
