// pontrix-console, the real binary, against a running engine: login through
// the engine's handshake, the live stream fed by a real Telnet client's
// session, CSRF protection of the actions, the actions under the user's own
// rights, messages and requests to machines, the idle end of a browser
// session, the metrics endpoint, engine texts that stay text, and the
// dialer's profiles of an engine with the simulated dial-up library.

#include "../remote/RemoteAdminTestBed.h"

#include "dialer/Dialer.h"
#include "net/PasswordScramble.h"
#include "remote/RemoteCommand.h"
#include "support/Loopback.h"
#include "support/ChildProcess.h"
#include "support/ServiceTestBed.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace RemoteCommand;

namespace {

// Both fixtures write this to a token file with a newline after it, while the requests send it
// bare behind "Bearer ". The metrics tests therefore also need the console to take the file's
// first line without its line end.
constexpr const char* kToken = "metrics-token-0123456789abcdef";

// What a logged-in browser keeps: the cookie pair it sends back and the token its state-changing
// requests carry. Both are empty after a failed login. It is a plain value, so a test can copy one
// and pair the cookie of one session with the token of another.
struct Browser {
    std::string cookie, csrf;
};

// The real pontrix-console beside the engine of bed; its port in port.
BackgroundProgram* StartConsole(RemoteAdminTestBed& bed, const std::vector<std::string>& extra, int& port)
{
    // Port 0 lets the system pick a free port, so a second console can run beside the one of the
    // suite. The port really taken is read from the console's output below.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--engine",
                                      "127.0.0.1:" + std::to_string(bed.RemotePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    // The caller owns the process object and hands it to StopConsole, which ends the process and
    // deletes the object.
    auto* console = new BackgroundProgram(std::string(PONTRIX_PROGRAM_DIR) + "/pontrix-console", args);
    EXPECT_TRUE(console->WaitForOutput("listening on http://", 10000)) << console->Err();
    std::smatch m;
    // The match results hold iterators into the searched string, so the output is kept in a named
    // variable that lives as long as m.
    std::string out = console->Out();
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << out;
    port = m.empty() ? 0 : std::stoi(m[1]);
    return console;
}

// Asks the console to end and expects exit code 0 within 10 seconds, so each use also tests an
// orderly shutdown. The pointer is taken by reference and left null; a null one, as after a setup
// that failed before the console started, is accepted.
void StopConsole(BackgroundProgram*& console)
{
    if (console) {
        console->Interrupt();
        EXPECT_EQ(console->Wait(10000), 0) << console->Err();
    }
    delete console;
    console = nullptr;
}

// A browser's requests to the console at a port.
struct Page {
    int port = 0;

    // Each request gets a client of its own. Nothing is remembered between requests, so the
    // session rests entirely on the Cookie and X-CSRF-Token headers the callers pass. A missing
    // answer ends in an empty result after 10 seconds of silence.
    httplib::Client Http() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        return client;
    }
    httplib::Result Login(const std::string& user, const std::string& password) const
    {
        return Http().Post("/api/login", nlohmann::json{{"user", user}, {"password", password}}.dump(),
                           "application/json");
    }
    Browser LoggedIn(const std::string& user, const std::string& password) const
    {
        auto r = Login(user, password);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        Browser b;
        // The EXPECT above records the failure but does not leave the method. Returning here
        // avoids reading a missing answer, and the caller goes on with an empty cookie and token.
        if (!r || r->status != 200)
            return b;
        std::string setCookie = r->get_header_value("Set-Cookie");
        // Keeps the name and value and drops the attributes: "id=abc; HttpOnly; SameSite=Strict"
        // becomes "id=abc". With no semicolon, find gives npos and substr keeps the whole header.
        b.cookie = setCookie.substr(0, setCookie.find(';'));
        b.csrf = nlohmann::json::parse(r->body)["csrf"];
        return b;
    }
    httplib::Result Post(const Browser& b, const std::string& path, const nlohmann::json& body, bool withToken = true,
                         const std::string& origin = "") const
    {
        httplib::Headers headers = {{"Cookie", b.cookie}};
        // Without the token the header is left out altogether, which is a different request from
        // one with an empty or foreign token.
        if (withToken)
            headers.emplace("X-CSRF-Token", b.csrf);
        // An empty origin likewise means that no Origin header is sent, so the ordinary calls of
        // the tests do not name an origin.
        if (!origin.empty())
            headers.emplace("Origin", origin);
        return Http().Post(path.c_str(), headers, body.dump(), "application/json");
    }
    httplib::Result Get(const Browser& b, const std::string& path) const
    {
        return Http().Get(path.c_str(), httplib::Headers{{"Cookie", b.cookie}});
    }
    std::string Metrics(const std::string& authorization) const
    {
        httplib::Headers headers;
        if (!authorization.empty())
            headers.emplace("Authorization", authorization);
        auto r = Http().Get("/metrics", headers);
        // The status comes first on a line of its own, as in "401\n...". Callers compare the first
        // three characters, or cut at the first newline to get the bare metrics text.
        return r ? std::to_string(r->status) + "\n" + r->body : "no answer";
    }
    // The state the page would render; null when refused.
    nlohmann::json State(const Browser& b) const
    {
        auto r = Get(b, "/api/state");
        if (!r || r->status != 200)
            return nullptr;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
        // throw. Callers test is_object(), which is false both for that and for the null above.
        return nlohmann::json::parse(r->body, nullptr, false);
    }
};

// One engine and one console serve all tests of the suite, so what a test leaves behind is there
// for the next: open browser sessions, history, counters and changed passwords. Tests should
// compare with a count taken beforehand, or look for a row of their own, rather than expect fixed
// totals.
class Console : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        ASSERT_TRUE(bed->Start()) << bed->Engine().RunOutput();
        std::string dir = bed->Engine().Directory().Directory();
        // The temporary streams are destroyed at the end of their statements, so both files are
        // written and closed before the console is started with their paths.
        std::ofstream(dir + "/token") << kToken << "\n";
        std::ofstream(dir + "/admin.pw") << "secret\n";
        console = StartConsole(*bed, {"--metrics-token-file", dir + "/token", "--metrics-password-file", dir + "/admin.pw"},
                               port);
        ASSERT_NE(port, 0);
    }
    static void TearDownTestSuite()
    {
        // The console goes first, while the engine it is linked to still runs; the engine's own
        // exit code is checked after that.
        StopConsole(console);
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }

    // Built anew at each call, so it picks up the port that the suite setup filled in.
    static Page Here() { return Page{port}; }
    static httplib::Client Http() { return Here().Http(); }
    static httplib::Result Login(const std::string& user, const std::string& password)
    {
        return Here().Login(user, password);
    }
    static Browser LoggedIn(const std::string& user, const std::string& password)
    {
        return Here().LoggedIn(user, password);
    }
    static httplib::Result Post(const Browser& b, const std::string& path, const nlohmann::json& body,
                                bool withToken = true, const std::string& origin = "")
    {
        return Here().Post(b, path, body, withToken, origin);
    }
    static httplib::Result Get(const Browser& b, const std::string& path) { return Here().Get(b, path); }
    static std::string Metrics(const std::string& authorization) { return Here().Metrics(authorization); }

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
    // The thread is started in the constructor's body, not in the initialiser list. thread_ is
    // declared first, and a thread started there could use lock_, text_ and stop_ before they were
    // constructed.
    explicit EventStream(const Browser& b, int port)
    {
        // The browser and the port are captured by value because the thread goes on after the
        // constructor's arguments are gone.
        thread_ = std::thread([this, b, port] {
            httplib::Client client("127.0.0.1", port);
            // Longer than the 15 seconds within which a keep-alive arrives, so a quiet stream is
            // not taken for a dead one.
            client.set_read_timeout(30, 0);
            // The receiver runs for each piece of data, and returning false ends the transfer. A
            // stop request is therefore noticed when the next piece arrives. Pieces may split an
            // event anywhere, so they are joined in text_ and taken apart later.
            client.Get("/api/events", httplib::Headers{{"Cookie", b.cookie}}, [&](const char* data, size_t size) {
                std::lock_guard<std::mutex> guard(lock_);
                text_.append(data, size);
                return !stop_.load();
            });
        });
    }
    ~EventStream()
    {
        stop_ = true;
        thread_.join(); // the keep-alive comes at the latest after 15 s; the state events sooner
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    // The last state event's data.
    nlohmann::json LastState()
    {
        // Works on a copy, so the reader thread can go on appending while the text is searched.
        std::string text = Text();
        std::size_t at = text.rfind("event: state\ndata: ");
        if (at == std::string::npos)
            return nullptr;
        // The marker is 19 characters long: 12 for "event: state", 1 for the newline and 6 for
        // "data: ". The data runs up to the blank line that closes the event. If the last event
        // has not arrived whole the result is null, even when an earlier one is complete, so
        // callers poll.
        std::size_t start = at + 19, end = text.find("\n\n", start);
        if (end == std::string::npos)
            return nullptr;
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
    // Covers both a null state and text that failed to parse, so pollers can pass in whatever they
    // got.
    if (!state.is_object())
        return nullptr;
    // Looks through every machine and returns the first match. The state is const, and operator[]
    // on a const object requires the key to exist: a state must have "machines" and each machine
    // "sessions". rfind with position 0 tries the start of the text alone, so it is a starts-with
    // test.
    for (const auto& machine : state["machines"])
        for (const auto& session : machine["sessions"])
            if (session["description"].get<std::string>().rfind(prefix, 0) == 0) {
                // The row is copied and given its machine's address, because ending a session
                // takes both the machine and the session number.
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
    // HttpOnly keeps scripts of the page from reading the cookie, and SameSite=Strict keeps the
    // browser from sending it along with requests that come from other sites.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    nlohmann::json session = nlohmann::json::parse(ok->body);
    EXPECT_EQ(session["user"], "Administrator");
    EXPECT_TRUE(session["rights"]["control"].get<bool>());

    // A wrong password and an unknown user must give the same status and text, so the answer does
    // not tell whether the account exists. The third user has a correct password and is turned
    // away by the engine's login check, whose text is passed on.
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
        // A header that is absent reads as an empty string, so this requires that no cookie is set
        // at all on a refusal.
        EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << c.user;
    }
    // A login is a JSON request (a form of another site cannot make one).
    auto form = Http().Post("/api/login", "user=Administrator&password=secret", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    // The user and password are correct, so the content type alone is what gets this request
    // refused.
    EXPECT_EQ(form->status, 415);
    // Nor from a page of another origin.
    auto foreign = Http().Post("/api/login", httplib::Headers{{"Origin", "http://evil.example"}},
                               nlohmann::json{{"user", "Administrator"}, {"password", "secret"}}.dump(),
                               "application/json");
    ASSERT_TRUE(foreign);
    // Here the credentials and the content type are both right, which leaves the Origin header as
    // the reason for the refusal.
    EXPECT_EQ(foreign->status, 403);
    // No password in the console's output.
    EXPECT_EQ(console->Err().find("secret"), std::string::npos) << console->Err();
}

TEST_F(Console, ForcedPasswordChangeOnThePage)
{
    Browser newbie = LoggedIn("Newbie", "old");
    auto session = Get(newbie, "/api/session");
    ASSERT_TRUE(session);
    EXPECT_TRUE(nlohmann::json::parse(session->body)["mustChangePassword"].get<bool>());
    // Commit is an action any user may run, so the 403 comes from the pending password change and
    // not from a missing right. The same action succeeds at the end of the test.
    auto early = Post(newbie, "/api/action", {{"action", "commit"}});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 403);
    // A wrong old password is refused without ending the session: the next request uses the same
    // cookie and token and succeeds.
    auto wrong = Post(newbie, "/api/password", {{"old", "bad"}, {"new", "fresh"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    // This changes the account in the engine the whole suite shares. From here on Newbie logs in
    // with "fresh", so a later test cannot use "old" again.
    auto changed = Post(newbie, "/api/password", {{"old", "old"}, {"new", "fresh"}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200) << changed->body;
    // Sent with the cookie and token from before the change, so no new login is needed to go on.
    auto commit = Post(newbie, "/api/action", {{"action", "commit"}});
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->status, 200) << commit->body;
    // The engine took the new password.
    EXPECT_NO_THROW(bed->Admin("Newbie", "fresh"));
}

TEST_F(Console, StateChangingRequestsNeedTheCsrfToken)
{
    Browser admin = LoggedIn("Administrator", "secret");
    // A second session of the same user. Its token is valid for itself but must not work with the
    // first session's cookie, which shows that tokens belong to sessions and not to users.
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
        // The cookie stays the first session's in every case; the token and the origin are what
        // vary.
        Browser b = admin;
        b.csrf = c.csrf;
        auto r = Post(b, "/api/action", {{"action", "commit"}}, c.token, c.origin);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    }
    // Logging out ends the session (and is itself protected), and with it
    // its engine connection, as the other session sees.
    auto remoteSessions = [&] {
        // Asked through the other session, which stays logged in when the first one goes.
        auto r = Get(other, "/api/state");
        int n = 0;
        // A state that cannot be read counts as -1, which keeps it apart from a real count of
        // zero.
        if (!r || r->status != 200)
            return -1;
        const nlohmann::json state = nlohmann::json::parse(r->body);
        for (const auto& machine : state["machines"])
            for (const auto& session : machine["sessions"])
                n += session["service"] == "Remote Control";
        // Counts the Remote Control sessions over all machines. The comparison binds tighter than
        // +=, so each session adds 1 or 0.
        return n;
    };
    auto noToken = Post(admin, "/api/logout", nlohmann::json::object(), false);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(noToken->status, 403);
    // Earlier tests may have left sessions open, so the check is on the difference: with 4 before
    // the logout, 3 are expected after it. It is polled because the engine may drop the session a
    // little later than the page gets its answer.
    int before = remoteSessions();
    auto out = Post(admin, "/api/logout", nlohmann::json::object());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_TRUE(WaitFor([&] { return remoteSessions() == before - 1; }, 5000)) << before;
    auto after = Get(admin, "/api/state");
    ASSERT_TRUE(after);
    // The cookie itself is unchanged, but the session behind it is gone, so the console treats the
    // browser as not logged in.
    EXPECT_EQ(after->status, 401);
}

TEST_F(Console, LiveStreamShowsATelnetSessionAndTerminatesIt)
{
    Browser admin = LoggedIn("Administrator", "secret");
    EventStream stream(admin, port);
    // A real client at the Telnet proxy, waiting at its host prompt.
    px::SOCKET telnet = ConnectLoopback(bed->TelnetPort());
    ASSERT_GE(telnet, 0);
    // Receiving the first bytes shows that the proxy has taken the session up. They also make the
    // sent count checked further down greater than zero.
    EXPECT_FALSE(RecvSome(telnet, 5000).empty());
    nlohmann::json row;
    // The lambda stores each result in row, so when the wait succeeds row holds the very entry
    // that ended it.
    ASSERT_TRUE(WaitFor([&] { return !(row = SessionRow(stream.LastState(), "Telnet:")).is_null(); }, 5000))
        << stream.Text();
    EXPECT_EQ(row["service"], "Telnet");

    // The action names the session by the machine address that SessionRow added and by its number,
    // which is sent as text.
    auto done = Post(admin, "/api/action",
                     {{"action", "terminate-session"},
                      {"machine", row["machine"]},
                      {"session", std::to_string(row["number"].get<unsigned>())}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    bool closed = false;
    // The test has not closed its own end yet, so a close seen here comes from the other side and
    // proves that the action reached the real connection.
    RecvUntilClosed(telnet, 5000, &closed);
    EXPECT_TRUE(closed);
    px::CloseSocket(telnet);
    // Its traffic reaches the plot's history.
    ASSERT_TRUE(WaitFor([&] {
        nlohmann::json state = stream.LastState();
        if (!state.is_object())
            return false;
        // A minute without Telnet traffic has no such key; value() then gives 0 instead of
        // throwing, and the search goes on.
        for (const auto& minute : state["history"])
            if (minute["byService"].value("Telnet", 0) > 0)
                return true;
        return false;
    })) << stream.Text();
    // The last entry of the ended list is taken to be the newest, which here must be the Telnet
    // session just terminated.
    nlohmann::json ended = stream.LastState()["ended"];
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["service"], "Telnet");
    EXPECT_GT(ended.back()["sent"].get<unsigned long>(), 0u) << ended.dump();
    // A later login sees the console's hour of history (kept across browser sessions).
    Browser later = LoggedIn("Administrator", "secret");
    auto state = Get(later, "/api/state");
    ASSERT_TRUE(state);
    bool booked = false;
    // Read from a plain request of a fresh login, not from the stream, so the history must be kept
    // by the console itself and not by one browser session.
    const nlohmann::json shown = nlohmann::json::parse(state->body);
    for (const auto& minute : shown["history"])
        booked = booked || minute["byService"].value("Telnet", 0) > 0;
    EXPECT_TRUE(booked) << state->body;
    // Logging out ends the stream at once.
    auto out = Post(admin, "/api/logout", nlohmann::json::object());
    ASSERT_TRUE(out);
    // The logout comes last because the checks above read this stream. Its closing event is waited
    // for as text, since LastState looks at state events alone.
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
    // Known actions that Bob has no right to give 403, an action open to every user gives 200, and
    // an unknown action name gives 400, so a refusal and a mistyped request can be told apart.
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
    // The quotes make this match a whole JSON string, so a longer name that merely contains Bob
    // would not do.
    EXPECT_NE(accounts->body.find("\"Bob\""), std::string::npos);
    // Two checks: the Administrator's password must not appear as a value anywhere in the listing,
    // and there must be no field called password either.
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
    // The same page answered the administrator with 200 above, so the 403 depends on the user's
    // rights.
    EXPECT_EQ(Get(bob, "/api/cache")->status, 403);
}

TEST_F(Console, MessageFromThePageReachesAnotherAdministrationClient)
{
    std::unique_ptr<CAdminClient> watcher = bed->Admin("Administrator", "secret", nullptr, "127.0.0.7");
    // The registration has to be complete before the message is sent, or the message could go out
    // while this client is not yet subscribed.
    ASSERT_EQ(watcher->RunCommand(CPXRCPMessage(kRegisterEverything)), kCompleted);
    Browser admin = LoggedIn("Administrator", "secret");
    auto r = Post(admin, "/api/action", {{"action", "message"}, {"machine", "127.0.0.7"}, {"text", "lunch at noon"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    bool got = false;
    CAdminNotification n;
    // At most 50 turns of up to 100 ms, so about 5 seconds when nothing arrives. Other
    // notifications use up a turn and are passed over. A message has to match in both text and
    // sender before the loop ends.
    for (int i = 0; i < 50 && !got; ++i)
        if (watcher->NextNotification(n, 100) && n.message.m_MessageType == kSendMessage)
            got = n.message.m_Param3 == "lunch at noon" && n.message.m_Param2 == "Administrator";
    EXPECT_TRUE(got);
}

TEST_F(Console, RequestFromThePageReachesTheMachinesAdministrators)
{
    std::unique_ptr<CAdminClient> watcher = bed->Admin("Administrator", "secret", nullptr, "127.0.0.6");
    ASSERT_EQ(watcher->RunCommand(CPXRCPMessage(kRegisterEverything)), kCompleted);
    // Any user may ask (command 100).
    Browser bob = LoggedIn("Bob", "bob");
    auto r = Post(bob, "/api/action", {{"action", "request"}, {"machine", "127.0.0.6"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["done"], "Request to 127.0.0.6");
    bool got = false;
    CAdminNotification n;
    // The first parameter is the machine the request came from. That is the console's address,
    // since the console holds the link to the engine; the second is the user logged in on the
    // page.
    for (int i = 0; i < 50 && !got; ++i)
        if (watcher->NextNotification(n, 100) && n.message.m_MessageType == kMachineRequest)
            got = n.message.m_Param1 == "127.0.0.1" && n.message.m_Param2 == "Bob" && n.message.m_Param3.empty();
    EXPECT_TRUE(got);
    // A request to the console's own machine reaches its pages: the scroll shows who asked.
    Browser admin = LoggedIn("Administrator", "secret");
    r = Post(bob, "/api/action", {{"action", "request"}, {"machine", "127.0.0.1"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    nlohmann::json state;
    EXPECT_TRUE(WaitFor([&] {
        state = Here().State(admin);
        if (!state.is_object())
            return false;
        for (const auto& item : state["scroll"])
            if (item["kind"] == "request" && item["title"] == "Bob@127.0.0.1")
                return true;
        return false;
    })) << state.dump();
}

TEST_F(Console, BrowserSessionsEndWithTheirEngineLinkWhenIdle)
{
    // A console of its own whose idle limit is 1.2 s instead of 30 minutes.
    int idlePort = 0;
    BackgroundProgram* idle = StartConsole(*bed, {"--idle-minutes", "0.02"}, idlePort);
    ASSERT_NE(idlePort, 0);
    Page page{idlePort};
    // One browser makes its link's description its own, then goes quiet.
    Browser quiet = page.LoggedIn("Administrator", "secret");
    // Sending this message changes the description of the link to "Pontrix Login: Send message to
    // idle-probe". That text is found nowhere else, so the quiet session can be recognised among
    // the others.
    auto r = page.Post(quiet, "/api/action", {{"action", "message"}, {"machine", "idle-probe"}, {"text", "x"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Another keeps its live view open.
    Browser watching = page.LoggedIn("Administrator", "secret");
    EventStream stream(watching, idlePort);
    // Taken after the message was sent and the second browser logged in, so part of the 1200 ms is
    // already gone. The lower bound checked below is therefore 1000 ms.
    const auto start = std::chrono::steady_clock::now();
    // The row must be seen first. SessionRow also gives null for a state that has not arrived, so
    // without this step the wait for its disappearance could succeed at once.
    ASSERT_TRUE(WaitFor([&] { return !SessionRow(stream.LastState(), "Pontrix Login: Send message to idle-probe").is_null(); },
                        5000))
        << stream.Text();
    // The quiet one's engine session ends (the engine says so), not before the limit.
    ASSERT_TRUE(WaitFor([&] { return SessionRow(stream.LastState(), "Pontrix Login: Send message to idle-probe").is_null(); },
                        10000))
        << stream.Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The browser's session has ended together with its engine link, so its cookie no longer
    // counts as a login.
    auto gone = page.Get(quiet, "/api/state");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 401);
    // The one with the open live view stays logged in past the limit.
    auto kept = page.Get(watching, "/api/session");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200) << kept->body;
    // Stopped while the live view is still open, so an open stream must not hold up the shutdown.
    // It also breaks the connection that the stream's thread reads, which lets that thread end
    // when the stream is destroyed.
    StopConsole(idle);
    // The console of the suite, with the default limit, still knows its sessions.
    Browser admin = LoggedIn("Administrator", "secret");
    // Longer than the 1.2 seconds of the other console, so a limit shared by mistake would show
    // here.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Get(admin, "/api/session")->status, 200);
}

TEST_F(Console, HostileDescriptionStaysText)
{
    Browser admin = LoggedIn("Administrator", "secret");
    // An administration client whose session description carries markup.
    std::unique_ptr<CAdminClient> hostile = bed->Admin("Administrator", "secret", nullptr, "127.0.0.8");
    // Holds the characters that matter in HTML: angle brackets, an ampersand and both kinds of
    // quotes.
    const std::string markup = "<script>alert(1)</script>&\"'";
    // The engine builds the session's description from the command and its first parameter, so a
    // client can put text of its own choice in front of the administrators. The command completes
    // although no such machine exists in the test.
    ASSERT_EQ(hostile->RunCommand(CPXRCPMessage(kSendMessage, markup, "x")), kCompleted);
    std::string body;
    ASSERT_TRUE(WaitFor([&] {
        auto r = Get(admin, "/api/state");
        // The raw body is kept outside the lambda, because the checks below look at the bytes as
        // sent and not at the decoded JSON.
        body = r ? r->body : "";
        nlohmann::json state = nlohmann::json::parse(body, nullptr, false);
        return !SessionRow(state, "Pontrix Login: Send message to " + markup).is_null();
    })) << body;
    // The same text after JSON decoding, but no raw markup characters in what the page reads.
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
    EXPECT_EQ(body.find('>'), std::string::npos) << body;
    EXPECT_NE(body.find("\\u003cscript\\u003e"), std::string::npos) << body;
}

TEST_F(Console, MetricsNeedTheTokenAndCountSessions)
{
    // A request without a token and one with a wrong token are answered alike.
    EXPECT_EQ(Metrics("").substr(0, 3), "401");
    EXPECT_EQ(Metrics("Bearer wrong-token-0123456789abc").substr(0, 3), "401");
    std::string text;
    // Polled, since the figures may not be complete at the first request.
    ASSERT_TRUE(WaitFor([&] {
        text = Metrics(std::string("Bearer ") + kToken);
        return text.find("pontrix_service_up{service=\"Telnet\"} 1") != std::string::npos;
    })) << text;
    // One Telnet session opened and closed by its client.
    px::SOCKET telnet = ConnectLoopback(bed->TelnetPort());
    ASSERT_GE(telnet, 0);
    EXPECT_FALSE(RecvSome(telnet, 5000).empty());
    // This session is ended by its client, whereas the live stream test has one ended by an
    // administrator.
    px::CloseSocket(telnet);
    ASSERT_TRUE(WaitFor([&] {
        text = Metrics(std::string("Bearer ") + kToken);
        // The braces are escaped because they mean repetition in a regular expression. A first
        // digit from 1 to 9 requires a count above zero; an exact 1 would depend on which tests
        // ran before.
        return std::regex_search(text, std::regex(R"(pontrix_sessions_ended_total\{service="Telnet"\} [1-9])"));
    })) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(pontrix_service_bytes_total\{service="Telnet",direction="sent"\} [1-9])")))
        << text;
    EXPECT_NE(text.find("pontrix_user_bytes_total{user="), std::string::npos) << text;

    // A real Prometheus parser reads it.
    std::string dir = bed->Engine().Directory().Directory();
    // Cuts off the status line that Metrics puts in front; with "200" as its first line the text
    // would not be the console's own output.
    std::ofstream(dir + "/metrics.txt") << text.substr(text.find('\n') + 1);
    // With -c the arguments after the program text start at sys.argv[1], here the path of the
    // metrics file. A text the parser rejects raises an exception, so Python ends with a code
    // other than 0.
    ProgramResult check = RunProgram("/usr/bin/python3",
                                     {"-c",
                                      "import sys\n"
                                      "try:\n from prometheus_client.parser import text_string_to_metric_families\n"
                                      "except ImportError:\n sys.exit(77)\n"
                                      "names=[f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]\n"
                                      "print(' '.join(names))\n",
                                      dir + "/metrics.txt"});
    // 77 is what the small program returns when the parser module cannot be imported. That skips
    // the rest of the test, while any other code except 0 is a failure.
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
    // Both the browser and its driver must be there and executable; otherwise the test is skipped
    // and not failed.
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    // An administration session whose description carries markup.
    const std::string markup = "<img src=x onerror=alert(1)><script>alert(2)</script>";
    std::unique_ptr<CAdminClient> hostile = bed->Admin("Administrator", "secret", nullptr, "127.0.0.9");
    ASSERT_EQ(hostile->RunCommand(CPXRCPMessage(kSendMessage, markup, "x")), kCompleted);
    // The script is given the page's address, the Telnet port and the description with its markup,
    // and reports its result through the exit code.
    ProgramResult r = RunProgram("/usr/bin/python3",
                                 {std::string(PONTRIX_SOURCE_DIR) + "/tests/console/browser/console_page.py",
                                  "http://127.0.0.1:" + std::to_string(port) + "/",
                                  std::to_string(bed->TelnetPort()), "Send message to " + markup});
    if (r.exitCode == 77)
        GTEST_SKIP() << "selenium or chromium is not usable: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

} // namespace

// ---- the dialer's profiles ----------------------------------------------------------------------

namespace {

// An engine whose dial-up library is the simulated one, with two profiles.
class ConsoleDialer : public ::testing::Test {
protected:
    // Everything the dialer needs is put in place before the engine starts: the library, the phone
    // book and the two profiles.
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        EngineTestBed& engine = bed->Engine();
        // The link gives the simulated library the name librasapi32.so in the engine's own
        // directory.
        std::filesystem::create_symlink(std::string(PONTRIX_PROGRAM_DIR) + "/librasapi32-sim.so",
                                        engine.Directory().Directory() + "/librasapi32.so");
        const std::string ras = engine.Directory().Machine() + "/ras";
        std::filesystem::create_directories(ras);
        std::ofstream(ras + "/phonebook.ini") << "[Provider]\nAnswerAfterMs=100\n[Backup]\n";
        engine.SetText("Dialer\\Profiles\\Provider", "ProfileName", "Provider");
        engine.SetText("Dialer\\Profiles\\Provider", "Username", "alice");
        // Stored in scrambled form. The tests look for the clear text "dial-secret" in what the
        // console sends, and it must not be there.
        engine.SetText("Dialer\\Profiles\\Provider", "Password", ScramblePassword("dial-secret"));
        engine.SetText("Dialer\\Profiles\\Backup", "ProfileName", "Backup");
        engine.SetText("Dialer\\Profiles\\Backup", "Username", "bert");
        // Backup has this switched off and is listed as not enabled; Provider leaves it unset and
        // is listed as enabled.
        engine.SetDWORD("Dialer\\Profiles\\Backup", "AutoConnect", 0);
        engine.SetDWORD("Dialer", "LogOptions", 3);
        ASSERT_TRUE(bed->Start()) << engine.RunOutput();
        // Waits until the dialer's thread has reported its start, so that no test asks for a dial
        // before it runs.
        ASSERT_TRUE(engine.WaitForLog("Dialer", "\tDebug:\tDialer thread started\r\n")) << engine.Log("Dialer");
        std::string dir = engine.Directory().Directory();
        std::ofstream(dir + "/token") << kToken << "\n";
        std::ofstream(dir + "/admin.pw") << "secret\n";
        // StartConsole writes the port straight into the shared page object, whose port is 0 until
        // then.
        console = StartConsole(*bed, {"--metrics-token-file", dir + "/token", "--metrics-password-file", dir + "/admin.pw"},
                               page.port);
        ASSERT_NE(page.port, 0);
    }
    static void TearDownTestSuite()
    {
        StopConsole(console);
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }

    // The profile row of that name in a state; null when there is none.
    static nlohmann::json Profile(const nlohmann::json& state, const std::string& name)
    {
        // Null for a missing state as well as for an unknown name, so a wait can go on polling in
        // both cases.
        if (!state.is_object())
            return nullptr;
        for (const auto& row : state["dialerProfiles"])
            if (row["name"] == name)
                return row;
        return nullptr;
    }

    static RemoteAdminTestBed* bed;
    static BackgroundProgram* console;
    static Page page;
};
RemoteAdminTestBed* ConsoleDialer::bed = nullptr;
BackgroundProgram* ConsoleDialer::console = nullptr;
Page ConsoleDialer::page;

TEST_F(ConsoleDialer, ProfilesAreListedWithTheirSettingsNeverThePassword)
{
    Browser admin = page.LoggedIn("Administrator", "secret");
    nlohmann::json state = page.State(admin);
    nlohmann::json provider = Profile(state, "Provider");
    ASSERT_FALSE(provider.is_null()) << state.dump();
    EXPECT_EQ(provider["entry"], "Provider");
    EXPECT_EQ(provider["user"], "alice");
    EXPECT_EQ(provider["enabled"], true);
    // The setup wrote no value for the retries or for the disconnect time, so 3 and 180 are the
    // defaults.
    EXPECT_EQ(provider["retries"], 3);
    EXPECT_EQ(provider["disconnectAfter"], 180);
    nlohmann::json backup = Profile(state, "Backup");
    ASSERT_FALSE(backup.is_null()) << state.dump();
    EXPECT_EQ(backup["user"], "bert");
    EXPECT_EQ(backup["enabled"], false);
    // The listing asked anew gives the same rows.
    auto listed = page.Get(admin, "/api/dialer");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    nlohmann::json rows = nlohmann::json::parse(listed->body);
    // Exactly the two profiles of the setup, ordered by name although Provider was written first.
    // This holds as long as the test runs before the one that adds a third profile to the same
    // engine.
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "Backup");
    EXPECT_EQ(rows[1]["name"], "Provider");
    for (const std::string& body : {listed->body, state.dump()}) {
        EXPECT_EQ(body.find("dial-secret"), std::string::npos);
        // Leaving out the first letter catches both "Password" and "password".
        EXPECT_EQ(body.find("assword"), std::string::npos);
    }
    // A user without the dialer right gets no profiles and no listing.
    Browser bob = page.LoggedIn("Bob", "bob");
    nlohmann::json bobState = page.State(bob);
    // A missing right does not take the whole state away from Bob: he still gets an object, with
    // an empty list of profiles.
    ASSERT_TRUE(bobState.is_object());
    EXPECT_TRUE(bobState["dialerProfiles"].empty()) << bobState.dump();
    auto refused = page.Get(bob, "/api/dialer");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    // Hiding the profiles is not enough, so the action is tried with a profile name that does
    // exist.
    EXPECT_EQ(page.Post(bob, "/api/action", {{"action", "dial"}, {"profile", "Provider"}})->status, 403);
}

TEST_F(ConsoleDialer, DialAndHangUpFromThePageShowTheProfilesState)
{
    Browser admin = page.LoggedIn("Administrator", "secret");
    EventStream stream(admin, page.port);
    auto r = page.Post(admin, "/api/action", {{"action", "dial"}, {"profile", "Provider"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    nlohmann::json row;
    ASSERT_TRUE(WaitFor([&] {
        row = Profile(stream.LastState(), "Provider");
        // The type is tested first because value() throws on anything but an object, and row is
        // null until a state with the profile arrives.
        return row.is_object() && row.value("state", "") == "on line";
    })) << stream.Text() << bed->Engine().Log("Dialer");
    EXPECT_EQ(row["status"], "On line to Provider");
    // The settings from the listing stay beside the live state.
    EXPECT_EQ(row["user"], "alice");
    // The metrics say so too.
    std::string metrics;
    EXPECT_TRUE(WaitFor([&] {
        metrics = page.Metrics(std::string("Bearer ") + kToken);
        return metrics.find("pontrix_dialer_profile_up{profile=\"Provider\"} 1") != std::string::npos;
    })) << metrics;

    // The page may show the profile on line before the dialer has finished with the dial. The
    // hang-up is sent after the log reports success, so the two do not overlap.
    ASSERT_TRUE(bed->Engine().WaitForLog("Dialer", "\tDebug:\tDial (Provider) succeeded\r\n"));
    r = page.Post(admin, "/api/action", {{"action", "hang-up"}, {"profile", "Provider"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(WaitFor([&] {
        row = Profile(stream.LastState(), "Provider");
        return row.is_object() && row.value("status", "") == "Disconnected from Provider";
    })) << stream.Text() << bed->Engine().Log("Dialer");
    // Read from the same row that ended the wait, so the state and the status text must have
    // changed together.
    EXPECT_EQ(row["state"], "off line");
}

TEST_F(ConsoleDialer, AProfileAddedByAnotherAdministratorAppearsLive)
{
    Browser admin = page.LoggedIn("Administrator", "secret");
    EventStream stream(admin, page.port);
    // A state with the known profiles must be there first. The new profile then has to arrive as a
    // later event and cannot come from the stream's opening state.
    ASSERT_TRUE(WaitFor([&] { return !Profile(stream.LastState(), "Provider").is_null(); })) << stream.Text();
    // Another administration client adds a profile (command 62, announced with the dialer).
    auto other = bed->Admin("Administrator", "secret");
    CDialer dialer;
    std::vector<std::uint8_t> bytes;
    // The second argument runs inside the command's exchange, after the engine has granted it and
    // before the closing reply; the object has to be read there to keep the link in step.
    ASSERT_EQ(other->RunCommand(CPXRCPMessage(kRetrieveDialer), [&] { bytes = other->ReceivePayload(); }), kCompleted);
    {
        // The archive reads from the buffer, so bytes has to stay alive and unchanged while the
        // dialer loads.
        px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
        dialer.Serialize(ar);
    }
    auto third = std::make_unique<CDialerProfile>();
    third->m_Name = "Third";
    third->m_ProfileName = "Third entry";
    third->m_Username = "carol";
    // The dialer takes over the profile, and third is empty afterwards.
    dialer.AddProfile(std::move(third));
    // The command carries the whole dialer, which is why the current one was fetched and extended;
    // a fresh one would hold nothing but the new profile. The third profile stays in the shared
    // engine for the tests that follow.
    ASSERT_EQ(other->RunCommand(CPXRCPMessage(kModifyDialer), [&] { other->SendObject(dialer); }), kCompleted);
    nlohmann::json row;
    ASSERT_TRUE(WaitFor([&] { return !(row = Profile(stream.LastState(), "Third")).is_null(); })) << stream.Text();
    // The key "Third" and the phone book entry "Third entry" differ on purpose, so a mix-up of the
    // two fields would show.
    EXPECT_EQ(row["entry"], "Third entry");
    EXPECT_EQ(row["user"], "carol");
    // The profile that was there before must still be listed after the update.
    EXPECT_FALSE(Profile(stream.LastState(), "Provider").is_null());
}

TEST_F(ConsoleDialer, ProfilesOnThePageInAHeadlessBrowser)
{
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    ProgramResult r = RunProgram("/usr/bin/python3",
                                 {std::string(PONTRIX_SOURCE_DIR) + "/tests/console/browser/console_dialer_page.py",
                                  "http://127.0.0.1:" + std::to_string(page.port) + "/"});
    if (r.exitCode == 77)
        GTEST_SKIP() << "selenium or chromium is not usable: " << r.err;
    // The dialer's log is added to the failure text, because the page's behaviour depends on what
    // the dialer did.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << bed->Engine().Log("Dialer");
}

} // namespace
