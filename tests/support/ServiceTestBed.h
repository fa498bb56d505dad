// Test beds for services run through the real programs.
//
// TempProgramDirectory: a fresh temporary program directory made of links to
// the built programs (PontrixEngine, pontrix-sc, pontrix-reg) and to their
// Resources/, with a machine of its own in machine/ inside it (named in
// PONTRIX_MACHINE, registry reopened; syslog off). The destructor kills any
// service process still running on that machine, restores the environment
// and removes the directory.
//
// BackgroundProgram: a program left running while the test goes on, its
// standard output and error collected in files.
#pragma once

#include <string>
#include <vector>

class TempProgramDirectory {
public:
    TempProgramDirectory();
    ~TempProgramDirectory();
    TempProgramDirectory(const TempProgramDirectory&) = delete;
    TempProgramDirectory& operator=(const TempProgramDirectory&) = delete;

    const std::string& Directory() const { return dir_; }
    const std::string& Machine() const { return machine_; }
    // Directory() + "/" + name.
    std::string Program(const std::string& name) const { return dir_ + "/" + name; }

    // Kills the processes of services still running on this machine.
    void KillServices() const;

private:
    std::string dir_;
    std::string machine_;
    std::string previousMachine_;
    bool hadPreviousMachine_ = false;
};

class BackgroundProgram {
public:
    BackgroundProgram(const std::string& path, const std::vector<std::string>& args);
    ~BackgroundProgram(); // kills and reaps it when still running
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Waits until the standard output contains text; false on time-out or
    // when the program ended without printing it.
    bool WaitForOutput(const std::string& text, int timeoutMs);
    void Interrupt(); // SIGINT
    void Terminate(); // SIGTERM
    void Kill();      // SIGKILL
    // The exit status, -1 when a signal ended it, -2 on time-out.
    int Wait(int timeoutMs);

    std::string Out() const;
    std::string Err() const;

private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string outPath_;
    std::string errPath_;
    std::string dir_;
};

// Signals to a process of the test (a service process, say).
void TerminateProcess(int pid); // SIGTERM
void KillProcess(int pid);      // SIGKILL
bool ProcessExists(int pid);

// Leaves a Unix-domain socket file at path that nobody listens on.
bool MakeStaleSocket(const std::string& path);

// Every line of text that is not empty.
std::vector<std::string> SplitLines(const std::string& text);
