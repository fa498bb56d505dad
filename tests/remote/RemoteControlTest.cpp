// The remote control service end to end: administration clients (the
// engine's own client library) log in to a running engine through the real
// handshake and run the command table.

#include "RemoteAdminTestBed.h"

#include "framework/Service.h"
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
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace RemoteCommand;

namespace {

class RemoteControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bed = new RemoteAdminTestBed;
        ASSERT_TRUE(bed->Start()) << bed->Engine().RunOutput();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(bed->Engine().Stop(), 0) << bed->Engine().RunOutput();
        delete bed;
        bed = nullptr;
    }
    std::unique_ptr<CAdminClient> Admin(const std::string& user = "Administrator", const std::string& password = "secret")
    {
        return bed->Admin(user, password);
    }
    std::string RemoteLog() const { return bed->Engine().Log(RemoteAdminTestBed::kRemote); }

    static RemoteAdminTestBed* bed;
};
RemoteAdminTestBed* RemoteControl::bed = nullptr;

std::uint16_t Cmd(CAdminClient& client, std::uint16_t type, const std::string& p1 = {}, const std::string& p2 = {},
                  const std::string& p3 = {})
{
    return client.RunCommand(CPXRCPMessage(type, p1, p2, p3));
}

std::vector<CAdminNotification> List(CAdminClient& client, std::uint16_t type, std::uint16_t* reply = nullptr)
{
    std::vector<CAdminNotification> results;
    std::uint16_t r = client.RunListing(CPXRCPMessage(type), results);
    if (reply != nullptr)
        *reply = r;
    return results;
}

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
    return client.RunCommand(CPXRCPMessage(type, p1), [&] { client.SendObject(object); });
}

// Sends raw payload bytes as one frame.
void SendPayload(CAdminClient& client, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame(4 + payload.size());
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    client.Socket().Send(frame.data(), static_cast<int>(frame.size()));
}

std::vector<std::uint8_t> PayloadOf(const px::Object& object)
{
    std::vector<std::uint8_t> frame = CFrameChannel::PlainFrame(object);
    return {frame.begin() + 4, frame.end()};
}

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
    auto client = bed->Admin("Administrator", "secret", &login);
    EXPECT_EQ(login, AdminLogin::Complete);
    EXPECT_EQ(Cmd(*client, kCommit), kCompleted);
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("Pontrix Login: Commit configuration to disk") != std::string::npos; })) << RemoteLog();
}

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
            ADD_FAILURE() << c.user << " was let in";
        } catch (const X1SocketException& e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.user;
        }
    }
    EXPECT_TRUE(WaitFor([&] {
        return RemoteLog().find("Caught socket exception in CRemoteControlSession::InitInstance() User Administrator "
                                "failed password - terminating") != std::string::npos;
    })) << RemoteLog();
}

TEST_F(RemoteControl, DisabledUserIsRefusedAfterTheHandshakeWithTheWait)
{
    CAdminClient client;
    client.Connect("127.0.0.1", bed->RemotePort(), "Dis", "dis");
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
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("exit code 5") != std::string::npos; }));
}

TEST_F(RemoteControl, ForcedPasswordChangeComesFirst)
{
    AdminLogin login;
    auto client = bed->Admin("Newbie", "old", &login);
    ASSERT_EQ(login, AdminLogin::MustChangePassword);
    // Nothing but the change of password until it is done.
    EXPECT_EQ(Cmd(*client, kRetrieveUsers), kRefused);
    EXPECT_EQ(Cmd(*client, kCommit), kRefused);
    // The right itself compares the old password.
    EXPECT_EQ(Cmd(*client, kChangePassword, "Newbie", "wrong", "new"), kRefused);
    EXPECT_EQ(Cmd(*client, kChangePassword, "Bob", "bob", "new"), kRefused);
    EXPECT_EQ(Cmd(*client, kChangePassword, "Newbie", "old", "new"), kCompleted);
    CAdminNotification five;
    ASSERT_TRUE(WaitForNotification(*client, kLoginComplete, five));
    EXPECT_EQ(Cmd(*client, kCommit), kCompleted);
    client->Close();
    // The new password logs in, the old does not.
    EXPECT_NO_THROW(bed->Admin("Newbie", "new"));
    CAdminClient old;
    EXPECT_THROW(old.Connect("127.0.0.1", bed->RemotePort(), "Newbie", "old"), X1SocketException);
}

TEST_F(RemoteControl, GuestIsRefusedEveryAdministrativeCommand)
{
    auto guest = Admin("Guest", "");
    const std::uint16_t refused[] = {kRetrieveAllSettings, kUploadAllSettings, kReload, kRetrieveUsers, kUploadUsers,
                                     kAddUser, kDeleteUser, kModifyUser, kAddGroup, kDeleteGroup, kRetrieveServices,
                                     kAddService, kDeleteService, kRetrievePolicies, kUploadPolicies,
                                     kRetrieveLocations, kAddLocation, kRetrieveDialer, kDialHangUp, kRetrieveActivity,
                                     kMachineAdded, kSessionCreated, kTerminateMachine, kTerminateSession,
                                     kRegisterEverything, kRetrieveCache, kPurgeCache, kShutdown, 0, 7, 999};
    for (std::uint16_t code : refused) {
        SCOPED_TRACE(code);
        try { ASSERT_EQ(Cmd(*guest, code, "Guest"), kRefused); } catch (...) { FAIL() << code << RemoteLog(); }
    }
    // Its own service's rights are the defaults: start/stop and edit for administrators.
    EXPECT_EQ(Cmd(*guest, kStartStopService, RemoteAdminTestBed::kTelnet, "0"), kRefused);
    // Open to any user.
    EXPECT_EQ(Cmd(*guest, kCommit), kCompleted);
    EXPECT_EQ(Cmd(*guest, kAlert), kCompleted);
    EXPECT_EQ(Cmd(*guest, kChangePassword, "Guest", "", "guest"), kCompleted);
    EXPECT_EQ(Cmd(*guest, kChangePassword, "Guest", "guest", ""), kCompleted);
    // Refusals are logged with the command's text.
    EXPECT_TRUE(WaitFor([&] { return RemoteLog().find("\tShutdown\r\n") != std::string::npos; })) << RemoteLog();
}

// ---- services -------------------------------------------------------------------------------

TEST_F(RemoteControl, ServiceListingCarriesEachServiceAndItsState)
{
    auto client = Admin();
    std::uint16_t reply = 0;
    std::vector<CAdminNotification> results = List(*client, kRetrieveServices, &reply);
    ASSERT_EQ(reply, kCompleted);
    std::set<std::string> names;
    for (const auto& r : results) {
        if (r.message.m_MessageType == kAddService) {
            names.insert(r.message.m_Param1);
            std::unique_ptr<px::Object> object = r.LoadTaggedObject(0);
            auto* service = dynamic_cast<CService*>(object.get());
            ASSERT_NE(service, nullptr) << r.message.m_Param1;
            EXPECT_EQ(service->GetName(), r.message.m_Param1);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{RemoteAdminTestBed::kRemote, RemoteAdminTestBed::kTelnet}));
    EXPECT_EQ(NamesOf(results, kStartStopService).size(), 2u);
    for (const auto& r : results)
        if (r.message.m_MessageType == kStartStopService)
            EXPECT_EQ(r.message.m_Param2, "1");
}

TEST_F(RemoteControl, StopAndStartAServiceIsAnnounced)
{
    auto client = Admin();
    auto watcher = Admin();
    ASSERT_EQ(Cmd(*watcher, kRegisterEverything), kCompleted);
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "0"), kCompleted);
    CAdminNotification state;
    ASSERT_TRUE(WaitForNotification(*watcher, kStartStopService, state, RemoteAdminTestBed::kTelnet));
    EXPECT_EQ(state.message.m_Param2, "0");
    EXPECT_FALSE(CanConnectLoopback(bed->TelnetPort()));
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "1"), kCompleted);
    ASSERT_TRUE(WaitForNotification(*watcher, kStartStopService, state, RemoteAdminTestBed::kTelnet));
    EXPECT_EQ(state.message.m_Param2, "1");
    // Neither 0 nor 1: nothing, and no activity text.
    EXPECT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "7"), kCompleted);
    EXPECT_TRUE(CanConnectLoopback(bed->TelnetPort()));
    // The session's description names what happened.
    ASSERT_EQ(Cmd(*client, kStartStopService, RemoteAdminTestBed::kTelnet, "1"), kCompleted);
    CAdminNotification activity;
    ASSERT_TRUE(WaitForNotification(*watcher, kSessionActivity, activity));
    EXPECT_EQ(activity.message.m_Param3.rfind("Pontrix Login: ", 0), 0u) << activity.message.m_Param3;
}

} // namespace
