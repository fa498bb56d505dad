// The console's web server: the page and its files, the login through the
// engine's own handshake, the JSON and server-sent-event views of one
// engine link per browser session, the actions (each one command of the
// engine, under the user's own rights), and the metrics endpoint fed by a
// link of its own.
//
// Browser sessions: a random token in a cookie (HttpOnly, SameSite=Strict),
// a second random token the page sends in X-CSRF-Token with every request
// that changes state; the session and its engine link end at logout or
// after the idle limit (30 minutes unless set) without a request and
// without an open live view.
#pragma once

#include "EngineLink.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace console {

struct ConsoleOptions {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8809;
    EngineAddress engine;
    std::string resources;  // index.html, console.js, console.css
    std::string chartScript = "/usr/share/javascript/chart.js/chart.min.js";
    std::string metricsToken; // empty: no /metrics
    std::string metricsUser = "Administrator";
    std::string metricsPassword;
    // How long a browser session may go without a request (and without an
    // open live view) before it and its engine link end.
    static constexpr auto kDefaultIdleLimit = std::chrono::minutes(30);
    std::chrono::milliseconds idleLimit = kDefaultIdleLimit;
};

class ConsoleServer {
public:
    static constexpr std::size_t kMaxBody = 16 * 1024;
    static constexpr int kMaxStreamsPerSession = 4;
    static constexpr std::size_t kMaxSessions = 64;
    static constexpr const char* kCookie = "pxconsole";

    explicit ConsoleServer(ConsoleOptions options);
    ~ConsoleServer();

    // Binds (port 0: any free port); the port bound, 0 on failure.
    std::uint16_t Bind();
    // Serves until Stop.
    void Serve();
    void Stop();

private:
    struct BrowserSession {
        std::string csrf;
        std::unique_ptr<EngineLink> link;
        std::chrono::steady_clock::time_point lastUse;
        int streams = 0;
    };
    using SessionPtr = std::shared_ptr<BrowserSession>;

    void Routes();
    // The session of the request's cookie (refreshed), or null.
    SessionPtr SessionOf(const httplib::Request& request);
    // The session, and for a state-changing request its CSRF token and
    // origin checked; null after it answered the refusal.
    SessionPtr Authorised(const httplib::Request& request, httplib::Response& response, bool changesState);
    void EndIdleSessions();
    // Past the idle limit (with no live view open)? Under m_sessionsLock.
    bool IsIdle(const BrowserSession& session, std::chrono::steady_clock::time_point now) const;
    // How often the idle sessions are looked for.
    std::chrono::milliseconds HousekeepingPeriod() const;
    void KeepMetricsLink();

    void Login(const httplib::Request& request, httplib::Response& response);
    void Action(const httplib::Request& request, httplib::Response& response, BrowserSession& session);
    void Lists(const std::string& what, httplib::Response& response, BrowserSession& session);
    void DialerProfiles(httplib::Response& response, BrowserSession& session);
    void Events(httplib::Response& response, SessionPtr session);
    void Metrics(const httplib::Request& request, httplib::Response& response);

    ConsoleOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::mutex m_sessionsLock;
    std::map<std::string, SessionPtr> m_sessions;

    // The last hour of traffic, kept while the console runs.
    std::shared_ptr<TrafficHistory> m_history = std::make_shared<TrafficHistory>();

    std::mutex m_metricsLock;
    std::shared_ptr<EngineLink> m_metricsLink;

    std::mutex m_stopLock;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_housekeeping;
};

} // namespace console
