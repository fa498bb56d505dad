// The DNS service and dial-on-demand in the real engine: an address lookup
// first brings the simulated line up when "AllowAutodial" is 1, and never
// when it is 0.
#include "DialerTestBed.h"

#include "net/PasswordScramble.h"
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/MiniDnsServer.h"

#include "platform/Sockets.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(DNSAutodial, ALookupDialsOnlyWhenTheServiceMayDial)
{
    MiniDnsServer upstream;
    upstream.AddHost("far.example.test", {"192.0.2.40"});
    setenv("PONTRIX_NAMESERVERS", upstream.ServerText().c_str(), 1);
    for (std::uint32_t allow : {0u, 1u}) {
        SCOPED_TRACE(allow ? "AllowAutodial 1" : "AllowAutodial 0");
        EngineTestBed engine;
        engine.AddQuietRemoteControl();
        fs::create_symlink(SimLibraryPath(), engine.Directory().Directory() + "/librasapi32.so");
        const std::string profile = "Dialer\\Profiles\\Provider";
        engine.SetText(profile, "ProfileName", "Provider");
        engine.SetText(profile, "Username", "alice");
        engine.SetText(profile, "Password", ScramblePassword("secret"));
        engine.SetDWORD("Dialer", "TimerInterval", 1);
        const std::uint16_t port = FreeUdpLoopbackPort();
        engine.SetText("Services\\DNS", "ServiceType", "CDNSService");
        engine.SetText("Services\\DNS", "Name", "DNS");
        engine.SetDWORD("Services\\DNS", "PortNumber", port);
        engine.SetDWORD("Services\\DNS", "SpecifiedInterfaceAddress", 1);
        engine.SetText("Services\\DNS", "InterfaceAddress", "127.0.0.1");
        engine.SetDWORD("Services\\DNS", "AllowAutodial", allow);
        SimLine line(engine.Directory().Machine());
        line.WritePhonebook("[Provider]\nAnswerAfterMs=50\nUser=alice\nPassword=secret\nLocalAddress=127.0.0.1\n");
        ASSERT_TRUE(engine.Start()) << engine.RunOutput();
        ASSERT_TRUE(engine.WaitForLog("DNS", "Service started")) << engine.Log("DNS");

        ProgramResult r = RunProgram("/usr/bin/dig", {"@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                                      "+time=10", "far.example.test"});
        EXPECT_NE(r.out.find("192.0.2.40"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(line.CountCalls("RasDialA"), allow ? 1u : 0u) << line.CallsLog();
        EXPECT_EQ(engine.Stop(), 0) << engine.RunOutput();
    }
    unsetenv("PONTRIX_NAMESERVERS");
}

} // namespace
