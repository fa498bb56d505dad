// The dial-up library binding: opens a "librasapi32.so" with dlopen and
// resolves the eleven entry points by name (platform/RasApi.h).
//
//     px::RasLibrary ras;
//     if (ras.Load(px::RasLibrary::DefaultPath()) == px::RasLibrary::kLoaded)
//         ras.HangUp(handle);
//
// A library that lacks any of the entry points is not kept. The calls go
// straight to the library; calling one while nothing is loaded answers
// kRasErrorNotSupported. Load and Unload are not to race with calls: the
// owner (the dialer) loads before its first call and unloads after its last.
#pragma once

#include "platform/RasApi.h"

#include <cstdint>
#include <string>

namespace px {

class RasLibrary {
public:
    enum LoadResult {
        kLoaded = 0,
        kLibraryMissing,    // no such file, or not a loadable library
        kEntryPointMissing, // loaded, but an entry point was not found
    };

    RasLibrary() = default;
    ~RasLibrary(); // Unload
    RasLibrary(const RasLibrary&) = delete;
    RasLibrary& operator=(const RasLibrary&) = delete;

    // "<program directory>/librasapi32.so".
    static std::string DefaultPath();

    // Unloads what was loaded, then opens path. The reason of a failure is
    // in LastError() (the loader's own text).
    LoadResult Load(const std::string& path);
    void Unload();
    bool IsLoaded() const { return module_ != nullptr; }
    const std::string& LastError() const { return lastError_; }

    std::uint32_t Dial(const PxRasDialParams& params, PxRasNotifier notifier, void* context,
                       PxRasHandle* connection) const;
    std::uint32_t EnumConnections(PxRasConnection* buffer, std::uint32_t* bytes, std::uint32_t* count) const;
    std::uint32_t EnumEntries(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count) const;
    std::uint32_t GetConnectStatus(PxRasHandle connection, PxRasConnStatus* status) const;
    std::uint32_t GetErrorString(std::uint32_t error, char* buffer, std::uint32_t size) const;
    std::uint32_t HangUp(PxRasHandle connection) const;
    std::uint32_t GetProjectionInfo(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                    std::uint32_t* size) const;

private:
    void* module_ = nullptr;
    std::string lastError_;
    PxRasDialFn dial_ = nullptr;
    PxRasEnumConnectionsFn enumConnections_ = nullptr;
    PxRasEnumEntriesFn enumEntries_ = nullptr;
    PxRasGetConnectStatusFn getConnectStatus_ = nullptr;
    PxRasGetErrorStringFn getErrorString_ = nullptr;
    PxRasHangUpFn hangUp_ = nullptr;
    PxRasGetProjectionInfoFn getProjectionInfo_ = nullptr;
};

} // namespace px
