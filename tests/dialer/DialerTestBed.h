// What the dialer tests share: a simulated line (the phonebook of the
// simulated dial-up library in the test's machine, and its calls.log), a host
// for an in-process dialer on a stand-in engine, and a fixture that runs a
// dialer on the built librasapi32-sim.so.
#pragma once

#include "dialer/Dialer.h"
#include "dialer/DialerHost.h"
#include "platform/RasApi.h"
#include "platform/RasLibrary.h"
#include "support/StandInEngine.h"
#include "support/TempMachine.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The simulated library's files in a machine directory.
class SimLine {
public:
    explicit SimLine(const std::string& machine);
    void WritePhonebook(const std::string& text) const;
    std::string Directory() const { return dir_; }
    std::string CallsLog() const;
    // The calls.log lines without their time: "RasDialA\tProvider\talice\t*".
    std::vector<std::string> Calls() const;
    std::size_t CountCalls(const std::string& prefix) const;

private:
    std::string dir_;
};

// The in-process dialer's engine: events and the log through a stand-in
// engine; whether a link's address is in use is the test's to say (or the
// stand-in's client machine table, when asked to walk it).
class TestDialerHost : public IDialerHost {
public:
    explicit TestDialerHost(StandInEngine& engine) : engine_(engine) {}
    ~TestDialerHost() override;

    void Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                   const std::string& text3) override
    {
        engine_.Broadcast(event, text1, text2, text3);
    }
    CLogManager* GetLogManager() override { return &engine_.log; }
    bool AnySessionUsesLocalAddress(const std::string& address) override;
    bool AnyServiceExists() override { return servicesExist.load(); }
    void RestartDialer() override;
    // Waits for the restarts asked so far.
    void JoinRestarts();

    std::atomic<bool> linkInUse{false};
    std::atomic<bool> walkMachines{false};
    std::atomic<bool> servicesExist{false};
    std::atomic<int> restarts{0};
    CDialer* dialer = nullptr;

private:
    StandInEngine& engine_;
    std::vector<std::thread> restarters_;
};

class DialerFixture : public ::testing::Test {
protected:
    DialerFixture();
    ~DialerFixture() override;

    // A profile for the phonebook entry (AutoConnect 1, default rights).
    CDialerProfile* AddProfile(const std::string& name, const std::string& entry, const std::string& user = "alice",
                               const std::string& password = "secret");
    // Starts the dialer on the simulated library; debug lines on.
    void StartDialer(std::uint32_t logOptions = 3);
    std::string DialerLogPath() const { return machine_.Directory() + "/Logs/Dialer.log"; }
    // Waits until Dialer.log holds text.
    bool WaitForLog(const std::string& text, std::uint32_t timeoutMs = 10000) const;
    std::string DialerLog() const;
    // The statuses sent in events 63 for a profile, in order.
    std::vector<std::string> Statuses(const std::string& profile) const;
    bool WaitForStatus(const std::string& profile, const std::string& status, std::uint32_t timeoutMs = 10000);
    // CheckDialFirst for a session to host: "" when it may connect, else the error text.
    std::string CheckDialFirst(const std::string& host);

    TempMachine machine_;
    SimLine line_{machine_.Directory()};
    StandInEngine engine_{machine_.Directory(), false};
    TestDialerHost host_{engine_};
    std::unique_ptr<CDialer> dialer_ = std::make_unique<CDialer>();
};

// The built simulated library.
std::string SimLibraryPath();

// ---- a dial-up library called as the engine calls it ------------------------------

// The parameters of a dial of entry (domain "*").
PxRasDialParams DialParams(const char* entry, const char* user = "", const char* password = "");
// RasGetConnectStatusA's error, or else the connection's; state receives its state.
std::uint32_t ConnectStatus(px::RasLibrary& ras, PxRasHandle handle, std::uint32_t* state = nullptr);

// What an asynchronous dial's notifier was told, in order.
struct DialProgress {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen; // state, error
    static void Notify(void* context, PxRasHandle, std::uint32_t state, std::uint32_t error);
    // Waits until the notifier has been told state with error.
    bool WaitFor(std::uint32_t state, std::uint32_t error = 0);
    // Waits until it has been told state or any error.
    bool WaitForStateOrError(std::uint32_t state);

private:
    bool WaitUntilSeen(const std::function<bool(std::uint32_t, std::uint32_t)>& pred);
};
