// A running engine for the administration tests: the real PontrixEngine
// (EngineTestBed) with its remote control service on a free loopback port,
// a Telnet proxy, and accounts seeded in its registry:
//
//   Administrator  password "secret" (no forced change)
//   Guest          built in, empty password
//   Bob            password "bob", member of "Users" only
//   Dis            password "dis", AccountEnabled 0
//   Newbie         password "old", UserMustChangePassword 1, an administrator
//
// Admin() connects an administration client (the engine's own client
// library) and reads the login answer.
#pragma once

#include "remote/AdminClient.h"
#include "support/EngineTestBed.h"

#include <cstdint>
#include <memory>
#include <string>

class RemoteAdminTestBed {
public:
    static constexpr const char* kRemote = "Remote Control Service";
    static constexpr const char* kTelnet = "Telnet";

    RemoteAdminTestBed();
    ~RemoteAdminTestBed();

    EngineTestBed& Engine() { return engine_; }
    std::uint16_t RemotePort() const { return remotePort_; }
    std::uint16_t TelnetPort() const { return telnetPort_; }

    // Starts the engine and waits for both services; false on failure.
    bool Start();

    // A client logged in (the login answer read into login).
    std::unique_ptr<CAdminClient> Admin(const std::string& user, const std::string& password,
                                        AdminLogin* login = nullptr, const std::string& localAddress = "");

private:
    EngineTestBed engine_;
    std::uint16_t remotePort_ = 0;
    std::uint16_t telnetPort_ = 0;
};

// Waits up to timeoutMs for condition().
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs = 10000);

#include <chrono>
#include <thread>

template <class Condition>
bool WaitFor(Condition condition, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
