// What the command-line programs (pontrix-reg, pontrix-sc) share: the start
// of main and number arguments.
//
//     int main(int argc, char** argv)
//     {
//         std::string command;
//         if (int done = px::StartCommandLine(argc, argv, kUsage, false, &command); done >= 0)
//             return done;
//         if (command == "start") ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace px {

// Records the program's path (argv[0]) and takes the command word argv[1],
// in ASCII lower case when anyCase. Returns the exit status when main is done
// already: 2 with the usage on standard error when there is no command word,
// 0 with the usage on standard output when it asks for help ("help", "-h",
// "--help"); -1 when main goes on with *command.
int StartCommandLine(int argc, char** argv, const char* usage, bool anyCase, std::string* command);

// A whole unsigned 32-bit number: decimal digits, or (with allowHex) "0x" or
// "0X" and hexadecimal digits. False for anything else: empty text, a sign,
// spaces, or more than 0xFFFFFFFF.
bool ParseUInt32(std::string_view text, bool allowHex, std::uint32_t* value);

} // namespace px
