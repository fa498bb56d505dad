// The simulated dial-up library's connections, shared by every process that
// uses the same phonebook (the engine, pontrix-ras): a small text file
// "connections" beside the phonebook, read and rewritten under an exclusive
// flock of "connections.lock".
//
// Lines (tab-separated; unknown or malformed lines are dropped):
//     next   <handle>                      the next handle to give out
//     conn   <handle> <entry> <user> <phase> <answerAt> <dropAt> <error> <local address>
//     fails  <entry> <count>               failed attempts since the last success
//     seeded <entry>                       "Connected=1" has been applied once
// Times are milliseconds of the real-time clock (0: never); phase is
// "dialling", "connected" or "failed".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pxras {

enum class SimPhase { Dialling, Connected, Failed };

struct SimConnection {
    std::uintptr_t handle = 0;
    std::string entry;
    std::string user;
    SimPhase phase = SimPhase::Dialling;
    std::uint64_t answerAt = 0; // 0: never
    std::uint64_t dropAt = 0;   // 0: never
    std::uint32_t error = 0;    // the outcome of the dial: 0 success
    std::string localAddress;
};

struct SimConnectionTable {
    std::uintptr_t next = 1;
    std::vector<SimConnection> connections;
    std::map<std::string, std::uint32_t> fails;
    std::set<std::string> seeded;

    // Dialling connections whose answer time has come get their outcome;
    // connected ones whose drop time has come are gone (their handles listed
    // in dropped, when given).
    void Settle(std::uint64_t nowMs, std::vector<std::uintptr_t>* dropped = nullptr);
    SimConnection* Find(std::uintptr_t handle);
    SimConnection* FindEntry(std::string_view entry);
    bool Remove(std::uintptr_t handle);
};

SimConnectionTable ParseConnectionTable(std::string_view text);
std::string FormatConnectionTable(const SimConnectionTable& table);

// Runs change on the table of the file at path under the lock, then writes
// it back (when change returns true). False when the file cannot be locked.
bool UpdateConnectionTable(const std::string& path, const std::function<bool(SimConnectionTable&)>& change);

// Milliseconds of the real-time clock (the same in every process).
std::uint64_t SimNowMs();

} // namespace pxras
