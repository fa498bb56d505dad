// The destination choice of the port mappings: match rules, order, the
// default, descriptions, and the registry and archive forms.
#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/User.h"
#include "proxies/mapping/Mapping.h"
#include "platform/RegFile.h"
#include "proxies/dns/DNSService.h"
#include "proxies/mapping/TCPMappingService.h"
#include "proxies/mapping/UDPMappingService.h"
#include "support/TempMachine.h"

#include "policy/PolicyFakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Returns a heap object with nothing but the destination filled in; the tests set the match rules
// afterwards. Nobody here deletes it once it has gone to AddMapping. The first test switches
// forAlice off through this same pointer after adding it and expects Find to notice, so the list
// has to work on the object itself and not on a copy.
CMapping* MakeMapping(const std::string& host, std::uint32_t port)
{
    auto* m = new CMapping;
    m->m_Destination = CHostPort(host, port);
    return m;
}

// Matching by user name goes through the database registered with SetUserDatabase, while Find is
// given just a session. The fixture therefore registers its own database before the test body and
// withdraws it afterwards.
class MappingList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sessions "Guest" and "Administrator" and the group "Users" rely on these accounts.
        // alice is added by hand, and bob is not added at all, so no user or group rule can match
        // him.
        database.EnsureBuiltInAccounts();
        database.Add(std::make_unique<CUser>("alice", "Alice", "pw", ""));
        SetUserDatabase(&database);
    }
    // Runs before the fixture's members are destroyed, so the registered pointer is gone before
    // the database it points to.
    void TearDown() override { SetUserDatabase(nullptr); }

    // Folds Find's two results into one string that can be compared: "host:port" when it returns
    // true, "none" when it returns false. The destination is read in the first case only.
    static std::string Choice(const CMappings& mappings, const IPolicySession& session)
    {
        CHostPort destination;
        if (!mappings.Find(session, destination))
            return "none";
        return destination.GetHost() + ":" + std::to_string(destination.GetPort());
    }

    // Declared first, so it is constructed before the database and the sessions and destroyed
    // after them.
    TempMachine machine;
    CGroupMemberDatabase database;
    FakeSession alice{"alice", 1, "10.0.0.5"};
    FakeSession guest{"Guest", 0, "10.0.0.6"};
    FakeSession admin{"Administrator", 2, "192.168.1.2"};
};

TEST_F(MappingList, FirstMatchingMappingThenTheDefault)
{
    CMappings mappings;
    CMapping* forAlice = MakeMapping("a.example", 1);
    forAlice->m_SpecifyUser = 1;
    forAlice->m_UserName = "alice";
    mappings.AddMapping(forAlice);
    CMapping* forUsers = MakeMapping("users.example", 2); // a group: its members
    forUsers->m_SpecifyUser = 1;
    forUsers->m_UserName = "Users";
    mappings.AddMapping(forUsers);
    CMapping* office = MakeMapping("office.example", 3);
    // No user is specified here, so the address alone decides. The second pattern names a single
    // address inside the range of the first, which makes the exclusion visible.
    office->m_SpecifyLocation = 1;
    office->m_IncludedLocations.AddTail("192.168.*.*");
    office->m_ExcludedLocations.AddTail("192.168.1.2");
    mappings.AddMapping(office);

    EXPECT_EQ(Choice(mappings, alice), "a.example:1");
    EXPECT_EQ(Choice(mappings, guest), "users.example:2");
    // The administrator's address is the one the office mapping excludes, but users.example stands
    // earlier in the list and already matches, so that exclusion plays no part.
    EXPECT_EQ(Choice(mappings, admin), "users.example:2");

    // Nobody's group, in the office: the location decides; the excluded
    // address does not get it even though it is included too.
    FakeSession bob{"bob", 0, "192.168.7.7"};
    EXPECT_EQ(Choice(mappings, bob), "office.example:3");
    // Same user as before with another address, so the changed answer can come from the exclusion
    // alone. "none" also relies on a newly constructed list not allowing its default, unlike a
    // list loaded from a key without "AllowDefault".
    FakeSession excluded{"bob", 0, "192.168.1.2"};
    EXPECT_EQ(Choice(mappings, excluded), "none");

    // The default, when allowed.
    mappings.m_AllowDefault = 1;
    mappings.m_Default = CHostPort("default.example", 9);
    EXPECT_EQ(Choice(mappings, excluded), "default.example:9");

    // A disabled mapping is skipped even where it matches.
    forAlice->m_Enabled = 0;
    // Falling through to the default takes three misses: her own mapping is off, being in the
    // database does not make her a member of "Users", and her address is outside the office range.
    EXPECT_EQ(Choice(mappings, alice), "default.example:9");
}

TEST_F(MappingList, Descriptions)
{
    struct Case {
        std::uint32_t user, location, enabled;
        const char* text;
    };
    // The four combinations of user and location give four texts, and the disabled suffix is added
    // after whichever applies: {1, 1, 0} reads "by location and user (disabled)". When both are
    // set, location is named first although user is the first column.
    for (const Case& c : {Case{0, 0, 1, "Link to h:7 no dependencies"}, Case{1, 0, 1, "Link to h:7 by user"},
                          Case{0, 1, 1, "Link to h:7 by location"},
                          Case{1, 1, 1, "Link to h:7 by location and user"},
                          Case{1, 1, 0, "Link to h:7 by location and user (disabled)"},
                          Case{0, 0, 0, "Link to h:7 no dependencies (disabled)"}}) {
        CMapping m;
        m.m_Destination = CHostPort("h", 7);
        m.m_SpecifyUser = c.user;
        m.m_SpecifyLocation = c.location;
        m.m_Enabled = c.enabled;
        EXPECT_EQ(m.GetDescription(), c.text);
    }
}

TEST_F(MappingList, RegistryKeepsTheOrderPastTenMappings)
{
    CMappings saved;
    saved.m_AllowDefault = 0;
    saved.m_Default = CHostPort("default.example", 80);
    // Twelve entries reach the two-digit key names. Sorted as text, "Mapping10" and "Mapping11"
    // come before "Mapping2", so a loader that took the keys in that order would return host10 at
    // index 2 and fail the comparison below.
    for (unsigned i = 0; i < 12; ++i) {
        CMapping* m = MakeMapping("host" + std::to_string(i), 1000 + i);
        m->m_SpecifyLocation = i % 2;
        // Filled in for even indexes too, where m_SpecifyLocation is 0. The loop after loading
        // expects the address back for all twelve, so the list has to be stored whatever the flag
        // says.
        m->m_IncludedLocations.AddTail("10.0.0." + std::to_string(i));
        // One entry deviates from the rest, so a field that is dropped or lands on a neighbour
        // shows up. Index 3 is odd, which gives this entry a user rule and a location rule
        // together.
        if (i == 3) {
            m->m_Enabled = 0;
            m->m_SpecifyUser = 1;
            m->m_UserName = "alice";
            m->m_ExcludedLocations.AddTail("10.*.*.*");
        }
        saved.AddMapping(m);
    }
    saved.SaveToRegistry("Services\\Map");
    // A key of another name is not a mapping.
    WriteDWORD("Services\\Map\\Mappings\\Old", "Port", 1);
    // Key names carry the plain index without padding, and the twelfth mapping is number 11.
    EXPECT_EQ(ReadText("Services\\Map\\Mappings\\Mapping11", "Host", ""), "host11");

    CMappings loaded;
    loaded.LoadFromRegistry("Services\\Map");
    EXPECT_EQ(loaded.m_AllowDefault, 0u);
    EXPECT_EQ(loaded.m_Default, CHostPort("default.example", 80));
    // Fatal on purpose: the loop below dereferences GetMapping(i) for twelve indexes. A count of
    // 13 would mean that the "Old" key had been taken for a mapping.
    ASSERT_EQ(loaded.GetCount(), 12u);
    for (unsigned i = 0; i < 12; ++i) {
        const CMapping* m = loaded.GetMapping(i);
        EXPECT_EQ(m->m_Destination, CHostPort("host" + std::to_string(i), 1000 + i)) << i;
        EXPECT_EQ(m->m_SpecifyLocation, i % 2);
        EXPECT_EQ(m->m_IncludedLocations.GetHead(), "10.0.0." + std::to_string(i));
    }
    // This is index 3, the fourth mapping, the one given the extra settings above.
    const CMapping* third = loaded.GetMapping(3);
    EXPECT_EQ(third->m_Enabled, 0u);
    EXPECT_EQ(third->m_SpecifyUser, 1u);
    EXPECT_EQ(third->m_UserName, "alice");
    EXPECT_EQ(third->m_ExcludedLocations.GetHead(), "10.*.*.*");

    // A shorter list saved over it leaves no stale mapping behind.
    CMappings shorter;
    // The key still holds Mapping0 to Mapping11 at this point. If saving merely overwrote
    // Mapping0, eleven old entries would come back with the new one and the count would be 12.
    shorter.AddMapping(MakeMapping("only", 1));
    shorter.SaveToRegistry("Services\\Map");
    CMappings again;
    again.LoadFromRegistry("Services\\Map");
    EXPECT_EQ(again.GetCount(), 1u);

    // Without "AllowDefault" the default is allowed.
    CMappings empty;
    empty.LoadFromRegistry("Services\\Nothing");
    EXPECT_EQ(empty.m_AllowDefault, 1u);
}

TEST_F(MappingList, ServicePasswordsAreStoredScrambledAndComeBackClear)
{
    CTCPMappingService service;
    EXPECT_EQ(service.m_Port, 0u);
    EXPECT_EQ(service.GetName(), "TCP Mapping service");
    EXPECT_EQ(service.GetKind(), 1u);
    service.m_EncryptConnectionsIn = 1;
    service.m_SpecifyUserForIncomingConnection = 1;
    service.m_UsernameIn = "peer";
    service.m_PasswordIn = "inbound secret";
    service.m_EncryptConnectionsOut = 1;
    service.m_UsernameOut = "me";
    service.m_PasswordOut = "outbound secret";
    service.GetMappings().AddMapping(MakeMapping("x", 5));
    service.SaveToRegistry("Services\\T");
    // These two checks rule out clear text in the registry; the reload below shows that the
    // passwords can be recovered from what was stored.
    EXPECT_NE(ReadText("Services\\T", "PasswordIn", ""), "inbound secret");
    EXPECT_NE(ReadText("Services\\T", "PasswordOut", ""), "outbound secret");

    // A fresh object, so none of the values compared below can be left over from the one that was
    // saved.
    CTCPMappingService loaded;
    loaded.LoadFromRegistry("Services\\T");
    EXPECT_EQ(loaded.m_PasswordIn, "inbound secret");
    EXPECT_EQ(loaded.m_PasswordOut, "outbound secret");
    EXPECT_EQ(loaded.m_UsernameIn, "peer");
    EXPECT_EQ(loaded.m_SpecifyUserForIncomingConnection, 1u);
    EXPECT_EQ(loaded.GetMappings().GetCount(), 1u);

    // Through an archive, as the remote administration carries it.
    px::Archive out = px::Archive::ForStoring();
    // Serialize serves both directions: the archive's mode decides whether the fields are written,
    // as here, or read, as for the copy below.
    service.Serialize(out);
    std::vector<std::uint8_t> bytes = out.TakeBytes();
    // Built from the iterator range, so zero bytes among the data do not cut the search short.
    std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(raw.find("inbound secret"), std::string::npos);
    px::Archive in = px::Archive::ForLoading(bytes);
    CTCPMappingService copy;
    copy.Serialize(in);
    EXPECT_EQ(copy.m_PasswordIn, "inbound secret");
    EXPECT_EQ(copy.m_PasswordOut, "outbound secret");
    // Fatal, because the next line dereferences the first mapping.
    ASSERT_EQ(copy.GetMappings().GetCount(), 1u);
    EXPECT_EQ(copy.GetMappings().GetMapping(0)->m_Destination, CHostPort("x", 5));
}

} // namespace

namespace {

// The quick start: the mappings and the DNS service on their unprivileged
// loopback ports, loaded from the configuration file as the engine loads them.
TEST(MappingQuickStart, MappingsAndDNSOnLoopbackPorts)
{
    TempMachine machine;
    // Opened in binary mode so that the importer gets the file's bytes without any line-end
    // translation.
    std::ifstream in(std::string(PONTRIX_SOURCE_DIR) + "/resources/default-config.reg", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    px::RegFileError error;
    ASSERT_TRUE(px::ImportRegFile(text.str(), &error));

    struct Case {
        const char* name;
        std::uint32_t port;
    };
    // The name does double duty: it is the registry key to load from and the name the loaded
    // service has to report.
    for (const Case& c : {Case{"TCP Mapping service", 8023}, Case{"UDP Mapping service", 8053},
                          Case{"DNS server", 5053}}) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("Services\\") + c.name;
        std::unique_ptr<CService> service;
        // The configuration names the class of the service. A type that is none of the three
        // leaves the pointer null, and the assertion then prints the type and stops before the
        // pointer is used.
        const std::string type = ReadText(key, "ServiceType", "");
        if (type == "CTCPMappingService")
            service = std::make_unique<CTCPMappingService>();
        else if (type == "CUDPMappingService")
            service = std::make_unique<CUDPMappingService>();
        else if (type == "CDNSService")
            service = std::make_unique<CDNSService>();
        ASSERT_NE(service, nullptr) << type;
        service->LoadFromRegistry(key);
        EXPECT_EQ(service->GetName(), c.name);
        EXPECT_EQ(service->m_Port, c.port);
        EXPECT_EQ(service->m_SpecifiedInterfaceAddress, 1u);
        EXPECT_EQ(service->m_InterfaceAddress, "127.0.0.1");
        EXPECT_EQ(service->m_Enabled, 1u);
    }
    // The loop sees the services through CService pointers; the session limit and the mappings are
    // read here through the concrete class, so the service is loaded once more.
    CUDPMappingService udp;
    udp.LoadFromRegistry("Services\\UDP Mapping service");
    EXPECT_EQ(udp.m_LimitSessions, 1u);
    EXPECT_EQ(udp.GetMappings().m_Default, CHostPort("9.9.9.9", 53));
}

} // namespace
