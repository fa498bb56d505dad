// CONNECT through the web proxy: curl with https:// to openssl s_server
// directly (method 0), through tinyproxy's tunnel (method 4) and with
// tinyproxy as the upstream proxy (method 1); the exact answer, bytes sent
// with the CONNECT head, and the failure page.
#include "WWWSessionTestBed.h"

#include "support/ServiceTestBed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

const char kOpenSSL[] = "/usr/bin/openssl";

// Tries 250 times with 20 ms between, about 5 seconds in all. Success costs the server one
// connection that is closed without a byte, so it suits servers that put up with that.
bool WaitForPort(std::uint16_t port)
{
    for (int i = 0; i < 250; ++i) {
        px::SOCKET s = ConnectLoopback(port);
        if (s != px::INVALID_SOCKET) {
            px::CloseSocket(s);
            return true;
        }
        usleep(20000);
    }
    return false;
}

// A server that echoes each connection (one at a time) and keeps what it read.
class EchoRecorder {
public:
    // ListenLoopback() fills in port_ before the thread starts, so Port() is valid once the
    // constructor returns and clients may connect at once.
    EchoRecorder()
    {
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                px::SOCKET c = px::Accept(listener_, nullptr);
                for (;;) {
                    std::string got = RecvSome(c, 3000);
                    if (got.empty())
                        break;
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        // Kept before it is echoed, so a client that has received its echo will
                        // find the same bytes in Read().
                        read_ += got;
                    }
                    SendText(c, got);
                }
                px::CloseSocket(c);
            }
        });
    }
    // The thread looks at stop_ between connections, so a test should close its client first;
    // otherwise the join waits until the current read gives up. The listener is closed after the
    // join because the thread polls it.
    ~EchoRecorder()
    {
        stop_ = true;
        thread_.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    std::string Read()
    {
        std::lock_guard<std::mutex> g(mu_);
        return read_;
    }

private:
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string read_;
    std::thread thread_;
};

class SSLTunnel : public WWWServiceFixture {
protected:
    // openssl s_server with a fresh self-signed certificate, answering with its status page.
    bool StartTLSServer()
    {
        if (access(kOpenSSL, X_OK) != 0)
            return false;
        const std::string dir = machine_.Directory();
        ProgramResult key = RunProgram(kOpenSSL, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                                  dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                                                  "/CN=localhost"});
        if (key.exitCode != 0)
            return false;
        tlsPort_ = FreeLoopbackPort();
        tls_ = std::make_unique<BackgroundProgram>(
            kOpenSSL, std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(tlsPort_), "-cert",
                                               dir + "/cert.pem", "-key", dir + "/key.pem", "-www", "-quiet"});
        return WaitForPort(tlsPort_);
    }

    bool StartTinyproxy()
    {
        tinyproxy_ = std::make_unique<Tinyproxy>();
        tinyPort_ = tinyproxy_->Port();
        return tinyproxy_->Available();
    }

    // The web proxy is taken down first, while the programs its tunnels lead to are still running.
    void TearDown() override
    {
        WWWServiceFixture::TearDown();
        tls_.reset();
        tinyproxy_.reset();
    }

    // The certificate is self-signed, so curl needs -k to accept it.
    ProgramResult CurlHTTPS() { return Curl({"-k", "https://127.0.0.1:" + std::to_string(tlsPort_) + "/"}); }

    std::uint16_t tlsPort_ = 0;
    std::uint16_t tinyPort_ = 0;
    std::unique_ptr<BackgroundProgram> tls_;
    std::unique_ptr<Tinyproxy> tinyproxy_;
};

TEST_F(SSLTunnel, HTTPSThroughTheProxyByEachConnectMethod)
{
    if (!StartTLSServer())
        GTEST_SKIP() << "openssl is not installed";
    if (!StartTinyproxy())
        GTEST_SKIP() << "tinyproxy is not installed";
    struct Case {
        std::uint32_t method;
        std::uint16_t port;
    };
    for (const Case& k : {Case{0, 0}, Case{4, tinyPort_}, Case{1, tinyPort_}}) {
        SCOPED_TRACE(k.method);
        StartWWW([&](CWWWService& s) {
            s.m_ConnectMethod = k.method;
            s.m_ProxyServer = k.port ? "127.0.0.1" : "";
            s.m_ProxyPort = k.port;
        });
        ProgramResult r = CurlHTTPS();
        EXPECT_EQ(r.exitCode, 0) << r.err << Log();
        // The text comes from the status page that -www makes openssl send. Seeing it means the
        // TLS handshake and the answer both passed through the tunnel.
        EXPECT_TRUE(Contains(r.out, "s_server")) << r.out;
        www_->Stop();
        engine_->machines.RemoveAllMachines();
        // The next round starts a new service, so this one must have no sessions left.
        ASSERT_TRUE(StandInEngine::WaitForZero([&] { return www_->LiveSessions(); }, kWait));
    }
    EXPECT_TRUE(WaitForLog("WWW Session processing SSL TUNNELING request in thread")) << Log();
}

TEST_F(SSLTunnel, TheAnswerIsExactAndBytesSentWithTheHeadGoOn)
{
    EchoRecorder server;
    StartWWW();
    px::SOCKET c = ConnectLoopback(ProxyPort());
    ASSERT_NE(c, px::INVALID_SOCKET);
    // A client that sends its first bytes with the CONNECT head.
    SendText(c, "CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly bytes");
    const std::string answer = "HTTP/1.0 200 Connected OK\r\n\r\n";
    // The answer has 29 bytes and the early text 11, so 40 are awaited. An exact match shows that
    // nothing is added between the two and that the bytes behind the head were forwarded.
    EXPECT_EQ(RecvAtLeast(c, answer.size() + 11, kWait), answer + "early bytes");
    SendText(c, std::string(20000, 'z'));
    EXPECT_EQ(RecvAtLeast(c, 20000, kWait), std::string(20000, 'z'));
    px::CloseSocket(c);
    // By now the server has read 20011 bytes or is about to; the first 11 settle that the early
    // bytes arrived first and once.
    EXPECT_EQ(server.Read().substr(0, 11), "early bytes");
}

TEST_F(SSLTunnel, ThroughAnUpstreamProxyTheConnectAndItsBytesGoThere)
{
    // The upstream: answers the CONNECT, then echoes.
    std::uint16_t port = 0;
    px::SOCKET listener = ListenLoopback(port);
    std::string received;
    // Received is shared with this thread without a lock, which holds because the test reads it
    // only after the join.
    std::thread upstream([&] {
        px::SOCKET s = px::Accept(listener, nullptr);
        received = RecvAtLeast(s, 1, kWait);
        // Head and early bytes may arrive in separate pieces, so it reads on until the blank line
        // is followed by the whole "hello".
        while (!Contains(received, "\r\n\r\nhello")) {
            std::string more = RecvSome(s, kWait);
            if (more.empty())
                break;
            received += more;
        }
        SendText(s, "HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\nworld");
        // Waits for the other side to close, so that this end does not cut the tunnel while the
        // client is still reading.
        RecvUntilClosed(s, kWait);
        px::CloseSocket(s);
    });
    StartWWW([&](CWWWService& s) {
        s.m_ConnectMethod = 1;
        s.m_ProxyServer = "127.0.0.1";
        s.m_ProxyPort = port;
    });
    px::SOCKET c = ConnectLoopback(ProxyPort());
    SendText(c, "CONNECT secure.example:443 HTTP/1.1\r\nUser-Agent: t\r\n\r\nhello");
    EXPECT_EQ(RecvAtLeast(c, 5, kWait).substr(0, 13), "HTTP/1.0 200 ");
    // Must come before the join: closing the client ends the tunnel, which lets the upstream
    // thread leave RecvUntilClosed().
    px::CloseSocket(c);
    upstream.join();
    px::CloseSocket(listener);
    // The head reaches the upstream proxy unchanged, with its version and User-Agent, and the
    // early bytes follow it directly.
    EXPECT_EQ(received, "CONNECT secure.example:443 HTTP/1.1\r\nUser-Agent: t\r\n\r\nhello");
}

TEST_F(SSLTunnel, ARefusedConnectionGetsTheSocketErrorPage)
{
    // A port just found free has no listener, so the connection is refused at once and the test
    // need not wait for a timeout.
    const std::uint16_t closedPort = FreeLoopbackPort();
    StartWWW();
    const std::string answer = Exchange("CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 500 Internal Server Error");
    EXPECT_TRUE(Contains(answer, "<TITLE>Socket Error</TITLE>")) << answer;
    EXPECT_TRUE(WaitForLog("Socket error in SSLPreProcessRequest ")) << Log();
}

} // namespace
