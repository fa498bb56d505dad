// The whole engine under test: the real PontrixEngine, installed as the
// PontrixEngine service in a temporary program directory with a machine of
// its own (TempProgramDirectory), run in the foreground by "pontrix-sc run"
// and stopped with Ctrl-C (SIGINT), as a terminal user does.
//
//     EngineTestBed engine;
//     engine.AddQuietRemoteControl();                 // keeps it off port 808
//     engine.AddTelnetService("Telnet", port);
//     engine.Start();                                 // waits for RUNNING
//     ASSERT_TRUE(engine.WaitForLog("Telnet", "Service started"));
//     ...
//     EXPECT_EQ(engine.Stop(), 0);
//
// The registry values are written by the test process before Start (paths
// relative to "SOFTWARE\Orlo Software\Pontrix 2"); the engine's working
// directory is the program directory, so the service logs are in
// "<dir>/Logs/<service name>.log".
//
// InteractiveProgram runs a program with pipes on its standard input and
// output, for real clients (telnet) that the test talks through.
#pragma once

#include "ServiceTestBed.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A service on 127.0.0.1 for EngineTestBed::StartServices; port is filled in.
struct LoopbackService {
    std::string name;
    std::string serviceType;
    std::uint32_t logOptions = 219; // needs 64 ("Service started")
    std::uint16_t port = 0;
};

class EngineTestBed {
public:
    EngineTestBed();  // installs the service
    ~EngineTestBed(); // stops (or kills) the engine if it still runs
    EngineTestBed(const EngineTestBed&) = delete;
    EngineTestBed& operator=(const EngineTestBed&) = delete;

    TempProgramDirectory& Directory() { return dir_; }

    // Registry values below the product root.
    void SetDWORD(const std::string& key, const std::string& name, std::uint32_t value);
    void SetText(const std::string& key, const std::string& name, const std::string& text);
    // "Services\<name>" of a Telnet proxy on 127.0.0.1:port.
    void AddTelnetService(const std::string& name, std::uint16_t port, std::uint32_t logOptions = 219);
    // "Services\<name>" of a service of the class serviceType on 127.0.0.1:port.
    void AddLoopbackService(const std::string& name, const std::string& serviceType, std::uint16_t port,
                            std::uint32_t logOptions = 219);
    // The remote control service on an ephemeral port (bound to 127.0.0.1
    // as long as the administrator has no password), so that engines of
    // tests running side by side do not compete for port 808.
    void AddQuietRemoteControl();

    // Runs the engine; false when it did not report RUNNING in time.
    bool Start();
    // Start runs the controller and the engine with at most this many open
    // descriptors (soft and hard limit, through prlimit); 0: the test's own.
    void SetDescriptorLimit(unsigned limit) { descriptorLimit_ = limit; }
    // Adds the services on free loopback ports, runs configure (the values
    // that depend on those ports), starts the engine and waits until every
    // service has started. A port that some other program took between its
    // choice and the start ("Service failed startup") gets the services
    // fresh ports and the engine another start, three times at most. False
    // when the services did not all start.
    bool StartServices(std::vector<LoopbackService>& services, const std::function<void()>& configure = {});
    // Ctrl-C; the exit status of "pontrix-sc run" (-2 on time-out).
    int Stop(int timeoutMs = 20000);
    bool Running() const { return runner_ != nullptr; }
    // What "pontrix-sc run" printed.
    std::string RunOutput() const;

    std::string LogPath(const std::string& service) const;
    std::string Log(const std::string& service) const;
    // Waits until the service's log holds text.
    bool WaitForLog(const std::string& service, const std::string& text, int timeoutMs = 10000) const;

private:
    TempProgramDirectory dir_;
    std::unique_ptr<BackgroundProgram> runner_;
    std::string lastOutput_;
    unsigned descriptorLimit_ = 0;
};

// A loopback port that was free a moment ago, chosen below the ephemeral
// range so that no connect() or bind(port 0) elsewhere takes it meanwhile.
std::uint16_t FreeLoopbackPort();

// Could a socket listen on address:port just now?
bool CanListenOn(const char* address, std::uint16_t port);

class InteractiveProgram {
public:
    InteractiveProgram(const std::string& path, const std::vector<std::string>& args);
    ~InteractiveProgram(); // kills and reaps it when still running
    InteractiveProgram(const InteractiveProgram&) = delete;
    InteractiveProgram& operator=(const InteractiveProgram&) = delete;

    bool Write(const std::string& text);
    // Closes its standard input.
    void CloseInput();
    // Reads its standard output until it holds text (or the time runs out).
    bool WaitForOutput(const std::string& text, int timeoutMs);
    // Everything it printed so far (standard output and error together).
    const std::string& Output() const { return output_; }
    // Waits for its end, reading what it prints; exit status, -1 for a
    // signal, -2 on time-out.
    int Wait(int timeoutMs);

private:
    void ReadAvailable(int waitMs);

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string output_;
};
