/*
 * Turns the raw arguments of a command-line program into a command word and checked 32-bit
 * numbers. Each function reports success or failure by its return value and hands the result out
 * through a pointer, which ParseUInt32 leaves untouched when it refuses the text.
 */
#include "platform/CommandLine.h"

#include "platform/ProgramPaths.h"

#include <cstdio>

namespace px {

int StartCommandLine(int argc, char** argv, const char* usage, bool anyCase, std::string* command)
{
    SetProgramPath(argv[0]);
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    *command = argv[1];
    if (anyCase) {
        for (char& c : *command)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    }
    if (*command == "-h" || *command == "--help" || *command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    return -1;
}

bool ParseUInt32(std::string_view text, bool allowHex, std::uint32_t* value)
{
    int base = 10;
    // A bare "0x" is too short for this branch, stays decimal and fails at the x.
    if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Tested after each digit, so v cannot overflow 64 bits before the next: 4294967296 fails
        // at its last digit.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace px
