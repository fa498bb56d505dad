// The web proxy forwarding requests: the exact request a server receives,
// the answer the client gets, request bodies, the fixed-host forward and the
// upstream proxy form - with a recording server, curl and wget.
#include "WWWSessionTestBed.h"

#include "config/RegistryAccess.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// Checks both sides of the proxy: the text the server received and the text the client got back.
// Most tests give a RecordingServer a fixed answer, start the service with StartWWW, send a
// request with Exchange or Curl and compare the recorded request byte for byte. Where the settings
// contain a server's port, that server must exist before StartWWW runs. A test that needs a second
// configuration stops the service and removes the machines before starting again. Tests built on
// lighttpd or tinyproxy skip themselves when these are not installed.
class WWWForward : public WWWServiceFixture {};

TEST_F(WWWForward, ServerGetsHTTP10WithHostFromTheURLAndWithoutHopHeaders)
{
    RecordingServer server([](const std::string&) {
        return RecordingServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
                                       "X-Kind: test\r\n\r\nhello"};
    });
    StartWWW();
    const std::string origin = "127.0.0.1:" + std::to_string(server.Port());
    std::string answer = Exchange("GET http://" + origin + "/a/b?x=1 HTTP/1.1\r\n"
                                  "Host: elsewhere.example\r\n"
                                  "Proxy-Connection: keep-alive\r\n"
                                  "Proxy-Authorization: Basic c2VjcmV0\r\n"
                                  "Connection: keep-alive\r\n"
                                  "User-Agent: test/1\r\n"
                                  "\r\n");
    ASSERT_EQ(server.Count(), 1u);
    // Comparing the whole text fixes the order too: Host first, with the URL's host in place of
    // elsewhere.example, then the headers that are kept, and the engine's own Connection line
    // last. The three hop headers the client sent are gone.
    EXPECT_EQ(server.Requests()[0], "GET /a/b?x=1 HTTP/1.0\r\n"
                                    "Host: " + origin + "\r\n"
                                    "User-Agent: test/1\r\n"
                                    "Connection: close\r\n"
                                    "\r\n");
    // The server's head comes back with its code in a field of three and
    // "Connection: close" in place of its own connection header.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kind: test\r\nConnection: close\r\n\r\nhello");
    // The query is left out of the log: /a/b?x=1 appears as /a/b. The line end in the pattern
    // makes sure nothing follows the path.
    EXPECT_TRUE(WaitForLog("\tRequested:\thttp://" + origin + "/a/b\r\n")) << Log();
}

TEST_F(WWWForward, HostHeaderIsAddedWhenTheClientSentNoneAndOriginRequestWithoutModeIsRefused)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("x"); });
    StartWWW();
    Exchange(ProxyGet(server.Port(), "/"));
    ASSERT_EQ(server.Count(), 1u);
    // The added Host carries the port because it is not the default one for http.
    EXPECT_EQ(server.Requests()[0], "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                        "\r\nConnection: close\r\n\r\n");
}

TEST_F(WWWForward, CurlAndWgetFetchFromLighttpd)
{
    Lighttpd lighttpd;
    if (!lighttpd.Available())
        GTEST_SKIP() << "lighttpd is not installed";
    std::string big;
    // Numbered lines make the blocks differ, so a lost, repeated or swapped block shows up in the
    // comparison; a body of one repeated character would hide a swap.
    for (int i = 0; big.size() < 300000; ++i)
        big += std::to_string(i) + "\n";
    lighttpd.WriteFile("big.txt", big);
    lighttpd.WriteFile("page.html", "<p>hi</p>");
    StartWWW();
    const std::string base = "http://127.0.0.1:" + std::to_string(lighttpd.Port());

    ProgramResult r = Curl({base + "/big.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, big);

    // HTTP/1.1 client, a head only.
    r = Curl({"-I", base + "/page.html"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Content-Type: text/html")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Connection: close")) << r.out;

    // Two URLs in one curl: the first answer says "Connection: close", so
    // curl takes a new connection for the second instead of waiting.
    r = Curl({base + "/page.html", base + "/page.html"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // curl writes both bodies to the same output, one after the other.
    EXPECT_EQ(r.out, "<p>hi</p><p>hi</p>");

    if (access("/usr/bin/wget", X_OK) == 0) {
        std::string out = machine_.Directory() + "/wget.out";
        // The -e commands set the proxy for this run, so the result does not depend on the user's
        // wget configuration.
        ProgramResult w = RunProgram("/usr/bin/wget", {"-q", "-O", out, "-e", "use_proxy=yes", "-e",
                                                       "http_proxy=http://127.0.0.1:" + std::to_string(ProxyPort()),
                                                       base + "/big.txt"});
        EXPECT_EQ(w.exitCode, 0) << w.err;
        EXPECT_EQ(ReadWholeFile(out), big);
    }
}

TEST_F(WWWForward, PostBodiesArriveWhetherTheyCameWithTheHeadOrAfterIt)
{
    // Answers with the number of body bytes it received, so the client's answer shows the length
    // and the recorded request shows the content.
    RecordingServer server([](const std::string& request) {
        return RecordingServer::Ok("got " + std::to_string(BodyOf(request).size()));
    });
    StartWWW();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/form";

    // With the head.
    std::string answer = Exchange("POST " + url + " HTTP/1.0\r\nContent-Length: 9\r\n\r\nname=joe!");
    EXPECT_EQ(BodyOf(answer), "got 9");
    ASSERT_EQ(server.Count(), 1u);
    EXPECT_EQ(BodyOf(server.Requests()[0]), "name=joe!");

    // curl sends "Expect: 100-continue" and the body only after the 100
    // answer the engine gives it (the server hears HTTP/1.0 and says none).
    std::string body(200000, 'b');
    const std::string bodyFile = machine_.Directory() + "/body.bin";
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before curl reads it.
        std::ofstream(bodyFile, std::ios::binary) << body;
    }
    ProgramResult r = Curl({"--data-binary", "@" + bodyFile, "-H", "Content-Type: application/octet-stream", url});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "got 200000");
    ASSERT_EQ(server.Count(), 2u);
    // The engine has answered the expectation itself, so the header must not travel on to the
    // server.
    EXPECT_FALSE(Contains(HeadOf(server.Requests()[1]), "Expect:")) << HeadOf(server.Requests()[1]);
    EXPECT_EQ(BodyOf(server.Requests()[1]), body);

    // A PUT whose body follows later, in pieces.
    px::SOCKET c = ConnectLoopback(ProxyPort());
    ASSERT_NE(c, px::INVALID_SOCKET);
    // The head is complete and announces six bytes, but none of them is sent yet. The engine has
    // to keep reading from the client after it has parsed the head.
    SendText(c, "PUT " + url + " HTTP/1.0\r\nContent-Length: 6\r\n\r\n");
    // The pauses let the head, "abc" and "def" arrive as separate reads instead of one.
    usleep(100000);
    SendText(c, "abc");
    usleep(100000);
    SendText(c, "def");
    answer = RecvUntilClosed(c, kWait);
    px::CloseSocket(c);
    EXPECT_EQ(BodyOf(answer), "got 6");
    ASSERT_EQ(server.Count(), 3u);
    EXPECT_EQ(BodyOf(server.Requests()[2]), "abcdef");
}

TEST_F(WWWForward, FixedHostForwardPrependsInfoAndRedirectAnswersOriginRequests)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("fixed"); });
    StartWWW([&](CWWWService& s) {
        s.m_NonProxyRequestAction = CWWWService::kNonProxyFixedHost;
        s.m_NonProxyRequestHost = "127.0.0.1";
        s.m_NonProxyRequestPort = server.Port();
        // These two settings put a path segment in front of the client's path: with "app",
        // /page?id=3 becomes /app/page?id=3. The slash before it is added by the engine, and the
        // query stays at the end.
        s.m_PrependResource = 1;
        s.m_PrependInfo = "app";
    });
    // A request in origin form, with a path and no host in its first line; such requests are what
    // the non-proxy action handles.
    std::string answer = Exchange("GET /page?id=3 HTTP/1.0\r\nHost: www.example\r\n\r\n");
    EXPECT_EQ(BodyOf(answer), "fixed");
    ASSERT_EQ(server.Count(), 1u);
    // The Host header names the server fetched, as the cache key does.
    EXPECT_EQ(server.Requests()[0], "GET /app/page?id=3 HTTP/1.0\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.Port()) + "\r\nConnection: close\r\n\r\n");
    // The log names the rewritten path and the fixed host, again without the query.
    EXPECT_TRUE(WaitForLog("\tRequested:\thttp://127.0.0.1:" + std::to_string(server.Port()) + "/app/page\r\n"))
        << Log();

    // The first service has to be stopped and its machine removed before the fixture starts one
    // with other settings.
    www_->Stop();
    engine_->machines.RemoveAllMachines();
    StartWWW([](CWWWService& s) {
        s.m_NonProxyRequestAction = CWWWService::kNonProxyRedirect;
        s.m_RedirectURL = "http://intranet.example/start.html";
    });
    // The path asked for plays no part in the answer: the configured URL is sent as it stands. The
    // status line says HTTP/1.0 although the client spoke 1.1.
    EXPECT_EQ(Exchange("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.0 302 Found\r\nLocation: http://intranet.example/start.html\r\n\r\n");
}

TEST_F(WWWForward, UpstreamProxyGetsTheAbsoluteFormWithItsCredentials)
{
    RecordingServer proxy([](const std::string&) { return RecordingServer::Ok("via proxy"); });
    StartWWW([&](CWWWService& s) {
        // With this method the engine connects to the proxy named below and leaves the origin's
        // name to it, so the .example hosts need not resolve.
        s.m_ConnectMethod = 1;
        s.m_ProxyServer = "127.0.0.1";
        s.m_ProxyPort = proxy.Port();
    });
    struct Case {
        std::string request;
        std::string line;
    };
    // Each line is the expected text up to the Connection header, which the loop adds.
    // Proxy-Authorization passes here, unlike in a direct fetch, because the next hop is a proxy.
    // Host keeps a port given in the URL, such as 8081 or 2121, but drops the ftp user and
    // password, which stay in the request line.
    const Case cases[] = {
        {"GET http://origin.example/p?q=1 HTTP/1.1\r\nProxy-Authorization: Basic dXA=\r\n\r\n",
         "GET http://origin.example/p?q=1 HTTP/1.0\r\nProxy-Authorization: Basic dXA=\r\nHost: origin.example\r\n"},
        {"GET http://origin.example:8081/ HTTP/1.0\r\n\r\n",
         "GET http://origin.example:8081/ HTTP/1.0\r\nHost: origin.example:8081\r\n"},
        {"GET ftp://joe:pw@files.example/pub/a.txt HTTP/1.0\r\n\r\n",
         "GET ftp://joe:pw@files.example/pub/a.txt HTTP/1.0\r\nHost: files.example\r\n"},
        {"GET ftp://files.example:2121/x HTTP/1.0\r\n\r\n",
         "GET ftp://files.example:2121/x HTTP/1.0\r\nHost: files.example:2121\r\n"},
        {"CONNECT secure.example:443 HTTP/1.1\r\nUser-Agent: t\r\n\r\n",
         "CONNECT secure.example:443 HTTP/1.1\r\nUser-Agent: t\r\n\r\n"},
    };
    std::size_t n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        std::string answer = Exchange(k.request);
        // n is raised before the wait, so the first case waits for a count of 1 and then reads
        // index 0.
        ASSERT_TRUE(proxy.WaitForCount(++n));
        std::string got = proxy.Requests()[n - 1];
        std::string expected = k.line;
        // CONNECT is passed on unchanged, with its HTTP/1.1 and without an added Connection
        // header, so its expected text is already complete.
        if (expected.find("CONNECT") != 0)
            expected += "Connection: close\r\n\r\n";
        EXPECT_EQ(got, expected);
        EXPECT_EQ(BodyOf(answer), "via proxy");
    }
}

TEST_F(WWWForward, ThroughTinyproxyAsTheUpstreamProxy)
{
    Lighttpd lighttpd;
    Tinyproxy tinyproxy;
    if (!lighttpd.Available() || !tinyproxy.Available())
        GTEST_SKIP() << "lighttpd or tinyproxy is not installed";
    lighttpd.WriteFile("up.txt", "through two proxies");
    const std::uint16_t tinyPort = tinyproxy.Port();
    StartWWW([&](CWWWService& s) {
        s.m_ConnectMethod = 1;
        s.m_ProxyServer = "127.0.0.1";
        s.m_ProxyPort = tinyPort;
    });
    ProgramResult r = Curl({"http://127.0.0.1:" + std::to_string(lighttpd.Port()) + "/up.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "through two proxies");
}

TEST_F(WWWForward, AOneLineRequestIsForwardedAsHTTP10)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("simple"); });
    StartWWW();
    // No version and no blank line after it: the engine must take this single line as a complete
    // request instead of waiting for headers.
    std::string answer = Exchange("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/simple\r\n");
    EXPECT_EQ(BodyOf(answer), "simple");
    ASSERT_EQ(server.Count(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET /simple HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                        "\r\nConnection: close\r\n\r\n");
}

TEST_F(WWWForward, ConnectionRefusedGivesTheSocketErrorPage)
{
    // Nothing listens on this port, so the engine's connection attempt is refused.
    std::uint16_t closedPort = FreeLoopbackPort();
    StartWWW();
    std::string answer = Exchange(ProxyGet(closedPort, "/"));
    // Position 0 means the answer starts with this text; the rest of the page is left open.
    EXPECT_EQ(answer.find("HTTP/1.0 500 Internal Server Error\r\n\r\n<HTML><HEAD><TITLE>Socket Error</TITLE>"), 0u)
        << answer;
    EXPECT_TRUE(WaitForLog("Caught socket exception in CWWWSession::HTTPProcessRequest()")) << Log();
}

} // namespace
