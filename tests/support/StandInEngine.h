// A stand-in for the engine in framework tests: the client machine table,
// the locations, the account database (with the built-in accounts), the log
// manager, the three default rights and the events sent, registered
// process-wide as the engine would register itself. Its own thread walks the
// machine table every two seconds, as the engine's timer does.
//
// Build it inside a TempMachine (the services' log files go to
// "<machine>/Logs", audit files to "<machine>/Audit"); destroy it after the
// services: the destructor removes every machine (ending the sessions) and
// waits for the session threads to end before it goes.
#pragma once

#include "framework/EngineServices.h"
#include "framework/MachineMap.h"
#include "log/LogManager.h"
#include "net/X1Socket.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/LocationArray.h"
#include "policy/Right.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandInEngine : public IEngineServices, public IDefaultRights {
public:
    struct Event {
        std::uint32_t code = 0;
        std::string text1, text2, text3;
    };

    // logRoot: the directory that gets "Logs" and "Audit" ("Settings" values).
    explicit StandInEngine(const std::string& logRoot, bool idleWalk = true);
    ~StandInEngine() override;
    StandInEngine(const StandInEngine&) = delete;
    StandInEngine& operator=(const StandInEngine&) = delete;

    void RegisterSession(CSession& session) override;
    void RemoveMachine(const std::string& address) override;
    bool UserForAddress(const std::string& address, std::string& userName) override;
    void CheckDialFirst(CSession& session) override;
    void Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                   const std::string& text3) override;
    CLogManager* GetLogManager() override { return &log; }
    CRight* GetDefaultRight(std::uint32_t rightType) override;

    // Events so far (of one code, or all with code 0).
    std::vector<Event> Events(std::uint32_t code = 0) const;
    // Waits until an event of that code matching (optional) pred was sent.
    bool WaitForEvent(std::uint32_t code, const std::function<bool(const Event&)>& pred, std::uint32_t timeoutMs,
                      Event* found = nullptr);
    // Waits until the machine table is empty.
    bool WaitForNoMachines(std::uint32_t timeoutMs);
    // The user record (under the database lock, a copy of the counters).
    struct Counters {
        bool exists = false;
        std::uint32_t clientSend = 0, clientRecv = 0, nonClientSend = 0, nonClientRecv = 0, timeOnLine = 0;
    };
    Counters UserCounters(const std::string& name);

    // Waits until no session is left in any machine and every session object
    // counted by liveCounter is gone.
    static bool WaitForZero(const std::function<std::uint32_t()>& count, std::uint32_t timeoutMs);

    CMachineMap machines;
    CLocationArray locations;
    CGroupMemberDatabase users;
    CLogManager log;
    CRight defaultAccess;
    CRight defaultStartStop;
    CRight defaultEdit;
    // When set, CheckDialFirst fails with this code and text.
    void FailDialling(int code, const std::string& text);

private:
    void Walk();

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
    bool m_stop = false;
    int m_dialCode = 0;
    std::string m_dialText;
    std::thread m_walker;
    X1Socket::IoMode m_previousIoMode = X1Socket::Stream;
};

// Reads a whole file ("" when missing).
std::string ReadWholeFile(const std::string& path);
// Waits until the file's content satisfies pred; returns the last content read.
std::string WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& pred,
                        std::uint32_t timeoutMs);
// The lines of a text (split at "\r\n").
std::vector<std::string> SplitLogLines(const std::string& text);
