// The entry points of librasapi32-sim.so (the four it does not support are in
// UnsupportedExports.cpp).
#include "platform/rasapi/RasExport.h"
#include "platform/rasapi/SimRas.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace {

// The program directory stands in for the library's own directory: it is
// installed beside the program (as librasapi32.so).
void FindOwnDirectory()
{
    // Entry points may be called first from several threads at once: call_once runs the lookup a
    // single time and makes the others wait until the directory is set.
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        // The address of a function inside this library makes dladdr name the file the library was
        // loaded from, not the host program.
        if (dladdr(reinterpret_cast<void*>(&FindOwnDirectory), &info) != 0 && info.dli_fname != nullptr) {
            std::string path = info.dli_fname;
            std::size_t slash = path.rfind('/');
            // "/opt/px/librasapi32.so" gives "/opt/px", and "/librasapi32.so" gives "/". A name
            // without a slash sets nothing, and ResolveSimPaths then falls back to ".".
            if (slash != std::string::npos)
                pxras::SetSimProgramDirectory(slash == 0 ? "/" : path.substr(0, slash));
        }
    });
}

} // namespace

PX_RAS_EXPORT std::uint32_t RasDialA(const PxRasDialParams* params, PxRasNotifier notifier, void* context,
                                     PxRasHandle* connection)
{
    // Has to come before SimDial, which resolves its paths straight away and may need the program
    // directory for them.
    FindOwnDirectory();
    return pxras::SimDial(params, notifier, context, connection);
}

PX_RAS_EXPORT std::uint32_t RasEnumConnectionsA(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    FindOwnDirectory();
    return pxras::SimEnumConnections(buffer, bytes, count);
}

PX_RAS_EXPORT std::uint32_t RasEnumEntriesA(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count)
{
    FindOwnDirectory();
    return pxras::SimEnumEntries(buffer, bytes, count);
}

PX_RAS_EXPORT std::uint32_t RasGetConnectStatusA(PxRasHandle connection, PxRasConnStatus* status)
{
    FindOwnDirectory();
    return pxras::SimGetConnectStatus(connection, status);
}

PX_RAS_EXPORT std::uint32_t RasGetErrorStringA(std::uint32_t error, char* buffer, std::uint32_t size)
{
    // No directory lookup here: the text depends on the error code alone, and no path is resolved.
    return pxras::SimGetErrorString(error, buffer, size);
}

PX_RAS_EXPORT std::uint32_t RasHangUpA(PxRasHandle connection)
{
    FindOwnDirectory();
    return pxras::SimHangUp(connection);
}

PX_RAS_EXPORT std::uint32_t RasGetProjectionInfoA(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                                  std::uint32_t* size)
{
    FindOwnDirectory();
    return pxras::SimGetProjectionInfo(connection, projection, buffer, size);
}
