// pontrix-admin, the real binary, against a running engine: every group of
// subcommands, --json, the exit codes, export-config / import-config.

#include "RemoteAdminTestBed.h"

#include "support/ChildProcess.h"
#include "support/Loopback.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the pontrix-admin binary as a child process against one engine shared by the whole suite.
// Whatever a test leaves in that engine is seen by the tests after it, so accounts and locations
// are removed again at the end of the test that adds them. ExportImportRoundTrip, for one, counts
// on an empty location list.
class PontrixAdmin : public ::testing::Test {
protected:
    // The password files end in a newline while the seeded passwords do not, so the tool has to
    // leave the line end out of the password for the logins to work.
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        ASSERT_TRUE(bed->Start()) << bed->Engine().RunOutput();
        dir = bed->Engine().Directory().Directory();
        WriteFile(dir + "/admin.pw", "secret\n");
        WriteFile(dir + "/bob.pw", "bob\n");
        WriteFile(dir + "/new.pw", "carol-pass\n");
    }
    // The engine is stopped before the bed is deleted, so that its exit code can be checked and
    // its output still printed with a failure.
    static void TearDownTestSuite()
    {
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }
    static void WriteFile(const std::string& path, const std::string& text)
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a child process opens the file.
        std::ofstream(path) << text;
    }
    // pontrix-admin with the administrator's password file and args.
    ProgramResult Admin(std::vector<std::string> args, const std::string& passwordFile = "admin.pw",
                        const std::string& user = "Administrator")
    {
        // The connection options go in front of the subcommand. Admin({"commit"}) thus runs:
        // --port N --user Administrator --password-file dir/admin.pw commit.
        std::vector<std::string> all = {"--port", std::to_string(bed->RemotePort()), "--user", user,
                                        "--password-file", dir + "/" + passwordFile};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(bed->Engine().Directory().Program("pontrix-admin"), all);
    }
    // Puts --json in front of the subcommand and parses standard output. A wrong exit code is
    // recorded without stopping here; output that is not JSON makes parse() throw, which fails the
    // test. The arguments are taken by value, so the caller's list stays as it was.
    nlohmann::json Json(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--json");
        ProgramResult r = Admin(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }
    // Returns the first row whose column holds the value, or a JSON null that callers test with
    // is_null(). A row without the column counts as holding an empty text, so it cannot match a
    // value that is not empty.
    static nlohmann::json Row(const nlohmann::json& rows, const std::string& column, const std::string& value)
    {
        for (const auto& row : rows)
            if (row.value(column, "") == value)
                return row;
        return nullptr;
    }

    // Static because the framework makes a new fixture object for every test, while the engine and
    // its directory have to outlive them all.
    static RemoteAdminTestBed* bed;
    static std::string dir;
};
RemoteAdminTestBed* PontrixAdmin::bed = nullptr;
std::string PontrixAdmin::dir;

// Scripts rely on these codes: 0 for completed, 2 for refused by the engine, 3 for a failed login,
// 4 for no link and 64 for a command line the tool does not take. Code 1, a command that failed,
// is covered by the tests below.
TEST_F(PontrixAdmin, ExitCodesTellFailuresApart)
{
    struct Case {
        std::vector<std::string> args;
        std::string passwordFile;
        std::string user;
        int exit;
    } cases[] = {
        {{"commit"}, "admin.pw", "Administrator", 0},
        {{"shutdown"}, "bob.pw", "Bob", 2},              // refused
        {{"commit"}, "bob.pw", "Administrator", 3},       // wrong password
        {{"commit"}, "admin.pw", "Nobody", 3},            // no such user
        {{"user", "del", "Nobody"}, "admin.pw", "Administrator", 0},
        {{"dial", "Office"}, "admin.pw", "Administrator", 0}, // no such profile: nothing done, completed
        {{"service", "set", "Telnet", "colour=red"}, "admin.pw", "Administrator", 64},
        {{"no-such-subcommand"}, "admin.pw", "Administrator", 64},
    };
    for (const Case& c : cases) {
        ProgramResult r = Admin(c.args, c.passwordFile, c.user);
        // The first word of the command goes into the message, because the loop alone would not
        // show which case went wrong.
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0] << ": " << r.out << r.err;
    }
    // No engine listening: a link error.
    std::uint16_t closed = FreeLoopbackPort();
    // Calls RunProgram directly, since Admin() would fill in the port of the running engine. The
    // missing --user makes no difference here: the connection fails before any login.
    ProgramResult r = RunProgram(bed->Engine().Directory().Program("pontrix-admin"),
                                 {"--port", std::to_string(closed), "--password-file", dir + "/admin.pw", "commit"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
}

// Follows one account and one group from creation to deletion. The steps build on each other, so
// those that change the engine are mostly ASSERTs, and the last ones restore the account list.
TEST_F(PontrixAdmin, UsersAndGroups)
{
    ASSERT_EQ(Admin({"user", "add", "Carol", "--real-name", "Carol C", "--new-password-file", dir + "/new.pw",
                     "--group", "Users"})
                  .exitCode,
              0);
    // This listing holds groups as well as users, which is why the group "Users" can be looked up
    // in it below.
    nlohmann::json users = Json({"users"});
    nlohmann::json carol = Row(users, "name", "Carol");
    ASSERT_FALSE(carol.is_null()) << users.dump();
    EXPECT_EQ(carol["real name"], "Carol C");
    EXPECT_NE(Row(users, "name", "Users")["members"].get<std::string>().find("Carol"), std::string::npos);
    // Carol logs in with the password the file gave.
    EXPECT_NO_THROW(bed->Admin("Carol", "carol-pass"));

    ASSERT_EQ(Admin({"user", "set", "Carol", "description=Accounts", "enabled=no"}).exitCode, 0);
    // The show subcommand for a user gives one row per setting, with the columns "setting" and
    // "value", and flags are spelled as yes or no.
    nlohmann::json shown = Json({"user", "show", "Carol"});
    EXPECT_EQ(Row(shown, "setting", "enabled")["value"], "no");
    EXPECT_EQ(Row(shown, "setting", "description")["value"], "Accounts");
    // The modification kept her password (only the description and the flag changed).
    ASSERT_EQ(Admin({"user", "set", "Carol", "enabled=yes"}).exitCode, 0);
    // Admin() throws unless the login completes, so the account had to be enabled again before the
    // password could be put to the test.
    EXPECT_NO_THROW(bed->Admin("Carol", "carol-pass"));
    // Passwords never come from the command line.
    EXPECT_EQ(Admin({"user", "set", "Carol", "password=x"}).exitCode, 64);

    ASSERT_EQ(Admin({"group", "add", "Staff", "--description", "the staff", "--member", "Carol"}).exitCode, 0);
    // Both changes go in one call. Staff starts with Carol alone, gains Bob and loses Carol, so
    // the member text has to be exactly "Bob" afterwards.
    ASSERT_EQ(Admin({"group", "set", "Staff", "add-member=Bob", "remove-member=Carol"}).exitCode, 0);
    nlohmann::json staff = Json({"group", "show", "Staff"});
    ASSERT_EQ(staff.size(), 1u);
    EXPECT_EQ(staff[0]["members"], "Bob");
    // An account that exists cannot be added again; a built-in one not deleted.
    EXPECT_EQ(Admin({"group", "add", "Carol"}).exitCode, 1);
    // The two failures differ: adding a group under a user's name fails with 1, as users and
    // groups share one set of names, while deleting a built-in account is refused with 2.
    EXPECT_EQ(Admin({"user", "del", "Guest"}).exitCode, 2);
    ASSERT_EQ(Admin({"group", "del", "Staff"}).exitCode, 0);
    ASSERT_EQ(Admin({"user", "del", "Carol"}).exitCode, 0);
    users = Json({"users"});
    EXPECT_TRUE(Row(users, "name", "Carol").is_null());
    EXPECT_TRUE(Row(users, "name", "Staff").is_null());
}

// Takes the seeded Telnet proxy through stop and start, then adds a second service and checks that
// it listens.
TEST_F(PontrixAdmin, ServicesStartStopAndShow)
{
    nlohmann::json services = Json({"services"});
    nlohmann::json telnet = Row(services, "name", RemoteAdminTestBed::kTelnet);
    ASSERT_FALSE(telnet.is_null()) << services.dump();
    EXPECT_EQ(telnet["type"], "CTelnetService");
    EXPECT_EQ(telnet["state"], "running");
    // The port is text in the JSON, not a number, hence the conversion.
    EXPECT_EQ(telnet["port"], std::to_string(bed->TelnetPort()));

    ProgramResult stop = Admin({"service", "stop", RemoteAdminTestBed::kTelnet});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.out.find("Stop service Telnet (stopped)"), std::string::npos) << stop.out;
    // The state is read from a new listing, so it shows what the engine holds and not what the
    // stop command printed.
    EXPECT_EQ(Row(Json({"services"}), "name", RemoteAdminTestBed::kTelnet)["state"], "stopped");
    EXPECT_EQ(Admin({"service", "start", RemoteAdminTestBed::kTelnet}).exitCode, 0);
    // Unlike the show subcommand for a user, this one gives a single object whose fields are read
    // directly.
    nlohmann::json shown = Json({"service", "show", RemoteAdminTestBed::kTelnet});
    EXPECT_EQ(shown["state"], "running");
    EXPECT_EQ(shown["interface"], "127.0.0.1");

    // A new service, listening at once.
    std::uint16_t port = FreeLoopbackPort();
    ProgramResult add = Admin({"service", "add", "Telnet2", "--type", "CTelnetService", "--port",
                               std::to_string(port), "--interface", "127.0.0.1"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    EXPECT_EQ(Row(Json({"services"}), "name", "Telnet2")["state"], "running");
    // A real connection proves that the port is open by the time the add command has returned;
    // there is no waiting here.
    px::SOCKET c = ConnectLoopback(port);
    EXPECT_NE(c, px::INVALID_SOCKET);
    if (c != px::INVALID_SOCKET)
        px::CloseSocket(c);
    // The name is taken, so the add fails with 1. In the next line CUser is not a service type,
    // which ends with 64 like other wrong arguments.
    EXPECT_EQ(Admin({"service", "add", "Telnet2", "--type", "CTelnetService", "--port", "1"}).exitCode, 1);
    EXPECT_EQ(Admin({"service", "add", "X", "--type", "CUser", "--port", "1"}).exitCode, 64);
    // Telnet2 is stopped but not deleted, so it stays in the shared engine's service list for the
    // tests that follow.
    EXPECT_EQ(Admin({"service", "stop", "Telnet2"}).exitCode, 0);
}

TEST_F(PontrixAdmin, RightsLocationsSessionsAndCache)
{
    nlohmann::json rights = Json({"rights"});
    // Eleven rights have the indexes 0 to 10, and the type of the last one equals its index.
    ASSERT_EQ(rights.size(), 11u);
    EXPECT_EQ(rights[10]["right"], "SystemRights\\Shutdown");
    EXPECT_EQ(rights[10]["type"], "10");
    EXPECT_EQ(rights[10]["recipients"], "Administrators");

    ASSERT_EQ(Admin({"location", "add", "10.9.*", "Bob"}).exitCode, 0);
    ASSERT_EQ(Admin({"location", "add", "10.8.*", "Guest"}).exitCode, 0);
    // Locations are an ordered list. After the two adds it is 10.9.*, 10.8.*; moving 10.8.* up by
    // one puts it first.
    ASSERT_EQ(Admin({"location", "up", "10.8.*"}).exitCode, 0);
    nlohmann::json locations = Json({"locations"});
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations[0]["pattern"], "10.8.*");
    // The location is found by its old pattern and renamed in the same call, so the later commands
    // have to use 10.7.*.
    ASSERT_EQ(Admin({"location", "set", "10.9.*", "user=Guest", "pattern=10.7.*"}).exitCode, 0);
    locations = Json({"locations"});
    EXPECT_EQ(Row(locations, "pattern", "10.7.*")["user"], "Guest");
    EXPECT_EQ(Admin({"location", "add", "../x", "Bob"}).exitCode, 1);
    // Both entries go, because the export test expects to find its own location as the only one.
    ASSERT_EQ(Admin({"location", "del", "10.7.*"}).exitCode, 0);
    ASSERT_EQ(Admin({"location", "del", "10.8.*"}).exitCode, 0);
    EXPECT_TRUE(Json({"locations"}).empty());

    // The listing shows the tool's own session.
    nlohmann::json sessions = Json({"sessions"});
    EXPECT_FALSE(Row(sessions, "machine", "127.0.0.1").is_null()) << sessions.dump();

    nlohmann::json cache = Json({"cache", "show"});
    ASSERT_FALSE(Row(cache, "setting", "days-volatile").is_null()) << cache.dump();
    ASSERT_EQ(Admin({"cache", "set", "days-volatile=3"}).exitCode, 0);
    // Read back through a second run of the tool, so the value comes from the engine. It stays at
    // 3 for the rest of the suite.
    EXPECT_EQ(Row(Json({"cache", "show"}), "setting", "days-volatile")["value"], "3");
    EXPECT_EQ(Admin({"cache", "purge"}).exitCode, 0);
    EXPECT_EQ(Admin({"cache", "rebuild"}).exitCode, 0);
    EXPECT_EQ(Admin({"cache", "remove", "http://example.org/"}).exitCode, 0);
}

TEST_F(PontrixAdmin, MessageReachesTheWatchOfThatMachine)
{
    // A watch on 127.0.0.1 (the tool's own address) for a few seconds.
    BackgroundProgram watch(bed->Engine().Directory().Program("pontrix-admin"),
                            {"--port", std::to_string(bed->RemotePort()), "--password-file", dir + "/admin.pw",
                             "--json", "watch", "--for", "6"});
    // The message may be sent only once the engine has logged the watch's registration; sent
    // earlier, it could pass before the watch listens.
    ASSERT_TRUE(WaitFor([&] { return bed->Engine().Log(RemoteAdminTestBed::kRemote).find("Register for everything") !=
                                     std::string::npos; }));
    EXPECT_EQ(Admin({"message", "127.0.0.1", "coffee is ready"}).exitCode, 0);
    EXPECT_TRUE(watch.WaitForOutput("coffee is ready", 10000)) << watch.Out() << watch.Err();
    // The watch ends by itself after its six seconds. Waiting for that also makes its output
    // complete for the check that follows.
    EXPECT_EQ(watch.Wait(20000), 0) << watch.Err();
    // The watch also saw the sender's session come and go.
    EXPECT_NE(watch.Out().find("\"type\":76"), std::string::npos) << watch.Out();
}

// Exports the configuration, changes one location, one user and one service, and lets the import
// find and undo all three.
TEST_F(PontrixAdmin, ExportImportRoundTrip)
{
    const std::string file = dir + "/config.json";
    ProgramResult exported = Admin({"export-config", file});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Only the owner may read the
    // file, because it holds what is needed to restore the accounts' passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unchanged engine: nothing differs.
    ProgramResult same = Admin({"import-config", file});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    EXPECT_NE(same.out.find("nothing differs"), std::string::npos) << same.out;

    // A change, then a dry run names it and changes nothing; --apply brings it back.
    ASSERT_EQ(Admin({"location", "add", "10.6.*", "Bob"}).exitCode, 0);
    ASSERT_EQ(Admin({"user", "set", "Bob", "description=changed"}).exitCode, 0);
    ASSERT_EQ(Admin({"service", "set", RemoteAdminTestBed::kTelnet, "description=changed"}).exitCode, 0);
    // Without --apply the import only lists the differences, one row for each, and still ends with
    // 0.
    ProgramResult dry = Admin({"--json", "import-config", file});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    nlohmann::json changes = nlohmann::json::parse(dry.out);
    EXPECT_FALSE(Row(changes, "section", "locations").is_null()) << dry.out;
    EXPECT_FALSE(Row(changes, "name", "Bob").is_null()) << dry.out;
    EXPECT_FALSE(Row(changes, "name", RemoteAdminTestBed::kTelnet).is_null()) << dry.out;
    // The added location is still there, so the dry run did not touch the engine.
    EXPECT_EQ(Json({"locations"}).size(), 1u);

    ProgramResult applied = Admin({"import-config", file, "--apply"});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    EXPECT_TRUE(Json({"locations"}).empty());
    // This is the text SeedUser() gave the account, "test account " plus the name.
    EXPECT_EQ(Row(Json({"users"}), "name", "Bob")["description"], "test account Bob");
    nlohmann::json telnet = Row(Json({"services"}), "name", RemoteAdminTestBed::kTelnet);
    EXPECT_EQ(telnet["description"], "Telnet proxy under test");
    // The state is polled, so the proxy need not be running again at the moment the import
    // returns.
    EXPECT_TRUE(WaitFor([&] { return Row(Json({"services"}), "name", RemoteAdminTestBed::kTelnet)["state"] == "running"; }));
    // Passwords came back with the accounts.
    EXPECT_NO_THROW(bed->Admin("Bob", "bob"));
    // The file exists and can be read, but its content "secret" is no JSON configuration, which
    // counts as wrong usage.
    EXPECT_EQ(Admin({"import-config", dir + "/admin.pw"}).exitCode, 64);
}

} // namespace
