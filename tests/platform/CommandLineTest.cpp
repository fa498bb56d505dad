/*
 * Runs ParseUInt32 over a table of decimal and optional hexadecimal texts, checking both the
 * verdict and the output value.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, ParseUInt32TakesWholeNumbersOnly)
{
    struct Case {
        const char* text;
        bool allowHex;
        bool ok;
        std::uint32_t value;
    };
    // Pairs straddle the 32-bit limit: 4294967295 passes and 4294967296 fails. Signs and blanks
    // are refused, and hexadecimal needs both the flag and a 0x prefix with digits.
    const Case cases[] = {
        {"0", false, true, 0},
        {"128", false, true, 128},
        {"4294967295", false, true, 0xFFFFFFFFu},
        {"4294967296", false, false, 0},
        {"99999999999999999999", false, false, 0},
        {"", false, false, 0},
        {"-1", false, false, 0},
        {" 1", false, false, 0},
        {"1 ", false, false, 0},
        {"0x10", false, false, 0},
        {"0x10", true, true, 16},
        {"0XfF", true, true, 255},
        {"0xffffffff", true, true, 0xFFFFFFFFu},
        {"0x100000000", true, false, 0},
        {"0x", true, false, 0},
        {"ff", true, false, 0},
        {"12", true, true, 12},
    };
    for (const Case& c : cases) {
        // A value no row expects, so a failed parse that still writes its output is noticed.
        std::uint32_t value = 7;
        EXPECT_EQ(px::ParseUInt32(c.text, c.allowHex, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 7u) << c.text;
    }
}

} // namespace
