// The dial-up library interface: what the engine expects of
// "librasapi32.so" beside the program, and what every implementation of it
// (the simulated one for tests and demonstrations, the pppd one for real
// lines, both in platform/rasapi/) provides.
//
// The library exports eleven C functions under the names of kRasEntryPoints;
// the engine resolves them by name with dlopen/dlsym (platform/RasLibrary.h)
// and refuses a library that lacks any of them. Every function returns 0 on
// success or one of the error codes below.
//
// Records have fixed sizes (the engine's buffers are sized by them): a
// connection 412 bytes, a phonebook entry 264 bytes, a connection status 160
// bytes, the IP projection 40 bytes. Texts are zero-terminated and cut to
// their fields.
//
// Enumerations take a buffer and its size in bytes: when it is too small the
// call fails with kRasErrorBufferTooSmall and sets *bytes to the size
// needed; otherwise it fills the records, sets *count and *bytes.
//
// Dialling is asynchronous when a notifier is given: RasDialA returns at
// once with the connection's handle, and the library's own thread calls the
// notifier with every state the dial passes (kRasStateOpenPort ... and
// finally kRasStateConnected) or with an error; later a line that drops is
// reported with kRasStateDisconnected. Without a notifier RasDialA returns
// when the dial has ended, with its error. After a failed dial the handle must
// still be hung up.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef std::uintptr_t PxRasHandle; // 0 is never a connection

// Error codes.
enum : std::uint32_t {
    kRasSuccess = 0,
    kRasErrorInvalidHandle = 6,         // the connection is gone
    kRasErrorNotEnoughMemory = 8,
    kRasErrorBufferTooSmall = 603,
    kRasErrorInvalidParameter = 87,
    kRasErrorCannotFindEntry = 623,     // no such phonebook entry
    kRasErrorPortDisconnected = 619,
    kRasErrorDeviceUnavailable = 633,   // port in use, not configured, no device
    kRasErrorDeviceFailed = 651,
    kRasErrorLineBusy = 676,
    kRasErrorNoAnswer = 678,
    kRasErrorAuthenticationFailed = 691,
    kRasErrorNotSupported = 120,
};

// Connection states.
enum : std::uint32_t {
    kRasStateOpenPort = 0,
    kRasStatePortOpened = 1,
    kRasStateConnectDevice = 2,
    kRasStateDeviceConnected = 3,
    kRasStateAllDevicesConnected = 4,
    kRasStateAuthenticate = 5,
    kRasStateAuthNotify = 6,
    kRasStateAuthRetry = 7,
    kRasStateAuthCallback = 8,
    kRasStateAuthChangePassword = 9,
    kRasStateAuthProject = 10,
    kRasStateAuthLinkSpeed = 11,
    kRasStateAuthAck = 12,
    kRasStateReAuthenticate = 13,
    kRasStateConnected = 8192,
    kRasStateDisconnected = 8193,
};

constexpr std::size_t kRasEntryNameSize = 257;   // with the terminating zero
constexpr std::size_t kRasDeviceTypeSize = 17;
constexpr std::size_t kRasDeviceNameSize = 129;
constexpr std::size_t kRasConnectionDeviceNameSize = 121; // what the 412 bytes leave
constexpr std::size_t kRasUserNameSize = 257;
constexpr std::size_t kRasPasswordSize = 257;
constexpr std::size_t kRasDomainSize = 16;
constexpr std::size_t kRasAddressSize = 16;       // dotted IPv4 with zero
constexpr std::size_t kRasErrorTextSize = 256;

// Records are packed to 4 bytes: their sizes are fixed whatever the handle's width.
#pragma pack(push, 4)

struct PxRasConnection {      // 412 bytes
    std::uint32_t size;       // sizeof(PxRasConnection)
    std::uint32_t reserved;
    PxRasHandle handle;
    char entryName[kRasEntryNameSize];
    char deviceType[kRasDeviceTypeSize];
    char deviceName[kRasConnectionDeviceNameSize];
    char padding[412 - 16 - kRasEntryNameSize - kRasDeviceTypeSize - kRasConnectionDeviceNameSize];
};
static_assert(sizeof(PxRasConnection) == 412, "connection record size");

struct PxRasEntryName {       // 264 bytes
    std::uint32_t size;
    char entryName[kRasEntryNameSize];
    char padding[264 - 4 - kRasEntryNameSize];
};
static_assert(sizeof(PxRasEntryName) == 264, "phonebook entry record size");

struct PxRasConnStatus {      // 160 bytes
    std::uint32_t size;
    std::uint32_t state;      // kRasState...
    std::uint32_t error;      // 0, or the error the connection reports
    char deviceType[kRasDeviceTypeSize];
    char deviceName[kRasDeviceNameSize];
    char padding[160 - 12 - kRasDeviceTypeSize - kRasDeviceNameSize];
};
static_assert(sizeof(PxRasConnStatus) == 160, "connection status record size");

struct PxRasPppIp {           // 40 bytes
    std::uint32_t size;
    std::uint32_t error;      // 0 when the IP projection succeeded
    char ipAddress[kRasAddressSize];
    char padding[40 - 8 - kRasAddressSize];
};
static_assert(sizeof(PxRasPppIp) == 40, "IP projection record size");

#pragma pack(pop)

struct PxRasDialParams {
    std::uint32_t size;
    char entryName[kRasEntryNameSize];
    char phoneNumber[129];    // empty: the entry's own number
    char callbackNumber[129];
    char userName[kRasUserNameSize];
    char password[kRasPasswordSize];
    char domain[kRasDomainSize]; // "*": the entry's own
};

// Projection asked of RasGetProjectionInfoA.
constexpr std::uint32_t kRasProjectionPppIp = 0x8021;

// Called on the library's thread for each state of an asynchronous dial.
typedef void (*PxRasNotifier)(void* context, PxRasHandle connection, std::uint32_t state, std::uint32_t error);

typedef std::uint32_t (*PxRasDialFn)(const PxRasDialParams* params, PxRasNotifier notifier, void* context,
                                     PxRasHandle* connection);
typedef std::uint32_t (*PxRasEnumConnectionsFn)(PxRasConnection* buffer, std::uint32_t* bytes,
                                                std::uint32_t* count);
typedef std::uint32_t (*PxRasEnumEntriesFn)(PxRasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count);
typedef std::uint32_t (*PxRasGetConnectStatusFn)(PxRasHandle connection, PxRasConnStatus* status);
typedef std::uint32_t (*PxRasGetErrorStringFn)(std::uint32_t error, char* buffer, std::uint32_t size);
typedef std::uint32_t (*PxRasHangUpFn)(PxRasHandle connection);
typedef std::uint32_t (*PxRasGetProjectionInfoFn)(PxRasHandle connection, std::uint32_t projection, void* buffer,
                                                  std::uint32_t* size);
// Kept for administration tools; the engine resolves but never calls them.
typedef std::uint32_t (*PxRasCreatePhonebookEntryFn)(const char* entryName);
typedef std::uint32_t (*PxRasEditPhonebookEntryFn)(const char* entryName);
typedef std::uint32_t (*PxRasSetEntryDialParamsFn)(const PxRasDialParams* params, std::uint32_t removePassword);
typedef std::uint32_t (*PxRasGetEntryDialParamsFn)(PxRasDialParams* params, std::uint32_t* hasPassword);

} // extern "C"

// The exported names, in the order the engine resolves them.
inline constexpr const char* kRasEntryPoints[11] = {
    "RasDialA",
    "RasEnumConnectionsA",
    "RasEnumEntriesA",
    "RasGetConnectStatusA",
    "RasGetErrorStringA",
    "RasHangUpA",
    "RasGetProjectionInfoA",
    "RasCreatePhonebookEntryA",
    "RasEditPhonebookEntryA",
    "RasSetEntryDialParamsA",
    "RasGetEntryDialParamsA",
};

// The text of an error code, the same in every implementation; null for a
// code without one.
inline const char* RasErrorText(std::uint32_t error)
{
    switch (error) {
    case kRasErrorInvalidHandle:
        return "The connection handle is not valid.";
    case kRasErrorNotEnoughMemory:
        return "Not enough memory is available to complete the operation.";
    case kRasErrorInvalidParameter:
        return "A parameter is not valid.";
    case kRasErrorNotSupported:
        return "The operation is not supported by this dial-up library.";
    case kRasErrorBufferTooSmall:
        return "The buffer given is too small.";
    case kRasErrorPortDisconnected:
        return "The port was disconnected.";
    case kRasErrorCannotFindEntry:
        return "The phonebook entry was not found.";
    case kRasErrorDeviceUnavailable:
        return "The port or device is already in use or is not configured for dialling out.";
    case kRasErrorDeviceFailed:
        return "The modem or other connecting device reported an error.";
    case kRasErrorLineBusy:
        return "The line is busy.";
    case kRasErrorNoAnswer:
        return "There is no answer.";
    case kRasErrorAuthenticationFailed:
        return "Access denied because the user name or password is not valid.";
    default:
        return nullptr;
    }
}

// Copies text into a fixed field, cut and zero-terminated.
inline void RasCopyField(char* field, std::size_t fieldSize, const char* text)
{
    std::size_t i = 0;
    if (text != nullptr)
        for (; i + 1 < fieldSize && text[i] != '\0'; ++i)
            field[i] = text[i];
    field[i] = '\0';
}
