// The fixture of the framework tests: a temporary machine, the stand-in
// engine, test services started on ephemeral loopback ports, and clients.
#pragma once

#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/Session.h"

#include "Loopback.h"
#include "StandInEngine.h"
#include "TempMachine.h"
#include "TestSessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr std::uint32_t kWait = 10000; // generous: only reached when something is wrong

class FrameworkFixture : public ::testing::Test {
protected:
    void SetUp() override { engine_ = std::make_unique<StandInEngine>(machine_.Directory(), idleWalk_); }

    void TearDown() override
    {
        for (px::SOCKET c : clients_)
            px::CloseSocket(c);
        clients_.clear();
        for (auto& service : services_)
            service->Stop();
        engine_->machines.RemoveAllMachines();
        for (auto& service : services_)
            EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service->LiveSessions(); }, kWait));
        services_.clear();
        engine_.reset();
    }

    // A started test service; configure runs before the log file opens.
    CTestService& StartService(const std::string& name, const std::function<void(CTestService&)>& configure = {},
                               CTestService::Factory factory = {})
    {
        auto service = std::make_unique<CTestService>(name, std::move(factory));
        service->SetInterface(true, "127.0.0.1");
        if (configure)
            configure(*service);
        service->OpenLogFile();
        service->Start();
        EXPECT_EQ(service->GetState(), CService::kRunning);
        services_.push_back(std::move(service));
        return *services_.back();
    }

    px::SOCKET Connect(const CTestService& service, const char* bindAddress = nullptr)
    {
        px::SOCKET c = ConnectLoopback(static_cast<std::uint16_t>(service.m_BoundPort), bindAddress);
        EXPECT_NE(c, px::INVALID_SOCKET);
        clients_.push_back(c);
        return c;
    }

    void CloseClient(px::SOCKET c)
    {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (*it == c) {
                clients_.erase(it);
                break;
            }
        }
        px::CloseSocket(c);
    }

    // Sends a line and expects it back.
    void Echo(px::SOCKET c, const std::string& text)
    {
        ASSERT_TRUE(SendText(c, text));
        EXPECT_EQ(RecvAtLeast(c, text.size(), kWait), text);
    }

    std::string LogPath(const std::string& service) const { return machine_.Directory() + "/Logs/" + service + ".log"; }
    std::string AuditPath(const std::string& user) const { return machine_.Directory() + "/Audit/" + user + ".log"; }

    // Lines of a log file once pred holds for its text.
    std::vector<std::string> LogLinesWhen(const std::string& path, const std::function<bool(const std::string&)>& pred)
    {
        return SplitLogLines(WaitForFile(path, pred, kWait));
    }

    // Runs fn on a session of the machine at address while the table is
    // locked (as the engine's walks do), so the session cannot go meanwhile.
    void WithSession(const std::string& address, const std::function<void(CSession&)>& fn)
    {
        CMachineMap::Guard lock(engine_->machines);
        CMachine* machine = engine_->machines.FindMachine(address);
        ASSERT_NE(machine, nullptr);
        std::vector<CSession*> sessions = machine->Sessions();
        ASSERT_FALSE(sessions.empty());
        fn(*sessions.front());
    }

    // Audits every kind of the user's events into "<machine>/Audit/<user>.log".
    void AuditUser(const std::string& name)
    {
        CGroupMemberDatabase::Guard lock(engine_->users);
        CUser* user = engine_->users.GetUser(name);
        ASSERT_NE(user, nullptr);
        user->m_AuditUser = true;
        user->m_AuditOptions = 0x1FF;
        user->OpenAuditFile();
        ASSERT_NE(user->AuditFile(), nullptr);
    }

    bool idleWalk_ = true;
    TempMachine machine_;
    std::unique_ptr<StandInEngine> engine_;
    std::vector<std::unique_ptr<CTestService>> services_;
    std::vector<px::SOCKET> clients_;
};

// The tab-separated fields of a log line.
inline std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
