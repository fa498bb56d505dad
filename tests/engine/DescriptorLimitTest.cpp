// The engine out of descriptors: more clients than its descriptor limit
// allows. It must not spin on the waiting connections nor fill its log, and
// it serves again once clients leave.
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the engine with a low descriptor limit, opens more client connections than it can accept,
// and measures how it behaves while it is short. The processor time comes from /proc and the log
// volume from the service's log, both taken before and after a quiet spell of three seconds. The
// clients are then closed and new connections are tried until one gets the greeting.
const std::string kGreeting = std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03", 9) + "Pontrix>";

// Asks the service manager for the engine's process id. 0 stands for a failure at any step, which
// the test rules out before it uses the number.
int EnginePid()
{
    px::ServiceManager manager;
    px::Service service;
    px::ServiceStatus status;
    int pid = 0;
    if (!manager.Open() || !manager.OpenService("PontrixEngine", px::SERVICE_QUERY_STATUS, service) ||
        !service.QueryStatus(&status, &pid))
        pid = 0;
    px::Registry::Close();
    return pid;
}

// User and system time of a process, in seconds.
double CpuSeconds(int pid)
{
    // The second field of this file is the program name in parentheses, which may itself contain
    // blanks or parentheses. Reading therefore starts two characters after the last ")", at field
    // 3; fields 14 and 15 are user and system time in clock ticks.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(DescriptorLimit, OutOfDescriptorsTheEngineBacksOffAndServesAgainWhenClientsLeave)
{
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit (util-linux) is missing";
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check reads memory through a pipe of its own: out of
    // descriptors it reports a false "invalid vptr" and stops the engine.
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
    constexpr unsigned kLimit = 96;
    constexpr int kClients = 200;
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    engine.AddTelnetService("Telnet", port);
    engine.SetDescriptorLimit(kLimit);
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    ASSERT_TRUE(engine.WaitForLog("Telnet", "Service started")) << engine.Log("Telnet");
    const int pid = EnginePid();
    ASSERT_GT(pid, 0);

    bool recorded = false;
    for (const px::EventRecord& r : px::ReadEventLog("PontrixEngine"))
        recorded = recorded || r.text == "Open descriptor limit " + std::to_string(kLimit) + ".";
    EXPECT_TRUE(recorded) << "the limit is not in the event log";

    // Connections complete in the system's queue whether accepted or not.
    std::vector<px::SOCKET> clients;
    for (int i = 0; i < kClients; ++i) {
        px::SOCKET c = ConnectLoopback(port);
        ASSERT_NE(c, px::INVALID_SOCKET);
        clients.push_back(c);
    }
    EXPECT_TRUE(engine.WaitForLog("Telnet", "No descriptor free to accept a connection: accepting paused for "))
        << engine.Log("Telnet");

    // Out of descriptors for a while: little CPU, a few log lines.
    const double cpuBefore = CpuSeconds(pid);
    const std::size_t logBefore = engine.Log("Telnet").size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = CpuSeconds(pid) - cpuBefore;
    const std::string during = engine.Log("Telnet").substr(logBefore);
    EXPECT_LT(cpu, 1.0) << "the engine spins on the waiting connections";
    EXPECT_LT(Count(during, "\n"), 10u) << during;
    EXPECT_EQ(engine.Log("Telnet").find("Caught CException"), std::string::npos);

    for (px::SOCKET c : clients)
        px::CloseSocket(c);
    clients.clear();

    // Served again: the back-off ends within its longest pause.
    px::SOCKET fresh = px::INVALID_SOCKET;
    std::string greeting;
    for (int attempt = 0; attempt < 20 && greeting != kGreeting; ++attempt) {
        if (fresh != px::INVALID_SOCKET)
            px::CloseSocket(fresh);
        fresh = ConnectLoopback(port);
        ASSERT_NE(fresh, px::INVALID_SOCKET);
        greeting = RecvAtLeast(fresh, kGreeting.size(), 3000);
    }
    EXPECT_EQ(greeting, kGreeting);
    px::CloseSocket(fresh);
    EXPECT_TRUE(engine.WaitForLog("Telnet", "Accepting again after ")) << engine.Log("Telnet");
    EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
}
