// What the web proxy tests run against: a WWW service of the engine in the
// test process (stand-in engine, temporary machine, a web cache in a
// temporary directory), origin servers (a recording server that keeps the
// exact bytes it was sent, and Debian's lighttpd), and clients (raw sockets,
// curl, wget).
#pragma once

#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/FrameworkFixture.h"
#include "support/ServiceTestBed.h"
#include "www/WWWCache.h"
#include "www/WWWService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A server on an ephemeral loopback port that reads each request (the head,
// then a Content-Length or chunked body), keeps its bytes and answers with
// what the responder gives.
class RecordingServer {
public:
    struct Answer {
        std::string bytes;
        int holdOpenMs = 0; // keep the connection open this long after sending
    };
    using Responder = std::function<Answer(const std::string& request)>;

    explicit RecordingServer(Responder responder);
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    std::uint16_t Port() const { return port_; }
    void SetResponder(Responder responder);
    std::vector<std::string> Requests() const;
    std::size_t Count() const;
    // Waits until count requests have been read.
    bool WaitForCount(std::size_t count, int timeoutMs = 10000) const;

    // A response with a Content-Length.
    static Answer Ok(const std::string& body, const std::string& extraHeaders = {},
                     const std::string& status = "200 OK");

private:
    void Run();
    void Serve(px::SOCKET connection);

    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Responder responder_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// lighttpd serving a document root of its own on an ephemeral loopback port.
class Lighttpd {
public:
    Lighttpd(); // skips nothing: Available() says whether it runs
    ~Lighttpd();
    bool Available() const { return program_ != nullptr; }
    std::uint16_t Port() const { return port_; }
    const std::string& DocumentRoot() const { return root_; }
    void WriteFile(const std::string& name, const std::string& content) const;

private:
    std::string dir_;
    std::string root_;
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProgram> program_;
};

// tinyproxy on an ephemeral loopback port, logging every request it takes
// (its CONNECTs among them).
class Tinyproxy {
public:
    Tinyproxy(); // skips nothing: Available() says whether it runs
    ~Tinyproxy();
    bool Available() const { return program_ != nullptr; }
    std::uint16_t Port() const { return port_; }
    std::string Log() const;
    // The request lines it has logged ("CONNECT host:port HTTP/1.0", ...).
    std::vector<std::string> Requests() const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProgram> program_;
};

class WWWServiceFixture : public FrameworkFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The WWW service on an ephemeral loopback port; configure runs first.
    CWWWService& StartWWW(const std::function<void(CWWWService&)>& configure = {});
    std::uint16_t ProxyPort() const { return static_cast<std::uint16_t>(www_->m_BoundPort); }

    // A raw client: sends request, reads until the proxy closes.
    std::string Exchange(const std::string& request, bool* closed = nullptr);
    // curl with the proxy; the output (-i: head and body) and the exit code.
    ProgramResult Curl(const std::vector<std::string>& args);

    // Waits until the cache holds an entry for key.
    bool WaitForEntry(const std::string& key, int timeoutMs = 10000);
    // Waits until the service log holds text.
    bool WaitForLog(const std::string& text, int timeoutMs = 10000);
    std::string Log() const;

    std::string cacheDir_;
    std::unique_ptr<CWWWCache> cache_;
    std::unique_ptr<CWWWService> www_;
};

// "GET http://127.0.0.1:<port><path> HTTP/1.0\r\n\r\n" and friends.
std::string ProxyGet(std::uint16_t port, const std::string& path, const std::string& headers = {},
                     const std::string& version = "HTTP/1.0");
// The head of an answer (up to its empty line) and its body.
std::string HeadOf(const std::string& answer);
std::string BodyOf(const std::string& answer);
