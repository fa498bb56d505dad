// FTP URLs through the web proxy: curl against Debian's pyftpdlib for
// listings (checked against the server's own LIST output), downloads, PUT
// uploads and the failure pages, directly and with both connections (control
// and data) made through a SOCKS4 server (the engine's own SOCKS service) or
// an HTTP CONNECT tunnel (tinyproxy, and the engine's own web proxy); a
// scripted server for the listing rules byte for byte, multi-line replies, a
// 227 naming a third host and a reply cut off.
#include "WWWSessionTestBed.h"

#include "support/Files.h"
#include "support/ServiceTestBed.h"
#include "config/RegistryAccess.h"
#include "proxies/socks/SOCKSService.h"
#include "support/MiniDnsServer.h"
#include "www/FTPListing.h"
#include "www/HTTPErrorPages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the web proxy inside the test program and compares what clients receive with pages composed
// here from the same rules. The fixtures bring up an FTP server, the proxy and, for the chained
// cases, an intermediary; the tests then send requests through curl, lftp or a raw exchange.
// Expected listings are built from LIST lines that a separate ftplib client fetches, so they do
// not pass through the proxy's own FTP client. A server whose port goes into the proxy's settings
// has to be running before the proxy is started.
const char kPython[] = "/usr/bin/python3";

// The status line is followed directly by the blank line, with no header fields and so no date.
// That makes the answer fully predictable, and tests can compare it whole instead of searching in
// it.
std::string Page(const std::string& status, const std::string& title, const std::string& description)
{
    return "HTTP/1.0 " + status + "\r\n\r\n<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title +
           "</H1><P><P>" + description + "\r\n</BODY></HTML>\r\n";
}

// Both refusals share status and title. The description alone tells a refused file from a refused
// login, so a test has to compare the complete page to separate them.
const std::string kFilePage = Page("403 Access Denied", "Access Denied", "File not found or access denied");
const std::string kLoginPage = Page("403 Access Denied", "Access Denied", "Anonymous Access Denied");

// mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array
// and not a pointer to a literal. The result is empty if no directory could be made.
std::string MakeTempDir()
{
    char pattern[] = "/tmp/pxftpXXXXXX";
    char* made = mkdtemp(pattern);
    return made ? std::string(made) : std::string();
}

// pyftpdlib on an ephemeral loopback port: anonymous (read and write) and
// "joe" / "pw", both rooted at a temporary directory.
class PyFTPServer {
public:
    // An early return leaves program_ null, which is what Available() reports and what makes the
    // fixture skip its test. The import is tried in a child Python because an installed
    // interpreter does not mean that the module is there too.
    PyFTPServer()
    {
        if (access(kPython, X_OK) != 0 ||
            RunProgram(kPython, {"-c", "import pyftpdlib"}).exitCode != 0)
            return;
        dir_ = MakeTempDir();
        root_ = dir_ + "/root";
        mkdir(root_.c_str(), 0700);
        // Binding to port 0 lets the system pick a free port, which the script then has to report.
        // The flush matters: Python buffers output to a pipe, and the PORT line would otherwise
        // stay in the buffer while serve_forever runs.
        WriteFile(dir_ + "/server.py",
                  "import sys, warnings\n"
                  "warnings.simplefilter('ignore')\n"
                  "from pyftpdlib.authorizers import DummyAuthorizer\n"
                  "from pyftpdlib.handlers import FTPHandler\n"
                  "from pyftpdlib.servers import FTPServer\n"
                  "import logging\n"
                  "logging.basicConfig(level=logging.CRITICAL)\n"
                  "a = DummyAuthorizer()\n"
                  "a.add_user('joe', 'pw', sys.argv[1], perm='elradfmw')\n"
                  "a.add_anonymous(sys.argv[1], perm='elrw')\n"
                  "FTPHandler.authorizer = a\n"
                  "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
                  "print('PORT %d' % s.address[1], flush=True)\n"
                  "s.serve_forever()\n");
        program_ = std::make_unique<BackgroundProgram>(kPython, std::vector<std::string>{dir_ + "/server.py", root_});
        if (!program_->WaitForOutput("PORT ", 10000)) {
            program_.reset();
            return;
        }
        // Skips the five characters of "PORT "; stoi stops at the line end, so "PORT 40123\n"
        // gives 40123.
        port_ = static_cast<std::uint16_t>(std::stoi(program_->Out().substr(program_->Out().find("PORT ") + 5)));
    }
    // The server is let go before its directory is removed. An empty dir_ means the constructor
    // returned before making one, and then there is nothing to delete.
    ~PyFTPServer()
    {
        program_.reset();
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool Available() const { return program_ != nullptr; }
    std::uint16_t Port() const { return port_; }
    const std::string& Root() const { return root_; }
    std::string URL(const std::string& path, const std::string& user = {}) const
    {
        return "ftp://" + user + "127.0.0.1:" + std::to_string(port_) + path;
    }
    // The server's own LIST output for a directory, line by line.
    std::vector<std::string> List(const std::string& path) const
    {
        // The path is pasted into a Python string literal, so it must not contain a quote or a
        // backslash. A failed login or CWD gives an empty list, because Python reports the error
        // on stderr and only stdout is split into lines.
        ProgramResult r = RunProgram(kPython, {"-c",
                                               "import ftplib, sys\n"
                                               "f = ftplib.FTP()\n"
                                               "f.connect('127.0.0.1', " + std::to_string(port_) + ")\n"
                                               "f.login()\n"
                                               "f.cwd('" + path + "')\n"
                                               "f.retrlines('LIST', lambda l: print(l))\n"});
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string dir_;
    std::string root_;
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProgram> program_;
};

// What the listing rules make of lines, written out here again.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The paths are relative to the working directory, so the expected page depends on which icon
// files are present there. For "file.txt" the order is Resources/txt.gif, then Default.gif, then a
// name built into browsers. For a directory the name is ignored.
std::string Icon(const std::string& name, bool directory)
{
    if (directory)
        return access("Resources/Directory.gif", R_OK) == 0 ? "http://pontrix/Resources/Directory.gif"
                                                           : "internal-gopher-menu";
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && access(("Resources/" + name.substr(dot + 1) + ".gif").c_str(), R_OK) == 0)
        return "http://pontrix/Resources/" + name.substr(dot + 1) + ".gif";
    return access("Resources/Default.gif", R_OK) == 0 ? "http://pontrix/Resources/Default.gif"
                                                     : "internal-gopher-unknown";
}

// An empty path is shown as "/" in title and heading, while the parent link uses the path as
// given: "/pub/" leads to "/pub/../". The path must therefore end in "/" for that link to be
// right; the listing test replaces the link where it does not.
std::string ListingHead(const std::string& path, const std::string& banner = {})
{
    std::string dir = path.empty() ? "/" : path;
    return "<HTML><HEAD><TITLE>Directory of " + Escape(dir) + "</TITLE></HEAD><BODY>\r\n<H2>Directory of " +
           Escape(dir) + "</H2><PRE>" + (banner.empty() ? "" : "<HR><FONT SIZE=3>" + Escape(banner) + "</FONT><HR>") +
           "\r\n<A HREF=\"" + Escape(path) + "../\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" + Icon("", true) +
           "\"><B>Parent directory</B></A>\r\n";
}

// The name is padded to 20 columns by its unescaped length: "file.txt" has 8 characters and gets
// 12 spaces, while a name of 28 gets none. The comparison has to come before the subtraction,
// since 20 - 28 in an unsigned type would wrap to a huge count. A directory gets its "/" in the
// link but not in the visible name.
std::string Entry(const std::string& path, const std::string& name, const std::string& details, bool directory)
{
    std::string pad(name.size() < 20 ? 20 - name.size() : 0, ' ');
    return "<A HREF=\"" + Escape(path + name + (directory ? "/" : "")) + "\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" +
           Icon(directory ? "" : name, directory) + "\"><B>" + Escape(name) + "</B></A>" + pad + "\t" +
           Escape(details) + "\r\n";
}

// Closes the PRE element that ListingHead opens, so a whole page is head, entries and footer
// joined in that order.
const std::string kFooter =
    "</PRE><HR><FONT SIZE=2 COLOR=\"#0000FF\"><I><B>Pontrix Engine - "
    "<A HREF=\"http://www.orlo-software.com/\">Orlo Software</A></B></I></FONT>\r\n</BODY></HTML>\r\n";

class FTPOverHTTP : public WWWServiceFixture {
protected:
    // The base fixture is set up first because GoogleTest still calls TearDown after a skip in
    // SetUp. The skip keeps the test body from running without a server.
    void SetUp() override
    {
        WWWServiceFixture::SetUp();
        ftp_ = std::make_unique<PyFTPServer>();
        if (!ftp_->Available())
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
    }
    // The base fixture goes down while the FTP server is still there, so a proxy session that is
    // just ending does not lose its peer.
    void TearDown() override
    {
        WWWServiceFixture::TearDown();
        ftp_.reset();
    }
    std::unique_ptr<PyFTPServer> ftp_;
};

TEST_F(FTPOverHTTP, ListingFollowsTheServersOwnListLineByLine)
{
    mkdir((ftp_->Root() + "/sub").c_str(), 0700);
    WriteFile(ftp_->Root() + "/file.txt", "text");
    WriteFile(ftp_->Root() + "/a_name_of_25_characters_.bin", "bin");
    WriteFile(ftp_->Root() + "/a<b>&.txt", "escaped");
    StartWWW();
    const std::vector<std::string> lines = ftp_->List("/");
    // The directory and the three files, so LIST adds no "total" line or other extras that the
    // loop below would turn into entries.
    ASSERT_EQ(lines.size(), 4u);

    ProgramResult r = Curl({"-i", ftp_->URL("/")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string head = HeadOf(r.out);
    // 37 characters are the status line (29), its line end (2) and "Date: " (6). The date itself
    // changes from run to run and is left out.
    EXPECT_EQ(head.substr(0, 37), "HTTP/1.0 200 Document Follows\r\nDate: ");
    EXPECT_TRUE(Contains(head, "\r\nServer: Pontrix Engine\r\nContent-Type: text/html\r\n\r\n")) << head;
    std::string expected = ListingHead("/");
    for (const std::string& line : lines) {
        // The last space separates the name from its details. This holds because no file made
        // above has a space in its name. A leading "d" marks a directory.
        std::size_t space = line.rfind(' ');
        std::string details = line.substr(0, space);
        expected += Entry("/", line.substr(space + 1), details, line[0] == 'd');
    }
    expected += kFooter;
    EXPECT_EQ(BodyOf(r.out), expected);
    // These three are written out by hand, so a mistake in Entry or Escape cannot hide by being on
    // both sides. The 28-character name goes straight to the tab, and "file.txt" gets 12 spaces.
    EXPECT_TRUE(Contains(BodyOf(r.out), "<B>a_name_of_25_characters_.bin</B></A>\t")) << r.out;
    EXPECT_TRUE(Contains(BodyOf(r.out), "<B>file.txt</B></A>            \t")) << r.out;
    EXPECT_TRUE(Contains(BodyOf(r.out), "a&lt;b&gt;&amp;.txt")) << r.out;

    // A directory below, by its URL with and without the final "/".
    WriteFile(ftp_->Root() + "/sub/inner.txt", "inner");
    const std::vector<std::string> inner = ftp_->List("/sub");
    ASSERT_EQ(inner.size(), 1u);
    for (const char* path : {"/sub/", "/sub"}) {
        r = Curl({ftp_->URL(path)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::string body = ListingHead(path);
        // The page names the directory as it was requested, but its links start from "/sub/" in
        // both cases. The length replaced is 9 for the opening of the tag, the path, and 3 for
        // "../": 16 for "/sub" and 17 for "/sub/".
        body.replace(body.find("<A HREF=\"" + std::string(path) + "../"), 9 + std::strlen(path) + 3,
                     "<A HREF=\"/sub/../");
        EXPECT_EQ(r.out, body + Entry("/sub/", "inner.txt", inner[0].substr(0, inner[0].rfind(' ')), false) + kFooter);
    }
}

TEST_F(FTPOverHTTP, DownloadsCarryTheMimeTypeOfTheirPath)
{
    std::string binary;
    for (int i = 0; i < 300000; ++i)
        binary.push_back(static_cast<char>((i * 7919) & 0xFF));
    WriteFile(ftp_->Root() + "/big.bin", binary);
    WriteFile(ftp_->Root() + "/page.html", "<p>hi</p>");
    StartWWW();
    ProgramResult r = Curl({"-i", ftp_->URL("/page.html")});
    ASSERT_EQ(r.exitCode, 0) << r.err << Log();
    EXPECT_TRUE(Contains(HeadOf(r.out), "\r\nContent-Type: text/html\r\n\r\n")) << r.out;
    EXPECT_EQ(BodyOf(r.out), "<p>hi</p>");
    r = Curl({ftp_->URL("/big.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Size and content are checked apart, and the content as a bool, so a mismatch reports the two
    // sizes without printing the whole download.
    EXPECT_EQ(r.out.size(), binary.size());
    EXPECT_TRUE(r.out == binary);
    // As joe, with the password in the URL.
    r = Curl({ftp_->URL("/page.html", "joe:pw@")});
    EXPECT_EQ(r.out, "<p>hi</p>");
    // HEAD: the head only.
    const std::string head = Exchange("HEAD " + ftp_->URL("/big.bin") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(BodyOf(head), "");
    EXPECT_TRUE(Contains(head, "Content-Type: application/octet-stream\r\n\r\n")) << head;
}

// Answers are compared whole, so a success head sent before the FTP server refused would show as
// extra text in front of the page.
TEST_F(FTPOverHTTP, FailuresGetTheirPagesNotASuccessHead)
{
    StartWWW();
    // A missing file: RETR is refused after TYPE I.
    EXPECT_EQ(Exchange("GET " + ftp_->URL("/missing.txt") + " HTTP/1.0\r\n\r\n"), kFilePage);
    // A wrong password.
    EXPECT_EQ(Exchange("GET " + ftp_->URL("/", "joe:wrong@") + " HTTP/1.0\r\n\r\n"), kLoginPage);
    // Methods FTP has no counterpart for.
    EXPECT_EQ(Exchange("POST " + ftp_->URL("/") + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
              Page("501 Protocol not supported", "Protocol Error", "Only GET, HEAD and PUT are supported for FTP"));
    // The log shows the commands, never the password.
    EXPECT_TRUE(WaitForLog("FTP Command (Thread ")) << Log();
    EXPECT_TRUE(Contains(Log(), "PASS ****")) << Log();
    EXPECT_FALSE(Contains(Log(), "PASS wrong")) << Log();
    // This is what the anonymous login sends after PASS, as the scripted listing test shows. The
    // request for the missing file logged in that way, so its password has to be masked as well.
    EXPECT_FALSE(Contains(Log(), "Hxlporb@")) << Log();
}

TEST_F(FTPOverHTTP, UploadsAreAnsweredByTheServersFinalReply)
{
    mkdir((ftp_->Root() + "/in").c_str(), 0700);
    StartWWW();
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data.push_back(static_cast<char>('a' + i % 26));
    const std::string local = machine_.Directory() + "/upload.bin";
    WriteFile(local, data);
    // Larger than one read, with and without Expect: 100-continue.
    for (const char* expect : {"Expect:", "Expect: 100-continue"}) {
        SCOPED_TRACE(expect);
        // Removes the file of the round before, so an upload that stores nothing cannot pass on
        // the bytes left by the first one.
        std::remove((ftp_->Root() + "/in/up.bin").c_str());
        // With -H, a header name without a value makes curl leave that header out; curl may
        // otherwise add Expect: 100-continue by itself for an upload.
        ProgramResult r = Curl({"-i", "-H", expect, "-T", local, ftp_->URL("/in/up.bin")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Searched for and not compared whole, because -i would also print an interim 100 response
        // ahead of the final one.
        EXPECT_TRUE(Contains(r.out, "HTTP/1.0 200 OK\r\n\r\n")) << r.out;
        EXPECT_TRUE(ReadFile(ftp_->Root() + "/in/up.bin") == data);
    }
    // Content-Length 0 makes an empty file.
    EXPECT_EQ(Exchange("PUT " + ftp_->URL("/in/empty.txt") + " HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\n\r\n");
    // Looks on the server's own disk, since the 200 alone would not show that a transfer of no
    // bytes created the file.
    EXPECT_EQ(access((ftp_->Root() + "/in/empty.txt").c_str(), F_OK), 0);
    // A refused store is a failure.
    EXPECT_EQ(Exchange("PUT " + ftp_->URL("/nowhere/x.txt") + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
              kFilePage);
    // Without a length the end of the body is unknown.
    EXPECT_EQ(Exchange("PUT " + ftp_->URL("/in/chunked.txt") +
                       " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
              Page("411 Length Required", "FTP Error", "An upload by FTP needs a Content-Length header"));
    // The refusal must also leave nothing behind: a partly stored or empty file would make the
    // upload look done to the next client.
    EXPECT_NE(access((ftp_->Root() + "/in/chunked.txt").c_str(), F_OK), 0);
}

TEST_F(FTPOverHTTP, LftpReadsThroughTheProxy)
{
    if (access("/usr/bin/lftp", X_OK) != 0)
        GTEST_SKIP() << "lftp is not installed";
    WriteFile(ftp_->Root() + "/notes.txt", "notes by lftp");
    StartWWW();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ProxyPort());
    // An hftp URL is lftp's way of reading FTP through an HTTP proxy. With cmd:fail-exit a failed
    // command ends lftp with an error, and timeout stops it after 30 seconds with a non-zero code
    // of its own, so a failure and a hang both show in exitCode.
    ProgramResult r = RunProgram("/usr/bin/timeout",
                                 {"30", "/usr/bin/lftp", "-c", "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 5; set net:reconnect-interval-base 1; "
                                        "set hftp:proxy " + proxy + "; open hftp://127.0.0.1:" +
                                        std::to_string(ftp_->Port()) + "; cat /notes.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err << Log();
    EXPECT_EQ(r.out, "notes by lftp");
}

TEST_F(FTPOverHTTP, ThroughAnUpstreamProxyTheRequestIsHTTP)
{
    // Gives the same answer to any request, so "from upstream" in a body proves that the proxy
    // went here and did not try FTP itself.
    RecordingServer upstream([](const std::string&) { return RecordingServer::Ok("from upstream"); });
    StartWWW([&](CWWWService& s) {
        s.m_ConnectMethod = 1;
        s.m_ProxyServer = "127.0.0.1";
        s.m_ProxyPort = upstream.Port();
    });
    EXPECT_EQ(BodyOf(Exchange("GET ftp://joe:pw@files.example:2121/a.txt HTTP/1.0\r\n\r\n")), "from upstream");
    EXPECT_EQ(BodyOf(Exchange("GET ftp://files.example/b.txt HTTP/1.0\r\n\r\n")), "from upstream");
    ASSERT_EQ(upstream.Count(), 2u);
    // The request line must arrive with its absolute ftp URL unchanged: user, password and port
    // are kept in the first, and no port is added to the second.
    EXPECT_EQ(upstream.Requests()[0].substr(0, upstream.Requests()[0].find("\r\n")),
              "GET ftp://joe:pw@files.example:2121/a.txt HTTP/1.0");
    EXPECT_EQ(upstream.Requests()[1].substr(0, upstream.Requests()[1].find("\r\n")),
              "GET ftp://files.example/b.txt HTTP/1.0");
}

// ---- through a SOCKS4 server or a CONNECT tunnel ------------------------------------------

// The intermediary of connect methods 2 and 4 on loopback, and the
// destinations it was asked for ("127.0.0.1:port"), in order.
class FTPThroughIntermediary : public FTPOverHTTP {
protected:
    // Start uses method 2 for EngineSOCKS and method 4 for the other two. Destinations finds out
    // which one runs from the pointer that is set, so at most one may exist at a time, and one
    // must have been started.
    enum class Kind { EngineSOCKS, Tinyproxy, EngineTunnel };

    // The test stops its intermediary at the end of each round, but an ASSERT can leave the test
    // earlier. A second call does no harm, because the pointers are null by then.
    void TearDown() override
    {
        StopIntermediary();
        FTPOverHTTP::TearDown();
    }

    void StopIntermediary()
    {
        // The two pointers have different types, so both are cast to their common base to fit in
        // one list. Either may be null.
        for (CTCPService* service : {static_cast<CTCPService*>(socks_.get()), static_cast<CTCPService*>(tunnel_.get())}) {
            if (service == nullptr)
                continue;
            // Stopping comes first, so no new session begins while the count runs down. The
            // service object is destroyed after the wait, since a session still alive could go on
            // using it.
            service->Stop();
            engine_->machines.RemoveAllMachines();
            EXPECT_TRUE(StandInEngine::WaitForZero([&] { return service->LiveSessions(); }, kWait));
        }
        socks_.reset();
        tunnel_.reset();
        tinyproxy_.reset();
    }

    // Starts the intermediary and the web proxy that uses it; false when the
    // intermediary's program is missing.
    bool Start(Kind kind)
    {
        std::uint32_t method = 4;
        std::uint16_t port = 0;
        switch (kind) {
        case Kind::EngineSOCKS:
            socks_ = std::make_unique<CSOCKSService>();
            Configure(*socks_, "SOCKS");
            if (socks_->GetState() != CService::kRunning)
                return false;
            method = 2;
            // Configure asks for port 0, so the real port is known once the service runs and is
            // read from m_BoundPort, not m_Port.
            port = static_cast<std::uint16_t>(socks_->m_BoundPort);
            break;
        case Kind::Tinyproxy:
            tinyproxy_ = std::make_unique<Tinyproxy>();
            if (!tinyproxy_->Available())
                return false;
            port = tinyproxy_->Port();
            break;
        case Kind::EngineTunnel:
            tunnel_ = std::make_unique<CWWWService>();
            Configure(*tunnel_, "Tunnel");
            if (tunnel_->GetState() != CService::kRunning)
                return false;
            port = static_cast<std::uint16_t>(tunnel_->m_BoundPort);
            break;
        }
        // Comes last because the intermediary's port has to be known by now. For EngineTunnel this
        // makes two web proxies in one process: this one sends its connections through the other.
        StartWWW([&](CWWWService& s) {
            s.m_ConnectMethod = method;
            s.m_ProxyServer = "127.0.0.1";
            s.m_ProxyPort = port;
        });
        return true;
    }

    // The destinations the intermediary connected to, once it has seen at
    // least count of them.
    std::vector<std::string> Destinations(std::size_t count)
    {
        std::vector<std::string> found;
        auto collect = [&] {
            found.clear();
            std::string text;
            std::regex pattern;
            if (socks_) {
                text = ReadWholeFile(LogPath("SOCKS"));
                pattern = std::regex(R"(\tRequested:\tSOCKS4 Connect (127\.0\.0\.1:\d+))");
            } else if (tunnel_) {
                text = ReadWholeFile(LogPath("Tunnel"));
                pattern = std::regex(R"(\tRequested:\tSSL://(127\.0\.0\.1:\d+)/)");
            } else {
                for (const std::string& line : tinyproxy_->Requests())
                    text += line + "\n";
                pattern = std::regex(R"(CONNECT (127\.0\.0\.1:\d+) HTTP/1\.0)");
            }
            for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
                found.push_back((*it)[1]);
            return found.size() >= count;
        };
        // Tries up to 500 times, 10 ms apart, so for about 5 seconds. After that it returns what
        // it has, and the caller's check of the size reports the shortfall.
        for (int i = 0; i < 500 && !collect(); ++i)
            usleep(10000);
        return found;
    }

    std::string IntermediaryLog(Kind kind) const
    {
        if (kind == Kind::Tinyproxy)
            return tinyproxy_ ? tinyproxy_->Log() : std::string();
        return ReadWholeFile(LogPath(kind == Kind::EngineSOCKS ? "SOCKS" : "Tunnel"));
    }

    std::unique_ptr<CSOCKSService> socks_;
    std::unique_ptr<CWWWService> tunnel_;
    std::unique_ptr<Tinyproxy> tinyproxy_;

private:
    // Port 0 lets the system choose. The log is opened before the start so that it has the first
    // request too. The name must be the one that Destinations and IntermediaryLog pass to LogPath,
    // or they would look for another file.
    template <class Service>
    void Configure(Service& service, const char* name)
    {
        service.m_Port = 0;
        service.m_Name = name;
        service.m_LogOptions = 0xFFFF;
        service.SetInterface(true, "127.0.0.1");
        service.OpenLogFile();
        service.Start();
    }
};

TEST_F(FTPThroughIntermediary, ListingDownloadAndUploadTakeBothConnectionsThroughIt)
{
    struct Case {
        const char* name;
        Kind kind;
    };
    std::string binary;
    for (int i = 0; i < 300000; ++i)
        binary.push_back(static_cast<char>((i * 7919) & 0xFF));
    WriteFile(ftp_->Root() + "/big.bin", binary);
    WriteFile(ftp_->Root() + "/page.html", "<p>hi</p>");
    mkdir((ftp_->Root() + "/in").c_str(), 0700);
    const std::string local = machine_.Directory() + "/upload.bin";
    WriteFile(local, binary);
    const std::string control = "127.0.0.1:" + std::to_string(ftp_->Port());
    // Gives the engine an address for files.example, so the requests by name further down stay on
    // this machine.
    MiniDnsServer dns;
    dns.AddHost("files.example", {"127.0.0.1"});
    WriteText("Settings", std::string("NameServers"), dns.ServerText());

    for (const Case& c : {Case{"the engine's SOCKS service (method 2)", Kind::EngineSOCKS},
                          Case{"tinyproxy's CONNECT (method 4)", Kind::Tinyproxy},
                          Case{"the engine's own CONNECT (method 4)", Kind::EngineTunnel}}) {
        SCOPED_TRACE(c.name);
        if (!Start(c.kind)) {
            // An intermediary that cannot be started counts as a failure and not as a skip, but
            // the loop still goes on to the next one.
            ADD_FAILURE() << "could not start " << c.name;
            continue;
        }
        // A listing: the server's own LIST lines, as entries.
        ProgramResult r = Curl({"-i", ftp_->URL("/")});
        ASSERT_EQ(r.exitCode, 0) << r.err << Log();
        EXPECT_TRUE(Contains(HeadOf(r.out), "Content-Type: text/html")) << r.out;
        for (const std::string& line : ftp_->List("/")) {
            const std::size_t space = line.rfind(' ');
            EXPECT_TRUE(Contains(BodyOf(r.out), Entry("/", line.substr(space + 1), line.substr(0, space), line[0] == 'd')))
                << line << "\n" << r.out;
        }
        EXPECT_TRUE(Contains(BodyOf(r.out), kFooter)) << r.out;
        // Each FTP request: the control connection to the server's port, then
        // the data connection to the port of its 227 reply, both through the
        // intermediary.
        std::vector<std::string> seen = Destinations(2);
        // A fatal check, because the lines below index seen[0] and seen[1].
        ASSERT_EQ(seen.size(), 2u) << IntermediaryLog(c.kind);
        EXPECT_EQ(seen[0], control);
        EXPECT_NE(seen[1], control);
        EXPECT_EQ(seen[1].rfind("127.0.0.1:", 0), 0u) << seen[1];

        // A download larger than every buffer on the way, and a small one with its type.
        r = Curl({ftp_->URL("/big.bin")});
        ASSERT_EQ(r.exitCode, 0) << r.err << Log();
        EXPECT_EQ(r.out.size(), binary.size());
        EXPECT_TRUE(r.out == binary);
        r = Curl({"-i", ftp_->URL("/page.html", "joe:pw@")});
        EXPECT_TRUE(Contains(HeadOf(r.out), "Content-Type: text/html\r\n\r\n")) << r.out;
        EXPECT_EQ(BodyOf(r.out), "<p>hi</p>");

        // An upload.
        std::remove((ftp_->Root() + "/in/up.bin").c_str());
        r = Curl({"-i", "-H", "Expect:", "-T", local, ftp_->URL("/in/up.bin")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, "HTTP/1.0 200 OK\r\n\r\n")) << r.out;
        const std::string stored = ReadFile(ftp_->Root() + "/in/up.bin");
        EXPECT_EQ(stored.size(), binary.size());
        EXPECT_TRUE(stored == binary);

        // A refusal still gets its page through the intermediary.
        EXPECT_EQ(Exchange("GET " + ftp_->URL("/missing.txt") + " HTTP/1.0\r\n\r\n"), kFilePage);

        // Four requests with data, and the refused one's control connection
        // and its data connection: every one through the intermediary.
        seen = Destinations(10);
        // Five requests with two connections each: the listing, two downloads, the upload and the
        // missing file. More than ten may come back, so this also catches an extra connection
        // logged by then.
        EXPECT_EQ(seen.size(), 10u) << IntermediaryLog(c.kind);
        std::set<std::string> dataPorts;
        std::size_t controls = 0;
        for (const std::string& d : seen) {
            // The comparison adds 1 for a control connection and 0 otherwise. Data ports go into a
            // set, so each request must have used a port of its own for the total to reach five.
            controls += d == control;
            if (d != control)
                dataPorts.insert(d);
        }
        EXPECT_EQ(controls, 5u);
        EXPECT_EQ(dataPorts.size(), 5u);

        // A server known by name: the SOCKS4 request carries the address the
        // engine found, the CONNECT line the name (both data connections too).
        // tinyproxy would ask the machine's own resolver: not for it.
        if (c.kind != Kind::Tinyproxy) {
            r = Curl({"ftp://files.example:" + std::to_string(ftp_->Port()) + "/page.html"});
            EXPECT_EQ(r.out, "<p>hi</p>") << r.err << Log();
            if (c.kind == Kind::EngineSOCKS) {
                EXPECT_EQ(Destinations(12).size(), 12u) << IntermediaryLog(c.kind);
            } else {
                const std::string named = IntermediaryLog(c.kind);
                const std::regex byName(R"(\tRequested:\tSSL://files\.example:\d+/)");
                // Counts in the log itself, since Destinations does not match names. The two
                // entries are the control and the data connection; the check below finds the one
                // with the server's port.
                EXPECT_EQ(std::distance(std::sregex_iterator(named.begin(), named.end(), byName), std::sregex_iterator()), 2)
                    << named;
                EXPECT_TRUE(Contains(named, "SSL://files.example:" + std::to_string(ftp_->Port()) + "/")) << named;
            }
        }

        // The web proxy is stopped and its sessions have ended before the intermediary goes, so no
        // session loses its connection halfway. The next round then starts a new pair.
        www_->Stop();
        engine_->machines.RemoveAllMachines();
        ASSERT_TRUE(StandInEngine::WaitForZero([&] { return www_->LiveSessions(); }, kWait));
        StopIntermediary();
    }
}

// ---- a scripted server --------------------------------------------------------------------

// One FTP conversation per connection: the greeting, then each command gets
// its scripted reply. PASV opens a data listener and answers with the
// address the script names; LIST and RETR send the data on it.
class ScriptedFTPServer {
public:
    // The defaults give a login that works and an empty listing, so a test sets just what it is
    // about. The replies are sent as they stand and need their own line ends; pasvHost is in the
    // comma form of a 227 reply.
    struct Script {
        std::string greeting = "220 ready\r\n";
        std::string afterPass = "230 in\r\n";
        std::string pasvHost = "127,0,0,1";
        std::string listing;
        bool closeAfterGreeting = false;
    };
    // The thread starts last because Run uses the listener at once. ListenLoopback fills in port_,
    // so Port() is valid as soon as the constructor returns.
    explicit ScriptedFTPServer(Script script) : script_(std::move(script))
    {
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    // An idle Run notices stop_ within its 50 ms poll, but a conversation under way has to end
    // first. The listener is closed after the join, since the thread uses it until then.
    ~ScriptedFTPServer()
    {
        stop_ = true;
        thread_.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    // Returns a copy made under the lock, because the server thread may be adding a command while
    // the test reads.
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }

private:
    // Connections are served one after another on this thread. The short poll keeps Accept from
    // blocking, so the loop gets back to stop_ regularly.
    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            px::SOCKET c = px::Accept(listener_, nullptr);
            if (c != px::INVALID_SOCKET)
                Serve(c);
        }
    }
    // Reads single bytes, so nothing beyond the line is taken from the socket. The line end is
    // kept, which is why the expected commands end in "\r\n". An empty result means the peer
    // closed or was silent for 5 seconds, and ends the conversation in Serve.
    std::string ReadLine(px::SOCKET c)
    {
        std::string line;
        char ch;
        while (px::TimedRecv(c, &ch, 1, 5000) == 1) {
            line.push_back(ch);
            if (ch == '\n')
                break;
        }
        return line;
    }
    void Serve(px::SOCKET c)
    {
        SendText(c, script_.greeting);
        // Closing here, after a greeting without a line end, is how a test produces a reply that
        // breaks off.
        if (script_.closeAfterGreeting) {
            px::CloseSocket(c);
            return;
        }
        std::uint16_t dataPort = 0;
        px::SOCKET data = px::INVALID_SOCKET;
        for (;;) {
            std::string line = ReadLine(c);
            if (line.empty())
                break;
            {
                // The command is recorded before its reply is sent, so a client that has the reply
                // can count on finding the command in the list. The lock is not held while
                // sending.
                std::lock_guard<std::mutex> g(mu_);
                commands_.push_back(line);
            }
            if (line.rfind("USER", 0) == 0) {
                SendText(c, "331 password\r\n");
            } else if (line.rfind("PASS", 0) == 0) {
                SendText(c, script_.afterPass);
            } else if (line.rfind("CWD", 0) == 0) {
                SendText(c, "250 ok\r\n");
            } else if (line.rfind("PASV", 0) == 0) {
                data = ListenLoopback(dataPort);
                // The port goes out as high and low byte: 40000 becomes "156,64", as 156 * 256 +
                // 64 = 40000. The listener is on loopback whatever host the script names.
                SendText(c, "227 Entering Passive Mode (" + script_.pasvHost + "," + std::to_string(dataPort >> 8) +
                                "," + std::to_string(dataPort & 0xFF) + ")\r\n");
            } else if (line.rfind("LIST", 0) == 0) {
                SendText(c, "150 here it comes\r\n");
                pollfd p{data, POLLIN, 0};
                // If no data connection comes within 5 seconds, the 226 is sent all the same, so
                // the control connection does not hang.
                if (::poll(&p, 1, 5000) > 0) {
                    px::SOCKET d = px::Accept(data, nullptr);
                    SendText(d, script_.listing);
                    // Closing the data connection marks the end of the listing; FTP sends no
                    // length ahead.
                    px::CloseSocket(d);
                }
                SendText(c, "226 done\r\n");
            } else if (line.rfind("QUIT", 0) == 0) {
                SendText(c, "221 bye\r\n");
                break;
            } else {
                SendText(c, "502 no\r\n");
            }
        }
        if (data != px::INVALID_SOCKET)
            px::CloseSocket(data);
        px::CloseSocket(c);
    }

    Script script_;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    // Set by the destructor on the test's thread and read by Run on the server's, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards commands_, the one member that both threads use while a conversation runs.
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// Built on the plain web fixture and not on FTPOverHTTP, so these tests also run where pyftpdlib
// is not installed.
class FTPScripted : public WWWServiceFixture {};

TEST_F(FTPScripted, ListingRulesByteForByte)
{
    ScriptedFTPServer::Script script;
    // The two lines marked "230-" become the banner without that mark, and the spaces of the
    // second are kept. The closing "230 " line does not appear on the page.
    script.afterPass = "230-Welcome to <the> server\r\n230-  second line\r\n230 logged in\r\n";
    // A server pointing the data connection at a third host: the engine
    // goes to the control connection's peer instead.
    script.pasvHost = "10,9,8,7";
    // Each line stands for one rule. "total" is dropped in any case of letters, but "totally.txt"
    // is a file. A link loses its target and counts as a directory, as does a line with <DIR>. A
    // line without a space is dropped, special characters are escaped, and the last line counts
    // although it has no line end.
    script.listing = "total 12\r\n"
                     "drwxr-xr-x 2 ftp ftp 4096 Jan 01 00:00 docs\r\n"
                     "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00 totally.txt\r\n"
                     "lrwxrwxrwx 1 ftp ftp 4 Jan 01 00:00 latest -> docs\r\n"
                     "01-01-24  12:00AM       <DIR>" + std::string(10, ' ') + "Windows\r\n" +
                     "nospace\r\n"
                     "-rw-r--r-- 1 ftp ftp 9 Jan 01 00:00 x\"&<y>.html\r\n"
                     "TOTAL 99 in any case\r\n"
                     "-rw-r--r-- 1 ftp ftp 7 Jan 01 00:00 last-without-feed.gz";
    ScriptedFTPServer server(script);
    StartWWW();
    const std::string answer = Exchange("GET ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/ HTTP/1.0\r\n\r\n");
    // In the Windows entry <DIR> has turned into "DIR" in quotation marks. Nine of its ten spaces
    // remain, because the split at the last space uses up one. The three dropped lines have no
    // entry here.
    const std::string expected =
        ListingHead("/pub/", "Welcome to <the> server\r\n  second line") +
        Entry("/pub/", "docs", "drwxr-xr-x 2 ftp ftp 4096 Jan 01 00:00", true) +
        Entry("/pub/", "totally.txt", "-rw-r--r-- 1 ftp ftp 5 Jan 01 00:00", false) +
        Entry("/pub/", "latest", "lrwxrwxrwx 1 ftp ftp 4 Jan 01 00:00", true) +
        Entry("/pub/", "Windows", "01-01-24  12:00AM       \"DIR\"" + std::string(9, ' '), true) +
        Entry("/pub/", "x\"&<y>.html", "-rw-r--r-- 1 ftp ftp 9 Jan 01 00:00", false) +
        Entry("/pub/", "last-without-feed.gz", "-rw-r--r-- 1 ftp ftp 7 Jan 01 00:00", false) + kFooter;
    EXPECT_EQ(BodyOf(answer), expected);
    EXPECT_TRUE(Contains(HeadOf(answer), "Content-Type: text/html")) << answer;
    // The page can be complete before the server has read QUIT, so this waits up to about 5
    // seconds for the sixth command.
    for (int i = 0; i < 500 && server.Commands().size() < 6; ++i)
        usleep(10000);
    const std::vector<std::string> commands = server.Commands();
    const std::vector<std::string> sent = {"USER anonymous\r\n", "PASS Hxlporb@\r\n", "CWD /pub/\r\n", "PASV\r\n",
                                           "LIST\r\n", "QUIT\r\n"};
    // Comparing the whole list checks the order as well, and that nothing else is sent, such as a
    // TYPE before LIST.
    EXPECT_EQ(commands, sent);
}

TEST_F(FTPScripted, AReplyCutOffAndALoginRefusedAtTheCloseGetTheirPages)
{
    StartWWW();
    {
        ScriptedFTPServer::Script script;
        // No line end follows, so the proxy cannot take this as a finished reply. The close that
        // comes next must lead to the time-out page and not to an empty answer.
        script.greeting = "220 cut";
        script.closeAfterGreeting = true;
        ScriptedFTPServer server(script);
        EXPECT_EQ(Exchange("GET ftp://127.0.0.1:" + std::to_string(server.Port()) + "/ HTTP/1.0\r\n\r\n"),
                  Page("504 Gateway Timeout", "FTP Error", "FTP Session has timed out"));
    }
    {
        ScriptedFTPServer::Script script;
        // The server is reached and the user name accepted; the refusal comes in answer to PASS
        // and must give the login page, not the file page.
        script.afterPass = "530 not you\r\n";
        ScriptedFTPServer server(script);
        EXPECT_EQ(Exchange("GET ftp://127.0.0.1:" + std::to_string(server.Port()) + "/ HTTP/1.0\r\n\r\n"),
                  kLoginPage);
    }
}

TEST(FTPListing, LinesRepliesAndPassivePorts)
{
    FTPListingEntry e;
    EXPECT_FALSE(ParseListingLine("total 5", e));
    EXPECT_FALSE(ParseListingLine("Total 5", e));
    EXPECT_FALSE(ParseListingLine("nospace", e));
    EXPECT_FALSE(ParseListingLine("", e));
    // The word "total" counts at the start of a line, not at the end of a name.
    ASSERT_TRUE(ParseListingLine("-rw-r--r-- 1 a b 5 Jan 1 subtotal", e));
    EXPECT_EQ(e.name, "subtotal");
    ASSERT_TRUE(ParseListingLine("lrwx 1 a b 4 Jan 1 here -> there", e));
    EXPECT_EQ(e.name, "here");
    EXPECT_TRUE(e.directory);
    std::uint16_t port = 0;
    EXPECT_TRUE(ParsePassiveReply("227 Entering Passive Mode (127,0,0,1,4,1)", port));
    // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025.
    EXPECT_EQ(port, 1025);
    // Refused because the parentheses are missing; the next one because 400 does not fit in a
    // byte.
    EXPECT_FALSE(ParsePassiveReply("227 Entering Passive Mode 127,0,0,1,4,1", port));
    EXPECT_FALSE(ParsePassiveReply("227 (127,0,0,1,400,1)", port));
    FTPReplyLine r = ClassifyFTPReplyLine("230-hello\r\n");
    EXPECT_TRUE(r.hasCode);
    // A "-" after the code says that more lines of the same reply follow.
    EXPECT_TRUE(r.continues);
    EXPECT_EQ(r.code, 230u);
    // Inside a reply of several lines, a line may come without a code and must not be taken for
    // the end.
    EXPECT_FALSE(ClassifyFTPReplyLine("  just text\r\n").hasCode);
}

} // namespace
