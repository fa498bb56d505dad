// The files the dial-up libraries read: the simulated library's phonebook
// and shared connection table, and the pppd hook's link state file. They
// must be read or refused, never crash, and what is read must be written
// back in a form that reads the same.
#include "platform/rasapi/PppLinks.h"
#include "platform/rasapi/SimConnectionTable.h"
#include "platform/rasapi/SimPhonebook.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<pxras::SimEntry> entries = pxras::ParseSimPhonebook(text);
    for (const pxras::SimEntry& entry : entries)
        pxras::FindSimEntry(entries, entry.name);

    pxras::SimConnectionTable table = pxras::ParseConnectionTable(text);
    const std::string once = pxras::FormatConnectionTable(table);
    const std::string twice = pxras::FormatConnectionTable(pxras::ParseConnectionTable(once));
    if (once != twice)
        std::abort();
    table.Settle(0x7fffffffffffull);

    pxras::ParsePppLinkState(text);
    pxras::IsPeerName(text);
    return 0;
}
