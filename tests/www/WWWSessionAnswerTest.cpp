// The web proxy's own answers, byte for byte: every error page (with its
// registry overrides), the redirect and the local web server with its MIME
// table - and the intake faults they guard against.
#include "WWWSessionTestBed.h"

#include "config/RegistryAccess.h"
#include "www/HTTPErrorPages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The page is only a status line, a blank line and the HTML, with no header fields. The title
// lands in both TITLE and H1. Nothing is escaped here, so a caller must pass text exactly as it
// should appear on the wire.
std::string Page(const std::string& status, const std::string& title, const std::string& description)
{
    return "HTTP/1.0 " + status + "\r\n\r\n<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title +
           "</H1><P><P>" + description + "\r\n</BODY></HTML>\r\n";
}

const std::string kMalformed = Page("400 Malformed Request", "Browser Error", "Your Browser sent a malformed request");
const std::string kFileDenied = Page("403 Access Denied", "Access Denied", "File not found or access denied");
const std::string kDotDot =
    Page("401 Request denied", "Access Denied", "You do not have sufficient rights for access to this resource");
const std::string kProtocol =
    Page("501 Protocol not supported", "Protocol Error", "Only HTTP, FTP and SSL are currently supported");

class WWWAnswers : public WWWServiceFixture {};

TEST_F(WWWAnswers, ErrorPagesByteForByte)
{
    // The handler gives a recognisable body, so a request that slipped through would show up in
    // the compared page as well as in the count checked after the loop.
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("must not be reached"); });
    StartWWW();
    const std::string origin = "127.0.0.1:" + std::to_string(server.Port());
    struct Case {
        std::string request;
        std::string page;
    };
    // The expected page also tells which check answered first. A path with ".." gets the 401 page
    // even though its target lies outside Resources, where a plain path gets 403, and backslashes
    // count as separators for that check.
    const Case cases[] = {
        {"garbage\r\n\r\n", kMalformed},
        {"GET nothing HTTP/1.0\r\n\r\n", kMalformed},
        {"GET / HTTP/1.0\r\n\r\n", kMalformed}, // an origin request, and the service takes none
        // Ports beyond 16 bits, not decimal, or 0 (65561 would wrap to 25).
        {"GET http://127.0.0.1:65561/ HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http://127.0.0.1:+80/ HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http://127.0.0.1:0/ HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http://127.0.0.1:8o/ HTTP/1.0\r\n\r\n", kMalformed},
        // Control bytes in the URL never reach a server.
        {"GET http://" + origin + "/a\rInjected: 1 HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http://" + origin + "/a\x01 HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http://" + origin + "/a?b\tc HTTP/1.0\r\n\r\n", kMalformed},
        {"GET http:///nohost HTTP/1.0\r\n\r\n", kMalformed},
        {"GET gopher://" + origin + "/ HTTP/1.0\r\n\r\n", kProtocol},
        {"GET wais://" + origin + "/ HTTP/1.0\r\n\r\n", kProtocol},
        // The internal host serves its resources only.
        {"GET http://pontrix/registry.db HTTP/1.0\r\n\r\n", kFileDenied},
        {"GET http://PONTRIX/Logs/WWW.log HTTP/1.0\r\n\r\n", kFileDenied},
        {"GET http://pontrix/Resources/ HTTP/1.0\r\n\r\n", kFileDenied},
        {"GET http://pontrix/Resources/../registry.db HTTP/1.0\r\n\r\n", kDotDot},
        {"GET http://pontrix/Resources\\..\\registry.db HTTP/1.0\r\n\r\n", kDotDot},
        {"GET http://pontrix/Resources/missing.gif HTTP/1.0\r\n\r\n", kFileDenied},
    };
    for (const Case& k : cases) {
        // PrintToString escapes the control bytes, so a failing row with \r or \x01 in its request
        // stays readable.
        SCOPED_TRACE(testing::PrintToString(k.request));
        bool closed = false;
        // The whole answer is compared, so one extra header or trailing byte fails the row. The
        // close matters too: these pages carry no Content-Length, so the end of the connection is
        // the client's only sign that the page is complete.
        EXPECT_EQ(Exchange(k.request, &closed), k.page);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(server.Count(), 0u);
    EXPECT_TRUE(WaitForLog("\tMalformed Request\r\n")) << Log();
    EXPECT_TRUE(WaitForLog("\tProtocol not supported - requested GOPHER\r\n")) << Log();
}

TEST_F(WWWAnswers, RequestLineEndsAtItsFirstLineFeed)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("ok"); });
    StartWWW();
    const std::string origin = "127.0.0.1:" + std::to_string(server.Port());
    // What looks like a second line is a header of its own, never part of the path.
    EXPECT_EQ(BodyOf(Exchange("GET http://" + origin + "/a\r\nInjected: 1 HTTP/1.0\r\n\r\n")), "ok");
    // This has to be an ASSERT, because the next statement indexes the first recorded request.
    ASSERT_EQ(server.Count(), 1u);
    // The client's first line had no version, yet the server sees "GET /a HTTP/1.0", so the proxy
    // writes its own request line. "1 HTTP/1.0" survives as the value of the Injected header, and
    // Host and Connection follow the client's headers.
    EXPECT_EQ(server.Requests()[0],
              "GET /a HTTP/1.0\r\nInjected: 1 HTTP/1.0\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n");
}

TEST_F(WWWAnswers, TitlesDescriptionsAndStatusesComeFromTheRegistry)
{
    StartWWW();
    // The override goes into the page as markup, unescaped, unlike the socket error texts tested
    // below. It is written after the service has started, so it must take effect without a
    // restart.
    WriteText("ErrorStrings\\HTTP", std::string("MalformedRequestTitle"), std::string("Bad <b>request</b>"));
    WriteText("ErrorStrings\\HTTP", std::string("MalformedRequestDescription"), std::string("Try again"));
    WriteText("ErrorStrings\\HTTP", std::string("ProtocolErrorStatus"), std::string("501 Not Here"));
    EXPECT_EQ(Exchange("garbage\r\n\r\n"), Page("400 Malformed Request", "Bad <b>request</b>", "Try again"));
    // Only the status was overridden for this error, so title and description fall back to their
    // defaults one by one.
    EXPECT_EQ(Exchange("GET gopher://h/ HTTP/1.0\r\n\r\n"),
              Page("501 Not Here", "Protocol Error", "Only HTTP, FTP and SSL are currently supported"));
    // Read at the moment of use: gone again, the defaults are back.
    WriteText("ErrorStrings\\HTTP", std::string("MalformedRequestTitle"), std::nullopt);
    WriteText("ErrorStrings\\HTTP", std::string("MalformedRequestDescription"), std::nullopt);
    EXPECT_EQ(Exchange("garbage\r\n\r\n"), kMalformed);
}

TEST_F(WWWAnswers, SocketErrorTextsAreEscapedInThePage)
{
    std::uint16_t closedPort = FreeLoopbackPort();
    StartWWW();
    // 10061 is the Winsock code for a refused connection, which is what connecting to a port
    // without a listener yields. The value name is that number in decimal.
    WriteText("ErrorStrings\\SocketErrors", std::string("10061"), std::string("Refused <script>x</script> & more"));
    EXPECT_EQ(Exchange(ProxyGet(closedPort, "/")),
              Page("500 Internal Server Error", "Socket Error", "Refused &lt;script&gt;x&lt;/script&gt; &amp; more"));
}

TEST_F(WWWAnswers, OversizedHeadsAndSilentServersGetPages)
{
    RecordingServer server([](const std::string& request) {
        if (Contains(request, "/silent"))
            return RecordingServer::Answer{""};
        std::string head = "HTTP/1.0 200 OK\r\n";
        // Each filler line is 112 bytes, so the 17-byte status line plus 625 of them makes 70017
        // bytes, past the 65536 limit before the blank line arrives.
        while (head.size() < 70000)
            head += "X-Filler: " + std::string(100, 'f') + "\r\n";
        return RecordingServer::Answer{head + "\r\nbody"};
    });
    StartWWW();
    // A request head that never ends within 64 KiB.
    std::string huge = "GET http://127.0.0.1:" + std::to_string(server.Port()) + "/ HTTP/1.0\r\n";
    // No blank line is ever added, so the proxy has to answer on size alone and cannot wait for
    // the head to end.
    while (huge.size() < 70000)
        huge += "X-Filler: " + std::string(100, 'f') + "\r\n";
    EXPECT_EQ(Exchange(huge), kMalformed);
    // This must come before the exchanges below, which do reach the server.
    EXPECT_EQ(server.Count(), 0u);

    // The server's own 200 status must not show up in the answer, so nothing of its head may be
    // forwarded until the head is known to fit.
    EXPECT_EQ(Exchange(ProxyGet(server.Port(), "/big")),
              Page("500 Internal Server Error", "Server Error", "The server sent a response head larger than 65536 bytes"));
    EXPECT_EQ(Exchange(ProxyGet(server.Port(), "/silent")),
              Page("502 No Response", "Server Error", "The server closed the connection without a response"));
}

TEST_F(WWWAnswers, LocalWebServerServesRegularFilesWithTheirTypes)
{
    const std::string root = machine_.Directory() + "/site";
    mkdir(root.c_str(), 0700);
    mkdir((root + "/sub").c_str(), 0700);
    auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(root + "/" + name, std::ios::binary) << content;
    };
    write("index.html", "<p>home</p>");
    write("a.gif", "GIF89a");
    write("b.Z", "compressed");
    write("c.z", "lower z");
    write("d.xyz", "unknown");
    write("noext", "plain");
    write("e.GIF", "upper");
    // A plain open of a pipe for reading blocks until a writer appears, and none does here. The
    // service must therefore refuse it by file type without getting stuck.
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    // The file sits right beside the root, so "/../secret.txt" would name something that exists.
    // The refusal below cannot be put down to a missing file.
    std::ofstream(machine_.Directory() + "/secret.txt") << "outside the root";

    StartWWW([&](CWWWService& s) {
        // With this action a request such as "GET /a.gif" is served from the root, where the
        // default setup answers "GET /" with the malformed page.
        s.m_NonProxyRequestAction = CWWWService::kNonProxyLocalServer;
        s.m_ServerRoot = root;
    });
    WriteText("MimeTypes", std::string("xyz"), std::string("application/x-configured"));

    struct Case {
        std::string path;
        std::string type; // "" : the 403 page
        std::string body;
    };
    // Case matters for Z but not for GIF: "b.Z" is application/x-compress, "c.z" has no type of
    // its own, and "e.GIF" is still image/gif. A query is cut off before the file lookup, and "/"
    // does not fall back to index.html.
    const Case cases[] = {
        {"/index.html", "text/html", "<p>home</p>"},
        {"/a.gif", "image/gif", "GIF89a"},
        {"/e.GIF", "image/gif", "upper"},
        {"/b.Z", "application/x-compress", "compressed"},
        {"/c.z", "application/unknown", "lower z"},
        {"/d.xyz", "application/x-configured", "unknown"},
        {"/noext", "text/plain", "plain"},
        {"/index.html?x=1", "text/html", "<p>home</p>"},
        {"/sub", "", ""},
        {"/pipe", "", ""},
        {"/", "", ""},
        {"/missing.html", "", ""},
    };
    // The date changes from run to run, so this part is matched by shape while the remaining
    // headers and the body are compared exactly.
    const std::regex date("^HTTP/1\\.0 200 Document Follows\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                          "\\d\\d:\\d\\d:\\d\\d GMT\r\nServer: Pontrix Engine\r\n");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        std::string answer = Exchange("GET " + k.path + " HTTP/1.0\r\n\r\n");
        if (k.type.empty()) {
            EXPECT_EQ(answer, kFileDenied);
            continue;
        }
        EXPECT_TRUE(std::regex_search(answer, date)) << answer;
        // The trailing blank line in the pattern pins these two as the last headers. For "/a.gif"
        // the length must be 6.
        EXPECT_TRUE(Contains(HeadOf(answer), "\r\nContent-Type: " + k.type + "\r\nContent-Length: " +
                                                 std::to_string(k.body.size()) + "\r\n\r\n"))
            << answer;
        EXPECT_EQ(BodyOf(answer), k.body);
    }
    EXPECT_EQ(Exchange("GET /../secret.txt HTTP/1.0\r\n\r\n"), kDotDot);
    // From "/sub" the two steps up would lead past the root to the secret file, with backslashes
    // mixed in.
    EXPECT_EQ(Exchange("GET /sub/..\\..\\secret.txt HTTP/1.0\r\n\r\n"), kDotDot);
    EXPECT_TRUE(WaitForLog("Served File " + root + "/a.gif in thread")) << Log();

    // The no-extension and default types are settings too.
    WriteText("MimeTypes", std::string("NoExtension"), std::string("text/x-none"));
    WriteText("MimeTypes", std::string("DefaultMimeType"), std::string("application/x-default"));
    // "/noext" and "/c.z" were text/plain and application/unknown in the table above, so the
    // change shows the settings are read again for a later request.
    EXPECT_TRUE(Contains(Exchange("GET /noext HTTP/1.0\r\n\r\n"), "Content-Type: text/x-none\r\n"));
    EXPECT_TRUE(Contains(Exchange("GET /c.z HTTP/1.0\r\n\r\n"), "Content-Type: application/x-default\r\n"));
}

TEST_F(WWWAnswers, LocalWebServerWithoutARootServesNothing)
{
    // Only the action is set, not the root. The last two paths name real files on a Linux machine,
    // so using the request path as a file path directly would expose them.
    StartWWW([&](CWWWService& s) { s.m_NonProxyRequestAction = CWWWService::kNonProxyLocalServer; });
    for (const char* path : {"/", "/etc/passwd", "/proc/self/environ"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Exchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n"), kFileDenied);
    }
}

TEST_F(WWWAnswers, AnswersSurviveUnreadClientBytes)
{
    // A client that sends a body nobody reads still gets the whole page: the
    // engine drains before it closes instead of resetting the connection.
    StartWWW();
    px::SOCKET c = ConnectLoopback(ProxyPort());
    ASSERT_NE(c, px::INVALID_SOCKET);
    // The request line alone decides the refusal, so the page can be ready while much of the
    // 300000-byte body is still unread.
    SendText(c, "POST gopher://h/ HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'p'));
    bool closed = false;
    // Closing a socket with unread input makes TCP send a reset, which can discard a page the
    // client has not read yet. A full page followed by a close shows that this did not happen.
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), kProtocol);
    EXPECT_TRUE(closed);
    px::CloseSocket(c);
}

} // namespace
