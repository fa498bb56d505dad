#include "RemoteAdminTestBed.h"

#include "policy/Group.h"
#include "policy/User.h"
#include "platform/Registry.h"

#include <chrono>
#include <stdexcept>
#include <thread>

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
    users.SetMember("Guest", CGroup::kMemberUser);
    users.SetMember("Bob", CGroup::kMemberUser);
    users.SaveToRegistry("UserDatabase\\Users");
}

RemoteAdminTestBed::~RemoteAdminTestBed() = default;

bool RemoteAdminTestBed::Start()
{
    // A port that some other program took between its choice and the
    // engine's bind ("Service failed startup") gets fresh ports and the
    // engine another start, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::size_t remoteStart = engine_.Log(kRemote).size();
        const std::size_t telnetStart = engine_.Log(kTelnet).size();
        if (!engine_.Start())
            return false;
        auto fresh = [&](const char* service, std::size_t from, const char* text) {
            return engine_.Log(service).find(text, from) != std::string::npos;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool failed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            failed = fresh(kRemote, remoteStart, "Service failed startup") ||
                     fresh(kTelnet, telnetStart, "Service failed startup");
            if (failed || (fresh(kRemote, remoteStart, "Service started") &&
                           fresh(kTelnet, telnetStart, "Service started")))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!failed)
            return fresh(kRemote, remoteStart, "Service started") && fresh(kTelnet, telnetStart, "Service started");
        engine_.Stop();
        remotePort_ = FreeLoopbackPort();
        telnetPort_ = FreeLoopbackPort();
        engine_.SetDWORD(std::string("Services\\") + kRemote, "PortNumber", remotePort_);
        engine_.SetDWORD(std::string("Services\\") + kTelnet, "PortNumber", telnetPort_);
    }
    return false;
}

std::unique_ptr<CAdminClient> RemoteAdminTestBed::Admin(const std::string& user, const std::string& password,
                                                        AdminLogin* login, const std::string& localAddress)
{
    auto client = std::make_unique<CAdminClient>();
    if (!localAddress.empty())
        client->SetLocalAddress(localAddress);
    client->Connect("127.0.0.1", remotePort_, user, password);
    AdminLogin answer = client->ReadLogin();
    if (login != nullptr)
        *login = answer;
    else if (answer != AdminLogin::Complete)
        throw std::runtime_error("login of " + user + " not complete");
    return client;
}
