// The entry points neither dial-up library supports: pppd's peers are edited
// as pppd's own files, and the simulation does not simulate phonebook
// editing; neither stores dial parameters.
#include "platform/RasApi.h"
#include "platform/rasapi/RasExport.h"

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
    return kRasErrorNotSupported;
}
