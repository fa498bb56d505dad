#include "net/PasswordScramble.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

int ClassOf(unsigned byte)
{
    return byte == 0 ? 0 : byte < 0x20 ? 1 : byte < 0x7F ? 2 : 3;
}

} // namespace

TEST(PasswordScramble, RoundTripAndScrambledDiffers)
{
    const std::vector<std::string> texts = {"",         "a", "secret", "Secret pass 1",
                                            "\xE9t\xE9 2024!", std::string(200, 'x'),
                                            std::string(1000, '\xFF')};
    for (const std::string& clear : texts) {
        std::string stored = ScramblePassword(clear);
        EXPECT_EQ(stored.size(), clear.size());
        EXPECT_EQ(ScramblePassword(stored), clear);
        if (clear.size() >= 4) {
            EXPECT_NE(stored, clear) << clear;
        }
        std::string inPlace = clear;
        ScramblePasswordInPlace(inPlace.data(), inPlace.size());
        EXPECT_EQ(inPlace, stored);
    }
}

// The stored form is fixed for good: registries and peers hold it.
TEST(PasswordScramble, KnownAnswer)
{
    EXPECT_EQ(ScramblePassword("Secret pass 1"), "I|vo{s0difc0=");
    EXPECT_EQ(ScramblePassword("\xE9\x01\x7F\x0A"), "\xB3\x18\x7F\x17");
}

// Every byte value at every position of more than one mask period: the
// transform is its own inverse, zero only for zero, keeps the byte's class
// (so printable stays printable), and changes nearly every byte.
TEST(PasswordScramble, AllByteValuesAtManyPositions)
{
    const std::size_t positions = 200;
    for (std::size_t position = 0; position < positions; ++position) {
        int unchangedPrintable = 0, unchangedControl = 0, unchangedHigh = 0;
        for (unsigned value = 0; value < 256; ++value) {
            std::string text(position + 1, 'q');
            text[position] = static_cast<char>(value);
            std::string stored = ScramblePassword(text);
            unsigned scrambled = static_cast<std::uint8_t>(stored[position]);

            ASSERT_EQ(ScramblePassword(stored), text) << position << ' ' << value;
            ASSERT_EQ(scrambled == 0, value == 0) << position << ' ' << value;
            ASSERT_EQ(ClassOf(scrambled), ClassOf(value)) << position << ' ' << value;
            if (scrambled == value) {
                int byteClass = ClassOf(value);
                unchangedControl += byteClass == 1;
                unchangedPrintable += byteClass == 2;
                unchangedHigh += byteClass == 3;
            }
        }
        EXPECT_EQ(unchangedControl, 1) << position;
        EXPECT_EQ(unchangedPrintable, 1) << position;
        EXPECT_EQ(unchangedHigh, 1) << position; // 0x7F
    }
}

TEST(PasswordScramble, MaskDependsOnPosition)
{
    std::string stored = ScramblePassword(std::string(61, 'a'));
    // A repeated character does not give a repeated scrambled character.
    std::size_t distinct = 0;
    bool seen[256] = {};
    for (char c : stored) {
        unsigned byte = static_cast<std::uint8_t>(c);
        distinct += !seen[byte];
        seen[byte] = true;
    }
    EXPECT_GT(distinct, 15u);
}
