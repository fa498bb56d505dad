#include "WWWSessionTestBed.h"

#include "config/RegistryAccess.h"
#include "platform/Sockets.h"
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string TempDirectory(const char* prefix)
{
    // mkdtemp replaces the six X in place, so it needs a writable buffer; on failure the result is
    // an empty string.
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

// Reads until the head is complete and then the body its framing announces.
std::string ReadRequest(px::SOCKET s)
{
    std::string data;
    char buffer[65536];
    // One deadline covers the whole request, and the time left is worked out again for each read.
    // When it passes, or the peer closes, the bytes read so far are returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto more = [&]() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        int n = px::TimedRecv(s, buffer, sizeof buffer, static_cast<std::uint32_t>(left.count()));
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
        if (!more())
            return data;
    end += 4;
    std::string head = data.substr(0, end);
    std::string lower;
    for (char c : head)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The lower-case copy has the same length as the head, so offsets found in it fit both. The
    // leading CRLF ties the match to the start of a line, and 17 is the length of the search text.
    std::size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
        std::size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        while (data.size() < end + length)
            if (!more())
                break;
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // The search starts at the head's final CRLF, so a body that is nothing but the zero chunk
        // is recognised too.
        while (data.find("\r\n0\r\n\r\n", end - 2) == std::string::npos)
            if (!more())
                break;
    }
    return data;
}

} // namespace

RecordingServer::RecordingServer(Responder responder) : responder_(std::move(responder))
{
    // The listener and port_ are set before the thread starts, because Run uses the listener at
    // once.
    listener_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Run(); });
}

RecordingServer::~RecordingServer()
{
    // Run looks at stop_ between connections, at least every 50 ms when idle, but finishes the
    // connection in hand first. The socket is closed after the join because the thread still polls
    // it until then.
    stop_ = true;
    thread_.join();
    px::CloseSocket(listener_);
}

void RecordingServer::SetResponder(Responder responder)
{
    std::lock_guard<std::mutex> g(mu_);
    responder_ = std::move(responder);
}

std::vector<std::string> RecordingServer::Requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::size_t RecordingServer::Count() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
}

bool RecordingServer::WaitForCount(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
}

RecordingServer::Answer RecordingServer::Ok(const std::string& body, const std::string& extraHeaders,
                                            const std::string& status)
{
    // The blank line follows extraHeaders directly, so each extra header must bring its own CRLF.
    return Answer{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                  extraHeaders + "\r\n" + body};
}

void RecordingServer::Run()
{
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        px::SOCKET c = px::Accept(listener_, nullptr);
        if (c == px::INVALID_SOCKET)
            continue;
        Serve(c);
    }
}

void RecordingServer::Serve(px::SOCKET connection)
{
    std::string request = ReadRequest(connection);
    Responder responder;
    {
        // The request is stored before the answer goes out, so a client that has its answer can
        // rely on Count(). An incomplete or empty request is stored as well. The responder is
        // copied so that it runs without the lock.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(request);
        responder = responder_;
    }
    cv_.notify_all();
    Answer answer = responder ? responder(request) : Ok("hello");
    SendText(connection, answer.bytes);
    if (answer.holdOpenMs > 0) {
        // Until the other side closes, or the time is up.
        char buffer[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.holdOpenMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || px::TimedRecv(connection, buffer, sizeof buffer,
                                                    static_cast<std::uint32_t>(left.count())) <= 0)
                break;
        }
    }
    px::CloseSocket(connection);
}

// ---- lighttpd --------------------------------------------------------------------------

Lighttpd::Lighttpd()
{
    const char* program = "/usr/sbin/lighttpd";
    // Without the program, dir_ stays empty and program_ null, so Available() is false and the
    // destructor removes nothing.
    if (access(program, X_OK) != 0)
        return;
    dir_ = TempDirectory("pxlighttpd");
    root_ = dir_ + "/docroot";
    mkdir(root_.c_str(), 0700);
    port_ = FreeLoopbackPort();
    std::ofstream conf(dir_ + "/lighttpd.conf");
    conf << "server.document-root = \"" << root_ << "\"\n"
         << "server.port = " << port_ << "\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.errorlog = \"" << dir_ << "/error.log\"\n"
         << "server.modules = ( \"mod_staticfile\" )\n"
         << "mimetype.assign = ( \".html\" => \"text/html\", \".txt\" => \"text/plain\", "
            "\".bin\" => \"application/octet-stream\", \".gif\" => \"image/gif\" )\n";
    // Closing flushes the configuration to disk before lighttpd reads it.
    conf.close();
    // With -D lighttpd stays in the foreground, so the process started here is the server itself.
    program_ = std::make_unique<BackgroundProgram>(program, std::vector<std::string>{"-D", "-f", dir_ + "/lighttpd.conf"});
    // Up to 200 tries 20 ms apart give it about 4 seconds to accept a connection; after that it is
    // stopped and counts as not available.
    for (int i = 0; i < 200; ++i) {
        px::SOCKET s = ConnectLoopback(port_);
        if (s != px::INVALID_SOCKET) {
            px::CloseSocket(s);
            return;
        }
        usleep(20000);
    }
    program_.reset();
}

Lighttpd::~Lighttpd()
{
    // The server is stopped before its directory is deleted.
    program_.reset();
    if (!dir_.empty())
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

void Lighttpd::WriteFile(const std::string& name, const std::string& content) const
{
    std::ofstream out(root_ + "/" + name, std::ios::binary);
    out << content;
}

Tinyproxy::Tinyproxy()
{
    const char* program = "/usr/bin/tinyproxy";
    if (access(program, X_OK) != 0)
        return;
    dir_ = TempDirectory("pxtinyproxy");
    port_ = FreeLoopbackPort();
    // No ConnectPort line: CONNECT may reach any port.
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\n"
                                            << "LogLevel Connect\nLogFile \"" << dir_ << "/tinyproxy.log\"\n"
                                            << "PidFile \"" << dir_ << "/tinyproxy.pid\"\nAllow 127.0.0.1\n";
    program_ = std::make_unique<BackgroundProgram>(program, std::vector<std::string>{"-d", "-c", dir_ + "/tinyproxy.conf"});
    for (int i = 0; i < 250; ++i) {
        px::SOCKET s = ConnectLoopback(port_);
        if (s != px::INVALID_SOCKET) {
            px::CloseSocket(s);
            return;
        }
        usleep(20000);
    }
    program_.reset();
}

Tinyproxy::~Tinyproxy()
{
    program_.reset();
    if (!dir_.empty())
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string Tinyproxy::Log() const { return ReadWholeFile(dir_ + "/tinyproxy.log"); }

std::vector<std::string> Tinyproxy::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
        static const std::string kMark = "): ";
        std::size_t at = line.find("Request (file descriptor ");
        if (at == std::string::npos || line.find(kMark, at) == std::string::npos)
            continue;
        lines.push_back(line.substr(line.find(kMark, at) + kMark.size()));
    }
    return lines;
}

// ---- the fixture -------------------------------------------------------------------------

void WWWServiceFixture::SetUp()
{
    FrameworkFixture::SetUp();
    cacheDir_ = machine_.Directory() + "/cache";
    cache_ = std::make_unique<CWWWCache>();
    cache_->m_CacheDirectory = cacheDir_;
    cache_->LoadIndex();
    // Only a plain pointer is handed over and cache_ stays the owner, so TearDown has to clear it
    // before the cache is destroyed.
    SetWebCache(cache_.get());
}

void WWWServiceFixture::TearDown()
{
    // Closing the clients first lets sessions that wait for them end. www_ must outlive its
    // sessions, hence the wait for zero before the reset.
    for (px::SOCKET c : clients_)
        px::CloseSocket(c);
    clients_.clear();
    if (www_) {
        www_->Stop();
        engine_->machines.RemoveAllMachines();
        EXPECT_TRUE(StandInEngine::WaitForZero([&] { return www_->LiveSessions(); }, kWait));
    }
    FrameworkFixture::TearDown();
    www_.reset();
    SetWebCache(nullptr);
    cache_->ShutDownCache();
    cache_.reset();
}

CWWWService& WWWServiceFixture::StartWWW(const std::function<void(CWWWService&)>& configure)
{
    www_ = std::make_unique<CWWWService>();
    // Port 0 lets the system choose; ProxyPort() reads the result from m_BoundPort.
    www_->m_Port = 0;
    www_->m_Name = "WWW";
    www_->m_LogOptions = 0xFFFF;
    www_->SetInterface(true, "127.0.0.1");
    // Runs after the defaults, so it can replace them, and before the log is opened and the
    // service starts.
    if (configure)
        configure(*www_);
    www_->OpenLogFile();
    www_->Start();
    EXPECT_EQ(www_->GetState(), CService::kRunning);
    return *www_;
}

std::string WWWServiceFixture::Exchange(const std::string& request, bool* closed)
{
    px::SOCKET c = ConnectLoopback(ProxyPort());
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the return follows separately.
    EXPECT_NE(c, px::INVALID_SOCKET);
    if (c == px::INVALID_SOCKET)
        return {};
    SendText(c, request);
    std::string answer = RecvUntilClosed(c, kWait, closed);
    px::CloseSocket(c);
    return answer;
}

ProgramResult WWWServiceFixture::Curl(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-s", "-S", "--max-time", "20", "-x",
                                    "http://127.0.0.1:" + std::to_string(ProxyPort())};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/curl", all);
}

bool WWWServiceFixture::WaitForEntry(const std::string& key, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cache_->Exists(key))
            return true;
        usleep(10000);
    }
    return false;
}

bool WWWServiceFixture::WaitForLog(const std::string& text, int timeoutMs)
{
    // Both must hold: the wait gave a non-empty result, and a fresh read of the log contains the
    // text.
    return !WaitForFile(LogPath("WWW"), [&](const std::string& log) { return Contains(log, text); },
                        static_cast<std::uint32_t>(timeoutMs))
                .empty() &&
           Contains(ReadWholeFile(LogPath("WWW")), text);
}

std::string WWWServiceFixture::Log() const { return ReadWholeFile(LogPath("WWW")); }

std::string ProxyGet(std::uint16_t port, const std::string& path, const std::string& headers,
                     const std::string& version)
{
    // headers must be whole lines ending in CRLF, since the blank line is added right after them.
    return "GET http://127.0.0.1:" + std::to_string(port) + path + " " + version + "\r\n" + headers + "\r\n";
}

std::string HeadOf(const std::string& answer)
{
    std::size_t end = answer.find("\r\n\r\n");
    // Without a blank line the whole answer counts as head and BodyOf gives an empty string, so
    // the two parts still add up to the answer.
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

std::string BodyOf(const std::string& answer)
{
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}
