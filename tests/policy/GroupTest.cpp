/*
 * Checks CGroup's member map, which is keyed by name with a kind number for each entry, and the
 * two stored forms of a group: archive bytes and registry values. An archive load replaces the
 * members a group already has, while a registry load merges into them, and separate tests pin that
 * difference. The registry tests need a TempMachine before they touch a key. They then check one
 * direction each, reading raw values after a save or writing raw values before a load.
 */
#include "policy/Group.h"

#include "AccountTestHelpers.h"
#include "config/RegistryAccess.h"
#include "policy/User.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <vector>

using accounts_test::Bytes;

TEST(Group, AddMemberRecordsKindAndReplacesIt)
{
    CGroup g("Staff", "People");
    CUser bob("Bob", "", "", "");
    CGroup ops("Ops", "");
    g.AddMember(&bob);
    g.AddMember(&ops);
    // A null member is ignored, so the count below is two.
    g.AddMember(nullptr);
    px::MapStringToUInt32 members = g.GetMembers();
    EXPECT_EQ(members.GetCount(), 2u);
    EXPECT_EQ(members.Lookup("Bob"), CGroup::kMemberUser);
    EXPECT_EQ(members.Lookup("Ops"), CGroup::kMemberGroup);

    CGroup bobTheGroup("Bob", "");
    // The map holds one entry per name whatever the kind, so this overwrites Bob's kMemberUser
    // with kMemberGroup, and one RemoveMember is enough to clear the name.
    g.AddMember(&bobTheGroup);
    EXPECT_EQ(g.GetMembers().Lookup("Bob"), CGroup::kMemberGroup);
    EXPECT_TRUE(g.RemoveMember("Bob"));
    EXPECT_FALSE(g.RemoveMember("Bob"));
    EXPECT_FALSE(g.HasMember("Bob"));
    EXPECT_TRUE(g.HasMember("Ops"));
}

TEST(Group, WithoutDatabaseIncludesNothingAndKeepsMembers)
{
    CGroup g("Staff", "");
    g.SetMember("Bob", CGroup::kMemberUser);
    // Includes answers false without a database even for a direct user member, while HasMember
    // looks at the member map alone.
    EXPECT_FALSE(g.Includes("Bob"));
    EXPECT_TRUE(g.HasMember("Bob"));
}

TEST(Group, ArchiveBytesAreExact)
{
    CGroup g("Ops", "Operators");
    g.SetMember("Bob", CGroup::kMemberUser);
    g.SetMember("Admins", CGroup::kMemberGroup);
    Bytes expected;
    expected.Text("Ops").Text("Operators").U16(2);
    expected.Text("Admins").U32(1).Text("Bob").U32(0); // the map's order
    EXPECT_EQ(accounts_test::Store(g), expected.Get());
}

TEST(Group, ArchiveLoadReplacesMembers)
{
    CGroup g;
    g.SetMember("Stale", CGroup::kMemberUser);
    Bytes in;
    // Kind 7 is neither kMemberUser (0) nor kMemberGroup (1). The load keeps the number unchanged
    // instead of rejecting or correcting it.
    in.Text("Ops").Text("").U16(1).Text("Carol").U32(7);
    accounts_test::Load(g, in.Get());
    EXPECT_EQ(g.m_Name, "Ops");
    const px::MapStringToUInt32 members = g.GetMembers();
    EXPECT_EQ(members.GetCount(), 1u);
    EXPECT_EQ(members.Lookup("Carol"), 7u);
}

TEST(Group, ArchiveLoadOfAdministratorsKeepsTheAdministrator)
{
    struct Case {
        const char* name;
        bool hasAdministrator;
    };
    // The group name is compared with its case, so "administrators" gets no added member. Each
    // stream lists Guest alone, which means an Administrator found afterwards was put there by the
    // load.
    for (const Case& c : std::vector<Case>{{"Administrators", true}, {"administrators", false}, {"Users", false}}) {
        SCOPED_TRACE(c.name);
        CGroup g;
        Bytes in;
        in.Text(c.name).Text("").U16(1).Text("Guest").U32(0);
        accounts_test::Load(g, in.Get());
        EXPECT_EQ(g.HasMember("Administrator"), c.hasAdministrator);
        EXPECT_TRUE(g.HasMember("Guest"));
    }
    // Already a member (even as a group): left as it is.
    CGroup g;
    Bytes in;
    in.Text("Administrators").Text("").U16(1).Text("Administrator").U32(1);
    accounts_test::Load(g, in.Get());
    EXPECT_EQ(g.GetMembers().Lookup("Administrator"), 1u);
}

TEST(Group, RegistrySaveWritesMembersAndDropsStaleValues)
{
    TempMachine machine;
    const std::string key = "UserDatabase\\Ops";
    WriteDWORD(key + "\\Members", "Gone", 0);
    // A save that merely overwrote values could leave the old spelling BOB in place. The name list
    // below expects "Bob", so old values have to go before the new ones are written.
    WriteDWORD(key + "\\Members", "BOB", 0); // differs from the member only in case

    CGroup g("Ops", "Operators");
    g.SetMember("Bob", CGroup::kMemberUser);
    g.SetMember("Admins", CGroup::kMemberGroup);
    g.SaveToRegistry(key);

    EXPECT_EQ(ReadText(key, "Type", ""), "Group");
    EXPECT_EQ(ReadText(key, "Name", ""), "Ops");
    EXPECT_EQ(ReadText(key, "Description", ""), "Operators");
    px::RegKey members = OpenSettingsKey(key + "\\Members");
    std::vector<std::string> names;
    std::string name;
    for (std::uint32_t i = 0; members.EnumValue(i, &name) == px::ERROR_SUCCESS; ++i)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Admins", "Bob"}));
    EXPECT_EQ(ReadDWORD(key + "\\Members", "Admins", 0), 1u);
    // The default of 1 differs from the expected 0, so a missing value fails here.
    EXPECT_EQ(ReadDWORD(key + "\\Members", "Bob", 1), 0u);
}

TEST(Group, RegistryLoadAddsToPresentMembers)
{
    TempMachine machine;
    const std::string key = "UserDatabase\\Ops";
    WriteText(key, std::string("Name"), std::string("Ops"));
    WriteDWORD(key + "\\Members", "Bob", 0);
    WriteDWORD(key + "\\Members", "Admins", 1);
    WriteText(key + "\\Members", std::string("Odd"), std::string("text")); // not a number: kind 0

    CGroup g;
    g.SetMember("Kept", CGroup::kMemberGroup);
    // Bob starts as a group and the stored 0 makes him a user. Kept has no stored value and
    // survives, which gives Kept, Bob, Admins and Odd: four members.
    g.SetMember("Bob", CGroup::kMemberGroup);
    g.LoadFromRegistry(key);
    EXPECT_EQ(g.m_Name, "Ops");
    const px::MapStringToUInt32 members = g.GetMembers();
    EXPECT_EQ(members.GetCount(), 4u);
    EXPECT_EQ(members.Lookup("Kept"), 1u);
    EXPECT_EQ(members.Lookup("Bob"), 0u);
    EXPECT_EQ(members.Lookup("Admins"), 1u);
    EXPECT_EQ(members.Lookup("Odd"), 0u);
}
