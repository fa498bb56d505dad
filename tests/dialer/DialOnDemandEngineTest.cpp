// Dial-on-demand in the real engine: a Telnet session to a destination
// outside brings the simulated line up, a second session rides on it, the
// line hangs up once no session uses it, and clients that may not dial hear
// why.
#include "DialerTestBed.h"

#include "net/PasswordScramble.h"
#include "support/EngineTestBed.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Upper bound in milliseconds for each receive and for the hang-up wait, so a silent engine fails
// a test after ten seconds instead of blocking it.
constexpr std::uint32_t kWait = 10000;
// Nine is the full byte count of the first literal and the prompt adds eight characters, so a
// client has to receive 17 bytes before it types. Connect compares them exactly.
const std::string kGreeting = std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03", 9) + "Pontrix>";

// SetUp only writes the settings. A test calls Run itself, so that it can first write the
// phonebook or dial the line by hand, and the engine starts with that state in place.
class DialOnDemand : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort();
        engine_.AddQuietRemoteControl();
        engine_.AddTelnetService("Telnet", port_);
        // The simulated library as the program's dial-up library.
        fs::create_symlink(SimLibraryPath(), engine_.Directory().Directory() + "/librasapi32.so");
        const std::string profile = "Dialer\\Profiles\\Provider";
        engine_.SetText(profile, "ProfileName", "Provider");
        engine_.SetText(profile, "Username", "alice");
        // The settings hold the password scrambled while the phonebook of the simulated line holds
        // it plain, so the line accepts the call only if the engine restores the password before
        // dialling.
        engine_.SetText(profile, "Password", ScramblePassword("secret"));
        // The smallest whole values for this and the timer interval bring the idle hang-up within
        // the few seconds a test can wait.
        engine_.SetDWORD(profile, "DisconnectAfter", 1);
        engine_.SetDWORD("Dialer", "TimerInterval", 1);
        // Bit 1 switches on the normal lines and bit 2 the debug lines. Run and the tests wait for
        // lines of both kinds, so they would time out with either bit missing.
        engine_.SetDWORD("Dialer", "LogOptions", 3);
    }
    // Waiting for the Telnet service and the dialer thread keeps the first client from arriving
    // before either is ready. The function returns void because the ASSERT macros leave it with a
    // plain return.
    void Run()
    {
        ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
        ASSERT_TRUE(engine_.WaitForLog("Telnet", "Service started")) << engine_.Log("Telnet");
        ASSERT_TRUE(engine_.WaitForLog("Dialer", "\tDebug:\tDialer thread started\r\n")) << engine_.Log("Dialer");
    }
    // A Telnet client that has asked for 127.0.0.1:port; what it was told.
    px::SOCKET Connect(std::uint16_t serverPort, const std::string& expected)
    {
        px::SOCKET c = ConnectLoopback(port_);
        EXPECT_EQ(RecvAtLeast(c, kGreeting.size(), kWait), kGreeting);
        const std::string line = "127.0.0.1:" + std::to_string(serverPort);
        EXPECT_TRUE(SendText(c, line + "\r\n"));
        // The typed line comes back as an echo with its line end, before the answer. For port 5000
        // and the text ending in Connected that is 14 + 2 + 42 = 58 bytes. The caller closes the
        // returned socket.
        EXPECT_EQ(RecvAtLeast(c, line.size() + 2 + expected.size(), kWait), line + "\r\n" + expected);
        return c;
    }
    SimLine Line() { return SimLine(engine_.Directory().Machine()); }

    EngineTestBed engine_;
    std::uint16_t port_ = 0;
};

TEST_F(DialOnDemand, ATelnetSessionDialsOthersShareTheLineAndItHangsUpWhenIdle)
{
    SimLine line = Line();
    // The loopback address as the line's own address makes the sessions' server connections count
    // as users of the line, which is what the idle check looks at.
    line.WritePhonebook("[Provider]\nAnswerAfterMs=400\nUser=alice\nPassword=secret\nLocalAddress=127.0.0.1\n");
    Run();
    std::uint16_t serverPort = 0;
    px::SOCKET listener = ListenLoopback(serverPort);
    ASSERT_NE(listener, px::INVALID_SOCKET);

    const auto start = std::chrono::steady_clock::now();
    px::SOCKET first = Connect(serverPort, "Connecting to host 127.0.0.1...Connected\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)); // the answer time, not 90 s
    px::SOCKET firstServer = px::Accept(listener, nullptr);
    // Connect has already read Connected, so the dial is over and the log can be compared whole:
    // one dial and no hang-up.
    EXPECT_EQ(line.Calls(), std::vector<std::string>{"RasDialA\tProvider\talice\t*"});

    px::SOCKET second = Connect(serverPort, "Connecting to host 127.0.0.1...Connected\r\n");
    px::SOCKET secondServer = px::Accept(listener, nullptr);
    EXPECT_EQ(line.CountCalls("RasDialA"), 1u);

    // The sessions' server connections use the line's address: it stays up
    // through several idle checks.
    px::Sleep(3500);
    EXPECT_EQ(line.CountCalls("RasHangUpA"), 0u) << engine_.Log("Dialer");

    // Both the clients' ends and the accepted ends have to go, since a session that still holds a
    // server connection keeps the line in use.
    for (px::SOCKET s : {first, second, firstServer, secondServer})
        px::CloseSocket(s);
    px::CloseSocket(listener);
    ASSERT_TRUE(WaitUntil([&] { return line.CountCalls("RasHangUpA") == 1; }, kWait)) << engine_.Log("Dialer");
    EXPECT_TRUE(engine_.WaitForLog("Dialer", "\tDebug:\tTiming out profile Provider\r\n"));
    EXPECT_TRUE(engine_.WaitForLog("Dialer", "\tDialing profile Provider\r\n"));
    EXPECT_TRUE(engine_.WaitForLog("Dialer", "\tDisconnecting from Provider\r\n"));
    EXPECT_EQ(engine_.Stop(), 0);
    EXPECT_TRUE(engine_.WaitForLog("Dialer", "\tDebug:\tDialer thread stopping\r\n"));
    // The password never reached a log.
    EXPECT_EQ(line.CallsLog().find("secret"), std::string::npos);
    EXPECT_EQ(engine_.Log("Dialer").find("secret"), std::string::npos);
}

TEST_F(DialOnDemand, ALineDialledByHandIsUsedAndNeverHungUp)
{
    SimLine line = Line();
    line.WritePhonebook("[Provider]\nAnswerAfterMs=50\nUser=alice\nPassword=secret\n");
    // A separate process dials before the engine starts, so the dialer meets a connection it did
    // not make itself.
    ProgramResult dial = RunProgram(std::string(PONTRIX_PROGRAM_DIR) + "/pontrix-ras", {"dial", "Provider"});
    ASSERT_EQ(dial.exitCode, 0) << dial.err;
    Run();
    std::uint16_t serverPort = 0;
    px::SOCKET listener = ListenLoopback(serverPort);
    px::SOCKET client = Connect(serverPort, "Connecting to host 127.0.0.1...Connected\r\n");
    px::CloseSocket(client);
    px::CloseSocket(listener);
    // This line shows that the idle check has reached the profile. Only then does the pause that
    // follows prove something: a hang-up would have had time to appear in the call log.
    EXPECT_TRUE(engine_.WaitForLog("Dialer", "\tDebug:\tTiming out profile Provider\r\n"));
    px::Sleep(1500);
    EXPECT_EQ(line.Calls(), std::vector<std::string>{"RasDialA\tProvider\talice\t*"}) << engine_.Log("Dialer");
    EXPECT_EQ(engine_.Stop(), 0);
    // Not dialled here: the stop leaves it up too.
    EXPECT_EQ(line.CountCalls("RasHangUpA"), 0u);
}

TEST_F(DialOnDemand, ClientsThatCannotBeDialledForHearWhy)
{
    struct Case {
        const char* name;
        const char* phonebook;
        bool refuseGuest;
        const char* text;
    };
    for (Case c : {Case{"no profile admits Guest", "[Provider]\n", true,
                        "You do not have any access to any active dialers. Contact your system administrator\r\n"},
                   Case{"the line does not answer", "[Provider]\nAnswerAfterMs=50\nFailWith=678\n", false,
                        "Pontrix Dialer failed connection\r\n"}}) {
        SCOPED_TRACE(c.name);
        // Each case needs its own settings and phonebook, so it gets an engine of its own and the
        // fixture's engine is never started.
        EngineTestBed engine;
        engine.AddQuietRemoteControl();
        const std::uint16_t port = FreeLoopbackPort();
        engine.AddTelnetService("Telnet", port);
        fs::create_symlink(SimLibraryPath(), engine.Directory().Directory() + "/librasapi32.so");
        const std::string profile = "Dialer\\Profiles\\Provider";
        engine.SetText(profile, "ProfileName", "Provider");
        // One attempt makes the failing line report at once instead of being dialled again.
        engine.SetDWORD(profile, "Retries", 1);
        // With the default rights excluded and a single recipient for the Administrators, nothing
        // is left that admits a client who has not logged on.
        if (c.refuseGuest) {
            engine.SetText(profile + "\\AccessRights", "Description", "Users can use this dialer account");
            engine.SetDWORD(profile + "\\AccessRights", "IncludeDefaultRights", 0);
            engine.SetText(profile + "\\AccessRights\\Recipient0", "UserName", "Administrators");
            engine.SetDWORD(profile + "\\AccessRights\\Recipient0", "SpecifyUser", 1);
        }
        SimLine(engine.Directory().Machine()).WritePhonebook(c.phonebook);
        ASSERT_TRUE(engine.Start()) << engine.RunOutput();
        ASSERT_TRUE(engine.WaitForLog("Telnet", "Service started"));

        px::SOCKET client = ConnectLoopback(port);
        EXPECT_EQ(RecvAtLeast(client, kGreeting.size(), kWait), kGreeting);
        // Nothing has to listen on port 9, because the client is turned away at the dial, before a
        // connection to the host is tried.
        ASSERT_TRUE(SendText(client, "127.0.0.1:9\r\n"));
        const std::string expected = std::string("127.0.0.1:9\r\nConnecting to host 127.0.0.1...") + c.text;
        EXPECT_EQ(RecvAtLeast(client, expected.size(), kWait), expected);
        px::CloseSocket(client);
        EXPECT_EQ(engine.Stop(), 0);
    }
}

} // namespace
