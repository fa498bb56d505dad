// The remote control service end to end: administration clients (the
// engine's own client library) log in to a running engine through the real
// handshake and run the command table.

#include "RemoteAdminTestBed.h"

#include "config/RegistryAccess.h"
#include "engine/ServiceManager.h"
#include "framework/Service.h"
#include "platform/Registry.h"
#include "proxies/telnet/TelnetService.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "policy/Group.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Location.h"
#include "policy/LocationArray.h"
#include "policy/Right.h"
#include "policy/User.h"
#include "remote/FrameChannel.h"
#include "remote/RemoteCommand.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace RemoteCommand;

namespace {

// One engine serves the whole suite, so changes to accounts, rights and services last beyond a
// test. Tests that delete services, replace all accounts, seed a broken registry or shut the
// engine down start a RemoteAdminTestBed of their own.
class RemoteControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        ASSERT_TRUE(bed->Start()) << bed->Engine().RunOutput();
    }
    // A clean exit code at the end also shows that none of the tests, malformed frames included,
    // brought the shared engine down.
    static void TearDownTestSuite()
    {
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }
    // Throws unless the login completes, so a test that calls it can go straight on to its
    // commands.
    std::unique_ptr<CAdminClient> Admin(const std::string& user = "Administrator", const std::string& password = "secret")
    {
        return bed->Admin(user, password);
    }
    // Fetches the log anew on every call, which lets WaitFor() poll it until the engine process
    // has written the expected line.
    std::string RemoteLog() const { return bed->Engine().Log(RemoteAdminTestBed::kRemote); }

    static RemoteAdminTestBed* bed;
};
RemoteAdminTestBed* RemoteControl::bed = nullptr;

// Sends a command with up to three text parameters and returns the engine's final reply code.
// Commands that carry an object go through Upload() or a callback instead.
std::uint16_t Cmd(CAdminClient& client, std::uint16_t type, const std::string& p1 = {}, const std::string& p2 = {},
                  const std::string& p3 = {})
{
    return client.RunCommand(CPXRCPMessage(type, p1, p2, p3));
}

// Returns the messages a listing command produced, in the order received. Callers that pass no
// reply pointer check just the contents.
std::vector<CAdminNotification> List(CAdminClient& client, std::uint16_t type, std::uint16_t* reply = nullptr)
{
    std::vector<CAdminNotification> results;
    std::uint16_t r = client.RunListing(CPXRCPMessage(type), results);
    if (reply != nullptr)
        *reply = r;
    return results;
}

// Picks the first parameter of the messages of one type. Order and duplicates are kept, so callers
// can compare the order of locations or count how often a name occurs.
std::vector<std::string> NamesOf(const std::vector<CAdminNotification>& results, std::uint16_t type)
{
    std::vector<std::string> names;
    for (const auto& r : results)
        if (r.message.m_MessageType == type)
            names.push_back(r.message.m_Param1);
    return names;
}

// An upload command whose object is sent as a plain frame.
std::uint16_t Upload(CAdminClient& client, std::uint16_t type, const std::string& p1, const px::Object& object)
{
    // The object goes out from the callback, as the second half of the exchange that the command
    // message opens.
    return client.RunCommand(CPXRCPMessage(type, p1), [&] { client.SendObject(object); });
}

// Sends raw payload bytes as one frame.
void SendPayload(CAdminClient& client, const std::vector<std::uint8_t>& payload)
{
    // A frame is a four-byte length, lowest byte first, followed by the payload. For 300 bytes
    // (0x012C) the loop writes 2C 01 00 00.
    std::vector<std::uint8_t> frame(4 + payload.size());
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    // Writes to the socket directly, so a test can send payloads that the client library would not
    // produce.
    client.Socket().Send(frame.data(), static_cast<int>(frame.size()));
}

// Drops the four length bytes and keeps the object's archive bytes. A test can shorten these and
// pass them to SendPayload(), which computes a matching length: the frame is then whole and only
// the object inside is cut short.
std::vector<std::uint8_t> PayloadOf(const px::Object& object)
{
    std::vector<std::uint8_t> frame = CFrameChannel::PlainFrame(object);
    return {frame.begin() + 4, frame.end()};
}

// Tells whether something listens on the port. The probe connection is closed at once.
bool CanConnectLoopback(std::uint16_t port)
{
    px::SOCKET s = ConnectLoopback(port);
    if (s == px::INVALID_SOCKET)
        return false;
    px::CloseSocket(s);
    return true;
}

// Waits for a queued message of this type (and Param1, when given).
bool WaitForNotification(CAdminClient& client, std::uint16_t type, CAdminNotification& found,
                         const std::string& param1 = {}, int timeoutMs = 5000)
{
    // Reads in slices of 200 ms until the deadline, so a timeout can come up to one slice late.
    // Messages that do not match are consumed and lost, so consecutive waits have to follow the
    // order in which the engine sends. On a timeout found stays as it was.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        CAdminNotification n;
        if (!client.NextNotification(n, 200))
            continue;
        if (n.message.m_MessageType == type && (param1.empty() || n.message.m_Param1 == param1)) {
            found = std::move(n);
            return true;
        }
    }
    return false;
}

// ---- login ----------------------------------------------------------------------------------

TEST_F(RemoteControl, AdministratorLogsInWithHisPassword)
{
    AdminLogin login;
    // Passing a login pointer keeps Admin() from throwing, so the answer itself can be compared.
    auto client = bed->Admin("Administrator", "secret", &login);
    EXPECT_EQ(login, AdminLogin::Complete);
    EXPECT_EQ(Cmd(*client, kCommit), kCompleted);
    // The log is written by another process and may lag behind the reply, hence the polling.
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("Pontrix Login: Commit configuration to disk") != std::string::npos; })) << RemoteLog();
}

// These refusals come during the handshake: Connect() throws with a code before there is any login
// answer to read. A wrong password gives 108, an unknown user 107, an empty name 106 and a client
// type that is not taken 109.
TEST_F(RemoteControl, HandshakeRefusalsCarryTheirCodes)
{
    struct Case {
        const char* user;
        const char* password;
        int code;
    } cases[] = {{"Administrator", "wrong", 108}, {"Nobody", "x", 107}, {"", "", 106}};
    for (const Case& c : cases) {
        CAdminClient client;
        try {
            client.Connect("127.0.0.1", bed->RemotePort(), c.user, c.password);
            // Reached only when Connect() returns. ADD_FAILURE records the failure without
            // throwing, so the catch below does not swallow it.
            ADD_FAILURE() << c.user << " was let in";
        } catch (const X1SocketException& e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.user;
        }
    }
    // The newer administration client (type 3) is taken; a TCP mapping's (1) is not.
    CAdminClient newer;
    // The last argument is the client type. A command is run as well, to show that the session
    // works after the login.
    newer.Connect("127.0.0.1", bed->RemotePort(), "Administrator", "secret", 3);
    EXPECT_EQ(newer.ReadLogin(), AdminLogin::Complete);
    EXPECT_EQ(newer.RunCommand(CPXRCPMessage(kCommit)), kCompleted);
    CAdminClient mapping;
    try {
        mapping.Connect("127.0.0.1", bed->RemotePort(), "Administrator", "secret", 1);
        ADD_FAILURE() << "a mapping client was let in";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), 109);
    }
    EXPECT_TRUE(WaitFor([&] {
        return RemoteLog().find("Caught socket exception in CRemoteControlSession::InitInstance() User Administrator "
                                "failed password - terminating") != std::string::npos;
    })) << RemoteLog();
}

// The password is right, so the handshake succeeds; the disabled account is noticed only in the
// login check after it.
TEST_F(RemoteControl, DisabledUserIsRefusedAfterTheHandshakeWithTheWait)
{
    CAdminClient client;
    client.Connect("127.0.0.1", bed->RemotePort(), "Dis", "dis");
    // The clock starts after Connect(), so the time of the handshake does not count towards the
    // wait. As the engine may begin its 200 ms a little before this moment, the check below asks
    // for just 150.
    auto handshakeDone = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadLogin(), AdminLogin::Refused);
    auto refusalArrived = std::chrono::steady_clock::now();
    EXPECT_EQ(client.LoginRefusal().m_Param1, "Access Denied");
    EXPECT_EQ(client.LoginRefusal().m_Param2, "You are not allowed to log in");
    // The refusal is sent once the 200 ms wait of the login check is over.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(refusalArrived - handshakeDone).count(), 150);
    // Then the engine closes the link.
    EXPECT_THROW(client.ReceiveMessage(), X1SocketException);
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("User Dis cannot log in - Access denied") != std::string::npos; }));
    // The session's own exit code in the log tells this refusal from other ways a session ends.
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("exit code 5") != std::string::npos; }));
}

// Takes Newbie from the restricted session to a full one over a single connection. The password
// stays "new" in the shared engine afterwards.
TEST_F(RemoteControl, ForcedPasswordChangeComesFirst)
{
    AdminLogin login;
    auto client = bed->Admin("Newbie", "old", &login);
    // Fatal, because the refusals below mean something only in a session that still owes the
    // change of password.
    ASSERT_EQ(login, AdminLogin::MustChangePassword);
    // Nothing but the change of password until it is done.
    EXPECT_EQ(Cmd(*client, kRetrieveUsers), kRefused);
    EXPECT_EQ(Cmd(*client, kCommit), kRefused);
    // The right itself compares the old password.
    EXPECT_EQ(Cmd(*client, kChangePassword, "Newbie", "wrong", "new"), kRefused);
    // The password given for Bob is correct, so the refusal comes from naming another account than
    // the one logged in.
    EXPECT_EQ(Cmd(*client, kChangePassword, "Bob", "bob", "new"), kRefused);
    EXPECT_EQ(Cmd(*client, kChangePassword, "Newbie", "old", "new"), kCompleted);
    CAdminNotification five;
    // After the change the engine sends the login-complete message by itself. It arrives as a
    // notification, and from then on ordinary commands are accepted.
    ASSERT_TRUE(WaitForNotification(*client, kLoginComplete, five));
    EXPECT_EQ(Cmd(*client, kCommit), kCompleted);
    client->Close();
    // The new password logs in, the old does not.
    EXPECT_NO_THROW(bed->Admin("Newbie", "new"));
    CAdminClient old;
    // The old password already fails in the handshake, so Connect() throws and no login answer is
    // read.
    EXPECT_THROW(old.Connect("127.0.0.1", bed->RemotePort(), "Newbie", "old"), X1SocketException);
}

TEST_F(RemoteControl, GuestIsRefusedEveryAdministrativeCommand)
{
    auto guest = Admin("Guest", "");
    // The list ends with the codes 0, 7 and 999, which have to be refused just like the named
    // commands.
    const std::uint16_t refused[] = {kRetrieveAllSettings, kUploadAllSettings, kReload, kRetrieveUsers, kUploadUsers,
                                     kAddUser, kDeleteUser, kModifyUser, kAddGroup, kDeleteGroup, kRetrieveServices,
                                     kAddService, kDeleteService, kRetrievePolicies, kUploadPolicies,
                                     kRetrieveLocations, kAddLocation, kRetrieveDialer, kDialHangUp, kRetrieveActivity,
                                     kMachineAdded, kSessionCreated, kTerminateMachine, kTerminateSession,
                                     kRegisterEverything, kRetrieveCache, kPurgeCache, kShutdown, 0, 7, 999};
    for (std::uint16_t code : refused) {
        SCOPED_TRACE(code);
        // All codes go over the same session, so a refusal must leave it usable. An exception here
        // would mean the link broke; it is caught to report the code and the engine's log.
        try { ASSERT_EQ(Cmd(*guest, code, "Guest"), kRefused); } catch (...) { FAIL() << code << RemoteLog(); }
    }
    // Its own service's rights are the defaults: start/stop and edit for administrators.
    EXPECT_EQ(Cmd(*guest, kStartStopService, RemoteAdminTestBed::kTelnet, "0"), kRefused);
    // Open to any user.
    EXPECT_EQ(Cmd(*guest, kCommit), kCompleted);
    EXPECT_EQ(Cmd(*guest, kAlert), kCompleted);
    EXPECT_EQ(Cmd(*guest, kChangePassword, "Guest", "", "guest"), kCompleted);
    // Sets the password back to empty, so that later tests can still log in as Guest.
    EXPECT_EQ(Cmd(*guest, kChangePassword, "Guest", "guest", ""), kCompleted);
    // Refusals are logged with the command's text.
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("\tShutdown\r\n") != std::string::npos; })) << RemoteLog();
}

// ---- services -------------------------------------------------------------------------------

TEST_F(RemoteControl, ServiceListingCarriesEachServiceAndItsState)
{
    // The listing carries two messages for a service: one that adds it, with the object attached,
    // and one with its running state.
    auto client = Admin();
    std::uint16_t reply = 0;
    std::vector<CAdminNotification> results = List(*client, kRetrieveServices, &reply);
    ASSERT_EQ(reply, kCompleted);
    std::set<std::string> names;
    for (const auto& r : results) {
        if (r.message.m_MessageType == kAddService) {
            names.insert(r.message.m_Param1);
            // The tagged form names its own class, so the object can be created without knowing
            // the type beforehand. The cast then checks that it is a service.
            std::unique_ptr<px::Object> object = r.LoadTaggedObject(0);
            auto* service = dynamic_cast<CService*>(object.get());
            ASSERT_NE(service, nullptr) << r.message.m_Param1;
            EXPECT_EQ(service->GetName(), r.message.m_Param1);
        }
    }
    // Exact equality, so a service too many fails as well as one missing.
    EXPECT_EQ(names, (std::set<std::string>{RemoteAdminTestBed::kRemote, RemoteAdminTestBed::kTelnet}));
    // The set above would hide a repeated name; counting the state messages shows that there are
    // exactly two.
    EXPECT_EQ(NamesOf(results, kStartStopService).size(), 2u);
    for (const auto& r : results) {
        if (r.message.m_MessageType == kStartStopService) {
            EXPECT_EQ(r.message.m_Param2, "1");
        }
    }
}

TEST_F(RemoteControl, StopAndStartAServiceIsAnnounced)
{
    // One client acts and a second only listens, which shows that the change is announced to other
    // sessions.
    auto client = Admin();
    auto watcher = Admin();
    // The registration has to be complete before the first command, or the watcher would miss its
    // announcement.
    ASSERT_EQ(Cmd(*watcher, kRegisterEverything), kCompleted);
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "0"), kCompleted);
    CAdminNotification state;
    ASSERT_TRUE(WaitForNotification(*watcher, kStartStopService, state, RemoteAdminTestBed::kTelnet));
    EXPECT_EQ(state.message.m_Param2, "0");
    // The port is probed without waiting: once the stop is completed and announced, the listener
    // must be closed.
    EXPECT_FALSE(CanConnectLoopback(bed->TelnetPort()));
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "1"), kCompleted);
    ASSERT_TRUE(WaitForNotification(*watcher, kStartStopService, state, RemoteAdminTestBed::kTelnet));
    EXPECT_EQ(state.message.m_Param2, "1");
    // Neither 0 nor 1: nothing, and no activity text.
    EXPECT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "7"), kCompleted);
    // The unknown value "7" is answered as completed, yet the service goes on listening.
    EXPECT_TRUE(CanConnectLoopback(bed->TelnetPort()));
    // The session's description names what happened.
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "1"), kCompleted);
    CAdminNotification activity;
    ASSERT_TRUE(WaitForNotification(*watcher, kSessionActivity, activity));
    // A search that starts and ends at position 0 tests for a prefix. Only the prefix is compared,
    // since the first activity message still queued may belong to an earlier command.
    EXPECT_EQ(activity.message.m_Param3.rfind("Pontrix Login: ", 0), 0u) << activity.message.m_Param3;
}

TEST_F(RemoteControl, ModifiedServiceIsSeenByAnotherAdministratorAndCommitted)
{
    auto a = Admin();
    auto b = Admin();
    ASSERT_EQ(Cmd(*b, kRegisterEverything), kCompleted);
    std::unique_ptr<CService> telnet;
    // The service is fetched as a whole, changed in one field and sent back, so its other settings
    // return as the engine knew them. The object passes into telnet, which stays null if the entry
    // is missing or of another class.
    for (const auto& r : List(*a, kRetrieveServices))
        if (r.message.m_MessageType == kAddService && r.message.m_Param1 == RemoteAdminTestBed::kTelnet)
            telnet.reset(dynamic_cast<CService*>(r.LoadTaggedObject(0).release()));
    ASSERT_NE(telnet, nullptr);
    telnet->m_Description = "Changed by A";
    ASSERT_EQ(Upload(*a, kModifyService, RemoteAdminTestBed::kTelnet, *telnet), kCompleted);

    // B: the command, then the object, then its state, then A's activity.
    CAdminNotification modified;
    ASSERT_TRUE(WaitForNotification(*b, kModifyService, modified, RemoteAdminTestBed::kTelnet));
    // LoadObject() fills an object that already exists, so an empty one of the same class is made
    // first.
    std::unique_ptr<px::Object> copy = telnet->GetRuntimeClass()->CreateObject();
    ASSERT_TRUE(modified.LoadObject(0, *copy));
    EXPECT_EQ(static_cast<CService&>(*copy).m_Description, "Changed by A");
    CAdminNotification state, activity;
    // These waits follow the order of sending. Asking for the activity first would throw away the
    // state message.
    ASSERT_TRUE(WaitForNotification(*b, kStartStopService, state, RemoteAdminTestBed::kTelnet));
    EXPECT_EQ(state.message.m_Param2, "1");
    ASSERT_TRUE(WaitForNotification(*b, kSessionActivity, activity));
    EXPECT_NE(activity.message.m_Param3.find("Modify service Telnet"), std::string::npos) << activity.message.m_Param3;

    // A cut-short service changes nothing; a rename to an unusable name is refused.
    std::vector<std::uint8_t> cut = PayloadOf(*telnet);
    // Three bytes are missing from the object, but SendPayload() announces the shorter length, so
    // the link stays in step and the session can continue.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kModifyService, RemoteAdminTestBed::kTelnet), [&] { SendPayload(*a, cut); }),
              kFailed);
    // The command still names Telnet while the object carries the new name, which is how a rename
    // arrives.
    telnet->SetName("../x");
    EXPECT_EQ(Upload(*a, kModifyService, RemoteAdminTestBed::kTelnet, *telnet), kFailed);

    // In the registry after a commit.
    ASSERT_EQ(Cmd(*a, kCommit), kCompleted);
    // The engine commits from another process; reopening makes this process read what is now
    // stored.
    px::Registry::Reopen();
    EXPECT_EQ(ReadText(std::string("Services\\") + RemoteAdminTestBed::kTelnet, "Description", ""), "Changed by A");
    px::Registry::Close();
}

TEST_F(RemoteControl, ServicesAreDeletedUploadedAndReloaded)
{
    // Uses its own engine, as the shared one must keep its Telnet service for the other tests.
    RemoteAdminTestBed own;
    ASSERT_TRUE(own.Start());
    auto a = own.Admin("Administrator", "secret");
    // Refused for the remote control service itself.
    EXPECT_EQ(Cmd(*a, kDeleteService, RemoteAdminTestBed::kRemote), kRefused);
    ASSERT_EQ(Cmd(*a, kDeleteService, RemoteAdminTestBed::kTelnet), kCompleted);
    EXPECT_FALSE(CanConnectLoopback(own.TelnetPort()));
    EXPECT_EQ(NamesOf(List(*a, kRetrieveServices), kAddService), (std::vector<std::string>{RemoteAdminTestBed::kRemote}));

    // A reload brings the committed set back (the Telnet service was never
    // deleted from the registry).
    ASSERT_EQ(Cmd(*a, kReload), kCompleted);
    // Polled, because the reloaded service may open its port some time after the reload was
    // answered.
    EXPECT_TRUE(WaitFor([&] { return CanConnectLoopback(own.TelnetPort()); }));

    // An upload of a set with an unusable name, or cut short, changes nothing.
    CServiceManager set;
    auto* odd = new CTelnetService;
    // The backslash makes the name unusable, while the set is otherwise a complete, readable
    // archive. This first upload therefore fails because of the name.
    odd->SetName("a\\b");
    set.AddService(odd);
    std::vector<std::uint8_t> bad = PayloadOf(set);
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kUploadServices), [&] { SendPayload(*a, bad); }), kFailed);
    // Half of the same bytes now tests an archive that ends early.
    bad.resize(bad.size() / 2);
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kUploadServices), [&] { SendPayload(*a, bad); }), kFailed);
    std::vector<std::string> names = NamesOf(List(*a, kRetrieveServices), kAddService);
    // Both services are still listed, so neither failed upload replaced the set.
    EXPECT_EQ(names.size(), 2u);
    // Reload needs an administrative right: Guest may not.
    auto guest = own.Admin("Guest", "");
    EXPECT_EQ(Cmd(*guest, kReload), kRefused);
}

// ---- users and groups -------------------------------------------------------------------------

TEST_F(RemoteControl, UsersAddedChangedAndDeletedReachAnotherAdministrator)
{
    // One administrator makes the changes and the other follows them through notifications, from
    // adding the user to deleting it.
    auto a = Admin();
    auto b = Admin();
    ASSERT_EQ(Cmd(*b, kRegisterEverything), kCompleted);
    ASSERT_EQ(Cmd(*b, kRegisterActivity), kCompleted); // once subscribed, always once

    // The arguments are the name, real name, password and description, as the checks below read
    // them back.
    CUser carol("Carol", "Carol C", "pw1", "new");
    ASSERT_EQ(Upload(*a, kAddUser, "Carol", carol), kCompleted);
    CAdminNotification added;
    ASSERT_TRUE(WaitForNotification(*b, kAddUser, added, "Carol"));
    CUser seen;
    ASSERT_TRUE(added.LoadObject(0, seen));
    EXPECT_EQ(seen.m_RealName, "Carol C");
    EXPECT_EQ(seen.m_Password, "") << "a notification carries no password";
    // The administrator's own listing does carry it (he may retrieve it).
    bool listed = false;
    for (const auto& r : List(*a, kRetrieveUsers))
        if (r.message.m_MessageType == kAddUser && r.message.m_Param1 == "Carol") {
            // A fresh object for the listing, so that the password found in it cannot be left over
            // from the notification.
            CUser full;
            ASSERT_TRUE(r.LoadObject(0, full));
            EXPECT_EQ(full.m_Password, "pw1");
            listed = true;
        }
    EXPECT_TRUE(listed);

    carol.m_Description = "changed";
    // A modification sends the whole account, password included, not just the changed field.
    ASSERT_EQ(Upload(*a, kModifyUser, "Carol", carol), kCompleted);
    CAdminNotification modified;
    ASSERT_TRUE(WaitForNotification(*b, kModifyUser, modified, "Carol"));
    ASSERT_TRUE(modified.LoadObject(0, seen));
    EXPECT_EQ(seen.m_Description, "changed");

    ASSERT_EQ(Cmd(*a, kDeleteUser, "Carol"), kCompleted);
    CAdminNotification deleted;
    ASSERT_TRUE(WaitForNotification(*b, kDeleteUser, deleted, "Carol"));
    std::vector<std::string> users = NamesOf(List(*a, kRetrieveUsers), kAddUser);
    // Confirms the deletion and also shows that the shared engine holds no trace of Carol for
    // later tests.
    EXPECT_EQ(std::count(users.begin(), users.end(), "Carol"), 0);
}

// Sends account objects that clash with existing names, contradict their command or have unusable
// names, then checks that the database is as before.
TEST_F(RemoteControl, AccountCommandsRefuseWhatWouldBreakTheDatabase)
{
    auto a = Admin();
    // param1 is the account the command names and objectName is the name inside the uploaded
    // object. They differ where the mismatch itself is tested, as with Eve and Mallory.
    struct Case {
        std::uint16_t code;
        std::string param1;
        std::string objectName;
        bool group;
        std::uint16_t reply;
    } cases[] = {
        {kAddUser, "Guest", "Guest", false, kFailed},            // exists
        {kAddUser, "Administrators", "Administrators", false, kFailed}, // exists as a group
        {kAddUser, "Eve", "Mallory", false, kFailed},            // name differs from Param1
        {kAddUser, "../etc", "../etc", false, kFailed},          // not a file name
        {kAddUser, "a/b", "a/b", false, kFailed},
        {kAddUser, "..", "..", false, kFailed},
        {kAddGroup, "Users", "Users", true, kFailed},
        {kAddGroup, "Tab\tName", "Tab\tName", true, kFailed},
        {kModifyUser, "Bob", "Robert", false, kFailed},          // a rename through modify
        {kModifyUser, "Nobody", "Nobody", false, kCompleted},    // read and discarded
    };
    for (const Case& c : cases) {
        // Held through the common base class, so a single Upload() call serves users and groups.
        std::unique_ptr<CFilterComponent> account;
        if (c.group)
            account = std::make_unique<CGroup>(c.objectName, "x");
        else
            account = std::make_unique<CUser>(c.objectName, "", "", "x");
        EXPECT_EQ(Upload(*a, c.code, c.param1, *account), c.reply) << c.code << " " << c.param1;
    }
    // Delete group acts on groups only, and not on the built-in ones.
    EXPECT_EQ(Cmd(*a, kDeleteGroup, "Administrator"), kCompleted);
    // The built-in group is refused, whereas the user name in the line before was answered as
    // completed. The listing below proves that Administrator is still there all the same.
    EXPECT_EQ(Cmd(*a, kDeleteGroup, "Administrators"), kRefused);
    EXPECT_EQ(Cmd(*a, kDeleteUser, "Guest"), kRefused);
    // The reply codes alone do not show what was stored, so the lists are fetched and the names at
    // risk are counted.
    std::vector<CAdminNotification> listing = List(*a, kRetrieveUsers);
    std::vector<std::string> users = NamesOf(listing, kAddUser);
    std::vector<std::string> groups = NamesOf(listing, kAddGroup);
    EXPECT_EQ(std::count(users.begin(), users.end(), "Administrator"), 1);
    EXPECT_EQ(std::count(users.begin(), users.end(), "Guest"), 1);
    EXPECT_EQ(std::count(users.begin(), users.end(), "Robert"), 0);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "Users"), 1);
    // The engine answers on.
    EXPECT_EQ(Cmd(*a, kCommit), kCompleted);
}

TEST_F(RemoteControl, UploadedObjectsMayExceedThePlainFrameLimit)
{
    auto a = Admin();
    CUser big("Big", "", "b", std::string(100000, 'd'));
    // Guards the test itself: with a payload below the limit, the upload would prove nothing about
    // larger ones.
    ASSERT_GT(PayloadOf(big).size(), CFrameChannel::kMaxPlainPayload);
    ASSERT_EQ(Upload(*a, kAddUser, "Big", big), kCompleted);
    bool found = false;
    for (const auto& r : List(*a, kRetrieveUsers))
        if (r.message.m_MessageType == kAddUser && r.message.m_Param1 == "Big") {
            CUser loaded;
            ASSERT_TRUE(r.LoadObject(0, loaded));
            // The full length comes back, so the description was neither cut on its way in nor in
            // the listing.
            EXPECT_EQ(loaded.m_Description.size(), 100000u);
            found = true;
        }
    EXPECT_TRUE(found);
    // Removes the account, which would otherwise make every later user listing carry the 100000
    // characters.
    ASSERT_EQ(Cmd(*a, kDeleteUser, "Big"), kCompleted);
}

TEST_F(RemoteControl, CutShortUserDatabaseUploadChangesNothing)
{
    // An engine of its own: the whole upload replaces every account.
    RemoteAdminTestBed own;
    ASSERT_TRUE(own.Start());
    auto a = own.Admin("Administrator", "secret");
    // The engine's own database form, cut short in the middle of an account.
    CGroupMemberDatabase database;
    // The database holds two users and no groups, and none of the seeded or built-in accounts, so
    // a replacement is easy to recognise.
    database.Add(std::make_unique<CUser>("Zed", "", "z", "only"));
    database.Add(std::make_unique<CUser>("Yan", "", "y", "only"));
    std::vector<std::uint8_t> whole = PayloadOf(database);
    // Seven bytes are cut off the end, so the archive breaks off before the database is complete,
    // while the frame around it stays whole.
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 7));
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kUploadUsers), [&] { SendPayload(*a, cut); }), kFailed);
    std::vector<std::string> users = NamesOf(List(*a, kRetrieveUsers), kAddUser);
    // Zed must not appear and Bob must still be there: the engine may not take over the part it
    // could read.
    EXPECT_EQ(std::count(users.begin(), users.end(), "Zed"), 0);
    EXPECT_EQ(std::count(users.begin(), users.end(), "Bob"), 1);

    // Whole, it replaces the accounts, and the built-in ones come back.
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kUploadUsers), [&] { SendPayload(*a, whole); }), kCompleted);
    std::vector<CAdminNotification> listing = List(*a, kRetrieveUsers);
    users = NamesOf(listing, kAddUser);
    // Sorted because the test is about which accounts exist, not about the order in which they are
    // listed.
    std::sort(users.begin(), users.end());
    // Zed and Yan come from the upload and the other two were not in it, so the engine added them.
    // Bob, Dis and Newbie are gone.
    EXPECT_EQ(users, (std::vector<std::string>{"Administrator", "Guest", "Yan", "Zed"}));
    std::vector<std::string> groups = NamesOf(listing, kAddGroup);
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"Administrators", "Users"}));
}

// ---- system policies -------------------------------------------------------------------------

std::vector<std::unique_ptr<CRight>> RetrieveRights(CAdminClient& client)
{
    std::vector<std::unique_ptr<CRight>> rights;
    // The rights follow as bare objects, with no count in front. The callback has to read exactly
    // kEngineRightCount of them, or the next read would take an object for a reply.
    EXPECT_EQ(client.RunCommand(CPXRCPMessage(kRetrievePolicies),
                                [&] {
                                    for (unsigned i = 0; i < kEngineRightCount; ++i) {
                                        rights.push_back(std::make_unique<CRight>());
                                        client.ReceiveObject(*rights.back());
                                    }
                                }),
              kCompleted);
    // A wrong reply is recorded above but does not stop the test, so callers look at the size or
    // the contents themselves.
    return rights;
}

TEST_F(RemoteControl, PoliciesKeepTheirTypesAndGateObjectNotifications)
{
    auto a = Admin();
    std::vector<std::unique_ptr<CRight>> rights = RetrieveRights(*a);
    // The order is fixed, so an index stands for the same right in this test and in the upload.
    // Fatal, because indexes up to 10 are used below.
    ASSERT_EQ(rights.size(), 11u);
    EXPECT_EQ(rights[10]->GetDescription(), "Users can shutdown Pontrix");
    // Bob may monitor activity, but not retrieve users; Shutdown sent as type 0.
    rights[5]->AddRecipient(std::string("Bob"));
    // A wrong type is sent on purpose. If the engine took it over, the listing afterwards would
    // show 0 instead of 10.
    rights[10]->SetRightType(0);
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kUploadPolicies),
                            [&] {
                                // All eleven go out in the order they were received, including
                                // those that did not change.
                                for (const auto& right : rights)
                                    a->SendObject(*right);
                            }),
              kCompleted);
    std::vector<std::unique_ptr<CRight>> after = RetrieveRights(*a);
    EXPECT_EQ(after[10]->GetRightType(), 10u) << "the engine's right keeps its identity";
    EXPECT_NE(after[5]->FindRecipient("Bob"), nullptr);

    auto bob = Admin("Bob", "bob");
    // Accepted because Bob is now a recipient of right 5. The shutdown in the next line shows that
    // he gained nothing beyond that.
    ASSERT_EQ(Cmd(*bob, kRegisterEverything), kCompleted);
    EXPECT_EQ(Cmd(*bob, kShutdown), kRefused);
    ASSERT_EQ(Upload(*a, kAddUser, "Dora", CUser("Dora", "", "d", "")), kCompleted);
    ASSERT_EQ(Cmd(*a, kDeleteUser, "Dora"), kCompleted);
    // Bob hears of the deletion (a name only) but never gets the user object.
    CAdminNotification n;
    // The addition happens before the deletion and both would come over the same link. Once the
    // deletion has arrived, a missing addition was withheld and is not merely late, so the loop
    // can stop there.
    bool sawAdd = false, sawDelete = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!sawDelete && std::chrono::steady_clock::now() < end)
        if (bob->NextNotification(n, 200)) {
            // The flags are only ever raised, so a later message of another type does not clear
            // them.
            sawAdd |= n.message.m_MessageType == kAddUser;
            sawDelete |= n.message.m_MessageType == kDeleteUser && n.message.m_Param1 == "Dora";
        }
    EXPECT_TRUE(sawDelete);
    EXPECT_FALSE(sawAdd);

    // A cut-short right leaves all eleven as they were.
    std::vector<std::uint8_t> bad = PayloadOf(*rights[3]);
    bad.resize(bad.size() / 2);
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kModifyPolicies),
                            [&] {
                                // The full number of objects is sent although the fourth is
                                // broken, so the exchange keeps the length the engine expects and
                                // only the content is at fault.
                                for (std::size_t i = 0; i < rights.size(); ++i) {
                                    if (i == 3)
                                        SendPayload(*a, bad);
                                    else
                                        a->SendObject(*rights[i]);
                                }
                            }),
              kFailed);
    EXPECT_NE(RetrieveRights(*a)[5]->FindRecipient("Bob"), nullptr);
}

// ---- locations ----------------------------------------------------------------------------

TEST_F(RemoteControl, LocationsAddModifyMoveDelete)
{
    // The order of the list is part of what is tested, so the names are compared as sequences and
    // not sorted.
    auto a = Admin();
    ASSERT_EQ(Upload(*a, kAddLocation, "10.1.*", CLocation("10.1.*", "Bob")), kCompleted);
    ASSERT_EQ(Upload(*a, kAddLocation, "10.2.*", CLocation("10.2.*", "Guest")), kCompleted);
    EXPECT_EQ(NamesOf(List(*a, kRetrieveLocations), kAddLocation), (std::vector<std::string>{"10.1.*", "10.2.*"}));
    // Moves the entry one place up: 10.1.*, 10.2.* becomes 10.2.*, 10.1.*.
    ASSERT_EQ(Cmd(*a, kPromoteLocation, "10.2.*"), kCompleted);
    EXPECT_EQ(NamesOf(List(*a, kRetrieveLocations), kAddLocation), (std::vector<std::string>{"10.2.*", "10.1.*"}));
    // The first parameter finds the location and the second gives its new pattern, which the
    // object repeats. The entry keeps its place, so 10.3.* stands second, where 10.1.* was.
    ASSERT_EQ(a->RunCommand(CPXRCPMessage(kModifyLocation, "10.1.*", "10.3.*"),
                            [&] { a->SendObject(CLocation("10.3.*", "Bob")); }),
              kCompleted);
    std::vector<CAdminNotification> listing = List(*a, kRetrieveLocations);
    ASSERT_EQ(NamesOf(listing, kAddLocation), (std::vector<std::string>{"10.2.*", "10.3.*"}));
    CLocation loaded;
    // Index 1 is the renamed entry, as the comparison above has just fixed the order.
    ASSERT_TRUE(listing[1].LoadObject(0, loaded));
    EXPECT_EQ(loaded.m_Username, "Bob");
    // The pattern and the object agree here, so it is the backslash that makes the add fail.
    EXPECT_EQ(Upload(*a, kAddLocation, "a\\b", CLocation("a\\b", "Bob")), kFailed);
    // Empties the list again for whatever test follows on this engine.
    ASSERT_EQ(Cmd(*a, kDeleteLocation, "10.2.*"), kCompleted);
    ASSERT_EQ(Cmd(*a, kDeleteLocation, "10.3.*"), kCompleted);
    EXPECT_TRUE(NamesOf(List(*a, kRetrieveLocations), kAddLocation).empty());
}

// ---- activity and messages ------------------------------------------------------------------

TEST_F(RemoteControl, SessionsAreListedAndOneIsTerminated)
{
    auto a = Admin();
    // A plain connection to the proxy is enough to create a session that the administrator can see
    // and end.
    px::SOCKET telnet = ConnectLoopback(bed->TelnetPort());
    ASSERT_NE(telnet, px::INVALID_SOCKET);
    RecvSome(telnet, 2000); // the greeting and prompt

    std::string number;
    // Repeats the listing until the session turns up. The third parameter has to start with
    // "Telnet", which leaves out the administrators' own sessions, and the second is the session
    // number needed below.
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& r : List(*a, kRetrieveActivity))
            if (r.message.m_MessageType == kSessionCreated && r.message.m_Param3.rfind("Telnet", 0) == 0)
                number = r.message.m_Param2;
        return !number.empty();
    }));
    // A session is addressed by its machine and its number together.
    ASSERT_EQ(Cmd(*a, kTerminateSession, "127.0.0.1", number), kCompleted);
    bool closed = false;
    // Reads on until the engine closes the connection, for at most five seconds, so output sent
    // before the close does not matter.
    RecvUntilClosed(telnet, 5000, &closed);
    EXPECT_TRUE(closed);
    px::CloseSocket(telnet);
    // Looks at the proxy's own log, where the ended session reports its exit code, and then at the
    // remote control log for the command.
    EXPECT_TRUE(WaitFor([&] {
        return bed->Engine().Log(RemoteAdminTestBed::kTelnet).find("exit code 2") != std::string::npos;
    })) << bed->Engine().Log(RemoteAdminTestBed::kTelnet);
    EXPECT_TRUE(WaitFor([&] {
        return RemoteLog().find("Pontrix Login: Terminate session " + number + " on 127.0.0.1") != std::string::npos;
    }));
}

TEST_F(RemoteControl, MessageReachesOnlyTheAddressedMachine)
{
    auto here = Admin();
    // Binding to a second loopback address makes the engine see two machines, though both clients
    // run in this process.
    auto there = bed->Admin("Administrator", "secret", nullptr, "127.0.0.2");
    // Both sides register, so the sender's silence below comes from the addressing and not from a
    // missing registration.
    ASSERT_EQ(Cmd(*here, kRegisterMessages), kCompleted);
    ASSERT_EQ(Cmd(*there, kRegisterMessages), kCompleted);
    ASSERT_EQ(Cmd(*here, kSendMessage, "127.0.0.2", "hello there"), kCompleted);
    CAdminNotification got;
    ASSERT_TRUE(WaitForNotification(*there, kSendMessage, got));
    // The receiver gets the sender's address in the first parameter, where the command had the
    // target's. The user name is put in second and the text moves to third place.
    EXPECT_EQ(got.message.m_Param1, "127.0.0.1");
    EXPECT_EQ(got.message.m_Param2, "Administrator");
    EXPECT_EQ(got.message.m_Param3, "hello there");
    // Nothing for the sender's own machine: everything it was sent is in by
    // the end of a listing.
    for (const auto& r : List(*here, kAlert))
        EXPECT_NE(r.message.m_MessageType, kSendMessage);
    // Messages the client has queued outside the listing's results are searched too, so a stray
    // copy cannot go unnoticed.
    for (auto& n : here->Pending())
        EXPECT_NE(n.message.m_MessageType, kSendMessage);
    ASSERT_EQ(Cmd(*here, kRequestToMachine, "127.0.0.2"), kCompleted);
    // The request reaches the other machine under a different message type than the one it was
    // sent with.
    ASSERT_TRUE(WaitForNotification(*there, kMachineRequest, got));
}

// ---- hostile frames ---------------------------------------------------------------------------

TEST_F(RemoteControl, BadFramesGetClearAnswersAndTheEngineRunsOn)
{
    {
        // A message whose archive is malformed (the frame itself whole):
        // type 0, refused, the session goes on.
        auto a = Admin();
        // The helper writes a correct length of 4, so the engine reads exactly these bytes and
        // stays in step with the link.
        SendPayload(*a, {0x0A, 0x00, 0xFF, 0xFF});
        // No command is open, so the answer is read directly from the link.
        EXPECT_EQ(a->ReceiveMessage().m_MessageType, kRefused);
        EXPECT_EQ(Cmd(*a, kCommit), kCompleted);
    }
    {
        // A plain frame over the limit would leave its payload to be read as
        // frames: the session ends.
        auto a = Admin();
        // The size is legal only inside an upload command.
        // UploadedObjectsMayExceedThePlainFrameLimit sends far more that way and is accepted.
        std::vector<std::uint8_t> big(20000, 0x41);
        // The engine may close before the last bytes are taken: either end
        // of the link then reports it.
        EXPECT_THROW(
            {
                SendPayload(*a, big);
                a->ReceiveMessage();
            },
            X1SocketException);
    }
    {
        // An upload frame cut short by the client's close.
        auto a = Admin();
        // SendCommand() stops at the first answer, unlike RunCommand(). After kAccepted the engine
        // is waiting for the user object.
        ASSERT_EQ(a->SendCommand(CPXRCPMessage(kAddUser, "Half")), kAccepted);
        // The header announces 100 bytes, but only three follow before the close, so the engine is
        // left 97 short in the middle of a frame.
        std::uint8_t header[4] = {100, 0, 0, 0};
        a->Socket().Send(header, 4);
        a->Socket().Send("abc", 3);
        a->Close();
    }
    EXPECT_TRUE(WaitFor([&] {
        return RemoteLog().find("Caught socket exception in CRemoteControlSession::OnRead() Communications Failure - "
                                "out of sync - terminating") != std::string::npos;
    })) << RemoteLog();
    // A new login and a completed command show that the damage stayed within the sessions above.
    auto a = Admin();
    EXPECT_EQ(Cmd(*a, kCommit), kCompleted);
    std::vector<std::string> users = NamesOf(List(*a, kRetrieveUsers), kAddUser);
    // The command for Half was accepted but its object never came in full, so no account may
    // exist.
    EXPECT_EQ(std::count(users.begin(), users.end(), "Half"), 0);
}

TEST_F(RemoteControl, UnusableNamesInTheRegistryAreSkippedWithALogLine)
{
    // The bad entries have to be in the registry before Start(), so this test cannot use the
    // shared engine.
    RemoteAdminTestBed own;
    own.Engine().AddTelnetService("Evil", FreeLoopbackPort());
    // Only the stored name is bad; the key "Evil" itself is fine. The same goes for the account
    // below, which is named a/b but saved under the key ab.
    own.Engine().SetText("Services\\Evil", "Name", "../evil");
    CUser odd("a/b", "", "x", "");
    odd.SaveToRegistry("UserDatabase\\ab");
    ASSERT_TRUE(own.Start());
    // The line is looked for in the remote control service's log, as the skipped service has none
    // of its own.
    EXPECT_TRUE(own.Engine().WaitForLog(RemoteAdminTestBed::kRemote,
                                        "Skipped service \"../evil\" from the registry - its name cannot be a file or key name"))
        << own.Engine().Log(RemoteAdminTestBed::kRemote);
    EXPECT_TRUE(own.Engine().WaitForLog(RemoteAdminTestBed::kRemote, "Skipped account \"a/b\" from the registry"));
    // Taken as a path, the name "../evil" would have led one directory up from the logs, so no
    // such file may have appeared there.
    EXPECT_FALSE(std::filesystem::exists(own.Engine().Directory().Directory() + "/evil.log"));
    auto a = own.Admin("Administrator", "secret");
    std::vector<std::string> services = NamesOf(List(*a, kRetrieveServices), kAddService);
    EXPECT_EQ(std::count(services.begin(), services.end(), "../evil"), 0);
}

TEST_F(RemoteControl, AnIndependentClientSpeaksTheProtocol)
{
    // The Python client shares no code with the C++ library, so an error made alike in the library
    // and the engine would show here. It is given the path of the cipher table's source file as
    // its last argument.
    const std::string script = std::string(PONTRIX_SOURCE_DIR) + "/tests/remote/python/admin_client.py";
    const std::string table = std::string(PONTRIX_SOURCE_DIR) + "/net/LinkCipherTable.cpp";
    ProgramResult r = RunProgram("/usr/bin/python3", {script, std::to_string(bed->RemotePort()), "Administrator",
                                                      "secret", table});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The whole output is compared, one line for each step, so a step that is missing, added or
    // out of order fails the test.
    EXPECT_EQ(r.out, "login 5\nreply 1 3\nservice Remote Control Service 1\nservice Telnet 1\nunknown 2\nclosed\n")
        << r.err;
    ProgramResult refused = RunProgram("/usr/bin/python3", {script, std::to_string(bed->RemotePort()),
                                                            "Administrator", "wrong", table});
    // This is the code the C++ client gets for a wrong password in
    // HandshakeRefusalsCarryTheirCodes.
    EXPECT_EQ(refused.out, "refused 108\n") << refused.err;
}

// ---- shutdown ---------------------------------------------------------------------------------

TEST_F(RemoteControl, ShutdownStopsTheServiceCleanly)
{
    // Uses its own engine, because the shutdown ends the process and the other tests still need
    // theirs.
    RemoteAdminTestBed own;
    ASSERT_TRUE(own.Start());
    auto a = own.Admin("Administrator", "secret");
    // The reply has to arrive before the engine takes the link down, or RunCommand() could not
    // return it.
    EXPECT_EQ(a->RunCommand(CPXRCPMessage(kShutdown)), kCompleted);
    // The engine ends by itself: the controller sees it stop with code 0.
    EXPECT_EQ(own.Engine().Stop(30000), 0);
    EXPECT_NE(own.Engine().RunOutput().find("STOPPED (exit code 0)"), std::string::npos) << own.Engine().RunOutput();
    // The log is read after the engine has ended, so there is nothing left to wait for.
    EXPECT_NE(own.Engine().Log(RemoteAdminTestBed::kRemote).find("Service stopped"), std::string::npos);
}

} // namespace
