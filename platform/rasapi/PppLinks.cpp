/*
 * Reads what the system knows about pppd: its settings from the environment, its entries from the
 * peers directory and its running lines from the state files. A link name passes IsPeerName before
 * it becomes part of a state file's path, and a parsed state counts once its pid is found running.
 * Nothing is cached, so each call sees the files and variables as they are then.
 */
#include "platform/rasapi/PppLinks.h"

#include "platform/RasApi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace pxras {

namespace {

// A variable that is set but empty counts as unset, so an empty value cannot blank out a default
// path.
std::string Setting(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

bool ProcessRuns(int pid)
{
    // Signal 0 delivers nothing and just tests that the process exists. EPERM means it exists but
    // belongs to another user. The pid > 0 test comes first because kill treats zero and negative
    // numbers as process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

PppConfig ReadPppConfig()
{
    PppConfig config;
    // The struct's member initialisers serve as the fallbacks, so the defaults are written in one
    // place.
    config.pppd = Setting("PONTRIX_PPPD", config.pppd);
    config.peersDirectory = Setting("PONTRIX_PPP_PEERS", config.peersDirectory);
    config.stateDirectory = Setting("PONTRIX_PPP_STATE", config.stateDirectory);
    return config;
}

bool IsPeerName(std::string_view name)
{
    // The length limit leaves room for the terminating zero in an entry name field. Refusing a
    // leading '.' also rules out "." and "..".
    if (name.empty() || name.size() >= kRasEntryNameSize || name.front() == '.' || name.front() == '-' ||
        name.back() == '~')
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Space, control characters, DEL and bytes above ASCII are refused, so "my isp" is no peer
        // name while "my-isp" is.
        if (u <= 0x20 || u >= 0x7F || c == '/')
            return false;
    }
    return true;
}

std::vector<std::string> ListPeers(const std::string& directory)
{
    std::vector<std::string> peers;
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be opened gives an empty list, the same as one without peers.
    if (dir == nullptr)
        return peers;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsPeerName(name))
            continue;
        struct stat info {};
        // stat follows symbolic links, so a link to a regular file is listed, while subdirectories
        // are left out.
        if (::stat((directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            peers.push_back(name);
    }
    ::closedir(dir);
    std::sort(peers.begin(), peers.end());
    return peers;
}

std::optional<PppLinkState> ParsePppLinkState(std::string_view text)
{
    PppLinkState state;
    bool havePid = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t equals = line.find('=');
        // Lines without '=' and unknown keys are skipped, and a key that comes twice takes its
        // later value. A bad pid, in contrast, rejects the whole text.
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (key == "pid") {
            // Nine digits at most keep the sum below within a 32-bit int: the largest value is
            // 999999999.
            if (value.empty() || value.size() > 9)
                return std::nullopt;
            int pid = 0;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                pid = pid * 10 + (c - '0');
            }
            // PppHangUp sends SIGTERM to this pid, so 0 (the caller's own process group) and 1
            // (init) must not get through.
            if (pid <= 1)
                return std::nullopt;
            state.pid = pid;
            havePid = true;
        } else if (key == "ifname") {
            state.ifname = std::string(value.substr(0, 32));
        } else if (key == "device") {
            state.device = std::string(value.substr(0, kRasDeviceNameSize - 1));
        } else if (key == "local") {
            // An address too long for its field is dropped, not cut as ifname and device are,
            // because a shortened address could read as a different one.
            if (value.size() < kRasAddressSize)
                state.local = std::string(value);
        } else if (key == "remote") {
            if (value.size() < kRasAddressSize)
                state.remote = std::string(value);
        }
    }
    if (!havePid)
        return std::nullopt;
    return state;
}

std::optional<PppLinkState> ReadPppLinkState(const PppConfig& config, const std::string& link)
{
    if (!IsPeerName(link))
        return std::nullopt;
    FILE* f = std::fopen((config.stateDirectory + "/" + link + ".up").c_str(), "rb");
    if (f == nullptr)
        return std::nullopt;
    char buffer[4096];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    // The buffer has no terminating zero, so the length goes along with it. Anything past 4096
    // bytes is ignored.
    std::optional<PppLinkState> state = ParsePppLinkState(std::string_view(buffer, n));
    // A state file can outlive its pppd, for instance after a crash. The process test keeps such a
    // leftover from counting as a line that is up.
    if (!state || !ProcessRuns(state->pid))
        return std::nullopt;
    return state;
}

// Exit code 0 gives an error too: a pppd that has exited leaves no line, however well it ended.
// Codes without a case of their own, such as 2, become kRasErrorDeviceFailed.
std::uint32_t MapPppdExitCode(int exitCode)
{
    switch (exitCode) {
    case 0:  // the link ended normally
    case 5:  // pppd was told to stop (a hang-up)
    case 15: // the peer stopped answering
    case 16: // the modem hung up
        return kRasErrorPortDisconnected;
    case 8: // the connect script failed: busy, no carrier, no answer
        return kRasErrorNoAnswer;
    case 11: // the peer failed to authenticate itself
    case 19: // we failed to authenticate ourselves
        return kRasErrorAuthenticationFailed;
    case 3: // not set-uid root
    case 4: // no kernel PPP support
    case 6: // the serial port could not be locked
    case 7: // the serial port could not be opened
        return kRasErrorDeviceUnavailable;
    default:
        return kRasErrorDeviceFailed;
    }
}

} // namespace pxras
