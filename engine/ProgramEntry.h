// The program entry of the engine: what main does, kept out of main.cpp so
// that it can be tested.
#pragma once

#include <string>

// The directory the engine works in, from the program path it was started
// with: the path without the program file "PontrixEngine" and the "/" in
// front of it. Where the path does not end in that name, the directory part
// (everything before the last "/"). Empty (the working directory stays as it
// is) for a bare file name or a program in "/".
std::string PontrixDirectoryFromProgramPath(const std::string& programPath);

// The whole program: returns the process exit code.
int PontrixEngineMain(int argc, char** argv);
