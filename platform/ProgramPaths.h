// Where the program and its machine live.
//
// The program directory is the directory of the running program; the machine
// directory holds what a Windows machine keeps for all its programs (the
// registry, the event log, named objects). It is $PONTRIX_MACHINE, or var/
// beside the program. Every program of the project resolves both the same way.
#pragma once

#include <string>

namespace px {

// Records the program's path from argv[0], made absolute against the working
// directory without resolving symbolic links, so that a directory of links to
// the built programs is a program directory of its own. Call first thing in main.
void SetProgramPath(const char* argv0);

// The program's full path: what SetProgramPath recorded, else /proc/self/exe.
std::string ProgramPath();

// The directory part of ProgramPath() (no trailing slash).
std::string ProgramDirectory();

// $PONTRIX_MACHINE if set and not empty, else ProgramDirectory() + "/var".
// The directory is created (mode 0700) if it does not exist yet.
std::string MachineDirectory();

// Everything before the last '/', or "" when the path has none.
std::string DirectoryPart(const std::string& path);

} // namespace px
