// The simulated dial-up library's phonebook: an INI text with one section per
// phonebook entry, whose keys say how the simulated line behaves.
//
//     [Provider]
//     AnswerAfterMs=400      the dial reaches "connected" after this many ms (default 200)
//     FailWith=678           the dial fails with this error code ...
//     FailTimes=2            ... this many times before one succeeds (absent: always)
//     NeverAnswer=1          the dial never completes (until it is hung up)
//     DropAfterMs=5000       the line drops this long after it came up
//     LocalAddress=127.0.0.1 the local address of the IP projection (default 127.0.0.1)
//     DeviceType=modem       device type and name of the connection
//     DeviceName=Sim Modem
//     User=alice             when given, a dial with another user name or
//     Password=secret        password fails with 691
//     Connected=1            the line is up already, as if dialled by hand
//
// Lines starting with ';' or '#' are comments; names and values are trimmed;
// key names are compared ignoring case; unknown keys are ignored. Entries keep
// the order of the file (a repeated section adds to the first). Section names
// longer than an entry name allows, and lines outside a section, are skipped.
// Numbers that are not decimal numbers read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pxras {

struct SimEntry {
    std::string name;
    std::uint32_t answerAfterMs = 200;
    std::optional<std::uint32_t> failWith;
    std::optional<std::uint32_t> failTimes;
    bool neverAnswer = false;
    std::optional<std::uint32_t> dropAfterMs;
    std::string localAddress = "127.0.0.1";
    std::string deviceType = "modem";
    std::string deviceName = "Simulated modem";
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool connected = false;
};

// Longest line read; longer lines are skipped.
constexpr std::size_t kMaxPhonebookLine = 4096;

std::vector<SimEntry> ParseSimPhonebook(std::string_view text);

// The entry of that name (exact), or null.
const SimEntry* FindSimEntry(const std::vector<SimEntry>& entries, std::string_view name);

} // namespace pxras
