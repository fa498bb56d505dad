// The SOCKS proxy with real clients: curl --socks4, --socks4a, --socks5 and
// --socks5-hostname to lighttpd, RFC 1929 log-in through curl, and plain
// HTTP made through a SOCKS CONNECT to port 8080 handed over to a WWW
// session (cached only under the host its Host header names, the policy of
// a named WWW service, the cases that stay a plain relay).
#include "WWWSessionTestBed.h"

#include "policy/User.h"
#include "proxies/socks/SOCKSService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Takes ints so that zero bytes and values above 0x7F can be listed plainly; each is narrowed to
// one char. Bytes({5, 1, 0}) gives three bytes including the final zero, which a plain string
// literal would lose.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// An origin server on port 8080 of a loopback address of its own (the port
// the handover watches), counting and keeping the requests.
class Origin8080 {
public:
    // Looks for a free address by trial and leaves fd_ at -1 when none of the 40 attempts binds.
    // The tests then skip through Available() instead of failing, as the port itself cannot be
    // changed.
    explicit Origin8080(std::uint16_t port = 8080)
    {
        for (int attempt = 0; attempt < 40 && fd_ < 0; ++attempt) {
            int n = 2 + static_cast<int>((::getpid() + attempt * 37) % 250);
            std::string address = "127.0.0." + std::to_string(n);
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            // Connections of an earlier origin left in TIME_WAIT do not block the port.
            int on = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // fd_ is set only when both calls succeed, because it ends the loop and also serves as
            // the availability flag.
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0) {
                fd_ = s;
                address_ = address;
            } else {
                ::close(s);
            }
        }
        // Started after fd_ and address_ have their final values, so both can be read without the
        // lock from then on.
        if (fd_ >= 0)
            thread_ = std::thread([this] { Run(); });
    }
    // The order matters: flag, join, then close. Closing the socket first would leave Run()
    // polling a descriptor that is gone or already reused. The join waits for a connection still
    // being served.
    ~Origin8080()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Available() const { return fd_ >= 0; }
    const std::string& Address() const { return address_; }
    // Returns a copy, because Run() may append while the caller looks at the result.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle server takes to notice stop_.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string head;
            // Reads up to the blank line that ends a request head. An empty read ends the loop
            // too, so a peer that connects and says nothing does not hold the server forever.
            while (head.find("\r\n\r\n") == std::string::npos) {
                std::string more = RecvSome(c, 5000);
                if (more.empty())
                    break;
                head += more;
            }
            // The SOCKS session's own connection, closed at the handover, sends nothing.
            if (!head.empty()) {
                // Recorded before the answer is sent. A client that has its page can therefore
                // count on the request being in Requests(), and the tests compare counts right
                // after curl returns.
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(head);
            }
            const std::string body = "origin page";
            SendText(c, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) +
                            "\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n" + body);
            ::shutdown(c, SHUT_WR);
            // Gives the client a moment to finish after the end of the answer. Closing with unread
            // input could reset the connection and cost the client the tail of the page.
            RecvSome(c, 1000);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class SOCKSClients : public WWWServiceFixture {
protected:
    // The finder goes first, as a test's finder captures the fixture. Then the service stops, its
    // machines are removed and its sessions run down to zero while the base fixture is still up;
    // the service object itself is destroyed last.
    void TearDown() override
    {
        CSOCKSService::SetServiceFinder({});
        if (socks_) {
            socks_->Stop();
            engine_->machines.RemoveAllMachines();
            EXPECT_TRUE(StandInEngine::WaitForZero([&] { return socks_->LiveSessions(); }, kWait));
        }
        WWWServiceFixture::TearDown();
        socks_.reset();
    }

    // The callback runs after the defaults and before Start(), so a test can override any of them.
    // A second call replaces the service object, so the earlier one must be stopped and without
    // live sessions by then.
    void StartSOCKS(const std::function<void(CSOCKSService&)>& configure = {})
    {
        socks_ = std::make_unique<CSOCKSService>();
        // Port 0 lets the system pick a free port; SOCKSAddress() reads the real one from
        // m_BoundPort after the start.
        socks_->m_Port = 0;
        socks_->m_Name = "SOCKS";
        socks_->m_LogOptions = 0xFFFF;
        socks_->SetInterface(true, "127.0.0.1");
        if (configure)
            configure(*socks_);
        socks_->OpenLogFile();
        socks_->Start();
        ASSERT_EQ(socks_->GetState(), CService::kRunning);
    }
    std::string SOCKSAddress() const { return "127.0.0.1:" + std::to_string(socks_->m_BoundPort); }

    ProgramResult CurlVia(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"-s", "-S", "--max-time", "20", "--noproxy", ""};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/curl", all);
    }
    std::string SOCKSLog() const { return ReadWholeFile(LogPath("SOCKS")); }
    // The log is written while the test goes on, so the file is polled for up to kWait. The outer
    // Contains turns the text last read into the result.
    bool WaitForSOCKSLog(const std::string& text)
    {
        return Contains(WaitForFile(LogPath("SOCKS"), [&](const std::string& log) { return Contains(log, text); },
                                    kWait),
                        text);
    }

    std::unique_ptr<CSOCKSService> socks_;
};

TEST_F(SOCKSClients, CurlThroughEveryVersionReachesLighttpd)
{
    Lighttpd lighttpd;
    if (!lighttpd.Available())
        GTEST_SKIP() << "lighttpd is not installed";
    lighttpd.WriteFile("hello.txt", "hello through socks");
    {
        // The user database is shared with the engine, so it is changed under its lock. The block
        // ends before the service starts, which frees the lock for log-ins.
        CGroupMemberDatabase::Guard lock(engine_->users);
        auto user = std::make_unique<CUser>();
        user->m_Name = "alice";
        user->m_Password = "Secret";
        engine_->users.Add(std::move(user));
    }
    StartSOCKS();
    const std::string byAddress = "http://127.0.0.1:" + std::to_string(lighttpd.Port()) + "/hello.txt";
    const std::string byName = "http://localhost:" + std::to_string(lighttpd.Port()) + "/hello.txt";
    // Eight runs in all. With --socks4 and --socks5 curl resolves the name itself and sends an
    // address, while --socks4a and --socks5-hostname leave the name to the proxy.
    for (const char* option : {"--socks4", "--socks4a", "--socks5", "--socks5-hostname"}) {
        for (const std::string& url : {byAddress, byName}) {
            SCOPED_TRACE(std::string(option) + " " + url);
            ProgramResult r = CurlVia({option, SOCKSAddress(), url});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "hello through socks");
        }
    }
    // Of the eight runs, the one with --socks5-hostname and the localhost URL is what produces
    // this line, since it alone sends a name over SOCKS5.
    EXPECT_TRUE(WaitForSOCKSLog("SOCKS5 Connect localhost:" + std::to_string(lighttpd.Port()))) << SOCKSLog();

    // With log-in required.
    socks_->Stop();
    engine_->machines.RemoveAllMachines();
    // StartSOCKS() below destroys this service object, so no session may still be using it.
    ASSERT_TRUE(StandInEngine::WaitForZero([&] { return socks_->LiveSessions(); }, kWait));
    StartSOCKS([](CSOCKSService& s) { s.m_UseRFC1929 = 1; });
    ProgramResult r = CurlVia({"-x", "socks5h://alice:Secret@" + SOCKSAddress(), byName});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello through socks");
    r = CurlVia({"-x", "socks5h://alice:wrong@" + SOCKSAddress(), byName});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(SOCKSClients, HTTPToPort8080IsHandedOverAndCachedUnderItsHost)
{
    Origin8080 origin;
    if (!origin.Available())
        GTEST_SKIP() << "no loopback address with port 8080 free";
    StartSOCKS();
    const std::string url = "http://" + origin.Address() + ":8080/page.txt";
    // The first run fills the cache and the second must be served from it. The wait for the entry
    // sits between them because curl can return before the entry is stored, and the second run
    // would then reach the origin again.
    for (int i = 0; i < 2; ++i) {
        ProgramResult r = CurlVia({"--socks5", SOCKSAddress(), url});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "origin page");
        if (i == 0) {
            EXPECT_TRUE(WaitForEntry(origin.Address() + ":8080/page.txt")) << SOCKSLog();
        }
    }
    // The second came from the cache.
    ASSERT_EQ(origin.Requests().size(), 1u);
    // The WWW session's request, not the client's.
    EXPECT_EQ(origin.Requests()[0].substr(0, origin.Requests()[0].find("\r\n")), "GET /page.txt HTTP/1.0");
    EXPECT_TRUE(engine_->WaitForEvent(
        EngineEvent::SessionDescription, [](const StandInEngine::Event& e) { return e.text3 == "handover"; }, kWait));

    // A request naming another host in its Host header is not cached under this one.
    const std::string other = "http://" + origin.Address() + ":8080/other.txt";
    for (int i = 0; i < 2; ++i) {
        ProgramResult r = CurlVia({"--socks5", SOCKSAddress(), "-H", "Host: elsewhere.example", other});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "origin page");
    }
    // One request for page.txt and two for other.txt make 3: neither answer was stored, so the
    // repeat went to the origin as well.
    EXPECT_EQ(origin.Requests().size(), 3u);
    EXPECT_FALSE(cache_->Exists(origin.Address() + ":8080/other.txt"));
}

TEST_F(SOCKSClients, ANamedWWWServiceGivesThePolicyAndAMissingOneEndsTheSession)
{
    Origin8080 origin;
    if (!origin.Available())
        GTEST_SKIP() << "no loopback address with port 8080 free";
    StartWWW();
    // The finder reports by its return value whether the name is known, and passes the service to
    // the callback instead of returning it. It captures this fixture, which is why TearDown()
    // clears it.
    CSOCKSService::SetServiceFinder([this](const std::string& name, const std::function<void(CService&)>& use) {
        if (name != "WWW")
            return false;
        use(*www_);
        return true;
    });
    StartSOCKS([](CSOCKSService& s) {
        s.m_UseSpecifiedPolicy = 1;
        s.m_HTTPPolicy = "WWW";
        s.m_CacheReferredHTTPRequests = 0;
    });
    const std::string url = "http://" + origin.Address() + ":8080/policy.txt";
    ProgramResult r = CurlVia({"--socks5", SOCKSAddress(), url});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "origin page");
    // Logged where the WWW service logs; not cached.
    ASSERT_EQ(origin.Requests().size(), 1u);
    EXPECT_EQ(origin.Requests()[0].substr(0, origin.Requests()[0].find("\r\n")), "GET /policy.txt HTTP/1.0");
    EXPECT_TRUE(WaitForLog("http://" + origin.Address() + ":8080/policy.txt")) << Log() << SOCKSLog();
    EXPECT_FALSE(cache_->Exists(origin.Address() + ":8080/policy.txt"));

    {
        // Changed in place while it runs, as the administration does.
        CService::SettingsGuard g(socks_->SettingsMutex());
        socks_->m_HTTPPolicy = "Nothing by this name";
    }
    r = CurlVia({"--socks5", SOCKSAddress(), url});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(WaitForSOCKSLog("Could not lookup specified WWW Server for HTTP Handover")) << SOCKSLog();
    EXPECT_TRUE(WaitForSOCKSLog("\tTerminated exit code 1")) << SOCKSLog();
    // Still the one request of the first run: the session ended before anything was sent on to the
    // origin.
    EXPECT_EQ(origin.Requests().size(), 1u);
}

TEST_F(SOCKSClients, OtherPortsAndShortFirstSegmentsStayAPlainRelay)
{
    // Both objects walk the same address sequence, as the process id is the same, but their
    // different ports let them share an address.
    Origin8080 origin8081(8081);
    Origin8080 origin(8080);
    if (!origin.Available() || !origin8081.Available())
        GTEST_SKIP() << "no loopback address with ports 8080 and 8081 free";
    StartSOCKS();
    ProgramResult r = CurlVia({"--socks5", SOCKSAddress(), "http://" + origin8081.Address() + ":8081/raw.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(origin8081.Requests().size(), 1u);
    // The request line keeps curl's own HTTP/1.1. After a handover it would read HTTP/1.0, as in
    // the tests above, so the version tells a relay from a WWW session.
    EXPECT_EQ(origin8081.Requests()[0].substr(0, origin8081.Requests()[0].find("\r\n")), "GET /raw.txt HTTP/1.1");

    // "GET " alone first: no handover for the session.
    px::SOCKET c = ConnectLoopback(static_cast<std::uint16_t>(socks_->m_BoundPort));
    // The SOCKS5 greeting: version 5, one method offered, method 0 for no log-in. The answer 5, 0
    // accepts that method.
    SendText(c, Bytes({5, 1, 0}));
    ASSERT_EQ(RecvAtLeast(c, 2, kWait), Bytes({5, 0}));
    in_addr a{};
    ::inet_pton(AF_INET, origin.Address().c_str(), &a);
    const std::uint32_t host = ntohl(a.s_addr);
    SendText(c, Bytes({5, 1, 0, 1, static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 0xFF),
                       static_cast<int>((host >> 8) & 0xFF), static_cast<int>(host & 0xFF), 0x1F, 0x90}));
    // A reply with an IPv4 address has 10 bytes: 4 of header, 4 of address and 2 of port. All must
    // be read here, or they would mix with the page below.
    ASSERT_EQ(RecvAtLeast(c, 10, kWait).size(), 10u);
    SendText(c, "GET ");
    // Keeps the two sends apart. Without the pause TCP could deliver them as one segment, and the
    // session would see a whole request line at first sight.
    usleep(200000);
    SendText(c, "/short HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(Contains(RecvUntilClosed(c, kWait), "origin page"));
    px::CloseSocket(c);
    ASSERT_EQ(origin.Requests().size(), 1u);
    // Byte for byte what the client sent, in one piece although it travelled in two.
    EXPECT_EQ(origin.Requests()[0], "GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
}

} // namespace

namespace {

// Runs the engine as a program of its own, set up through registry values instead of members. The
// port has to be chosen beforehand, since m_BoundPort of another process cannot be read.
TEST(SOCKSEngine, TheEngineProgramServesSOCKS5ToCurl)
{
    Lighttpd lighttpd;
    if (!lighttpd.Available())
        GTEST_SKIP() << "lighttpd is not installed";
    lighttpd.WriteFile("engine.txt", "through the engine");
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    const std::string key = "Services\\SOCKS";
    engine.SetText(key, "ServiceType", "CSOCKSService");
    engine.SetText(key, "Name", "SOCKS");
    engine.SetDWORD(key, "PortNumber", port);
    engine.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
    engine.SetText(key, "InterfaceAddress", "127.0.0.1");
    engine.SetDWORD(key, "LogOptions", 0xFFFF);
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    // Curl must not run before the service listens, or its connection would be refused.
    ASSERT_TRUE(engine.WaitForLog("SOCKS", "Service started")) << engine.Log("SOCKS");
    ProgramResult r = RunProgram("/usr/bin/curl", {"-s", "-S", "--max-time", "20", "--noproxy", "", "--socks5-hostname",
                                                   "127.0.0.1:" + std::to_string(port),
                                                   "http://localhost:" + std::to_string(lighttpd.Port()) +
                                                       "/engine.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "through the engine");
    EXPECT_TRUE(engine.WaitForLog("SOCKS", "SOCKS5 Connect localhost:" + std::to_string(lighttpd.Port())))
        << engine.Log("SOCKS");
    EXPECT_EQ(engine.Stop(), 0);
}

} // namespace
