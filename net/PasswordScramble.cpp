#include "net/PasswordScramble.h"

#include <cstdint>

namespace {

// One mask byte per position, repeating with a prime period. Control and
// printable bytes use its low five bits, so bits 5 and 6 (which tell the
// control characters from the printable rows) are never flipped; bytes from
// 0x7F up use its low seven bits, so they stay at 0x80 and above. Every entry
// has non-zero low five bits, so every position changes most bytes.
constexpr std::uint8_t kMask[61] = {
    0xDA, 0xB9, 0x15, 0xBD, 0x1E, 0x67, 0xB0, 0xB4, 0x08, 0x95, 0x90, 0x10, 0x6C, 0x7C, 0xFE, 0x88,
    0xEB, 0xC3, 0x1D, 0xE2, 0x35, 0xD7, 0xB3, 0xA3, 0x67, 0xC9, 0x2D, 0xF7, 0x6F, 0x3B, 0xE2, 0x26,
    0xB6, 0xA8, 0x8F, 0x49, 0xBF, 0xC9, 0xA2, 0xEE, 0x2D, 0xCE, 0x22, 0x8D, 0x33, 0x2C, 0xC8, 0x04,
    0x6D, 0xD1, 0xC7, 0x18, 0x62, 0x98, 0x7D, 0xE9, 0x6D, 0x51, 0x8F, 0xC9, 0xA9,
};

enum ByteClass { kZero, kControl, kPrintable, kHigh };

inline ByteClass ClassOf(std::uint8_t byte)
{
    if (byte == 0)
        return kZero;
    if (byte < 0x20)
        return kControl;
    if (byte < 0x7F)
        return kPrintable;
    return kHigh;
}

} // namespace

void ScramblePasswordInPlace(char* data, std::size_t length)
{
    for (std::size_t position = 0; position < length; ++position) {
        std::uint8_t byte = static_cast<std::uint8_t>(data[position]);
        ByteClass byteClass = ClassOf(byte);
        if (byteClass == kZero)
            continue;
        std::uint8_t mask = kMask[position % sizeof kMask];
        mask &= (byteClass == kHigh) ? 0x7F : 0x1F;
        std::uint8_t scrambled = byte ^ mask;
        if (ClassOf(scrambled) == byteClass)
            data[position] = static_cast<char>(scrambled);
    }
}

std::string ScramblePassword(std::string_view text)
{
    std::string result(text);
    ScramblePasswordInPlace(result.data(), result.size());
    return result;
}
