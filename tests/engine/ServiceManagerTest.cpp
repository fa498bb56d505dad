// The service manager on a registry of its own: which keys become services,
// under which names, what a save leaves in the registry, the remote control
// service it always keeps, and the archive form that replaces a running set.
#include "config/RegistryAccess.h"
#include "engine/ServiceManager.h"
#include "platform/Archive.h"
#include "platform/Registry.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Right.h"
#include "proxies/telnet/TelnetService.h"
#include "remote/RemoteControlService.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/TempMachine.h"
#include "support/X1SocketWindowThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kRemote[] = "Remote Control Service";

// Does the key exist below the product root? (Looks without creating it.)
bool KeyExists(const std::string& path)
{
    px::RegKey key;
    return px::RegKey::Root().Open(ProductRootPath() + "\\" + path, key) == px::ERROR_SUCCESS;
}

std::vector<std::string> Names(const CServiceManager& manager)
{
    std::vector<std::string> names;
    for (CService* service : manager.Services())
        names.push_back(service->GetName());
    return names;
}

void AddServiceKey(const std::string& key, const std::string& type, const std::string& name, std::uint32_t port)
{
    WriteText("Services\\" + key, std::string("ServiceType"), type);
    WriteText("Services\\" + key, std::string("Name"), name);
    WriteDWORD("Services\\" + key, "PortNumber", port);
}

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        users_.EnsureBuiltInAccounts();
        previousUsers_ = GetUserDatabase();
        SetUserDatabase(&users_);
    }
    void TearDown() override { SetUserDatabase(previousUsers_); }

    void SetAdministratorPassword(const std::string& password)
    {
        CGroupMemberDatabase::Guard lock(users_);
        users_.GetUser("Administrator")->m_Password = password;
    }

    TempMachine machine_;
    CGroupMemberDatabase users_;
    CGroupMemberDatabase* previousUsers_ = nullptr;
};

TEST_F(ServiceManagerTest, LoadsByServiceTypeUnderTheLoadedName)
{
    AddServiceKey("Web", "CTelnetService", "WWW", 8080);
    // Keys that are no services: a class that is not a service, letter case,
    // unknown, empty and missing types.
    AddServiceKey("Account", "CUser", "Account", 1);
    AddServiceKey("Lower", "ctelnetservice", "Lower", 2);
    AddServiceKey("Unknown", "CNoSuchService", "Unknown", 3);
    AddServiceKey("Empty", "", "Empty", 4);
    WriteText("Services\\Missing", std::string("Name"), std::string("Missing"));

    CServiceManager manager;
    manager.LoadFromRegistry("Services");
    ASSERT_EQ(Names(manager), std::vector<std::string>{"WWW"});
    CService* www = manager.FindService("WWW");
    ASSERT_NE(www, nullptr);
    EXPECT_TRUE(www->IsKindOf(PX_RUNTIME_CLASS(CTelnetService)));
    EXPECT_EQ(www->m_Port, 8080u);
    EXPECT_EQ(www->GetKind(), CService::kKindTelnet);
    EXPECT_EQ(manager.FindService("Web"), nullptr);

    // The save writes the service at its name and removes the key it came from.
    manager.SaveToRegistry("Services");
    EXPECT_TRUE(KeyExists("Services\\WWW"));
    EXPECT_FALSE(KeyExists("Services\\Web"));
    EXPECT_EQ(ReadText("Services\\WWW", "ServiceType", ""), "CTelnetService");
    EXPECT_EQ(ReadText("Services\\WWW", "Name", ""), "WWW");
    EXPECT_EQ(ReadDWORD("Services\\WWW", "PortNumber", 0), 8080u);
}

TEST_F(ServiceManagerTest, OneSaveDeletesEveryStaleKey)
{
    for (const char* stale : {"Old One", "Old Two", "Old Three"}) {
        AddServiceKey(stale, "CTelnetService", stale, 23);
        WriteDWORD(std::string("Services\\") + stale + "\\AccessRights\\Recipient0", "SpecifyUser", 1);
    }
    CServiceManager manager;
    manager.AddService(new CTelnetService());
    manager.SaveToRegistry("Services");

    EXPECT_EQ(EnumerateSubKeys("Services"), std::vector<std::string>{"Telnet Proxy server"});
    EXPECT_EQ(ReadDWORD("Services\\Telnet Proxy server", "PortNumber", 0), 23u);
}

TEST_F(ServiceManagerTest, EmptyRegistryLeavesOnlyTheRemoteControlService)
{
    CServiceManager manager;
    manager.LoadFromRegistry("Services");
    manager.EnsureRemoteControlService();

    ASSERT_EQ(Names(manager), std::vector<std::string>{kRemote});
    CService* remote = manager.FindService(kRemote);
    EXPECT_TRUE(remote->IsKindOf(PX_RUNTIME_CLASS(CRemoteControlService)));
    EXPECT_EQ(remote->m_Port, 808u);
    EXPECT_EQ(remote->GetDescription(), kRemote);
    EXPECT_EQ(remote->GetKind(), CService::kKindRemoteControl);
    EXPECT_EQ(remote->m_Enabled, 1u);
    EXPECT_EQ(remote->m_CriticalService, 1u);
    EXPECT_EQ(remote->GetAccessRights().GetIncludeDefaultRights(), 1u);
    EXPECT_EQ(remote->GetStartStopRights().GetIncludeDefaultRights(), 1u);
    EXPECT_EQ(remote->GetEditRights().GetIncludeDefaultRights(), 1u);
    // The administrator has no password yet: administration from this machine only.
    EXPECT_EQ(remote->m_SpecifiedInterfaceAddress, 1u);
    EXPECT_EQ(remote->m_InterfaceAddress, "127.0.0.1");
    // Nothing of this is in the registry until a save.
    EXPECT_FALSE(KeyExists(std::string("Services\\") + kRemote));
}

TEST_F(ServiceManagerTest, StoredRemoteControlServiceIsTiedAndEnabledAsTheAdministratorRequires)
{
    struct Case {
        const char* password;
        std::uint32_t boundToInterface;
        const char* address;
    };
    for (const Case& k : {Case{"", 1, "127.0.0.1"}, Case{"secret", 0, "0.0.0.0"}}) {
        SCOPED_TRACE(std::string("password '") + k.password + "'");
        SetAdministratorPassword(k.password);
        AddServiceKey(kRemote, "CRemoteControlService", kRemote, 8808);
        WriteDWORD(std::string("Services\\") + kRemote, "SpecifiedInterfaceAddress", 0);
        WriteText(std::string("Services\\") + kRemote, std::string("InterfaceAddress"), std::string("0.0.0.0"));
        WriteDWORD(std::string("Services\\") + kRemote, "Enabled", 0);
        WriteDWORD(std::string("Services\\") + kRemote, "CriticalService", 0);

        CServiceManager manager;
        manager.LoadFromRegistry("Services");
        manager.EnsureRemoteControlService();
        CService* remote = manager.FindService(kRemote);
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->m_Port, 8808u);
        EXPECT_EQ(remote->m_SpecifiedInterfaceAddress, k.boundToInterface);
        EXPECT_EQ(remote->m_InterfaceAddress, k.address);
        EXPECT_EQ(remote->m_Enabled, 1u);
        EXPECT_EQ(remote->m_CriticalService, 1u);
    }
}

TEST_F(ServiceManagerTest, ArchiveLoadReplacesARunningSet)
{
    StartX1SocketWindowThread();
    SetAdministratorPassword("secret");

    // The set that arrives: a disabled Telnet service and a disabled remote
    // control service on an ephemeral port.
    std::vector<std::uint8_t> bytes;
    {
        CServiceManager sent;
        auto* telnet = new CTelnetService();
        telnet->SetName("Arrived");
        telnet->m_Enabled = 0;
        sent.AddService(telnet);
        auto* remote = new CRemoteControlService();
        remote->m_Port = 0;
        remote->SetInterface(true, "127.0.0.1");
        remote->m_Enabled = 0;
        sent.AddService(remote);
        px::Archive out;
        sent.Serialize(out);
        bytes = out.TakeBytes();
    }

    CServiceManager manager;
    auto* running = new CTelnetService();
    running->SetName("Running");
    running->m_Port = 0;
    running->SetInterface(true, "127.0.0.1");
    manager.AddService(running);
    running->Start();
    ASSERT_EQ(running->GetState(), CService::kRunning);
    const std::uint16_t runningPort = static_cast<std::uint16_t>(running->m_BoundPort);
    CService::EndSignalPtr runningEnd = running->EndSignal();

    px::Archive in = px::Archive::ForLoading(bytes);
    manager.Serialize(in);

    EXPECT_EQ(Names(manager), (std::vector<std::string>{"Arrived", kRemote}));
    // The old service was retired: stopped, its port closed, and gone.
    EXPECT_TRUE(runningEnd->IsSet());
    EXPECT_TRUE(CanListenOn("127.0.0.1", runningPort));
    // The remote control service cannot stay disabled; it was started.
    CService* remote = manager.FindService(kRemote);
    EXPECT_EQ(remote->m_Enabled, 1u);
    EXPECT_EQ(remote->GetState(), CService::kRunning);
    EXPECT_EQ(manager.FindService("Arrived")->GetState(), CService::kStopped);
    manager.RetireAll();
    EXPECT_TRUE(manager.IsEmpty());
}

TEST_F(ServiceManagerTest, ArchiveWithoutTheRemoteControlServiceGetsAFreshOne)
{
    StartX1SocketWindowThread();
    std::vector<std::uint8_t> bytes;
    {
        CServiceManager sent;
        auto* telnet = new CTelnetService();
        telnet->m_Enabled = 0;
        sent.AddService(telnet);
        px::Archive out;
        sent.Serialize(out);
        bytes = out.TakeBytes();
    }

    // Into an empty manager the set is only read.
    {
        CServiceManager empty;
        px::Archive in = px::Archive::ForLoading(bytes);
        empty.Serialize(in);
        EXPECT_EQ(Names(empty), std::vector<std::string>{"Telnet Proxy server"});
    }

    // Replacing a set, the remote control service is made again with port 808.
    CServiceManager manager;
    manager.AddService(new CTelnetService());
    px::Archive in = px::Archive::ForLoading(bytes);
    manager.Serialize(in);
    CService* remote = manager.FindService(kRemote);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->m_Port, 808u);
    EXPECT_EQ(remote->m_Enabled, 1u);
    manager.RetireAll();
}

// A service type of the engine that this build has no class for yet (the
// proxies land one by one), or "" when every one is built.
std::string UnbuiltServiceType()
{
    for (const char* type : {"CVDOLiveService", "CRealAudioService", "CDNSService", "CUDPMappingService",
                             "CTCPMappingService", "CPOP3Service", "CFTPService", "CSOCKSService"})
        if (px::RuntimeClass::FromName(type) == nullptr)
            return type;
    return {};
}

TEST_F(ServiceManagerTest, ASaveKeepsTheKeysOfServicesThisProgramCannotLoad)
{
    const std::string unbuilt = UnbuiltServiceType();
    if (unbuilt.empty())
        GTEST_SKIP() << "every service type of the engine has its class";
    // A proxy this program has no class for, a newer program's service, and
    // keys that are no services: none is loaded, none is touched by a save.
    AddServiceKey("Web Proxy", unbuilt, "Web Proxy", 8080);
    WriteDWORD("Services\\Web Proxy", "CacheEnabled", 1);
    WriteDWORD("Services\\Web Proxy\\AccessRights\\Recipient0", "SpecifyUser", 1);
    AddServiceKey("Future", "CQuantumService", "Future", 9000);
    AddServiceKey("Account", "CUser", "Account", 1);
    // A service this program loads, whose key is stale once it is renamed.
    AddServiceKey("Old Telnet", "CTelnetService", "Old Telnet", 23);
    const std::vector<std::string> kept = {"Account", "Future", "Web Proxy"};

    std::vector<std::string> expected = kept;
    expected.push_back("Telnet");
    std::sort(expected.begin(), expected.end());

    // Saved twice, loaded in between: the second save sees the keys the
    // first left (and which it did not load either).
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CServiceManager manager;
        manager.LoadFromRegistry("Services");
        EXPECT_EQ(manager.FindService("Web Proxy"), nullptr);
        EXPECT_EQ(manager.FindService("Future"), nullptr);
        if (CService* telnet = manager.FindService("Old Telnet")) {
            manager.RemoveService("Old Telnet");
            telnet->SetName("Telnet");
            manager.AddService(telnet);
        }
        ASSERT_NE(manager.FindService("Telnet"), nullptr);
        manager.SaveToRegistry("Services");

        std::vector<std::string> keys = EnumerateSubKeys("Services");
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(ReadText("Services\\Web Proxy", "ServiceType", ""), unbuilt);
        EXPECT_EQ(ReadDWORD("Services\\Web Proxy", "PortNumber", 0), 8080u);
        EXPECT_EQ(ReadDWORD("Services\\Web Proxy", "CacheEnabled", 0), 1u);
        EXPECT_EQ(ReadDWORD("Services\\Web Proxy\\AccessRights\\Recipient0", "SpecifyUser", 0), 1u);
        EXPECT_EQ(ReadText("Services\\Future", "ServiceType", ""), "CQuantumService");
    }
}

TEST_F(ServiceManagerTest, ACutShortArchiveLeavesTheRunningSetAndTheRemoteControlService)
{
    StartX1SocketWindowThread();
    SetAdministratorPassword("secret");

    std::vector<std::uint8_t> bytes;
    {
        CServiceManager sent;
        for (const char* name : {"One", "Two"}) {
            auto* telnet = new CTelnetService();
            telnet->SetName(name);
            telnet->m_Port = 0;
            sent.AddService(telnet);
        }
        px::Archive out;
        sent.Serialize(out);
        bytes = out.TakeBytes();
    }

    CServiceManager manager;
    auto* running = new CTelnetService();
    running->SetName("Running");
    running->m_Port = 0;
    running->SetInterface(true, "127.0.0.1");
    manager.AddService(running);
    running->Start();
    ASSERT_EQ(running->GetState(), CService::kRunning);
    // The administrator's service, stopped (by a failed start, say), on an
    // ephemeral port.
    auto* remote = new CRemoteControlService();
    remote->m_Port = 0;
    remote->SetInterface(true, "127.0.0.1");
    manager.AddService(remote);

    // Every cut of the archive short of its end fails, and changes nothing.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        px::Archive in = px::Archive::ForLoading(part);
        EXPECT_THROW(manager.Serialize(in), px::Exception);
        EXPECT_EQ(Names(manager), (std::vector<std::string>{kRemote, "Running"}));
        EXPECT_EQ(manager.FindService("Running"), running);
        EXPECT_EQ(running->GetState(), CService::kRunning);
        px::SOCKET c = ConnectLoopback(static_cast<std::uint16_t>(running->m_BoundPort));
        EXPECT_NE(c, px::INVALID_SOCKET);
        px::CloseSocket(c);
    }
    // The remote control service was started for the administrator.
    EXPECT_EQ(manager.FindService(kRemote), remote);
    EXPECT_EQ(remote->GetState(), CService::kRunning);

    // The whole archive replaces the set (the remote control service made
    // afresh, on port 808, whether or not it can listen there).
    px::Archive in = px::Archive::ForLoading(bytes);
    manager.Serialize(in);
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"One", kRemote, "Two"}));
    EXPECT_EQ(manager.FindService("One")->GetState(), CService::kRunning);
    manager.RetireAll();
}

} // namespace
