/*
 * Turns the phonebook text into a list of entries in a single pass over its lines. A section
 * header selects the entry that the following key lines change, and Apply converts each value
 * according to its key. Input that cannot be used is passed over without an error, so a damaged
 * phonebook still yields whatever entries can be read. The entries own their strings and do not
 * depend on the text after parsing.
 */
#include "platform/rasapi/SimPhonebook.h"

#include "platform/RasApi.h"

#include <cctype>

namespace pxras {

namespace {

std::string_view Trim(std::string_view text)
{
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be. Trimming also removes the '\r' of CRLF files.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::uint32_t> Number(std::string_view text)
{
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. "4294967296" passes
    // this test but is refused by the range check below; "-1" fails at its sign.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool Flag(std::string_view text)
{
    // A value that is not a number counts as off, so "yes" does not set a flag but "1" does.
    std::optional<std::uint32_t> value = Number(text);
    return value.has_value() && *value != 0;
}

void Apply(SimEntry& entry, std::string_view key, std::string_view value)
{
    if (SameIgnoringCase(key, "AnswerAfterMs")) {
        // A bad number leaves the earlier or default delay in place, whereas the optional numbers
        // below are cleared by one.
        if (auto n = Number(value))
            entry.answerAfterMs = *n;
    } else if (SameIgnoringCase(key, "FailWith")) {
        entry.failWith = Number(value);
    } else if (SameIgnoringCase(key, "FailTimes")) {
        entry.failTimes = Number(value);
    } else if (SameIgnoringCase(key, "NeverAnswer")) {
        entry.neverAnswer = Flag(value);
    } else if (SameIgnoringCase(key, "DropAfterMs")) {
        entry.dropAfterMs = Number(value);
    } else if (SameIgnoringCase(key, "LocalAddress")) {
        // An address too long for its field, terminator included, is ignored, since a shortened
        // one would be a different address. Device texts are merely cut to fit.
        if (value.size() < kRasAddressSize)
            entry.localAddress = std::string(value);
    } else if (SameIgnoringCase(key, "DeviceType")) {
        entry.deviceType = std::string(value.substr(0, kRasDeviceTypeSize - 1));
    } else if (SameIgnoringCase(key, "DeviceName")) {
        entry.deviceName = std::string(value.substr(0, kRasDeviceNameSize - 1));
    } else if (SameIgnoringCase(key, "User")) {
        entry.user = std::string(value);
    } else if (SameIgnoringCase(key, "Password")) {
        entry.password = std::string(value);
    } else if (SameIgnoringCase(key, "Connected")) {
        entry.connected = Flag(value);
    }
}

} // namespace

std::vector<SimEntry> ParseSimPhonebook(std::string_view text)
{
    std::vector<SimEntry> entries;
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone; // index: the vector grows
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() > kMaxPhonebookLine)
            continue;
        line = Trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Deselect the old section before checking the new name; otherwise the keys under a
            // rejected header would change the previous entry.
            current = kNone;
            std::size_t close = line.find(']');
            if (close == std::string_view::npos)
                continue;
            std::string_view name = Trim(line.substr(1, close - 1));
            if (name.empty() || name.size() >= kRasEntryNameSize || name.find('\0') != std::string_view::npos)
                continue;
            // Names must match exactly, case included, for a repeated section to continue the
            // earlier entry.
            for (std::size_t i = 0; i < entries.size() && current == kNone; ++i)
                if (entries[i].name == name)
                    current = i;
            if (current == kNone) {
                entries.push_back(SimEntry{});
                entries.back().name = std::string(name);
                current = entries.size() - 1;
            }
            continue;
        }
        std::size_t equals = line.find('=');
        if (current == kNone || equals == std::string_view::npos)
            continue;
        // Splitting at the first '=' lets a value contain more of them: "Password = a=b" gives
        // "a=b".
        Apply(entries[current], Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
    }
    return entries;
}

// The result points into the given vector and lasts no longer than that vector stays unchanged.
const SimEntry* FindSimEntry(const std::vector<SimEntry>& entries, std::string_view name)
{
    for (const SimEntry& entry : entries)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

} // namespace pxras
