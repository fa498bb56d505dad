// Host-name lookup: blocking, and asynchronous with a completion message.
//
// Names are looked up in the hosts file (/etc/hosts) first, then with DNS. A
// dotted address ("10.0.0.1") is never looked up: it is its own result.
//
// Name servers: PONTRIX_NAMESERVERS in the environment ("ip[:port],..."), if
// set and not empty; else what SetNameServers set last; else the system's
// (/etc/resolv.conf). All lookups run on one resolver thread of the layer.
#pragma once

#include "platform/Messages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace px {

struct HostEntry {
    std::string name;                     // official name
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses; // IPv4, host order; at least one after a success

    // Bytes the entry fills in the original platform's flat host-entry buffer
    // (16-byte header, pointer arrays of 4 bytes each, 4-byte addresses, the
    // names with their terminators). Lookups with a result buffer compare it
    // with the buffer's size.
    std::size_t FlatSize() const;
};

// Returns 0 and fills entry, or a lookup error that is also left in
// WSAGetLastError: WSAHOST_NOT_FOUND (no such name), WSANO_DATA (the name has
// no address), WSATRY_AGAIN (no answer, server failure), WSANO_RECOVERY.
int GetHostByName(const std::string& name, HostEntry& entry);

using LookupHandle = std::uint32_t;

// Starts a lookup. On completion the result is stored in *result and message
// is posted to window with wParam = the handle and lParam = length in the low
// 16 bits and error in the high 16 bits (MakeSelectLParam(length, error)):
// error 0 with length = result->FlatSize(), or a lookup error as above, or
// WSAENOBUFS with the length needed when the entry is bigger than bufferSize
// (then *result is left alone). *result must stay valid until the message has
// been posted or CancelLookup has returned. Returns 0 (with the error set)
// when the lookup cannot be started.
LookupHandle AsyncGetHostByName(WindowHandle window, std::uint32_t message, const std::string& name,
                                HostEntry* result, std::size_t bufferSize);

// After it returns, the lookup neither writes its result nor posts. 0, or
// SOCKET_ERROR with WSAEINVAL when the handle is not (any longer) pending.
int CancelLookup(LookupHandle handle);

// "ip[:port],ip[:port]..."; empty for the system's servers.
void SetNameServers(const std::string& servers);

} // namespace px
