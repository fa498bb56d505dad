// The web proxy in the real engine: the quick-start configuration, the
// internal resources served from the program directory, and a cached copy
// that survives a restart.
#include "WWWSessionTestBed.h"

#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Drives the proxy inside a running engine with curl, from outside. The fixture writes one
// service's settings, with a free loopback port, before the engine starts; Run then starts it and
// waits for a new start line in the service log, so no request is sent too early. The engine test
// depends on its order: fill the cache from a local recording server, fetch the internal
// resources, stop, start again and check that the recording server was not asked a second time.
// The quick-start test just reads source files and starts no engine.
const char kService[] = "WWW";

// Reads in binary so that line ends and image bytes stay as they are. A file that can't be opened
// gives an empty string, which the callers notice through a failed search or signature check.
std::string ReadSource(const std::string& relative)
{
    std::ifstream in(std::string(PONTRIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WWWQuickStart, TheProxyListensOnLoopbackPort8080Only)
{
    std::string config = ReadSource("resources/default-config.reg");
    std::size_t section = config.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orlo Software\\Pontrix 2\\Services\\WWW Proxy server]");
    ASSERT_NE(section, std::string::npos);
    // The section runs up to the next line that starts with a bracket. For the last section the
    // search gives npos, and the length is still larger than what is left, so substr takes the
    // rest.
    std::string values = config.substr(section, config.find("\n[", section + 1) - section);
    EXPECT_TRUE(Contains(values, "\"ServiceType\"=\"CWWWService\"\n"));
    // The dword is hexadecimal: 0x1f90 = 4096 + 3840 + 144.
    EXPECT_TRUE(Contains(values, "\"PortNumber\"=dword:00001f90\n")); // 8080
    EXPECT_TRUE(Contains(values, "\"SpecifiedInterfaceAddress\"=dword:00000001\n"));
    EXPECT_TRUE(Contains(values, "\"InterfaceAddress\"=\"127.0.0.1\"\n"));
    EXPECT_TRUE(Contains(ReadSource("README.md"), "curl -x http://127.0.0.1:8080 http://"));
}

class WWWEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort();
        engine_.AddQuietRemoteControl();
        const std::string key = std::string("Services\\") + kService;
        engine_.SetText(key, "ServiceType", "CWWWService");
        engine_.SetText(key, "Name", kService);
        engine_.SetText(key, "Description", "WWW proxy under test");
        engine_.SetDWORD(key, "PortNumber", port_);
        engine_.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
        engine_.SetText(key, "InterfaceAddress", "127.0.0.1");
        // Run and the resource check read this service's log, so logging must be on.
        engine_.SetDWORD(key, "LogOptions", 0xFFFF);
    }

    // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
    // in "aaa".
    static std::size_t Occurrences(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Starts the engine and waits for this start's "Service started" line.
    void Run()
    {
        // Counted before the start because the log keeps lines from an earlier run. On the second
        // Run the count is already 1, and the wait must go on until it is 2.
        const std::size_t before = Occurrences(engine_.Log(kService), "\tService started");
        ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
        // Polls up to 500 times with 20 ms between, about ten seconds.
        for (int i = 0; i < 500 && Occurrences(engine_.Log(kService), "\tService started") <= before; ++i)
            usleep(20000);
        ASSERT_GT(Occurrences(engine_.Log(kService), "\tService started"), before) << engine_.Log(kService);
    }

    ProgramResult Curl(const std::string& url)
    {
        // -s hides the progress meter while -S keeps error messages, so err explains a failure.
        // The time limit stops a hung transfer from blocking the test.
        return RunProgram("/usr/bin/curl", {"-s", "-S", "--max-time", "20", "-x",
                                            "http://127.0.0.1:" + std::to_string(port_), url});
    }

    EngineTestBed engine_;
    std::uint16_t port_ = 0;
};

TEST_F(WWWEngine, ResourcesProxyingAndTheCacheAcrossARestart)
{
    // Lives through both engine runs, so its count covers the restart as well.
    RecordingServer origin([](const std::string&) {
        return RecordingServer::Ok("<p>cached</p>", "Content-Type: text/html\r\nLast-Modified: "
                                                    "Sat, 01 Jan 2022 10:00:00 GMT\r\n");
    });
    Run();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/page.html";
    ProgramResult r = Curl(url);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "<p>cached</p>");
    EXPECT_EQ(Curl(url).out, "<p>cached</p>");
    // Still one request: the second curl got the stored copy.
    EXPECT_EQ(origin.Count(), 1u);

    // Internal resources come from the program directory's Resources/.
    const std::string resource = ReadWholeFile(engine_.Directory().Directory() + "/Resources/PontrixEngine.messages");
    // With an empty expected text, an empty answer would pass the comparison below.
    ASSERT_FALSE(resource.empty());
    // curl hands the whole URL to the proxy, so the name pontrix need not resolve on this machine.
    r = Curl("http://pontrix/Resources/PontrixEngine.messages");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, resource);
    EXPECT_TRUE(engine_.WaitForLog(kService, "Sent Pontrix Resource /Resources/PontrixEngine.messages"))
        << engine_.Log(kService);
    // The listing icons the engine ships.
    for (const char* icon : {"Directory", "Default", "Text", "HTML", "Image", "Archive", "Binary", "Audio", "Video"}) {
        SCOPED_TRACE(icon);
        const std::string gif = ReadSource(std::string("resources/") + icon + ".gif");
        ASSERT_EQ(gif.compare(0, 6, "GIF89a"), 0);
        // Calls curl directly because -i is needed here: it puts the head in front of the body,
        // and both are checked.
        r = RunProgram("/usr/bin/curl", {"-s", "-i", "-x", "http://127.0.0.1:" + std::to_string(port_),
                                         std::string("http://pontrix/Resources/") + icon + ".gif"});
        EXPECT_TRUE(Contains(HeadOf(r.out), "\r\nContent-Type: image/gif\r\n")) << HeadOf(r.out);
        EXPECT_EQ(BodyOf(r.out), gif);
    }

    // The copy is still there after a restart.
    EXPECT_EQ(engine_.Stop(), 0);
    Run();
    r = Curl(url);
    EXPECT_EQ(r.out, "<p>cached</p>") << r.err;
    // The origin is still listening and would give the same text, so the count is what proves that
    // the copy was used.
    EXPECT_EQ(origin.Count(), 1u);
    EXPECT_EQ(engine_.Stop(), 0);
}

} // namespace
