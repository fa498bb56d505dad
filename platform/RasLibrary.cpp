/*
 * Binds the dial-up library at run time. Load opens the file, looks up all eleven names and keeps
 * seven of the pointers; the forwarding methods pass their arguments through unchanged and hand
 * back the library's own code. Each pointer is null unless a library is loaded, which is the one
 * test the forwarders make. Load starts by unloading, so a failed Load leaves nothing bound,
 * whatever was loaded before.
 */
#include "platform/RasLibrary.h"

#include "platform/ProgramPaths.h"

#include <dlfcn.h>

namespace px {

RasLibrary::~RasLibrary()
{
    Unload();
}

std::string RasLibrary::DefaultPath()
{
    return ProgramDirectory() + "/librasapi32.so";
}

RasLibrary::LoadResult RasLibrary::Load(const std::string& path)
{
    Unload();
    lastError_.clear();
    // A bare name would send dlopen through the library search path: the
    // library is only ever the file at this path.
    if (path.find('/') == std::string::npos) {
        lastError_ = "not a path: " + path;
        return kLibraryMissing;
    }
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call;
    // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries loaded
    // later.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        lastError_ = reason != nullptr ? reason : "dlopen failed";
        return kLibraryMissing;
    }
    void* found[11] = {};
    // The results stay in a local array until all eleven are found, so a library that lacks one
    // never reaches the members and can be closed at once.
    for (int i = 0; i < 11; ++i) {
        dlerror();
        found[i] = dlsym(module, kRasEntryPoints[i]);
        if (found[i] == nullptr) {
            lastError_ = std::string("missing entry point ") + kRasEntryPoints[i];
            dlclose(module);
            return kEntryPointMissing;
        }
    }
    module_ = module;
    // The indexes follow the order of kRasEntryPoints; a change there must be matched here, since
    // the casts hide a mismatch. Entries 7 to 10 are only checked for presence.
    dial_ = reinterpret_cast<PxRasDialFn>(found[0]);
    enumConnections_ = reinterpret_cast<PxRasEnumConnectionsFn>(found[1]);
    enumEntries_ = reinterpret_cast<PxRasEnumEntriesFn>(found[2]);
    getConnectStatus_ = reinterpret_cast<PxRasGetConnectStatusFn>(found[3]);
    getErrorString_ = reinterpret_cast<PxRasGetErrorStringFn>(found[4]);
    hangUp_ = reinterpret_cast<PxRasHangUpFn>(found[5]);
    getProjectionInfo_ = reinterpret_cast<PxRasGetProjectionInfoFn>(found[6]);
    return kLoaded;
}

void RasLibrary::Unload()
{
    if (module_ == nullptr)
        return;
    // The pointers lead into the library's code and must not outlive dlclose.
    dial_ = nullptr;
    enumConnections_ = nullptr;
    enumEntries_ = nullptr;
    getConnectStatus_ = nullptr;
    getErrorString_ = nullptr;
    hangUp_ = nullptr;
    getProjectionInfo_ = nullptr;
    dlclose(module_);
    module_ = nullptr;
}

std::uint32_t RasLibrary::Dial(const PxRasDialParams& params, PxRasNotifier notifier, void* context,
                               PxRasHandle* connection) const
{
    return dial_ != nullptr ? dial_(&params, notifier, context, connection) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::EnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count) const
{
    return enumConnections_ != nullptr ? enumConnections_(buffer, bytes, count) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::EnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count) const
{
    return enumEntries_ != nullptr ? enumEntries_(buffer, bytes, count) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::GetConnectStatus(PxRasHandle connection, PxRasConnStatus* status) const
{
    return getConnectStatus_ != nullptr ? getConnectStatus_(connection, status) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::GetErrorString(std::uint32_t error, char* buffer, std::uint32_t size) const
{
    return getErrorString_ != nullptr ? getErrorString_(error, buffer, size) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::HangUp(PxRasHandle connection) const
{
    return hangUp_ != nullptr ? hangUp_(connection) : kRasErrorNotSupported;
}

std::uint32_t RasLibrary::GetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                            std::uint32_t* size) const
{
    return getProjectionInfo_ != nullptr ? getProjectionInfo_(connection, projection, buffer, size)
                                         : kRasErrorNotSupported;
}

} // namespace px
