/*
 * Serves the console's page, a JSON interface behind it and a Prometheus endpoint over HTTP. A
 * login opens an engine link of its own and stores it in a browser session found by cookie;
 * requests then act through that link or read its activity model. A housekeeping thread ends idle
 * sessions and keeps a separate link for the metrics alive. Bind() comes before Serve(), which
 * blocks until Stop(). m_sessionsLock guards the session map with each session's stream count and
 * last use, m_stopLock the stop flag and m_metricsLock the metrics link; no two of them are held
 * together.
 */
#include "ConsoleServer.h"

#include "ConsoleText.h"

#include "framework/Service.h"
#include "net/X1SocketException.h"
#include "policy/Group.h"
#include "policy/Location.h"
#include "policy/User.h"
#include "remote/RemoteCommand.h"
#include "platform/Archive.h"
#include "www/WWWCache.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace RemoteCommand;

namespace console {

namespace {

// A file that cannot be opened and an empty file both give an empty string, and the file routes
// answer 404 for either. The file is read on each request, so an edited page shows without a
// restart.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void SendJson(httplib::Response& response, const nlohmann::json& body, int status = 200)
{
    // dump() throws on invalid UTF-8 by default, so without the replace handler one odd byte in an
    // engine text would fail the whole answer.
    response.status = status;
    // Engine texts are bytes of the engine's code page: invalid UTF-8 is replaced.
    response.set_content(PageSafeJson(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                         "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message)
{
    SendJson(response, {{"error", message}}, status);
}

// The request body as a JSON object; null when it is not one.
nlohmann::json BodyOf(const httplib::Request& request)
{
    // With exceptions turned off, malformed input parses to a discarded value, which is no object.
    // Arrays and bare numbers are turned to null in the same way.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() ? body : nlohmann::json();
}

// A missing key, a null body and a value that is not a string all give an empty string. A session
// number must therefore arrive as "12"; a bare 12 reads as empty.
std::string Text(const nlohmann::json& body, const char* key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compares the start only, so "application/json; charset=utf-8" passes. A request without the
// header does not.
bool IsJson(const httplib::Request& request)
{
    return request.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

// Any reply code besides completed and refused counts as a failure in the engine.
const char* ReplyText(std::uint16_t reply)
{
    switch (reply) {
    case kCompleted: return "completed";
    case kRefused: return "refused by the engine";
    default: return "failed in the engine";
    }
}

} // namespace

ConsoleServer::ConsoleServer(ConsoleOptions options)
    : m_options(std::move(options)), m_server(std::make_unique<httplib::Server>())
{
    // These limits bound what one client can hold: the size of a body, ten seconds of waiting for
    // data, and 100 requests on one connection.
    m_server->set_payload_max_length(kMaxBody);
    m_server->set_read_timeout(10, 0);
    m_server->set_keep_alive_max_count(100);
    // Sent with every answer. The content policy lets the page load scripts and styles from this
    // server alone, so inline script in index.html would not run. no-store keeps account data and
    // the CSRF token out of the browser's cache.
    m_server->set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    });
    // The handlers capture this, so the object has to stay at its address while the server runs.
    Routes();
}

// Stop() has to come first, as the housekeeping loop leaves only on the stop flag and join() would
// wait forever. The thread is not joinable if Serve() was never called.
ConsoleServer::~ConsoleServer()
{
    Stop();
    if (m_housekeeping.joinable())
        m_housekeeping.join();
}

// Returns the port in use, or 0 on failure. Port 0 in the options lets the system choose a free
// one, and the caller learns it from the result.
std::uint16_t ConsoleServer::Bind()
{
    int port = m_options.listenPort == 0 ? m_server->bind_to_any_port(m_options.listenHost)
                                         : (m_server->bind_to_port(m_options.listenHost, m_options.listenPort)
                                                ? m_options.listenPort
                                                : -1);
    return port > 0 ? static_cast<std::uint16_t>(port) : 0;
}

// Call it once, after Bind(). The first housekeeping round runs straight away, so the metrics link
// is tried at the start and not one period later.
void ConsoleServer::Serve()
{
    m_housekeeping = std::thread([this] {
        std::unique_lock<std::mutex> guard(m_stopLock);
        while (!m_stop) {
            // A round can take long, as it may log in at the engine. The lock is released
            // meanwhile so that Stop() can set the flag.
            guard.unlock();
            EndIdleSessions();
            KeepMetricsLink();
            guard.lock();
            // The predicate is tested before sleeping, so a stop that came during the round ends
            // the loop without waiting out the period.
            m_stopped.wait_for(guard, HousekeepingPeriod(), [this] { return m_stop; });
        }
    });
    m_server->listen_after_bind();
}

// May be called more than once; the destructor calls it again. The flag is set under its lock so
// that the housekeeping thread cannot test it, miss the notification and then sleep a full period.
void ConsoleServer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_stop = true;
    }
    m_stopped.notify_all();
    m_server->stop();
    std::lock_guard<std::mutex> guard(m_sessionsLock);
    // Event streams may be waiting in WaitForChange() for up to 15 seconds. Closing the models
    // wakes them, and they then see the stop flag and end.
    for (auto& [token, session] : m_sessions)
        session->link->Model().Close();
}

// ---- browser sessions ---------------------------------------------------------------------

ConsoleServer::SessionPtr ConsoleServer::SessionOf(const httplib::Request& request)
{
    auto cookies = ParseCookies(request.get_header_value("Cookie"));
    auto token = cookies.find(kCookie);
    if (token == cookies.end())
        return nullptr;
    // Declared outside the locked block: it keeps the session alive past the erase, so the link is
    // not torn down while other requests wait for the lock.
    SessionPtr ended;
    {
        std::lock_guard<std::mutex> guard(m_sessionsLock);
        auto found = m_sessions.find(token->second);
        if (found == m_sessions.end())
            return nullptr;
        auto now = std::chrono::steady_clock::now();
        if (found->second->link->Alive() && !IsIdle(*found->second, now)) {
            // A successful lookup renews the idle time, so each authorised request, including a
            // plain GET, extends the session.
            found->second->lastUse = now;
            return found->second;
        }
        // Past its idle limit it ends now, not at the next housekeeping round.
        ended = found->second;
        m_sessions.erase(found);
    }
    // Its engine link closes as the last holder lets go, outside the lock.
    ended->link->Model().Close();
    return nullptr;
}

// A null result means that the error answer is already written and the caller just returns.
// changesState is true for the POST routes that act on a session, which need the CSRF token as
// well as the cookie.
ConsoleServer::SessionPtr ConsoleServer::Authorised(const httplib::Request& request, httplib::Response& response,
                                                    bool changesState)
{
    SessionPtr session = SessionOf(request);
    if (!session) {
        SendError(response, 401, "Not logged in");
        return nullptr;
    }
    if (changesState) {
        // The token only the page itself knows, and no request from another origin.
        std::string origin = request.get_header_value("Origin");
        if (!SameSecret(request.get_header_value("X-CSRF-Token"), session->csrf) ||
            (!origin.empty() && origin != "http://" + request.get_header_value("Host"))) {
            SendError(response, 403, "Missing or wrong CSRF token");
            return nullptr;
        }
    }
    return session;
}

void ConsoleServer::EndIdleSessions()
{
    // The sessions are collected here first and closed after the lock is released, so their links
    // do not close under it.
    std::vector<SessionPtr> ended;
    {
        std::lock_guard<std::mutex> guard(m_sessionsLock);
        auto now = std::chrono::steady_clock::now();
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (IsIdle(*it->second, now) || !it->second->link->Alive()) {
                ended.push_back(it->second);
                it = m_sessions.erase(it);
            } else
                ++it;
        }
    }
    for (auto& session : ended)
        session->link->Model().Close();
    // The links close as the last holder lets go (an event stream may still hold one).
}

// The caller holds m_sessionsLock, which guards both fields read here.
bool ConsoleServer::IsIdle(const BrowserSession& session, std::chrono::steady_clock::time_point now) const
{
    // An open live view is a page someone keeps open: the session is in use.
    return session.streams == 0 && now - session.lastUse > m_options.idleLimit;
}

// A quarter of the idle limit, held between 100 ms and 5 s. A limit of 2 s gives 500 ms, 200 ms
// gives the lower bound of 100 ms, and 20 minutes gives 5 s. The upper bound also sets how soon a
// lost metrics link is tried again.
std::chrono::milliseconds ConsoleServer::HousekeepingPeriod() const
{
    // Idle sessions end within a fraction of the limit after it passed.
    return std::clamp(m_options.idleLimit / 4, std::chrono::milliseconds(100),
                      std::chrono::milliseconds(5000));
}

// Runs on the housekeeping thread alone, so two rounds cannot build links side by side. Without a
// metrics token there is no endpoint to feed, and no login is made. A failed attempt is logged and
// repeated in the next round.
void ConsoleServer::KeepMetricsLink()
{
    if (m_options.metricsToken.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(m_metricsLock);
        if (m_metricsLink && m_metricsLink->Alive())
            return;
    }
    // Built and logged in without the lock, since Metrics() needs it for each scrape and would
    // otherwise wait for the engine.
    std::shared_ptr<EngineLink> link;
    try {
        link = std::make_shared<EngineLink>(m_options.engine, m_options.metricsUser, m_options.metricsPassword);
        if (link->Login() != AdminLogin::Complete) {
            std::cerr << "pontrix-console: the metrics account " << m_options.metricsUser
                      << " cannot log in (refused, or its password must be changed first)" << std::endl;
            return;
        }
        // Started before the link is published below, so a scrape never gets a link that is not
        // watching yet.
        link->StartWatching(m_history);
    } catch (const std::exception& e) {
        std::cerr << "pontrix-console: metrics link to the engine: " << e.what() << std::endl;
        return;
    }
    std::lock_guard<std::mutex> guard(m_metricsLock);
    // This lets go of the dead link. A scrape that copied the old pointer keeps that link until it
    // is done.
    m_metricsLink = std::move(link);
}

// ---- routes -----------------------------------------------------------------------------------

void ConsoleServer::Routes()
{
    // Makes a handler for one fixed file. path is captured by value because this function has long
    // returned when requests come in, and type can stay a pointer since the callers pass string
    // literals. No part of the request enters the path.
    auto file = [this](const std::string& path, const char* type) {
        return [this, path, type](const httplib::Request&, httplib::Response& response) {
            std::string text = FileText(path);
            if (text.empty()) {
                response.status = 404;
                return;
            }
            response.set_content(text, type);
        };
    };
    const std::string& dir = m_options.resources;
    m_server->Get("/", file(dir + "/index.html", "text/html; charset=utf-8"));
    m_server->Get("/console.js", file(dir + "/console.js", "text/javascript; charset=utf-8"));
    m_server->Get("/console.css", file(dir + "/console.css", "text/css; charset=utf-8"));
    m_server->Get("/chart.js", file(m_options.chartScript, "text/javascript; charset=utf-8"));

    m_server->Post("/api/login", [this](const httplib::Request& rq, httplib::Response& rs) { Login(rq, rs); });
    // Gives a reloaded page its CSRF token back. It asks for the cookie only, because such a page
    // has no token to send yet.
    m_server->Get("/api/session", [this](const httplib::Request& rq, httplib::Response& rs) {
        if (SessionPtr s = Authorised(rq, rs, false))
            SendJson(rs, {{"user", s->link->User()},
                          {"mustChangePassword", s->link->MustChangePassword()},
                          {"csrf", s->csrf},
                          {"rights", s->link->Rights()}});
    });
    m_server->Post("/api/logout", [this](const httplib::Request& rq, httplib::Response& rs) {
        SessionPtr s = Authorised(rq, rs, true);
        if (!s)
            return;
        {
            std::lock_guard<std::mutex> guard(m_sessionsLock);
            // The session does not carry its own cookie token, which is the map key, so it is
            // searched by pointer. Another request may have removed it already, and then nothing
            // is erased.
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
                if (it->second == s) {
                    m_sessions.erase(it);
                    break;
                }
        }
        // Ends the live views of this session, which would otherwise keep the engine link open.
        s->link->Model().Close();
        std::cerr << "pontrix-console: " << s->link->User() << " logged out" << std::endl;
        // Same name and path as at login, with an age of 0, which makes the browser delete the
        // cookie.
        rs.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        SendJson(rs, {{"loggedOut", true}});
    });
    m_server->Post("/api/password", [this](const httplib::Request& rq, httplib::Response& rs) {
        SessionPtr s = Authorised(rq, rs, true);
        if (!s)
            return;
        nlohmann::json body = BodyOf(rq);
        std::string reason;
        try {
            // An empty reason means success. An exception from the link is turned into a reason
            // too, so both kinds of failure share one answer.
            reason = s->link->ChangePassword(Text(body, "old"), Text(body, "new"));
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty())
            return SendError(rs, 403, reason);
        // Login() starts watching only for a complete login. A session that had to change its
        // password first gets its notifications from here on.
        s->link->StartWatching(m_history);
        SendJson(rs, {{"changed", true}});
    });
    m_server->Get("/api/state", [this](const httplib::Request& rq, httplib::Response& rs) {
        if (SessionPtr s = Authorised(rq, rs, false))
            SendJson(rs, s->link->Model().Snapshot());
    });
    m_server->Get("/api/events", [this](const httplib::Request& rq, httplib::Response& rs) {
        SessionPtr s = Authorised(rq, rs, false);
        if (!s)
            return;
        {
            // Each open stream holds one of the server's threads.
            std::lock_guard<std::mutex> guard(m_sessionsLock);
            if (s->streams >= kMaxStreamsPerSession)
                return SendError(rs, 429, "Too many open live views of this session");
        }
        Events(rs, s);
    });
    // The pattern admits just these four names, and Lists() relies on that: its last branch takes
    // whatever is not services, accounts or cache as locations.
    m_server->Get(R"(/api/(services|accounts|locations|cache))", [this](const httplib::Request& rq, httplib::Response& rs) {
        if (SessionPtr s = Authorised(rq, rs, false))
            Lists(rq.matches[1], rs, *s);
    });
    m_server->Get("/api/dialer", [this](const httplib::Request& rq, httplib::Response& rs) {
        if (SessionPtr s = Authorised(rq, rs, false))
            DialerProfiles(rs, *s);
    });
    m_server->Post("/api/action", [this](const httplib::Request& rq, httplib::Response& rs) {
        if (SessionPtr s = Authorised(rq, rs, true))
            Action(rq, rs, *s);
    });
    // No browser session is involved here; the handler checks its own bearer token.
    m_server->Get("/metrics", [this](const httplib::Request& rq, httplib::Response& rs) { Metrics(rq, rs); });
}

// The checks that cost nothing come first and the engine is contacted only after them. A failure
// at any step leaves no session behind, as the map entry is made last and the local link is
// released on return.
void ConsoleServer::Login(const httplib::Request& request, httplib::Response& response)
{
    // A JSON body cannot come from another site's form without a preflight.
    if (!IsJson(request))
        return SendError(response, 415, "Login takes a JSON body");
    std::string origin = request.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + request.get_header_value("Host"))
        return SendError(response, 403, "Login from another origin");
    {
        // Each session holds a connection to the engine and a thread.
        std::lock_guard<std::mutex> guard(m_sessionsLock);
        if (m_sessions.size() >= kMaxSessions)
            return SendError(response, 503, "Too many browser sessions; log out elsewhere first");
    }
    nlohmann::json body = BodyOf(request);
    std::string user = Text(body, "user");
    std::string password = Text(body, "password");
    // An empty password is let through to the engine, which decides about it; an empty user name
    // is not.
    if (user.empty() || user.size() > 200 || password.size() > 200)
        return SendError(response, 400, "A user name (and a password) is needed");
    std::unique_ptr<EngineLink> link;
    try {
        link = std::make_unique<EngineLink>(m_options.engine, user, password);
    } catch (const X1SocketException& e) {
        std::cerr << "pontrix-console: login of " << user << " from " << request.remote_addr
                  << " refused: " << e.what() << std::endl;
        // Codes 105 to 110 are answered as a refused login with 401. Any other code, such as 104
        // or 111, is answered as trouble with the link, with 502 and the error's text.
        bool refused = e.GetCode() >= 105 && e.GetCode() <= 110;
        return SendError(response, refused ? 401 : 502,
                         refused ? "Login refused" : std::string("No link to the engine: ") + e.what());
    } catch (const std::exception& e) {
        return SendError(response, 502, std::string("No link to the engine: ") + e.what());
    }
    // The connection can succeed and the engine still refuse the login; its two texts then go to
    // the page, as "first: second".
    if (link->Login() == AdminLogin::Refused) {
        std::cerr << "pontrix-console: login of " << user << " from " << request.remote_addr << " refused by the engine"
                  << std::endl;
        return SendError(response, 401,
                         link->LoginRefusal().m_Param1 + ": " + link->LoginRefusal().m_Param2);
    }
    // A login that must change its password first passes both tests. It gets a session, but does
    // not watch until the password is changed.
    if (link->Login() == AdminLogin::Complete) {
        try {
            link->StartWatching(m_history);
        } catch (const std::exception& e) {
            return SendError(response, 502, std::string("The link to the engine failed: ") + e.what());
        }
    }
    auto session = std::make_shared<BrowserSession>();
    // Two independent secrets: this one goes to the page in the JSON answer and comes back in a
    // header, while the other lives in a cookie that scripts cannot read. A request that changes
    // something needs both.
    session->csrf = RandomToken();
    session->lastUse = std::chrono::steady_clock::now();
    // The local link is empty from here on; the answer below reads through session->link.
    session->link = std::move(link);
    std::string token = RandomToken();
    {
        std::lock_guard<std::mutex> guard(m_sessionsLock);
        // The session is complete before it enters the map, so a lookup or a housekeeping round
        // cannot meet one without a link or a last use.
        m_sessions[token] = session;
    }
    std::cerr << "pontrix-console: " << user << " logged in from " << request.remote_addr << std::endl;
    // Without an age the browser keeps the cookie for its own session; how long the login lasts is
    // decided here by the idle limit.
    response.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    SendJson(response, {{"user", user},
                        {"mustChangePassword", session->link->MustChangePassword()},
                        {"csrf", session->csrf},
                        {"rights", session->link->Rights()}});
}

// Translates an action's name into one engine command and waits for the reply. Service "Telnet"
// with "service-stop" becomes kStartStopService with "Telnet" and "0", while "service-start" sends
// "1". Missing fields go to the engine as empty texts. The engine judges the rights, and its
// refusal comes back as 403.
void ConsoleServer::Action(const httplib::Request& request, httplib::Response& response, BrowserSession& session)
{
    nlohmann::json body = BodyOf(request);
    if (body.is_null())
        return SendError(response, 400, "An action takes a JSON object");
    std::string action = Text(body, "action");
    CPXRCPMessage command;
    if (action == "terminate-session")
        command = CPXRCPMessage(kTerminateSession, Text(body, "machine"), Text(body, "session"));
    else if (action == "terminate-machine")
        command = CPXRCPMessage(kTerminateMachine, Text(body, "machine"));
    else if (action == "message")
        command = CPXRCPMessage(kSendMessage, Text(body, "machine"), Text(body, "text"));
    else if (action == "request")
        command = CPXRCPMessage(kRequestToMachine, Text(body, "machine"));
    else if (action == "service-stop" || action == "service-start")
        command = CPXRCPMessage(kStartStopService, Text(body, "service"), action == "service-stop" ? "0" : "1");
    else if (action == "dial" || action == "hang-up")
        command = CPXRCPMessage(kDialHangUp, Text(body, "profile"), action == "dial" ? "1" : "0");
    else if (action == "commit")
        command = CPXRCPMessage(kCommit);
    else
        return SendError(response, 400, "No such action");
    if (session.link->MustChangePassword())
        return SendError(response, 403, "The password must be changed first");
    std::uint16_t reply;
    try {
        reply = session.link->Command(command);
    } catch (const std::exception& e) {
        // 502 stands for a broken link, as opposed to the 403 and 500 below, which mean that the
        // engine did answer.
        return SendError(response, 502, std::string("The link to the engine failed: ") + e.what());
    }
    // The engine has no activity text for a request to a machine.
    const std::string done =
        command.m_MessageType == kRequestToMachine ? "Request to " + command.m_Param1 : Describe(command);
    if (reply != kCompleted)
        return SendError(response, reply == kRefused ? 403 : 500, done + ": " + ReplyText(reply));
    SendJson(response, {{"reply", ReplyText(reply)}, {"done", done}});
}

void ConsoleServer::DialerProfiles(httplib::Response& response, BrowserSession& session)
{
    if (session.link->MustChangePassword())
        return SendError(response, 403, "The password must be changed first");
    // Starts as failed, so a reply that is never set cannot pass for success.
    std::uint16_t reply = kFailed;
    try {
        reply = session.link->RefreshDialerProfiles();
    } catch (const std::exception& e) {
        return SendError(response, 502, std::string("The link to the engine failed: ") + e.what());
    }
    if (reply != kCompleted)
        return SendError(response, reply == kRefused ? 403 : 500, std::string("The dialer settings were ") + ReplyText(reply));
    // Read from the model and not from the reply, so the rows include the states that dialer
    // events reported since.
    SendJson(response, session.link->Model().Snapshot()["dialerProfiles"]);
}

// Runs one retrieval and turns the objects received into rows for the page. The work happens in
// the function given to Run(), which fills reply and rows by reference, so it must be finished
// when Run() returns. An object that cannot be loaded is left out and the rest of the listing
// still goes out.
void ConsoleServer::Lists(const std::string& what, httplib::Response& response, BrowserSession& session)
{
    nlohmann::json rows = nlohmann::json::array();
    std::uint16_t reply = kFailed;
    try {
        session.link->Run([&](CAdminClient& client) {
            std::vector<CAdminNotification> results;
            if (what == "services") {
                reply = client.RunListing(CPXRCPMessage(kRetrieveServices), results);
                // Two passes: a service and its state come as separate messages, and collecting
                // the states first makes their order irrelevant.
                std::map<std::string, std::string> states;
                for (const auto& n : results)
                    if (n.message.m_MessageType == kStartStopService)
                        states[n.message.m_Param1] = n.message.m_Param2;
                for (const auto& n : results) {
                    if (n.message.m_MessageType != kAddService)
                        continue;
                    std::unique_ptr<px::Object> object = n.LoadTaggedObject(0);
                    // service only borrows from object, which owns it until the end of this round.
                    // Objects of another class, and a failed load, give null and are skipped.
                    auto* service = dynamic_cast<CService*>(object.get());
                    if (!service)
                        continue;
                    // A service without a state message gets an empty text here and shows as
                    // stopped.
                    std::string state = states[n.message.m_Param1];
                    rows.push_back({{"name", service->GetName()},
                                    {"type", service->GetRuntimeClass()->Name()},
                                    {"description", service->GetDescription()},
                                    {"port", service->m_Port},
                                    {"interface", service->m_InterfaceAddress},
                                    {"enabled", service->m_Enabled != 0},
                                    {"state", state == "1" ? "running" : state == "2" ? "start failed" : "stopped"}});
                }
            } else if (what == "accounts") {
                reply = client.RunListing(CPXRCPMessage(kRetrieveUsers), results);
                for (const auto& n : results) {
                    if (n.message.m_MessageType == kAddUser) {
                        CUser user;
                        if (n.LoadObject(0, user)) // never the password
                            rows.push_back({{"kind", "user"},
                                            {"name", user.m_Name},
                                            {"realName", user.m_RealName},
                                            {"description", user.m_Description},
                                            {"enabled", user.m_AccountEnabled},
                                            {"mustChangePassword", user.m_UserMustChangePassword}});
                    } else if (n.message.m_MessageType == kAddGroup) {
                        CGroup group;
                        // The flag matters: a group that did not load would otherwise show up as a
                        // row of empty fields.
                        if (n.LoadObject(0, group)) {
                            nlohmann::json members = nlohmann::json::array();
                            for (const auto& [name, kind] : group.GetMembers())
                                members.push_back(name);
                            rows.push_back({{"kind", "group"},
                                            {"name", group.m_Name},
                                            {"description", group.m_Description},
                                            {"members", members}});
                        }
                    }
                }
            } else if (what == "cache") {
                std::vector<std::uint8_t> bytes;
                // The settings follow as a separate payload, which the callback reads on the same
                // connection. On any reply but completed the branch ends before loading, since the
                // bytes may be empty, and the error is answered after Run().
                reply = client.RunCommand(CPXRCPMessage(kRetrieveCache), [&] { bytes = client.ReceivePayload(); });
                if (reply != kCompleted)
                    return;
                // Loaded into a cache of our own (not the engine's: this
                // process has none), for its settings only.
                CWWWCache cache;
                px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
                cache.Serialize(ar);
                // The options are a set of bits, and each of the two tested here becomes its own
                // yes or no row.
                std::uint32_t options = cache.GetCacheOptions();
                rows.push_back({{"setting", "directory"}, {"value", cache.m_CacheDirectory}});
                rows.push_back({{"setting", "store new objects"}, {"value", (options & CWWWCache::kStoreNew) ? "yes" : "no"}});
                rows.push_back({{"setting", "use the cache"}, {"value", (options & CWWWCache::kUseCache) ? "yes" : "no"}});
                rows.push_back({{"setting", "limit the size"}, {"value", cache.m_LimitCacheSize ? "yes" : "no"}});
                rows.push_back({{"setting", "maximum size (MB)"}, {"value", std::to_string(cache.m_MaxSize)}});
                rows.push_back({{"setting", "purge automatically"}, {"value", cache.m_AutoPurge ? "yes" : "no"}});
                rows.push_back({{"setting", "cache filtered requests only"}, {"value", cache.m_SpecifyWhatToCache ? "yes" : "no"}});
                rows.push_back({{"setting", "days before checking volatile objects"},
                                {"value", std::to_string(cache.m_DaysBeforeCheckVolatile)}});
                rows.push_back({{"setting", "days before checking other objects"},
                                {"value", std::to_string(cache.m_DaysBeforeCheckNonVolatile)}});
            } else {
                reply = client.RunListing(CPXRCPMessage(kRetrieveLocations), results);
                for (const auto& n : results) {
                    if (n.message.m_MessageType != kAddLocation)
                        continue;
                    CLocation location;
                    if (n.LoadObject(0, location))
                        rows.push_back({{"pattern", location.GetName()}, {"user", location.m_Username}});
                }
            }
        });
    } catch (const std::exception& e) {
        return SendError(response, 502, std::string("The link to the engine failed: ") + e.what());
    }
    // Rows gathered before a failure are dropped; the page gets either a complete answer or an
    // error.
    if (reply != kCompleted)
        return SendError(response, reply == kRefused ? 403 : 500, std::string("The listing was ") + ReplyText(reply));
    SendJson(response, rows);
}

// Sends the model's state as server-sent events. The first callback writes a full snapshot at
// once; each later one waits for a change or 15 seconds, then writes a new snapshot or a
// keep-alive. With a count of 7 sent, the next call sleeps until the count differs from 7. The
// captured session pointer keeps the engine link alive for as long as the stream lasts.
void ConsoleServer::Events(httplib::Response& response, SessionPtr session)
{
    {
        std::lock_guard<std::mutex> guard(m_sessionsLock);
        // Counted before the provider is installed, and taken back in the release callback below.
        // While the count is above zero, the session does not become idle.
        ++session->streams;
    }
    // All bits set means that nothing was sent yet. It is shared so that the value lasts from one
    // callback to the next.
    auto seen = std::make_shared<std::uint64_t>(~std::uint64_t(0));
    // Tells an nginx proxy not to buffer the stream, which would hold events back.
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, session, seen](std::size_t, httplib::DataSink& sink) {
            ActivityModel& model = session->link->Model();
            if (*seen != ~std::uint64_t(0))
                model.WaitForChange(*seen, std::chrono::seconds(15));
            {
                // Tested after the wait, because Stop() sets the flag and then closes the model to
                // wake this thread.
                std::lock_guard<std::mutex> guard(m_stopLock);
                if (m_stop)
                    return false;
            }
            if (model.Closed() || !session->link->Alive()) {
                // 24 is the length of this text in bytes: 13 for the event, 8 for the data and
                // three line feeds. It has to change together with the text.
                sink.write("event: closed\ndata: {}\n\n", 24);
                sink.done();
                return true;
            }
            // Read before the snapshot is taken. A change in between is already in the snapshot
            // and is merely sent once more; the other order could miss it.
            std::uint64_t now = model.Changes();
            std::string text;
            if (now == *seen) {
                // A line that begins with a colon is a comment to the browser's event reader.
                // Writing it also reveals a client that has gone away.
                text = ": keep-alive\n\n";
            } else {
                *seen = now;
                // dump() without indentation puts no line feed into the JSON, so the whole state
                // fits the single data line that this event format needs here.
                text = "event: state\ndata: " +
                       PageSafeJson(model.Snapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
                       "\n\n";
            }
            return sink.write(text.data(), text.size());
        },
        [this, session](bool) {
            std::lock_guard<std::mutex> guard(m_sessionsLock);
            --session->streams;
            // The idle time starts when the view closes. Without this, a session whose last
            // request was the opening of a long stream would end as soon as that stream does.
            session->lastUse = std::chrono::steady_clock::now();
        });
}

// Answers 404 when no token is configured, 401 for a wrong one and 503 while the metrics link is
// down. The numbers come from that link's own model, not from the browser sessions.
void ConsoleServer::Metrics(const httplib::Request& request, httplib::Response& response)
{
    if (m_options.metricsToken.empty()) {
        response.status = 404;
        return;
    }
    std::string given = request.get_header_value("Authorization");
    // The whole header is compared, so the word Bearer and the single space after it are part of
    // what must match.
    if (!SameSecret(given, "Bearer " + m_options.metricsToken)) {
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer realm=\"pontrix-console metrics\"");
        response.set_content("a bearer token is needed\n", "text/plain");
        return;
    }
    std::shared_ptr<EngineLink> link;
    {
        std::lock_guard<std::mutex> guard(m_metricsLock);
        // A copy under the lock: the housekeeping thread can replace the member while this scrape
        // goes on with its own pointer.
        link = m_metricsLink;
    }
    if (!link || !link->Alive()) {
        response.status = 503;
        response.set_content("no link to the engine yet\n", "text/plain");
        return;
    }
    // The link gauge is always 1 here, since a missing link has already been answered with 503,
    // which the scraper sees as a failed scrape.
    response.set_content(link->Model().Metrics() + "# HELP pontrix_engine_link_up 1 while the console is logged in at the engine.\n# TYPE pontrix_engine_link_up gauge\npontrix_engine_link_up 1\n", "text/plain; version=0.0.4");
}

} // namespace console
