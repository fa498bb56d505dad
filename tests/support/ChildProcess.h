// Child processes for tests: run a program and collect what it printed, or
// fork a function of the test program and talk to it through a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1; // the exit status, or -1 when a signal ended the program
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs path with args (argv[0] is path), feeding input on standard input.
// The environment is the test's own (PONTRIX_MACHINE included).
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& input = {});

// A forked copy of the test program running body; body's result is the exit
// status. The child writes to the pipe with Report, the parent reads lines.
// Call px::Registry::Close() before starting one when the registry is in use.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int(ForkedChild&)>& body);
    ~ForkedChild(); // kills and reaps the child if still running
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // In the child: one line to the parent.
    void Report(const std::string& line);
    // In the parent: the next line, or false at the end of the child's output.
    bool ReadLine(std::string* line);
    // In the parent: SIGKILL at once.
    void Kill();
    // In the parent: waits for the end; the exit status or -1 for a signal.
    int Wait();

private:
    int pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = -1;
};
