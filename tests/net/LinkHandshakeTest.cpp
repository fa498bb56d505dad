// The link login: message forms, every verdict and refusal of both ends
// (over a memory transport, so each case is exact and quick), then whole
// logins between X1Sockets on loopback with the accounts in a real account
// database, and the enciphered traffic that follows.

#include "net/LinkAccountLookup.h"
#include "net/LinkHandshake.h"
#include "net/MD5.h"
#include "net/X1Socket.h"

#include "config/RegistryAccess.h"
#include "platform/Sockets.h"
#include "policy/GroupMemberDatabase.h"

#include "support/MachineEnvironment.h"
#include "support/MemoryTransport.h"
#include "support/TestThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The limit for the tests' own receives; it is separate from the 5000 that the handshake passes to
// its transport, which the tests check as a literal.
constexpr std::uint32_t kWait = 5000;
using Bytes = std::vector<std::uint8_t>;
using Settings = CLinkHandshake::ServerSettings;

// Called for its effect: the initialiser runs before main, so the machine environment is in place
// before the first test touches the registry.
const bool g_machine = UseProgramMachine();

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stands in for the account database. It compares names exactly, so "Bob" is unknown, and it
// returns the plain password because the server has to compute the digest of challenge and
// password itself.
std::optional<std::string> TestAccounts(const std::string& name)
{
    if (name == "bob")
        return std::string("secret");
    if (name == "alice")
        return std::string("wonder");
    return std::nullopt;
}

// The login of a client answering challenge "42", with the fields a case
// wants to spoil.
struct LoginBytes {
    std::uint8_t type = 2;
    std::uint32_t port = 4321;
    std::string user = "bob";
    std::string password = "secret";
    std::uint8_t v1 = 1, v2 = 3, command = 2;

    // Builds a correct message first and then overwrites single bytes: 1 and 2 hold the version
    // and 8 the command. The length byte and the digest stay right, so a refusal comes from the
    // spoiled field alone. The digest holds only for challenge "42", the one RunServer gives the
    // server.
    Bytes Build() const
    {
        Bytes m = CLinkHandshake::LoginMessage(type, port, user, CMD5::DigestTextOf("42" + password));
        m[1] = v1;
        m[2] = v2;
        m[8] = command;
        return m;
    }
};

// The defaults describe a type 2 server that looks users up. Mode 1 makes it accept just the user
// and password given here.
Settings Server(std::uint8_t type = 2, bool direct = false, std::uint32_t mode = 0, std::string user = {},
                std::string password = {})
{
    return Settings{type, direct, mode, std::move(user), std::move(password)};
}

struct ServerRun {
    // Server returns normally on acceptance, so the preset 4 stays; it is also the number the
    // accepting verdict carries.
    int code = CLinkHandshake::kAccepted; // the raised code, or 4 when accepted
    std::string text;
    CLinkHandshake::Result result;
    Bytes afterChallenge; // what the server sent after its challenge
    std::vector<std::uint32_t> timeouts;
};

ServerRun RunServer(const Settings& settings, const Bytes& fromClient, std::uint16_t peerPort = 4321)
{
    // The whole login is queued before the server has sent its challenge. That works because the
    // challenge is fixed, so the client's answer is known in advance.
    MemoryTransport t(fromClient);
    t.peerPort = peerPort;
    ServerRun run;
    try {
        run.result = CLinkHandshake::Server(t, settings, &TestAccounts, "42");
    } catch (const X1SocketException& e) {
        run.code = e.GetCode();
        run.text = e.GetText();
    }
    Bytes challenge = CLinkHandshake::ChallengeMessage("42");
    EXPECT_GE(t.output.size(), challenge.size());
    EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), t.output.begin()));
    // The challenge is taken off the front, which leaves either a verdict or nothing for the cases
    // to compare.
    run.afterChallenge.assign(t.output.begin() + static_cast<std::ptrdiff_t>(challenge.size()), t.output.end());
    run.timeouts = t.timeouts;
    return run;
}

} // namespace

// ---- message forms -----------------------------------------------------------------

TEST(LinkMessages, ChallengeOfTwoDigitsIsEightBytes)
{
    // The first byte, 7, counts the bytes after itself. Then come version 1 and 3, a zero, the
    // message byte 1, the digits and a closing zero.
    EXPECT_EQ(CLinkHandshake::ChallengeMessage("42"), (Bytes{7, 1, 3, 0, 1, '4', '2', 0}));
}

TEST(LinkMessages, LoginCarriesTypePortCommandNameAndDigest)
{
    std::string digest = CMD5::DigestTextOf("42secret");
    Bytes m = CLinkHandshake::LoginMessage(2, 0x0001D431, "bob", digest);
    // After the length byte come 8 fixed bytes, the name and the digest, each of the two with a
    // closing zero. For "bob" and a digest of 32 characters that is 8 + 4 + 33 = 45, the same as 3
    // + 32 + 10. The port takes four bytes, lowest first: 0x0001D431 becomes 31 D4 01 00.
    Bytes expected{static_cast<std::uint8_t>(3 + digest.size() + 10), 1, 3, 2, 0x31, 0xD4, 0x01, 0x00, 2, 'b', 'o', 'b', 0};
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.push_back(0);
    EXPECT_EQ(m, expected);
}

TEST(LinkMessages, VerdictIsFiveBytes)
{
    // The result is the last of the four bytes that the length counts, so every code must fit in
    // one byte.
    EXPECT_EQ(CLinkHandshake::VerdictMessage(4), (Bytes{4, 1, 3, 0, 4}));
    EXPECT_EQ(CLinkHandshake::VerdictMessage(108), (Bytes{4, 1, 3, 0, 108}));
}

TEST(LinkMessages, LoginLongerThanItsLengthByteIsRefused)
{
    std::string digest(32, 'f');
    // 8 + 214 + 33 = 255 is the most a length byte can state. One more character gives 256, which
    // would wrap to 0, so the message is refused instead.
    EXPECT_EQ(CLinkHandshake::LoginMessage(2, 1, std::string(213, 'u'), digest)[0], 255);
    try {
        CLinkHandshake::LoginMessage(2, 1, std::string(214, 'u'), digest);
        FAIL() << "no exception";
    } catch (const X1SocketException& e) {
        // Code 0 marks a refusal made locally that has no protocol number; its text tells what
        // went wrong.
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_EQ(e.GetText(), CLinkHandshake::kUserNameTooLongText);
    }
}

TEST(LinkMessages, ChallengesAreRandomDecimalNumbers)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string c = CLinkHandshake::NewChallenge();
        ASSERT_FALSE(c.empty());
        // The largest 32-bit value, 4294967295, has ten digits.
        ASSERT_LE(c.size(), 10u);
        ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
        ASSERT_LE(std::strtoull(c.c_str(), nullptr, 10), 4294967295ull);
        seen.insert(c);
    }
    // Eight draws of 32 bits: a repeat would be a one in ten million event.
    EXPECT_GE(seen.size(), 7u);
}

// ---- the server's judgement ------------------------------------------------------------

namespace {

// One login and the judgement expected. Where verdict is false, the server must raise its
// exception without sending anything after the challenge.
struct ServerCase {
    const char* name;
    Settings settings;
    Bytes login;
    std::uint16_t peerPort;
    int code; // 4: accepted
    const char* text;
    bool verdict; // a refusal verdict goes out first
};

// Shortens the message but keeps its length byte, which then promises more than will arrive.
Bytes Cut(Bytes m, std::size_t keep)
{
    m.resize(keep);
    return m;
}

std::vector<ServerCase> ServerCases()
{
    // The one login that passes everything. The variants below are copies with a field or two
    // changed, so the expected code points at the check under test.
    LoginBytes ok;
    LoginBytes type1 = ok;
    type1.type = 1;
    LoginBytes type3 = ok;
    type3.type = 3;
    LoginBytes type3OtherMinor = type3;
    type3OtherMinor.v2 = 9;
    LoginBytes type3OtherMajor = type3;
    type3OtherMajor.v1 = 2;
    LoginBytes badMinor = ok;
    badMinor.v2 = 4;
    LoginBytes anyVersion = type1;
    anyVersion.v1 = 7;
    anyVersion.v2 = 7;
    LoginBytes command3 = ok;
    command3.command = 3;
    LoginBytes otherPort = ok;
    otherPort.port = 4322;
    LoginBytes bigPort = ok;
    // The value is 0x110E1, or 69857. Cut to 16 bits it would be 0x10E1 = 4321, the peer's port,
    // so the server has to compare all 32 bits.
    bigPort.port = 0x00011000 | 4321; // the low 16 bits alone would match
    LoginBytes noName = ok;
    noName.user = "";
    LoginBytes stranger = ok;
    stranger.user = "mallory";
    LoginBytes wrongPassword = ok;
    wrongPassword.password = "guess";
    LoginBytes capital = ok;
    capital.user = "Bob";
    // This user is missing from TestAccounts, so accepting it shows that the server's own settings
    // were used and not the lookup.
    LoginBytes fixedUser = ok;
    fixedUser.user = "link";
    fixedUser.password = "linkpw";
    LoginBytes staff = ok;
    staff.user = "staff";

    // In these three the length byte is true and the port is 0x10E1 = 4321, so only the missing
    // names or terminators can be the reason for the refusal.
    Bytes noTerminators{13, 1, 3, 2, 0xE1, 0x10, 0, 0, 2, 'b', 'o', 'b', 'x', 'y'};
    Bytes oneTerminator{12, 1, 3, 2, 0xE1, 0x10, 0, 0, 2, 'b', 'o', 'b', 0};
    Bytes fixedPartOnly{8, 1, 3, 2, 0xE1, 0x10, 0, 0, 2};
    Bytes trailing = ok.Build();
    // The length byte grows with the message, which makes the extra bytes part of it and not
    // leftovers in the stream.
    trailing[0] = static_cast<std::uint8_t>(trailing[0] + 3);
    trailing.insert(trailing.end(), {'z', 'z', 'z'});

    const Settings admin = Server();
    // Malformed logins, wrong versions and a wrong command (codes 100 to 102) end without a
    // verdict, while codes 105 to 110 tell the client first. The version check depends on the
    // type: type 2 needs both bytes right, type 3 only the first, and a mapping login passes with
    // any.
    return {
        {"accepted", admin, ok.Build(), 4321, 4, "", false},
        {"trailing bytes after the digest are ignored", admin, trailing, 4321, 4, "", false},
        {"no length byte", admin, {}, 4321, 100, "No response from client to challenge", false},
        {"login shorter than its length byte", admin, Cut(ok.Build(), 12), 4321, 101, "Bad Protocol", false},
        {"login without its fixed part", admin, {3, 1, 3, 2}, 4321, 101, "Bad Protocol", false},
        {"empty login", admin, {0}, 4321, 101, "Bad Protocol", false},
        {"fixed part only", admin, fixedPartOnly, 4321, 101, "Bad Protocol", false},
        {"names without terminators", admin, noTerminators, 4321, 101, "Bad Protocol", false},
        {"digest without terminator", admin, oneTerminator, 4321, 101, "Bad Protocol", false},
        {"mapping client to admin server", admin, type1.Build(), 4321, 109, "Wrong client type", true},
        {"type 3 to a mapping server", Server(1), type3.Build(), 4321, 109, "Wrong client type", true},
        {"type 3 taken by a type 2 server", admin, type3.Build(), 4321, 4, "", false},
        {"type 3 checks the first version byte only", admin, type3OtherMinor.Build(), 4321, 4, "", false},
        {"type 3 with another first version byte", admin, type3OtherMajor.Build(), 4321, 102,
         "Wrong protocol version", false},
        {"type 2 with another second version byte", admin, badMinor.Build(), 4321, 102, "Wrong protocol version",
         false},
        {"mapping server takes any version", Server(1), anyVersion.Build(), 4321, 4, "", false},
        {"direct required, ports differ", Server(2, true), otherPort.Build(), 4321, 110,
         "Port mismatch disallowed - direct connection required", true},
        {"direct required, 32-bit port differs", Server(2, true), bigPort.Build(), 4321, 110,
         "Port mismatch disallowed - direct connection required", true},
        {"direct required, ports match", Server(2, true), ok.Build(), 4321, 4, "", false},
        {"ports may differ when not required", admin, otherPort.Build(), 4321, 4, "", false},
        {"command 3", admin, command3.Build(), 4321, 101, "Wrong command", false},
        {"fixed user, other name", Server(1, false, 1, "link", "linkpw"), type1.Build(), 4321, 105,
         "Wrong username", true},
        {"fixed user, name differs in case", Server(2, false, 1, "bob", "secret"), capital.Build(), 4321, 105,
         "Wrong username", true},
        {"fixed user, right name and password", Server(2, false, 1, "link", "linkpw"), fixedUser.Build(), 4321, 4,
         "", false},
        {"empty user name", admin, noName.Build(), 4321, 106, "No username given", true},
        {"unknown user", admin, stranger.Build(), 4321, 107, "No such user", true},
        {"user names compare exactly", admin, capital.Build(), 4321, 107, "No such user", true},
        {"wrong password", admin, wrongPassword.Build(), 4321, 108, "User bob failed password", true},
    };
}

} // namespace

TEST(LinkServer, JudgesEveryLoginAsTheProtocolSays)
{
    for (const ServerCase& c : ServerCases()) {
        // Puts the case's name into each failure message, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        ServerRun run = RunServer(c.settings, c.login, c.peerPort);
        EXPECT_EQ(run.code, c.code);
        if (c.code == CLinkHandshake::kAccepted) {
            // Compares everything sent after the challenge, so a second verdict or a stray byte
            // would fail too.
            EXPECT_EQ(run.afterChallenge, CLinkHandshake::VerdictMessage(4));
        } else {
            EXPECT_EQ(run.text, c.text);
            if (c.verdict)
                EXPECT_EQ(run.afterChallenge, CLinkHandshake::VerdictMessage(static_cast<std::uint8_t>(c.code)));
            else
                EXPECT_TRUE(run.afterChallenge.empty());
        }
        // Each receive must carry the limit, or a silent client could hold the server for good.
        for (std::uint32_t t : run.timeouts)
            EXPECT_EQ(t, 5000u);
    }
}

TEST(LinkServer, AcceptedLoginSettlesUserPasswordAndType)
{
    LoginBytes login;
    login.type = 3;
    login.user = "alice";
    login.password = "wonder";
    ServerRun run = RunServer(Server(), login.Build());
    ASSERT_EQ(run.code, 4);
    EXPECT_EQ(run.result.userName, "alice");
    EXPECT_EQ(run.result.password, "wonder");
    // The type is the one the client announced, not the server's own 2.
    EXPECT_EQ(run.result.clientType, 3);
    EXPECT_EQ(run.result.challenge, "42");

    LoginBytes fixed;
    fixed.user = "link";
    fixed.password = "linkpw";
    run = RunServer(Server(2, false, 1, "link", "linkpw"), fixed.Build());
    ASSERT_EQ(run.code, 4);
    EXPECT_EQ(run.result.userName, "link");
    // The password comes from the settings here, because "link" has no entry in TestAccounts.
    EXPECT_EQ(run.result.password, "linkpw");
}

TEST(LinkServer, WithoutLookupEveryUserIsUnknown)
{
    MemoryTransport t(LoginBytes{}.Build());
    try {
        // A missing lookup counts as finding nobody: the login ends with 107, and the empty
        // function is not called.
        CLinkHandshake::Server(t, Server(), LinkAccountLookup{}, "42");
        FAIL() << "accepted";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 107);
    }
}

TEST(LinkServer, RefusalStillRaisedWhenTheVerdictCannotBeSent)
{
    // The challenge goes out, then the transport breaks.
    class BreakingTransport : public MemoryTransport {
    public:
        using MemoryTransport::MemoryTransport;
        void Send(const void* data, int length) override
        {
            // The counter is still 0 while the challenge goes out, so that send passes and the
            // next one, the verdict, throws.
            if (sends > 0)
                throw X1SocketException(10054);
            MemoryTransport::Send(data, length);
        }
    };
    LoginBytes stranger;
    stranger.user = "mallory";
    BreakingTransport t(stranger.Build());
    try {
        CLinkHandshake::Server(t, Server(), &TestAccounts, "42");
        FAIL() << "accepted";
    } catch (const X1SocketException& e) {
        // The reason for the refusal must survive: a caller sees 107 and not the 10054 of the
        // failed send.
        EXPECT_EQ(e.GetCode(), 107);
        EXPECT_EQ(e.GetText(), "No such user");
    }
}

// ---- the client's side -------------------------------------------------------------------

namespace {

struct ClientRun {
    // Cannot be 0, because the client raises code 0 for an unusable user name.
    int code = -1; // -1: logged in
    std::string text;
    CLinkHandshake::Result result;
    // Kept in the result, so that a test can set the local port before the run and look at what
    // was read and sent afterwards.
    MemoryTransport transport;
};

void RunClient(ClientRun& run, const Bytes& fromServer, const std::string& user = "bob",
               const std::string& password = "secret", std::uint8_t type = 2)
{
    // All of the server's messages are queued at once; the client tells them apart by their length
    // bytes.
    run.transport.input = fromServer;
    try {
        run.result = CLinkHandshake::Client(run.transport, type, user, password);
    } catch (const X1SocketException& e) {
        run.code = e.GetCode();
        run.text = e.GetText();
    }
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(LinkClient, SendsTheLoginAndTakesTheVerdict)
{
    ClientRun run;
    run.transport.localPort = 50123;
    RunClient(run, Join(CLinkHandshake::ChallengeMessage("42"), CLinkHandshake::VerdictMessage(4)));
    ASSERT_EQ(run.code, -1) << run.text;
    EXPECT_EQ(run.result.challenge, "42");
    // The client has to announce its own local port, 50123, since a server that requires a direct
    // connection compares it with the port it sees.
    EXPECT_EQ(run.transport.output, CLinkHandshake::LoginMessage(2, 50123, "bob", CMD5::DigestTextOf("42secret")));
    // The login leaves in a single send, not in pieces.
    EXPECT_EQ(run.transport.sends, 1);
    for (std::uint32_t t : run.transport.timeouts)
        EXPECT_EQ(t, 5000u);
}

TEST(LinkClient, RaisesTheCodeOfEveryBadAnswer)
{
    const Bytes challenge = CLinkHandshake::ChallengeMessage("42");
    // Code 101 covers several faults, so the text is compared too: it tells a bad challenge
    // ("Protocol error"), a wrong message byte ("Wrong response") and a bad verdict ("Bad
    // Protocol") apart.
    struct Case {
        const char* name;
        Bytes fromServer;
        int code;
        const char* text; // nullptr: the socket error table's
    } cases[] = {
        {"nothing", {}, 100, "No response from server"},
        {"challenge cut short", {10, 1, 3, 0}, 101, "Protocol error"},
        {"challenge without a message byte", {3, 1, 3, 0}, 101, "Protocol error"},
        {"challenge without terminator", {6, 1, 3, 0, 1, '4', '2'}, 101, "Protocol error"},
        {"challenge of another version", {7, 1, 4, 0, 1, '4', '2', 0}, 102, "Wrong protocol version"},
        {"not a challenge", {7, 1, 3, 0, 2, '4', '2', 0}, 101, "Wrong response"},
        {"no verdict", challenge, 100, "No response from server"},
        {"verdict cut short", Join(challenge, {4, 1, 3}), 101, "Bad Protocol"},
        {"verdict too short to hold a result", Join(challenge, {3, 1, 3, 0}), 101, "Bad Protocol"},
        {"verdict of another version", Join(challenge, {4, 2, 3, 0, 4}), 102, "Wrong protocol version"},
        {"refused with 107", Join(challenge, CLinkHandshake::VerdictMessage(107)), 107, nullptr},
        {"refused with 110", Join(challenge, CLinkHandshake::VerdictMessage(110)), 110, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun run;
        RunClient(run, c.fromServer);
        EXPECT_EQ(run.code, c.code);
        // A verdict carries only a number, so for a refusal the client takes the text from its own
        // table.
        EXPECT_EQ(run.text, c.text ? std::string(c.text) : X1SocketException::TextForCode(c.code));
    }
}

TEST(LinkClient, RefusesAnOverlongUserNameBeforeTalking)
{
    ClientRun longest;
    // Uses the longest possible challenge to show that it does not matter: the login holds a
    // digest of fixed length, so 213 characters still give 255 bytes and the length byte.
    RunClient(longest, Join(CLinkHandshake::ChallengeMessage("4294967295"), CLinkHandshake::VerdictMessage(4)),
              std::string(213, 'u'));
    ASSERT_EQ(longest.code, -1) << longest.text;
    EXPECT_LE(longest.transport.output.size(), 256u);

    // The last name needs its explicit length, as a literal alone would stop at the zero. Inside a
    // login that zero would end the name after "bo" and shift the digest.
    for (const std::string& user : {std::string(214, 'u'), std::string(300, 'u'), std::string("bo\0b", 4)}) {
        ClientRun run;
        RunClient(run, Join(CLinkHandshake::ChallengeMessage("42"), CLinkHandshake::VerdictMessage(4)), user);
        EXPECT_EQ(run.code, 0);
        EXPECT_FALSE(run.text.empty());
        // The name is checked before the first read, so the queued challenge is still untouched.
        EXPECT_EQ(run.transport.position, 0u) << "read the challenge";
        EXPECT_TRUE(run.transport.output.empty()) << "sent something";
    }
}

TEST(LinkClient, RefusalTextComesFromTheRegistryOverride)
{
    WriteText("ErrorStrings\\SocketErrors", "107", std::string("That account does not exist"));
    ClientRun run;
    RunClient(run, Join(CLinkHandshake::ChallengeMessage("42"), CLinkHandshake::VerdictMessage(107)));
    // Removed before the checks, because the entry would outlive this test; run.text already holds
    // its own copy.
    WriteText("ErrorStrings\\SocketErrors", "107", std::nullopt);
    EXPECT_EQ(run.code, 107);
    EXPECT_EQ(run.text, "That account does not exist");
}

// ---- the account lookup ----------------------------------------------------------------------

TEST(LinkAccounts, LookUpFindsUsersOfTheRegisteredDatabase)
{
    // Relies on no other test leaving a database registered, which is why each of them unregisters
    // its own at the end.
    EXPECT_FALSE(LookUpUserDatabaseAccount("bob")); // no database yet
    CGroupMemberDatabase database;
    database.Add(std::make_unique<CUser>("bob", "Bob", "secret", ""));
    auto disabled = std::make_unique<CUser>("carol", "", "pw", "");
    // The account stays in the database with its flag off, so the lookup has to find it without
    // regard to the flag.
    disabled->m_AccountEnabled = false;
    database.Add(std::move(disabled));
    database.Add(std::make_unique<CGroup>("staff", ""));
    SetUserDatabase(&database);
    EXPECT_EQ(LookUpUserDatabaseAccount("bob"), std::optional<std::string>("secret"));
    // A disabled account still logs in; rights refuse it afterwards.
    EXPECT_EQ(LookUpUserDatabaseAccount("carol"), std::optional<std::string>("pw"));
    EXPECT_FALSE(LookUpUserDatabaseAccount("staff")); // a group
    EXPECT_FALSE(LookUpUserDatabaseAccount("Bob"));
    EXPECT_FALSE(LookUpUserDatabaseAccount("nobody"));
    // The database is a local variable, so the registered pointer must be cleared before it goes
    // out of scope.
    SetUserDatabase(nullptr);
}

// ---- whole logins on loopback ------------------------------------------------------------------

namespace {

// Re-keys the receive direction as if this end had another password.
class RekeyedSocket : public X1Socket {
public:
    void RekeyWithPassword(const std::string& password)
    {
        // Keeps the challenge and the user name of the finished login and changes the password
        // alone. It must run after the handshake, which would otherwise start the cipher again
        // with the real password.
        m_cipher.Start(CLinkCipher::Role::Client, m_challenge, m_userName, password);
    }
};

struct Outcome {
    // Again -1 and not 0 for success, since an overlong user name ends with code 0.
    int serverCode = -1; // -1: logged in
    std::string serverText;
    int clientCode = -1;
    std::string clientText;
};

// Runs real logins over loopback. The listener and the accepted socket are made, used for traffic
// and destroyed on serverThread, the connecting socket on clientThread; the test's own thread only
// hands them work.
class LinkLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        database.Add(std::make_unique<CUser>("bob", "Bob", "secret", ""));
        database.Add(std::make_unique<CUser>("alice", "Alice", "wonder", ""));
        SetUserDatabase(&database);
        serverThread.SetRecording(false);
        clientThread.SetRecording(false);
        serverThread.Call([&] {
            listener = std::make_unique<X1Socket>();
            listener->Create(X1Socket::kStream);
            // Port 0 lets the system choose a free port, so runs side by side do not collide; the
            // number is read back once the socket listens.
            listener->Bind(0, "127.0.0.1");
            listener->Listen(8);
            port = listener->GetLocalPort();
        });
    }

    void TearDown() override
    {
        // Destroys the sockets on the threads that made them. Left to the fixture's destructor,
        // they would go on the test's own thread.
        serverThread.Call([&] {
            server.reset();
            listener.reset();
        });
        clientThread.Call([&] { client.reset(); });
        // Comes before the database member is destroyed, so no lookup can reach a dead object.
        SetUserDatabase(nullptr);
    }

    // Accepts on the server thread and runs its handshake while the client
    // thread connects with its own; a failing end closes its socket.
    Outcome Login(const std::function<void(X1Socket&)>& serverParams,
                  const std::function<void(X1Socket&)>& clientParams,
                  const std::function<std::unique_ptr<X1Socket>()>& makeClient = {})
    {
        Outcome o;
        // Call returns only when its work is done, and Accept waits for a client. Without this
        // extra thread the test would stand in Accept and never get to the connect below.
        std::thread serverSide([&] {
            serverThread.Call([&] {
                server = std::make_unique<X1Socket>();
                server->Attach(listener->Accept());
                // The parameters must be set before the handshake, which reads its rules from
                // them.
                serverParams(*server);
                try {
                    server->ServerHandshake();
                } catch (const X1SocketException& e) {
                    // Caught here, on the socket's own thread, and stored as plain values for the
                    // test to compare later.
                    o.serverCode = e.GetCode();
                    o.serverText = e.GetText();
                    server->Close();
                }
            });
        });
        clientThread.Call([&] {
            client = makeClient ? makeClient() : std::make_unique<X1Socket>();
            client->Create(X1Socket::kStream);
            clientParams(*client);
            try {
                // Connect includes the login once link parameters are set, so it can raise link
                // codes such as 107 as well as socket errors.
                client->Connect("127.0.0.1", port);
            } catch (const X1SocketException& e) {
                o.clientCode = e.GetCode();
                o.clientText = e.GetText();
                client->Close();
            }
        });
        // The server side writes into the local outcome and uses the caller's functions, so it has
        // to be finished before this function returns.
        serverSide.join();
        return o;
    }

    static std::function<void(X1Socket&)> Params(std::uint8_t type, bool direct, std::uint32_t mode,
                                                 std::string user, std::string password)
    {
        // Captures by value: the function is called after Params has returned and its arguments
        // are gone.
        return [=](X1Socket& s) { s.SetLinkParameters(type, direct, mode, user, password); };
    }

    static std::string Pattern(std::size_t n, int seed)
    {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
        return s;
    }

    void SendOn(TestThread& thread, X1Socket& socket, const std::string& data)
    {
        thread.Call([&] { socket.Send(data.data(), static_cast<int>(data.size())); });
    }

    std::string ReceiveOn(TestThread& thread, X1Socket& socket, int n)
    {
        std::string data(static_cast<std::size_t>(n), '\0');
        int got = 0;
        thread.Call([&] { got = socket.RecvFixedAmount(data.data(), n, kWait); });
        // Trimmed to what arrived, so a short read fails the comparison instead of being filled up
        // with zeros.
        data.resize(static_cast<std::size_t>(got));
        return data;
    }

    CGroupMemberDatabase database;
    TestThread serverThread, clientThread;
    std::unique_ptr<X1Socket> listener, server, client;
    std::uint16_t port = 0;
};

// A plain socket peer for the far end.
struct RawPeer {
    // Owned by this struct: the destructor closes it, also when an assertion leaves the test
    // early.
    px::SOCKET s = px::INVALID_SOCKET;
    ~RawPeer()
    {
        if (s != px::INVALID_SOCKET)
            px::CloseSocket(s);
    }
    void Send(const Bytes& b) { ASSERT_EQ(px::Send(s, b.data(), b.size()), static_cast<int>(b.size())); }
    // Exactly n bytes, or fewer when the peer closes first.
    Bytes Read(std::size_t n)
    {
        Bytes b(n);
        std::size_t got = 0;
        while (got < n) {
            // TCP may deliver a message in pieces, so the loop goes on until n bytes are there. A
            // close, an error or the time limit gives 0 or less and ends it with what has arrived.
            int r = px::TimedRecv(s, b.data() + got, n - got, kWait);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        b.resize(got);
        return b;
    }
    // One message: its length byte and its body.
    Bytes ReadMessage()
    {
        Bytes length = Read(1);
        if (length.empty())
            return {};
        // The length byte is kept in front, so the result compares directly with what the message
        // builders return.
        return Join(length, Read(length[0]));
    }
};

} // namespace

TEST_F(LinkLoopback, BothEndsLogInAndEncipherBothDirections)
{
    Outcome o = Login(Params(2, false, 0, "", ""), Params(2, false, 0, "bob", "secret"));
    ASSERT_EQ(o.serverCode, -1) << o.serverText;
    ASSERT_EQ(o.clientCode, -1) << o.clientText;
    EXPECT_TRUE(server->IsCipherOn());
    EXPECT_TRUE(client->IsCipherOn());
    EXPECT_TRUE(client->IsConnected());
    // The server was given no user name, so this one must have come from the login.
    EXPECT_EQ(server->GetLinkUserName(), "bob");
    EXPECT_EQ(server->GetLinkClientType(), 2);

    // More than one cipher-buffer chunk each way, then a second exchange.
    std::string up = Pattern(20000, 1), down = Pattern(9000, 2);
    SendOn(clientThread, *client, up);
    EXPECT_EQ(ReceiveOn(serverThread, *server, static_cast<int>(up.size())), up);
    SendOn(serverThread, *server, down);
    EXPECT_EQ(ReceiveOn(clientThread, *client, static_cast<int>(down.size())), down);
    // A short exchange after the long ones fails if the two ciphers have fallen out of step.
    SendOn(clientThread, *client, "again");
    EXPECT_EQ(ReceiveOn(serverThread, *server, 5), "again");
}

TEST_F(LinkLoopback, EveryRefusalReachesTheClientWithItsCode)
{
    struct Case {
        const char* name;
        std::function<void(X1Socket&)> server, client;
        int code;
        // The server's own text only. The client's is derived from the code below, because "User
        // bob failed password" stays on the server and never crosses the link.
        const char* serverText;
    } cases[] = {
        {"wrong fixed user", Params(1, false, 1, "link", "pw"), Params(1, false, 0, "other", "pw"), 105,
         "Wrong username"},
        {"no user name", Params(2, false, 0, "", ""), Params(2, false, 0, "", "secret"), 106, "No username given"},
        {"no such user", Params(2, false, 0, "", ""), Params(2, false, 0, "mallory", "x"), 107, "No such user"},
        {"wrong password", Params(2, false, 0, "", ""), Params(2, false, 0, "bob", "guess"), 108,
         "User bob failed password"},
        {"wrong client type", Params(2, false, 0, "", ""), Params(1, false, 0, "bob", "secret"), 109,
         "Wrong client type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Login(c.server, c.client);
        EXPECT_EQ(o.serverCode, c.code);
        EXPECT_EQ(o.serverText, c.serverText);
        EXPECT_EQ(o.clientCode, c.code);
        EXPECT_EQ(o.clientText, X1SocketException::TextForCode(c.code));
        // A refused login must not leave the cipher running or the socket connected on the
        // client's side.
        EXPECT_FALSE(client->IsCipherOn());
        EXPECT_FALSE(client->IsConnected());
        serverThread.Call([&] { server.reset(); });
        clientThread.Call([&] { client.reset(); });
    }
}

TEST_F(LinkLoopback, TypeThreeClientIsTakenByATypeTwoServer)
{
    Outcome o = Login(Params(2, false, 0, "", ""), Params(3, false, 0, "alice", "wonder"));
    ASSERT_EQ(o.serverCode, -1) << o.serverText;
    ASSERT_EQ(o.clientCode, -1) << o.clientText;
    // The server keeps the type the client announced, although it was set up as type 2 itself.
    EXPECT_EQ(server->GetLinkClientType(), 3);
    SendOn(clientThread, *client, "three");
    EXPECT_EQ(ReceiveOn(serverThread, *server, 5), "three");
}

TEST_F(LinkLoopback, FixedUserMappingLinkLogsIn)
{
    // Only the server uses mode 1. The name "link" is not in the fixture's database, so the login
    // can succeed through the server's settings alone.
    Outcome o = Login(Params(1, false, 1, "link", "linkpw"), Params(1, false, 0, "link", "linkpw"));
    ASSERT_EQ(o.serverCode, -1) << o.serverText;
    ASSERT_EQ(o.clientCode, -1) << o.clientText;
    SendOn(serverThread, *server, "mapped");
    EXPECT_EQ(ReceiveOn(clientThread, *client, 6), "mapped");
}

TEST_F(LinkLoopback, DirectConnectionRequired)
{
    // A real client announces the port the server sees.
    Outcome o = Login(Params(2, true, 0, "", ""), Params(2, false, 0, "bob", "secret"));
    EXPECT_EQ(o.serverCode, -1) << o.serverText;
    EXPECT_EQ(o.clientCode, -1) << o.clientText;
    serverThread.Call([&] { server.reset(); });
    clientThread.Call([&] { client.reset(); });

    // One behind an address translator announces another.
    int code = -1;
    // The server needs its own thread again, because the peer below is driven by hand from the
    // test's thread while the handshake waits for it.
    std::thread serverSide([&] {
        serverThread.Call([&] {
            server = std::make_unique<X1Socket>();
            server->Attach(listener->Accept());
            server->SetLinkParameters(2, true, 0, "", "");
            try {
                server->ServerHandshake();
            } catch (const X1SocketException& e) {
                code = e.GetCode();
                server->Close();
            }
        });
    });
    RawPeer peer;
    peer.s = px::CreateSocket(px::SocketType::Stream);
    ASSERT_EQ(px::Connect(peer.s, px::SocketAddress{px::kLoopbackAddress, port}), 0);
    px::SocketAddress local;
    // The system assigns the local port while connecting, so it can be asked for only now. It is
    // the port the server sees.
    px::GetSockName(peer.s, local);
    Bytes challenge = peer.ReadMessage();
    // The shortest challenge has five bytes in front, one digit and the closing zero; anything
    // less would make the next line read outside it.
    ASSERT_GE(challenge.size(), 7u);
    std::string text(challenge.begin() + 5, challenge.end() - 1);
    // Everything but the port is right, so 110 can only come from the mismatch. The sum is wider
    // than 16 bits, so even port 65535 becomes 65536 and not 0.
    peer.Send(CLinkHandshake::LoginMessage(2, local.port + 1u, "bob", CMD5::DigestTextOf(text + "secret")));
    EXPECT_EQ(peer.ReadMessage(), CLinkHandshake::VerdictMessage(110));
    // The code is written on the server thread and may be read only after this join.
    serverSide.join();
    EXPECT_EQ(code, 110);
}

TEST_F(LinkLoopback, WrongCommandEndsWithoutAVerdict)
{
    int code = -1;
    std::string text;
    std::thread serverSide([&] {
        serverThread.Call([&] {
            server = std::make_unique<X1Socket>();
            server->Attach(listener->Accept());
            server->SetLinkParameters(2, false, 0, "", "");
            try {
                server->ServerHandshake();
            } catch (const X1SocketException& e) {
                code = e.GetCode();
                text = e.GetText();
                server->Close();
            }
        });
    });
    RawPeer peer;
    peer.s = px::CreateSocket(px::SocketType::Stream);
    ASSERT_EQ(px::Connect(peer.s, px::SocketAddress{px::kLoopbackAddress, port}), 0);
    Bytes challenge = peer.ReadMessage();
    ASSERT_GE(challenge.size(), 7u);
    EXPECT_EQ(challenge[0], challenge.size() - 1);
    // The digest "x" is wrong as well, which shows that the command is judged before the password.
    Bytes login = CLinkHandshake::LoginMessage(2, 1, "bob", "x");
    login[8] = 3;
    peer.Send(login);
    // The server closes its socket after the refusal, and this read ends with nothing. Any byte
    // here would be a verdict.
    EXPECT_TRUE(peer.Read(1).empty()) << "a verdict was sent";
    serverSide.join();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(text, "Wrong command");
}

TEST_F(LinkLoopback, ClientEnciphersWithTheLoginKeys)
{
    // The far end is this test, speaking the login by hand and keying its
    // own cipher from the published rule.
    RawPeer far;
    px::SOCKET rawListener = px::CreateSocket(px::SocketType::Stream);
    px::Bind(rawListener, px::SocketAddress{px::kLoopbackAddress, 0});
    px::Listen(rawListener, 1);
    px::SocketAddress at;
    px::GetSockName(rawListener, at);

    int clientCode = -1;
    // Connect returns only after the login, and the test has to play the server's part meanwhile,
    // so it cannot run on this thread.
    std::thread clientSide([&] {
        clientThread.Call([&] {
            client = std::make_unique<X1Socket>();
            client->Create(X1Socket::kStream);
            client->SetLinkParameters(2, false, 0, "bob", "secret");
            try {
                client->Connect("127.0.0.1", at.port);
            } catch (const X1SocketException& e) {
                clientCode = e.GetCode();
            }
        });
    });
    far.s = px::Accept(rawListener, nullptr);
    px::CloseSocket(rawListener);
    far.Send(CLinkHandshake::ChallengeMessage("1234567"));
    Bytes login = far.ReadMessage();
    std::string digest = CMD5::DigestTextOf("1234567secret");
    ASSERT_EQ(login.size(), 1 + 3 + digest.size() + 10);
    // The digest sits at the end of the message, just before the closing zero.
    EXPECT_EQ(std::string(login.end() - static_cast<std::ptrdiff_t>(digest.size()) - 1, login.end() - 1), digest);
    far.Send(CLinkHandshake::VerdictMessage(4));
    clientSide.join();
    ASSERT_EQ(clientCode, -1);

    SendOn(clientThread, *client, "attack at dawn");
    // Enciphering keeps the length: 14 characters of text are 14 bytes on the wire.
    Bytes wire = far.Read(14);
    ASSERT_EQ(wire.size(), 14u);
    EXPECT_NE(std::string(wire.begin(), wire.end()), "attack at dawn");
    CLinkCipher mine;
    // Takes the opposite role with the same challenge, name and password. The roles pair the
    // directions, so what one end enciphers for sending is what the other deciphers on receiving.
    mine.Start(CLinkCipher::Role::Server, "1234567", "bob", "secret");
    mine.DecipherReceive(wire.data(), wire.size());
    EXPECT_EQ(std::string(wire.begin(), wire.end()), "attack at dawn");

    Bytes reply = Text("by the river");
    // Works in place and continues from the cipher's state, so one cipher object has to serve both
    // directions of this connection.
    mine.EncipherSend(reply.data(), reply.size());
    far.Send(reply);
    EXPECT_EQ(ReceiveOn(clientThread, *client, 12), "by the river");
}

TEST_F(LinkLoopback, DifferentKeysGiveGarbage)
{
    Outcome o = Login(Params(2, false, 0, "", ""), Params(2, false, 0, "bob", "secret"),
                      [] { return std::make_unique<RekeyedSocket>(); });
    ASSERT_EQ(o.serverCode, -1) << o.serverText;
    ASSERT_EQ(o.clientCode, -1) << o.clientText;
    // Done only after a successful login with the right password, so the handshake cannot notice
    // it and the ciphers alone differ.
    clientThread.Call([&] { static_cast<RekeyedSocket&>(*client).RekeyWithPassword("not the password"); });
    std::string up = Pattern(4096, 3), down = Pattern(4096, 4);
    SendOn(clientThread, *client, up);
    std::string got = ReceiveOn(serverThread, *server, static_cast<int>(up.size()));
    // Another key alters the content and not the count. With all 4096 bytes there, the difference
    // checked next cannot come from a short read.
    ASSERT_EQ(got.size(), up.size());
    EXPECT_NE(got, up);
    SendOn(serverThread, *server, down);
    got = ReceiveOn(clientThread, *client, static_cast<int>(down.size()));
    ASSERT_EQ(got.size(), down.size());
    EXPECT_NE(got, down);
}

TEST_F(LinkLoopback, OverlongUserNameIsRefusedBeforeTheServerHearsAnything)
{
    // 240 characters exceed the limit of 213, so the client gives up before it reads the challenge
    // or sends a byte.
    Outcome o = Login(Params(2, false, 0, "", ""), Params(2, false, 0, std::string(240, 'u'), "secret"));
    EXPECT_EQ(o.clientCode, 0);
    EXPECT_EQ(o.clientText, CLinkHandshake::kUserNameTooLongText);
    // The server got no login at all: the connection simply ended.
    EXPECT_EQ(o.serverCode, 100);
    EXPECT_EQ(o.serverText, "No response from client to challenge");
}

TEST_F(LinkLoopback, LookupCanBeReplaced)
{
    // Takes the place of the database lookup: "operator" is not among the fixture's users, so only
    // this function can let it in.
    SetLinkAccountLookup([](const std::string& name) -> std::optional<std::string> {
        if (name == "operator")
            return std::string("console");
        return std::nullopt;
    });
    Outcome o = Login(Params(2, false, 0, "", ""), Params(2, false, 0, "operator", "console"));
    // Reset before the checks, because the replacement is not part of the fixture and TearDown
    // does not undo it.
    SetLinkAccountLookup({});
    EXPECT_EQ(o.serverCode, -1) << o.serverText;
    EXPECT_EQ(o.clientCode, -1) << o.clientText;
}
