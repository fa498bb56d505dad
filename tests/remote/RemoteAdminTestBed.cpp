/*
 * Prepares a registry, starts an engine on it and hands out administration clients. The
 * constructor picks two free ports and writes the services, accounts and groups, all before
 * Start() launches the engine. A test can therefore still add registry entries between
 * construction and Start(). Clients can connect once Start() has seen both services report in
 * their logs.
 */
#include "RemoteAdminTestBed.h"

#include "policy/Group.h"
#include "policy/User.h"
#include "platform/Registry.h"

#include <stdexcept>

namespace {

void SeedUser(const std::string& name, const std::string& password, bool enabled, bool mustChange)
{
    CUser user(name, "", password, "test account " + name);
    user.m_AccountEnabled = enabled;
    user.m_UserMustChangePassword = mustChange;
    user.SaveToRegistry("UserDatabase\\" + name);
}

} // namespace

RemoteAdminTestBed::RemoteAdminTestBed()
{
    remotePort_ = FreeLoopbackPort();
    telnetPort_ = FreeLoopbackPort();
    const std::string key = std::string("Services\\") + kRemote;
    engine_.SetText(key, "ServiceType", "CRemoteControlService");
    engine_.SetText(key, "Name", kRemote);
    engine_.SetText(key, "Description", kRemote);
    engine_.SetDWORD(key, "PortNumber", remotePort_);
    engine_.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
    engine_.SetText(key, "InterfaceAddress", "127.0.0.1");
    engine_.SetDWORD(key, "LogOptions", 0xFFFF);
    engine_.AddTelnetService(kTelnet, telnetPort_, 0xFFFF);

    SeedUser("Administrator", "secret", true, false);
    SeedUser("Bob", "bob", true, false);
    SeedUser("Dis", "dis", false, false);
    SeedUser("Newbie", "old", true, true);
    CGroup admins("Administrators", "Members can administer this server");
    admins.SetMember("Administrator", CGroup::kMemberUser);
    admins.SetMember("Newbie", CGroup::kMemberUser);
    admins.SaveToRegistry("UserDatabase\\Administrators");
    CGroup users("Users", "Ordinary users");
    users.SetMember("Administrator", CGroup::kMemberUser);
    // Guest is not seeded above, as the engine supplies that account itself; only the membership
    // is written here.
    users.SetMember("Guest", CGroup::kMemberUser);
    users.SetMember("Bob", CGroup::kMemberUser);
    users.SaveToRegistry("UserDatabase\\Users");
}

RemoteAdminTestBed::~RemoteAdminTestBed() = default;

bool RemoteAdminTestBed::Start()
{
    if (!engine_.Start())
        return false;
    return engine_.WaitForLog(kRemote, "Service started") && engine_.WaitForLog(kTelnet, "Service started");
}

std::unique_ptr<CAdminClient> RemoteAdminTestBed::Admin(const std::string& user, const std::string& password,
                                                        AdminLogin* login, const std::string& localAddress)
{
    auto client = std::make_unique<CAdminClient>();
    // Binding comes before connecting, so that the engine sees the client as a machine of its own,
    // such as 127.0.0.2.
    if (!localAddress.empty())
        client->SetLocalAddress(localAddress);
    client->Connect("127.0.0.1", remotePort_, user, password);
    AdminLogin answer = client->ReadLogin();
    // With a login pointer the caller judges the answer and gets the client in any case; without
    // one, anything but Complete throws. A refused handshake throws from Connect() either way.
    if (login != nullptr)
        *login = answer;
    else if (answer != AdminLogin::Complete)
        throw std::runtime_error("login of " + user + " not complete");
    return client;
}
