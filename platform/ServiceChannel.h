// The wire between the controller and a service process (internal to the
// service control layer; see ServiceControl.h for the files).
//
// Messages are short texts, one per seqpacket:
//   controller -> service:  "control <code>", "control! <code>" (sent without
//                           the accepted/state checks), "query", "subscribe"
//   service -> controller:  "reply <error> <status>" (the answer to each
//                           request), "status <status>" (every report, to
//                           subscribers and to the launching controller)
// where <status> is the seven numbers of ServiceStatus in order. The launch
// channel (a socketpair made by the starting controller) is subscribed from
// the start. The service process names itself in the environment variables
// below; the dispatcher removes them from its environment.
#pragma once

#include "platform/Messages.h"
#include "platform/ServiceControl.h"

#include <cstdint>
#include <string>

namespace px::detail {

// The service calls report through the last error: these set it and give the
// call's result.
inline bool Fail(std::uint32_t error)
{
    SetLastError(error);
    return false;
}

inline bool Succeed()
{
    SetLastError(ERROR_SUCCESS);
    return true;
}

constexpr const char* kChannelVariable = "PONTRIX_SERVICE_CHANNEL"; // fd of the launch channel
constexpr const char* kLockVariable = "PONTRIX_SERVICE_LOCK";       // fd of the held lock file
constexpr const char* kNameVariable = "PONTRIX_SERVICE_NAME";       // the service started

constexpr std::size_t kMaxPacket = 256;

struct ServiceFiles {
    std::string directory; // MachineDirectory()/services
    std::string stem;      // file name without extension
    std::string Lock() const { return directory + "/" + stem + ".lock"; }
    std::string Status() const { return directory + "/" + stem + ".status"; }
    std::string Socket() const { return directory + "/" + stem + ".sock"; }
};

// The files of a service; creates the directory (mode 0700).
ServiceFiles FilesOf(const std::string& serviceName);

// Opens (creates) the lock file; -1 on failure (errno kept). Close-on-exec.
int OpenLockFile(const ServiceFiles& files);
// Takes the write lock without waiting; false when another process holds it.
bool TryLock(int fd);
// True while some process holds the lock of the service.
bool IsLocked(const ServiceFiles& files);

struct StoredStatus {
    bool present = false;
    ServiceStatus status;
    int processId = 0;
};
// Atomic replacement of the status file.
bool WriteStoredStatus(const ServiceFiles& files, const ServiceStatus& status, int processId);
StoredStatus ReadStoredStatus(const ServiceFiles& files);

std::string FormatStatus(const ServiceStatus& status);
// Parses the seven numbers starting at text[pos]; false when malformed.
bool ParseStatus(const std::string& text, std::size_t pos, ServiceStatus* status);

// One packet. wait false: MSG_DONTWAIT (a peer that does not read loses it).
bool SendPacket(int fd, const std::string& text, bool wait);
enum class Receive { Packet, Closed, Timeout, Failed };
// timeoutMs < 0 waits forever.
Receive ReceivePacket(int fd, std::string* text, int timeoutMs);

// The service process's rendezvous: removes a stale socket file and listens.
// -1 on failure (errno kept).
int ListenRendezvous(const ServiceFiles& files);
// A connection to a running service's rendezvous; -1 when nobody listens.
int ConnectRendezvous(const ServiceFiles& files);
// True when the peer of a Unix-domain socket runs as this process's user.
bool PeerIsSameUser(int fd);

// For launching: the program of an existing service that may start
// (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE).
std::uint32_t ReadLaunchConfig(const std::string& serviceName, std::string* imagePath,
                               std::uint32_t* serviceType);
// Removes a service marked for deletion (the service process calls this as
// its service ends, while it still holds the lock).
void RemoveServiceIfMarked(const std::string& serviceName);

// A Windows error number for a system error number.
std::uint32_t ErrorFromErrno(int systemError);

// Milliseconds, monotonic.
std::int64_t NowMs();

} // namespace px::detail
