// pontrix-console, the real binary, against a running engine: login through
// the engine's handshake, the live stream fed by a real Telnet client's
// session, CSRF protection of the actions, the actions under the user's own
// rights, the metrics endpoint, and engine texts that stay text.

#include "../remote/RemoteAdminTestBed.h"

#include "remote/RemoteCommand.h"
#include "support/Loopback.h"
#include "support/ChildProcess.h"
#include "support/ServiceTestBed.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace RemoteCommand;

namespace {

// Runs one engine and one console process for the whole suite and talks to the console over plain
// HTTP, as a page would. A login yields a cookie and a CSRF token, which the helpers attach to
// later requests; a background reader collects the event stream while a test acts through other
// requests. Effects are checked from the outside: in the state, in the stream, at a Telnet or
// administration client, or in the metrics text. The console needs the engine's port and its
// secret files before it starts, and every test shares what earlier ones left behind, so counters
// are tested as non-zero, not as exact numbers.
constexpr const char* kToken = "metrics-token-0123456789abcdef";

// What a page keeps from its login: the cookie names the session, the token proves that a request
// comes from the page itself. They are separate fields so that a test can pair one session's
// cookie with another's token.
struct Browser {
    std::string cookie, csrf;
};

// The static members hold the processes because suite set-up runs without a test object. State
// such as open sessions, history and changed passwords therefore lasts from one test to the next.
class Console : public ::testing::Test {
protected:
    // The order matters: the engine must run before its remote port can go on the console's
    // command line, and the token and password files must exist before the console is started with
    // their paths.
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        ASSERT_TRUE(bed->Start()) << bed->Engine().RunOutput();
        std::string dir = bed->Engine().Directory().Directory();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the console can read it. The same holds for the password file below.
        std::ofstream(dir + "/token") << kToken << "\n";
        std::ofstream(dir + "/admin.pw") << "secret\n";
        console = new BackgroundProgram(
            std::string(PONTRIX_PROGRAM_DIR) + "/pontrix-console",
            {"--listen", "127.0.0.1:0", "--engine", "127.0.0.1:" + std::to_string(bed->RemotePort()),
             "--metrics-token-file", dir + "/token", "--metrics-password-file", dir + "/admin.pw"});
        ASSERT_TRUE(console->WaitForOutput("listening on http://", 10000)) << console->Err();
        std::smatch m;
        std::string out = console->Out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")));
        port = std::stoi(m[1]);
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null when set-up stopped before creating the console. The console
        // ends first, while its engine still runs, and has to exit with 0 after the interrupt.
        if (console) {
            console->Interrupt();
            EXPECT_EQ(console->Wait(10000), 0) << console->Err();
        }
        delete console;
        console = nullptr;
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }

    // Makes a new client for each request, so no connection or cookie carries over between calls.
    // Whatever identifies a session has to be passed in the headers.
    static httplib::Client Http()
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        return client;
    }
    // The result converts to false when no HTTP answer came at all, for example on a timeout.
    // Callers test that before they look at the status.
    static httplib::Result Login(const std::string& user, const std::string& password)
    {
        return Http().Post("/api/login", nlohmann::json{{"user", user}, {"password", password}}.dump(),
                           "application/json");
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed login is
    // recorded and yields a Browser with empty cookie and token, so later requests fail on their
    // own checks.
    static Browser LoggedIn(const std::string& user, const std::string& password)
    {
        auto r = Login(user, password);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        Browser b;
        if (!r || r->status != 200)
            return b;
        std::string setCookie = r->get_header_value("Set-Cookie");
        // Only the name and value go back to the server, not the attributes: "id=abc; HttpOnly"
        // becomes "id=abc". Without a semicolon, find gives npos and the whole text is kept.
        b.cookie = setCookie.substr(0, setCookie.find(';'));
        b.csrf = nlohmann::json::parse(r->body)["csrf"];
        return b;
    }
    // Leaves a header out altogether when it is not wanted, rather than sending it empty. That
    // makes a missing token a different case from a wrong one, and an empty origin means no Origin
    // header.
    static httplib::Result Post(const Browser& b, const std::string& path, const nlohmann::json& body,
                                bool withToken = true, const std::string& origin = "")
    {
        httplib::Headers headers = {{"Cookie", b.cookie}};
        if (withToken)
            headers.emplace("X-CSRF-Token", b.csrf);
        if (!origin.empty())
            headers.emplace("Origin", origin);
        return Http().Post(path.c_str(), headers, body.dump(), "application/json");
    }
    static httplib::Result Get(const Browser& b, const std::string& path)
    {
        return Http().Get(path.c_str(), httplib::Headers{{"Cookie", b.cookie}});
    }
    // Puts the status on a line of its own before the body, so one string serves both checks:
    // "401" is its first three characters, and the metrics text begins after the first line break.
    static std::string Metrics(const std::string& authorization)
    {
        httplib::Headers headers;
        if (!authorization.empty())
            headers.emplace("Authorization", authorization);
        auto r = Http().Get("/metrics", headers);
        return r ? std::to_string(r->status) + "\n" + r->body : "no answer";
    }

    static RemoteAdminTestBed* bed;
    static BackgroundProgram* console;
    static int port;
};
RemoteAdminTestBed* Console::bed = nullptr;
BackgroundProgram* Console::console = nullptr;
int Console::port = 0;

// The event stream of a browser session, read on a thread of its own.
class EventStream {
public:
    explicit EventStream(const Browser& b, int port)
    {
        // Session and port are captured by value, as the thread outlives the constructor's
        // arguments. Starting it in the body, not in the initializer list, means the lock, text
        // and flag declared after the thread already exist.
        thread_ = std::thread([this, b, port] {
            httplib::Client client("127.0.0.1", port);
            // The read timeout has to be longer than the longest silence between two events, the
            // 15 seconds of the keep-alive. A shorter one would end a quiet stream in the middle
            // of a test.
            client.set_read_timeout(30, 0);
            client.Get("/api/events", httplib::Headers{{"Cookie", b.cookie}}, [&](const char* data, size_t size) {
                std::lock_guard<std::mutex> guard(lock_);
                text_.append(data, size);
                // Returning false makes the client give up the request. The flag is looked at only
                // when data arrives, so a stop takes effect with the next event, not at once.
                return !stop_.load();
            });
        });
    }
    ~EventStream()
    {
        stop_ = true;
        thread_.join(); // the keep-alive comes at the latest after 15 s; the state events sooner
    }
    // Returns a copy made under the lock, so the caller can search it while the reader goes on
    // appending.
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    // The last state event's data.
    nlohmann::json LastState()
    {
        std::string text = Text();
        std::size_t at = text.rfind("event: state\ndata: ");
        if (at == std::string::npos)
            return nullptr;
        // 19 is the length of the marker: 12 for "event: state", 1 for the line break and 6 for
        // "data: ". The blank line that ends an event ends the data.
        std::size_t start = at + 19, end = text.find("\n\n", start);
        if (end == std::string::npos)
            return nullptr;
        // With exceptions turned off, malformed text gives a discarded value. That is not an
        // object, so the callers' is_object test treats it like a missing state.
        return nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    }

private:
    std::thread thread_;
    std::mutex lock_;
    std::string text_;
    std::atomic<bool> stop_{false};
};

// The session rows of a state for the machine 127.0.0.1 whose description starts with prefix.
nlohmann::json SessionRow(const nlohmann::json& state, const std::string& prefix)
{
    if (!state.is_object())
        return nullptr;
    for (const auto& machine : state["machines"])
        for (const auto& session : machine["sessions"])
            if (session["description"].get<std::string>().rfind(prefix, 0) == 0) {
                nlohmann::json row = session;
                row["machine"] = machine["address"];
                return row;
            }
    return nullptr;
}

TEST_F(Console, LoginThroughTheEnginesHandshake)
{
    auto ok = Login("Administrator", "secret");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    std::string cookie = ok->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    nlohmann::json session = nlohmann::json::parse(ok->body);
    EXPECT_EQ(session["user"], "Administrator");
    EXPECT_TRUE(session["rights"]["control"].get<bool>());

    // The first two rows expect the same status and text, so the answer does not tell a wrong
    // password from an unknown user. The third has its own text because its password is right.
    struct Case {
        const char* user;
        const char* password;
        int status;
        const char* text;
    } refused[] = {
        {"Administrator", "wrong", 401, "Login refused"},
        {"Nobody", "x", 401, "Login refused"},
        {"Dis", "dis", 401, "You are not allowed to log in"}, // passes the handshake, refused at login
    };
    for (const Case& c : refused) {
        auto r = Login(c.user, c.password);
        ASSERT_TRUE(r) << c.user;
        EXPECT_EQ(r->status, c.status) << c.user << ": " << r->body;
        EXPECT_NE(r->body.find(c.text), std::string::npos) << r->body;
        // A header that is absent reads as an empty string, so this checks that a refused login
        // sets no cookie.
        EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << c.user;
    }
    // A login is a JSON request (a form of another site cannot make one).
    auto form = Http().Post("/api/login", "user=Administrator&password=secret", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    // Nor from a page of another origin.
    auto foreign = Http().Post("/api/login", httplib::Headers{{"Origin", "http://evil.example"}},
                               nlohmann::json{{"user", "Administrator"}, {"password", "secret"}}.dump(),
                               "application/json");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // No password in the console's output.
    EXPECT_EQ(console->Err().find("secret"), std::string::npos) << console->Err();
}

TEST_F(Console, ForcedPasswordChangeOnThePage)
{
    // The same cookie and token are used throughout. The commit is refused before the change and
    // accepted after it, so the flag is lifted within the running session, without a new login.
    Browser newbie = LoggedIn("Newbie", "old");
    auto session = Get(newbie, "/api/session");
    ASSERT_TRUE(session);
    EXPECT_TRUE(nlohmann::json::parse(session->body)["mustChangePassword"].get<bool>());
    auto early = Post(newbie, "/api/action", {{"action", "commit"}});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 403);
    // A wrong old password must leave the session as it was, since the next request still changes
    // the password with the right one.
    auto wrong = Post(newbie, "/api/password", {{"old", "bad"}, {"new", "fresh"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto changed = Post(newbie, "/api/password", {{"old", "old"}, {"new", "fresh"}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
    auto commit = Post(newbie, "/api/action", {{"action", "commit"}});
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->status, 200) << commit->body;
    // The engine took the new password.
    EXPECT_NO_THROW(bed->Admin("Newbie", "fresh"));
}

TEST_F(Console, StateChangingRequestsNeedTheCsrfToken)
{
    Browser admin = LoggedIn("Administrator", "secret");
    // A second session of the same user. Its token is valid for that session, so refusing it here
    // shows that a token belongs to one session, not to a user.
    Browser other = LoggedIn("Administrator", "secret");
    struct Case {
        const char* what;
        bool token;
        std::string csrf;
        std::string origin;
        int status;
    } cases[] = {
        {"no token", false, "", "", 403},
        {"another session's token", true, other.csrf, "", 403},
        {"foreign origin", true, admin.csrf, "http://evil.example", 403},
        {"own token", true, admin.csrf, "http://127.0.0.1:" + std::to_string(port), 200},
    };
    for (const Case& c : cases) {
        // Each case keeps the first session's cookie and replaces only the token, so the session
        // is recognised every time and the outcome depends on the token and the origin alone.
        Browser b = admin;
        b.csrf = c.csrf;
        auto r = Post(b, "/api/action", {{"action", "commit"}}, c.token, c.origin);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    }
    // Logging out ends the session (and is itself protected), and with it
    // its engine connection, as the other session sees.
    auto remoteSessions = [&] {
        auto r = Get(other, "/api/state");
        int n = 0;
        if (!r || r->status != 200)
            return -1;
        // The parsed state needs a name: a loop directly over a member of the temporary would walk
        // through freed memory. Being const, it is only read, and no key is added by looking it
        // up.
        const nlohmann::json state = nlohmann::json::parse(r->body);
        for (const auto& machine : state["machines"])
            for (const auto& session : machine["sessions"])
                n += session["service"] == "Remote Control";
        return n;
    };
    // The refused logout must not end the session, or the proper logout below could not succeed
    // with 200.
    auto noToken = Post(admin, "/api/logout", nlohmann::json::object(), false);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(noToken->status, 403);
    int before = remoteSessions();
    auto out = Post(admin, "/api/logout", nlohmann::json::object());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    // The engine connection may go a moment after the logout is answered, so the count is polled
    // until it is one lower, for example from 3 to 2.
    EXPECT_TRUE(WaitFor([&] { return remoteSessions() == before - 1; }, 5000)) << before;
    auto after = Get(admin, "/api/state");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
}

TEST_F(Console, LiveStreamShowsATelnetSessionAndTerminatesIt)
{
    Browser admin = LoggedIn("Administrator", "secret");
    EventStream stream(admin, port);
    // A real client at the Telnet proxy, waiting at its host prompt.
    px::SOCKET telnet = ConnectLoopback(bed->TelnetPort());
    ASSERT_GE(telnet, 0);
    // Reading the first bytes proves that the proxy has sent something. The later checks of the
    // history and of the sent bytes rely on that traffic.
    EXPECT_FALSE(RecvSome(telnet, 5000).empty());
    nlohmann::json row;
    // The assignment inside the condition keeps the row of the successful poll for the steps
    // below. The proxy's session appears in the stream only with a later state event, hence the
    // waiting.
    ASSERT_TRUE(WaitFor([&] { return !(row = SessionRow(stream.LastState(), "Telnet:")).is_null(); }, 5000))
        << stream.Text();
    EXPECT_EQ(row["service"], "Telnet");

    auto done = Post(admin, "/api/action",
                     {{"action", "terminate-session"},
                      {"machine", row["machine"]},
                      {"session", std::to_string(row["number"].get<unsigned>())}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    bool closed = false;
    // Reads on until the proxy closes the connection, so any text still on its way does not hide
    // the end. Only then is the client's own end closed, which keeps the termination the cause.
    RecvUntilClosed(telnet, 5000, &closed);
    EXPECT_TRUE(closed);
    px::CloseSocket(telnet);
    // Its traffic reaches the plot's history.
    ASSERT_TRUE(WaitFor([&] {
        nlohmann::json state = stream.LastState();
        if (!state.is_object())
            return false;
        for (const auto& minute : state["history"])
            if (minute["byService"].value("Telnet", 0) > 0)
                return true;
        return false;
    })) << stream.Text();
    // Copies the list before the temporary state is gone. A null state gives a null list, which
    // counts as empty and fails the next check instead of crashing.
    nlohmann::json ended = stream.LastState()["ended"];
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["service"], "Telnet");
    EXPECT_GT(ended.back()["sent"].get<unsigned long>(), 0u) << ended.dump();
    // A later login sees the console's hour of history (kept across browser sessions).
    Browser later = LoggedIn("Administrator", "secret");
    auto state = Get(later, "/api/state");
    ASSERT_TRUE(state);
    bool booked = false;
    const nlohmann::json shown = nlohmann::json::parse(state->body);
    // The new session has opened no stream and caused no Telnet traffic, so a booked minute can
    // come only from history that the console itself kept.
    for (const auto& minute : shown["history"])
        booked = booked || minute["byService"].value("Telnet", 0) > 0;
    EXPECT_TRUE(booked) << state->body;
    // Logging out ends the stream at once.
    auto out = Post(admin, "/api/logout", nlohmann::json::object());
    ASSERT_TRUE(out);
    // The reader is still attached to the session being logged out, so the closing event has to
    // arrive through that open stream.
    EXPECT_TRUE(WaitFor([&] { return stream.Text().find("event: closed") != std::string::npos; }, 5000));
}

TEST_F(Console, ActionsFollowTheUsersRights)
{
    Browser bob = LoggedIn("Bob", "bob");
    auto session = Get(bob, "/api/session");
    ASSERT_TRUE(session);
    nlohmann::json rights = nlohmann::json::parse(session->body)["rights"];
    EXPECT_FALSE(rights["control"].get<bool>()) << rights.dump();
    EXPECT_FALSE(rights["dialer"].get<bool>()) << rights.dump();
    // The rows tell apart a known action without the right (403), one open to any user (200) and
    // an unknown one (400). The refused ones must have no effect, as other tests need the Telnet
    // service running.
    struct Case {
        nlohmann::json action;
        int status;
    } cases[] = {
        {{{"action", "terminate-machine"}, {"machine", "127.0.0.9"}}, 403},
        {{{"action", "service-stop"}, {"service", RemoteAdminTestBed::kTelnet}}, 403},
        {{{"action", "commit"}}, 200}, // any user may
        {{{"action", "no-such"}}, 400},
    };
    for (const Case& c : cases) {
        auto r = Post(bob, "/api/action", c.action);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.action.dump() << ": " << r->body;
    }
    auto users = Get(bob, "/api/accounts");
    ASSERT_TRUE(users);
    EXPECT_EQ(users->status, 403);
    // The administrator sees the accounts, never a password.
    Browser admin = LoggedIn("Administrator", "secret");
    auto accounts = Get(admin, "/api/accounts");
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->status, 200);
    // Finding a known account first shows that the list is filled. Otherwise the two absence
    // checks that follow would also pass on an empty answer.
    EXPECT_NE(accounts->body.find("\"Bob\""), std::string::npos);
    EXPECT_EQ(accounts->body.find("secret"), std::string::npos);
    EXPECT_EQ(accounts->body.find("\"password\""), std::string::npos);
    auto services = Get(admin, "/api/services");
    ASSERT_TRUE(services);
    EXPECT_NE(services->body.find("CTelnetService"), std::string::npos) << services->body;
    auto cache = Get(admin, "/api/cache");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->status, 200) << cache->body;
    EXPECT_NE(cache->body.find("maximum size (MB)"), std::string::npos) << cache->body;
    auto locations = Get(admin, "/api/locations");
    ASSERT_TRUE(locations);
    EXPECT_EQ(locations->status, 200) << locations->body;
    // The administrator got 200 for the same path above, so the refusal comes from the user's
    // rights and not from the page.
    EXPECT_EQ(Get(bob, "/api/cache")->status, 403);
}

TEST_F(Console, MessageFromThePageReachesAnotherAdministrationClient)
{
    std::unique_ptr<CAdminClient> watcher = bed->Admin("Administrator", "secret", nullptr, "127.0.0.7");
    // The registration has to be complete before the message is sent, or the notification could be
    // missed. The address given to this client is the one the message is sent to.
    ASSERT_EQ(watcher->RunCommand(CPXRCPMessage(kRegisterEverything)), kCompleted);
    Browser admin = LoggedIn("Administrator", "secret");
    auto r = Post(admin, "/api/action", {{"action", "message"}, {"machine", "127.0.0.7"}, {"text", "lunch at noon"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    bool got = false;
    CAdminNotification n;
    // Registering for everything brings other notifications too, so up to 50 are read and those of
    // another type or with another text are passed over.
    for (int i = 0; i < 50 && !got; ++i)
        if (watcher->NextNotification(n, 100) && n.message.m_MessageType == kSendMessage)
            got = n.message.m_Param3 == "lunch at noon" && n.message.m_Param2 == "Administrator";
    EXPECT_TRUE(got);
}

TEST_F(Console, HostileDescriptionStaysText)
{
    Browser admin = LoggedIn("Administrator", "secret");
    // An administration client whose session description carries markup.
    std::unique_ptr<CAdminClient> hostile = bed->Admin("Administrator", "secret", nullptr, "127.0.0.8");
    const std::string markup = "<script>alert(1)</script>&\"'";
    ASSERT_EQ(hostile->RunCommand(CPXRCPMessage(kSendMessage, markup, "x")), kCompleted);
    std::string body;
    ASSERT_TRUE(WaitFor([&] {
        auto r = Get(admin, "/api/state");
        body = r ? r->body : "";
        nlohmann::json state = nlohmann::json::parse(body, nullptr, false);
        // Compares after decoding, so the match proves that the markup arrived unchanged. An empty
        // or broken body gives no row and is simply tried again.
        return !SessionRow(state, "Pontrix Login: Send message to " + markup).is_null();
    })) << body;
    // The same text after JSON decoding, but no raw markup characters in what the page reads.
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
    EXPECT_EQ(body.find('>'), std::string::npos) << body;
    EXPECT_NE(body.find("\\u003cscript\\u003e"), std::string::npos) << body;
}

TEST_F(Console, MetricsNeedTheTokenAndCountSessions)
{
    EXPECT_EQ(Metrics("").substr(0, 3), "401");
    EXPECT_EQ(Metrics("Bearer wrong-token-0123456789abc").substr(0, 3), "401");
    std::string text;
    ASSERT_TRUE(WaitFor([&] {
        text = Metrics(std::string("Bearer ") + kToken);
        return text.find("pontrix_service_up{service=\"Telnet\"} 1") != std::string::npos;
    })) << text;
    // One Telnet session opened and closed by its client.
    px::SOCKET telnet = ConnectLoopback(bed->TelnetPort());
    ASSERT_GE(telnet, 0);
    EXPECT_FALSE(RecvSome(telnet, 5000).empty());
    px::CloseSocket(telnet);
    ASSERT_TRUE(WaitFor([&] {
        text = Metrics(std::string("Bearer ") + kToken);
        // The digit class sits right after the blank, so any count from 1 up matches, such as 12,
        // while 0 does not. An exact number would depend on which tests ran before.
        return std::regex_search(text, std::regex(R"(pontrix_sessions_ended_total\{service="Telnet"\} [1-9])"));
    })) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(pontrix_service_bytes_total\{service="Telnet",direction="sent"\} [1-9])")))
        << text;
    EXPECT_NE(text.find("pontrix_user_bytes_total{user="), std::string::npos) << text;

    // A real Prometheus parser reads it.
    std::string dir = bed->Engine().Directory().Directory();
    // Drops the status line that Metrics put in front, which is not part of the format. The
    // temporary stream closes the file here, before the parser opens it.
    std::ofstream(dir + "/metrics.txt") << text.substr(text.find('\n') + 1);
    // The literals join into one program argument, with line breaks and single blanks as Python's
    // indentation. The file path follows as sys.argv[1]. Exit code 77 means the parser module is
    // missing, which skips the rest; any other failure counts.
    ProgramResult check = RunProgram("/usr/bin/python3",
                                     {"-c",
                                      "import sys\n"
                                      "try:\n from prometheus_client.parser import text_string_to_metric_families\n"
                                      "except ImportError:\n sys.exit(77)\n"
                                      "names=[f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]\n"
                                      "print(' '.join(names))\n",
                                      dir + "/metrics.txt"});
    if (check.exitCode == 77)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.out.find("pontrix_service_up"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("pontrix_sessions_open"), std::string::npos) << check.out;
}

} // namespace

namespace {

TEST_F(Console, PageInAHeadlessBrowser)
{
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    // An administration session whose description carries markup.
    const std::string markup = "<img src=x onerror=alert(1)><script>alert(2)</script>";
    std::unique_ptr<CAdminClient> hostile = bed->Admin("Administrator", "secret", nullptr, "127.0.0.9");
    ASSERT_EQ(hostile->RunCommand(CPXRCPMessage(kSendMessage, markup, "x")), kCompleted);
    ProgramResult r = RunProgram("/usr/bin/python3",
                                 {std::string(PONTRIX_SOURCE_DIR) + "/tests/console/browser/console_page.py",
                                  "http://127.0.0.1:" + std::to_string(port) + "/",
                                  std::to_string(bed->TelnetPort()), "Send message to " + markup});
    if (r.exitCode == 77)
        GTEST_SKIP() << "selenium or chromium is not usable: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

} // namespace
