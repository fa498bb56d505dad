// The pppd dial-up library's view of the system: which phonebook entries
// exist (the peer files of pppd), which links are up (the state files the
// ip-up hook writes), and what pppd's exit codes mean.
//
// Settings (environment, for deployments that keep pppd elsewhere and for
// tests): PONTRIX_PPPD (default /usr/sbin/pppd), PONTRIX_PPP_PEERS
// (/etc/ppp/peers), PONTRIX_PPP_STATE (/run/pontrix-ppp).
//
// A state file "<state dir>/<link>.up" holds "key=value" lines: pid (pppd's
// process), ifname, device, local, remote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxras {

struct PppConfig {
    std::string pppd = "/usr/sbin/pppd";
    std::string peersDirectory = "/etc/ppp/peers";
    std::string stateDirectory = "/run/pontrix-ppp";
};
PppConfig ReadPppConfig();

// Can name be a peer file name handed to pppd (and a link name)? Not empty,
// shorter than an entry name, printable, no '/', not starting with '.' or
// '-', not a backup file ("~" at the end).
bool IsPeerName(std::string_view name);
// The peer names in the directory, sorted.
std::vector<std::string> ListPeers(const std::string& directory);

struct PppLinkState {
    int pid = 0;
    std::string ifname;
    std::string device;
    std::string local;
    std::string remote;
};
// Parses a state file's text; nullopt without a valid pid.
std::optional<PppLinkState> ParsePppLinkState(std::string_view text);
// The state of link, when its file exists, is valid and its pppd still runs.
std::optional<PppLinkState> ReadPppLinkState(const PppConfig& config, const std::string& link);

// The dial-up error code of a pppd exit code (0 when the code means success).
std::uint32_t MapPppdExitCode(int exitCode);

} // namespace pxras
