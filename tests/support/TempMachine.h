// A throw-away machine for one test: a fresh temporary machine directory
// (mkdtemp), named in PONTRIX_MACHINE, with the registry reopened on it. The
// destructor reopens the registry again, restores PONTRIX_MACHINE and removes
// the directory with everything in it.
//
//     TEST(Something, UsesTheRegistry) {
//         TempMachine machine;            // empty registry from here on
//         WriteDWORD("Settings", "Port", 80);
//     }
//
// or as a fixture member. Child processes started meanwhile inherit
// PONTRIX_MACHINE and so see the same machine. Not for tests that run
// threads across the construction or destruction of a TempMachine.
#pragma once

#include <string>

class TempMachine {
public:
    TempMachine();
    ~TempMachine();
    TempMachine(const TempMachine&) = delete;
    TempMachine& operator=(const TempMachine&) = delete;

    // The machine directory (absolute, no trailing slash).
    const std::string& Directory() const { return dir_; }
    // The registry file inside it.
    std::string RegistryPath() const { return dir_ + "/registry.db"; }

private:
    std::string dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};
