#include "policy/GroupMemberDatabase.h"

#include "AccountTestHelpers.h"
#include "config/RegistryAccess.h"
#include "log/LogManager.h"
#include "net/PasswordScramble.h"
#include "support/Files.h"
#include "support/FixedTime.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using accounts_test::Bytes;

namespace {

// Holds the guard for the whole walk, since other threads may change the map, and copies the names
// so the result outlives the lock. Names come out in sorted order whatever the order of adding,
// and the expected lists rely on that.
std::vector<std::string> Names(const CGroupMemberDatabase& db)
{
    CGroupMemberDatabase::Guard lock(db);
    std::vector<std::string> names;
    for (const auto& [name, account] : db)
        names.push_back(name);
    return names;
}

// The database owns the user; the returned pointer is only borrowed and must not be used once the
// account is removed or replaced.
CUser* AddUser(CGroupMemberDatabase& db, const std::string& name)
{
    return static_cast<CUser*>(db.Add(std::make_unique<CUser>(name, "", "", "")));
}

// Members are entered by name without checking that such accounts exist. Tests use this to build
// cycles, forward references and stale entries.
CGroup* AddGroup(CGroupMemberDatabase& db, const std::string& name, std::vector<std::string> users = {},
                 std::vector<std::string> groups = {})
{
    auto* g = static_cast<CGroup*>(db.Add(std::make_unique<CGroup>(name, "")));
    for (const std::string& u : users)
        g->SetMember(u, CGroup::kMemberUser);
    for (const std::string& s : groups)
        g->SetMember(s, CGroup::kMemberGroup);
    return g;
}

} // namespace

TEST(GroupMemberDatabase, FreshRegistryGivesExactlyTheBuiltInAccounts)
{
    TempMachine machine;
    CGroupMemberDatabase db;
    db.LoadFromRegistry("UserDatabase");
    // Loading from a key that does not exist leaves the database empty; the built-in accounts come
    // only from the separate call that follows.
    EXPECT_EQ(db.GetCount(), 0u);
    db.EnsureBuiltInAccounts();
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));

    CUser* admin = db.GetUser("Administrator");
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(admin->m_Description, "Built in account for administering this server");
    EXPECT_TRUE(admin->m_UserMustChangePassword);
    EXPECT_EQ(admin->m_Password, "");
    EXPECT_EQ(admin->m_RealName, "");
    CUser* guest = db.GetUser("Guest");
    ASSERT_NE(guest, nullptr);
    EXPECT_EQ(guest->m_Description, "Built in account for guest access to this server");
    EXPECT_FALSE(guest->m_UserMustChangePassword);
    EXPECT_TRUE(guest->m_AccountEnabled);

    CGroup* admins = db.GetGroup("Administrators");
    ASSERT_NE(admins, nullptr);
    EXPECT_EQ(admins->m_Description, "Members can administer this server");
    EXPECT_EQ(admins->GetMembers().GetCount(), 1u);
    EXPECT_EQ(admins->GetMembers().Lookup("Administrator"), CGroup::kMemberUser);
    CGroup* users = db.GetGroup("Users");
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users->m_Description, "Ordinary users");
    EXPECT_EQ(users->GetMembers().GetCount(), 2u);

    EXPECT_TRUE(users->Includes("Guest"));
    EXPECT_TRUE(users->Includes("Administrator"));
    EXPECT_TRUE(admins->Includes("Administrator"));
    EXPECT_FALSE(admins->Includes("Guest"));
    EXPECT_FALSE(users->Includes("Users")); // a group does not include its own name

    // Running it again changes nothing.
    db.EnsureBuiltInAccounts();
    EXPECT_EQ(db.GetCount(), 4u);
    // The pointer is compared as well as the count, since recreating an account under the same
    // name would also leave four.
    EXPECT_EQ(db.GetUser("Administrator"), admin);
}

TEST(GroupMemberDatabase, BuiltInAccountsThatExistAreLeftAlone)
{
    CGroupMemberDatabase db;
    CUser* guest = AddUser(db, "Guest");
    guest->m_Description = "mine";
    guest->m_AccountEnabled = false;
    CGroup* admins = AddGroup(db, "Administrators");
    db.EnsureBuiltInAccounts();
    EXPECT_EQ(db.GetUser("Guest"), guest);
    EXPECT_EQ(guest->m_Description, "mine");
    EXPECT_FALSE(guest->m_AccountEnabled);
    // The existing group stays empty even though Administrator is created in the same call:
    // default members go only into groups the call itself creates.
    EXPECT_EQ(admins->GetMembers().GetCount(), 0u);
    EXPECT_EQ(db.GetCount(), 4u);
}

TEST(GroupMemberDatabase, FindUserAnswersByKind)
{
    CGroupMemberDatabase db;
    CUser* bob = AddUser(db, "Bob");
    CGroup* ops = AddGroup(db, "Ops");
    EXPECT_EQ(db.Find("Bob"), bob);
    EXPECT_EQ(db.FindUser("Bob", false), bob);
    // The second argument asks for a group when true. A name of the other kind gives null, so
    // callers never get an account they would cast to the wrong type.
    EXPECT_EQ(db.FindUser("Bob", true), nullptr);
    EXPECT_EQ(db.FindUser("Ops", true), ops);
    EXPECT_EQ(db.FindUser("Ops", false), nullptr);
    EXPECT_EQ(db.Find("bob"), nullptr);
    EXPECT_EQ(db.GetUser("Nobody"), nullptr);

    EXPECT_TRUE(db.Remove("Bob"));
    EXPECT_FALSE(db.Remove("Bob"));
    EXPECT_EQ(db.Find("Bob"), nullptr);
}

TEST(GroupMemberDatabase, AddReplacesAndRefusesNonAccounts)
{
    CGroupMemberDatabase db;
    AddUser(db, "Bob");
    // Users and groups share one set of names, so this group takes the place of the user and the
    // count stays at 1.
    CGroup* replacement = AddGroup(db, "Bob");
    EXPECT_EQ(db.GetCount(), 1u);
    EXPECT_EQ(db.Find("Bob"), replacement);
    EXPECT_EQ(replacement->Database(), &db);

    // Three refusals: a component that is neither user nor group, an empty name and a null
    // pointer. Each returns null and leaves the map as it was.
    EXPECT_EQ(db.Add(std::make_unique<CFilterComponent>("Filter", "")), nullptr);
    EXPECT_EQ(db.Add(std::make_unique<CUser>("", "", "", "")), nullptr);
    EXPECT_EQ(db.Add(nullptr), nullptr);
    EXPECT_EQ(db.GetCount(), 1u);
}

TEST(GroupMemberDatabase, NestedMembershipAndPruning)
{
    CGroupMemberDatabase db;
    db.EnsureBuiltInAccounts();
    AddUser(db, "Bob");
    AddUser(db, "Carol");
    // Two levels deep: Outer holds only the group Users, and its members Administrator and Guest
    // are found through it.
    CGroup* outer = AddGroup(db, "Outer", {}, {"Users"});
    CGroup* team = AddGroup(db, "Team", {"Bob", "Carol"});

    EXPECT_TRUE(outer->Includes("Administrator"));
    EXPECT_TRUE(outer->Includes("Guest"));
    EXPECT_FALSE(outer->Includes("Bob"));

    ASSERT_TRUE(db.Remove("Bob"));
    EXPECT_FALSE(team->Includes("Bob"));
    // HasMember is asked after Includes because the membership test is what drops entries that no
    // longer resolve.
    EXPECT_FALSE(team->HasMember("Bob"));
    EXPECT_TRUE(team->HasMember("Carol"));

    // A member of the wrong kind is stale too.
    team->SetMember("Carol", CGroup::kMemberGroup);
    // Carol exists, but as a user, while the entry now says group. A mismatch of kind counts the
    // same as a missing account.
    EXPECT_FALSE(team->Includes("Carol"));
    EXPECT_FALSE(team->HasMember("Carol"));

    // Stale entries before the match are pruned as well.
    CGroup* mixed = AddGroup(db, "Mixed", {"Aaron", "Guest"});
    EXPECT_TRUE(mixed->Includes("Guest"));
    EXPECT_FALSE(mixed->HasMember("Aaron"));
}

TEST(GroupMemberDatabase, GroupCyclesEnd)
{
    CGroupMemberDatabase db;
    AddUser(db, "Bob");
    // B does not exist yet at this point. That is allowed because names are resolved only when
    // membership is tested.
    CGroup* a = AddGroup(db, "A", {}, {"B"});
    CGroup* b = AddGroup(db, "B", {}, {"A"});
    CGroup* self = AddGroup(db, "Self", {}, {"Self"});
    // The walk goes from A to B and back to A, which is already on the path, so that branch ends
    // with no match instead of recursing forever.
    EXPECT_FALSE(a->Includes("Bob"));
    // A is a direct member of B, yet the answer is false: groups are searched for users, and their
    // own names do not count as matches.
    EXPECT_FALSE(b->Includes("A"));
    EXPECT_FALSE(self->Includes("Self"));
    EXPECT_FALSE(self->Includes("Bob"));

    // The cycle only closes one path; another path through it still counts.
    b->SetMember("Bob", CGroup::kMemberUser);
    EXPECT_TRUE(a->Includes("Bob"));
    EXPECT_TRUE(b->Includes("Bob"));
    CGroup* c = AddGroup(db, "C", {}, {"A", "B"});
    EXPECT_TRUE(c->Includes("Bob"));
    // A branch cut short by a cycle is not stale. Treating it as such would delete valid nested
    // groups during an ordinary test.
    EXPECT_TRUE(a->HasMember("B")); // nothing was pruned on the way
    EXPECT_TRUE(b->HasMember("A"));
}

TEST(GroupMemberDatabase, ConcurrentMembershipTestsOnACycleWithSavesDoNotDeadlock)
{
    TempMachine machine;
    CGroupMemberDatabase db;
    AddUser(db, "Bob");
    CGroup* a = AddGroup(db, "A", {}, {"B"});
    CGroup* b = AddGroup(db, "B", {"Bob"}, {"A"});
    std::atomic<int> found{0};
    // The two threads enter the cycle from opposite ends, A then B and B then A. Locks taken group
    // by group in that order could leave each thread waiting for the other, and the saves add a
    // third user of the same data.
    std::thread t1([&] {
        for (int i = 0; i < 300; ++i)
            found += a->Includes("Bob") ? 1 : 0;
    });
    std::thread t2([&] {
        for (int i = 0; i < 300; ++i)
            found += b->Includes("Bob") ? 1 : 0;
    });
    std::thread t3([&] {
        for (int i = 0; i < 10; ++i)
            db.SaveToRegistry("UserDatabase");
    });
    t1.join();
    t2.join();
    t3.join();
    // Bob is reachable from both groups, so each of the 2 * 300 tests must succeed even while
    // saves run.
    EXPECT_EQ(found.load(), 600);
}

TEST(GroupMemberDatabase, RegistryRoundTripAndLoadKeepsOtherAccounts)
{
    TempMachine machine;
    {
        CGroupMemberDatabase db;
        db.EnsureBuiltInAccounts();
        CUser* bob = AddUser(db, "Bob");
        bob->m_Password = "hunter2";
        // Currency counts are ten-thousandths of a unit, so -15000 reads as -1.5000 when
        // formatted.
        bob->m_OpeningBalance = px::Currency::FromCount(-15000);
        AddGroup(db, "Team", {"Bob"}, {"Users"});
        db.SaveToRegistry("UserDatabase");
    }
    EXPECT_EQ(ReadText("UserDatabase\\Bob", "Type", ""), "User");
    EXPECT_EQ(ReadText("UserDatabase\\Team", "Type", ""), "Group");
    // Each member is a value under the Members key, named after the member and holding its kind, 1
    // for a group. The default of 0 makes a missing value fail the check.
    EXPECT_EQ(ReadDWORD("UserDatabase\\Team\\Members", "Users", 0), 1u);
    const std::string stored = ReadText("UserDatabase\\Bob", "Password", "");
    EXPECT_NE(stored, "hunter2");

    CGroupMemberDatabase db;
    CUser* local = AddUser(db, "LocalOnly");
    // Both accounts exist before the load to show the merge: the stored Bob wins, so the real name
    // "old" gives way to the stored empty one, while LocalOnly remains the same object. This
    // pointer is not used again after the load.
    CUser* oldBob = AddUser(db, "Bob");
    oldBob->m_RealName = "old";
    db.LoadFromRegistry("UserDatabase");
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Administrator", "Administrators", "Bob", "Guest",
                                                   "LocalOnly", "Team", "Users"}));
    EXPECT_EQ(db.GetUser("LocalOnly"), local);
    CUser* bob = db.GetUser("Bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->m_RealName, "");
    EXPECT_EQ(bob->m_Password, "hunter2");
    EXPECT_EQ(bob->m_OpeningBalance.Format(), "-1.5000");
    EXPECT_TRUE(db.GetUser("Administrator")->m_UserMustChangePassword);
    CGroup* team = db.GetGroup("Team");
    ASSERT_NE(team, nullptr);
    // A loaded group needs its link to the database, or it could not resolve Users and, through
    // it, Guest.
    EXPECT_EQ(team->Database(), &db);
    EXPECT_TRUE(team->Includes("Guest"));
    EXPECT_TRUE(team->Includes("Bob"));
}

TEST(GroupMemberDatabase, RegistrySaveDropsKeysOfRemovedAccounts)
{
    TempMachine machine;
    CGroupMemberDatabase db;
    AddUser(db, "Bob");
    AddGroup(db, "Team", {"Bob"});
    db.SaveToRegistry("UserDatabase");
    EXPECT_EQ(EnumerateSubKeys("UserDatabase"), (std::vector<std::string>{"Bob", "Team"}));
    db.Remove("Team");
    db.SaveToRegistry("UserDatabase");
    // A save also deletes keys with no matching account. If Team's key stayed, the next load would
    // bring the group back.
    EXPECT_EQ(EnumerateSubKeys("UserDatabase"), (std::vector<std::string>{"Bob"}));
}

TEST(GroupMemberDatabase, RegistryLoadSkipsUnknownTypesAndNamesUnnamedKeys)
{
    TempMachine machine;
    // Service, NoType and lower each lack a type that matches exactly and are passed over without
    // stopping the load. Dave has no stored name and takes the name of his key.
    WriteText("UserDatabase\\Service", std::string("Type"), std::string("CWWWService"));
    WriteText("UserDatabase\\NoType", std::string("Name"), std::string("NoType"));
    WriteText("UserDatabase\\lower", std::string("Type"), std::string("user")); // types match exactly
    WriteText("UserDatabase\\Dave", std::string("Type"), std::string("User"));  // no "Name" value
    WriteText("UserDatabase\\Erin", std::string("Type"), std::string("User"));
    WriteText("UserDatabase\\Erin", std::string("Name"), std::string("Erin"));
    CGroupMemberDatabase db;
    db.LoadFromRegistry("UserDatabase");
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Dave", "Erin"}));
    ASSERT_NE(db.GetUser("Dave"), nullptr);
    EXPECT_EQ(db.GetUser("Dave")->m_Name, "Dave");
}

TEST(GroupMemberDatabase, ArchiveBytesAreTheMapOfTaggedAccounts)
{
    CGroupMemberDatabase db;
    AddGroup(db, "Ops");
    AddGroup(db, "Team", {"Bob"});
    Bytes expected;
    // The map starts with a 16-bit count of accounts. Each one then follows as its key and a
    // tagged object.
    expected.U16(2);
    // First account: its key, then the class in full (index 1), the object (index 2).
    expected.Text("Ops").U16(0xFFFF).U16(1).U16(6).Raw("CGroup");
    // The object repeats its name after the key, then gives an empty description and a member
    // count of 0.
    expected.Text("Ops").Text("").U16(0);
    // Second account of the same class: 0x8000 | the class's index.
    expected.Text("Team").U16(0x8001);
    // One member: the name Bob and his kind as 32 bits, 0 for a user. No account named Bob exists
    // here, so members are written without being looked up.
    expected.Text("Team").Text("").U16(1).Text("Bob").U32(0);
    EXPECT_EQ(accounts_test::Store(db), expected.Get());
}

TEST(GroupMemberDatabase, ArchiveLoadReplacesEveryAccount)
{
    CGroupMemberDatabase source;
    source.EnsureBuiltInAccounts();
    CUser* bob = AddUser(source, "Bob");
    bob->m_Password = "hunter2";
    bob->m_ClosingBalance = px::Currency::FromCount(-15000);
    const std::vector<std::uint8_t> bytes = accounts_test::Store(source);
    // Searches the whole archive, so the plain password must not appear in any field.
    EXPECT_EQ(accounts_test::AsText(bytes).find("hunter2"), std::string::npos);

    CGroupMemberDatabase db;
    AddUser(db, "LocalOnly");
    AddUser(db, "Bob")->m_RealName = "old";
    accounts_test::Load(db, bytes);
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Administrator", "Administrators", "Bob", "Guest", "Users"}));
    CUser* loaded = db.GetUser("Bob");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->m_Password, "hunter2");
    EXPECT_EQ(loaded->m_RealName, "");
    EXPECT_EQ(loaded->m_ClosingBalance.Format(), "-1.5000");
    EXPECT_TRUE(db.GetUser("Administrator")->m_UserMustChangePassword);
    // Loaded groups look their members up in this database.
    EXPECT_TRUE(db.GetGroup("Users")->Includes("Guest"));
}

TEST(GroupMemberDatabase, ArchiveLoadKeepsWhatWasReadBeforeAFailure)
{
    CGroupMemberDatabase source;
    AddUser(source, "Alice");
    AddUser(source, "Bob");
    std::vector<std::uint8_t> truncated = accounts_test::Store(source);
    // Cutting the last byte damages only Bob, who is stored after Alice. She is kept, Bob is
    // dropped, and LocalOnly is gone because the database is emptied before reading.
    truncated.pop_back();
    CGroupMemberDatabase db;
    AddUser(db, "LocalOnly");
    EXPECT_NO_THROW(accounts_test::Load(db, truncated));
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Alice"}));

    // A record of the family that is no account stops the load.
    Bytes foreign;
    foreign.U16(2).Text("Alice").U16(0xFFFF).U16(1).U16(5).Raw("CUser");
    // Both temporary vectors live until the end of the full statement, so the pointer from one
    // stays valid while the string is built with the size of the other.
    foreign.Raw(std::string(reinterpret_cast<const char*>(accounts_test::Store(*source.GetUser("Alice")).data()),
                            accounts_test::Store(*source.GetUser("Alice")).size()));
    // The archive can create this class, but the database does not accept it as an account. The
    // load ends here and keeps Alice, who was read before it.
    foreign.Text("F").U16(0xFFFF).U16(1).U16(16).Raw("CFilterComponent").Text("F").Text("");
    accounts_test::Load(db, foreign.Get());
    EXPECT_EQ(Names(db), (std::vector<std::string>{"Alice"}));

    // A count the data cannot hold is refused, leaving the database empty.
    Bytes huge;
    // 0xFFFF in the 16-bit count means that a 32-bit count follows. It announces 2147483647
    // accounts with no bytes left to hold them.
    huge.U16(0xFFFF).U32(0x7FFFFFFF);
    accounts_test::Load(db, huge.Get());
    EXPECT_EQ(db.GetCount(), 0u);
}

TEST(GroupMemberDatabase, AuditLinesFollowAuditOptions)
{
    TempMachine machine;
    const std::string dir = machine.Directory() + "/Audit";
    // The directory must be set before OpenAuditFiles, which creates the files there.
    WriteText("Settings", std::string("AuditDirectory"), dir);

    CGroupMemberDatabase db;
    CUser* bob = AddUser(db, "Bob");
    bob->m_AuditUser = true;
    // Bob records logins only. Eve selects every kind but is switched off later, and Quiet selects
    // every kind without auditing being switched on.
    bob->m_AuditOptions = AuditLogKind::LoggedIn;
    CUser* eve = AddUser(db, "Eve");
    eve->m_AuditUser = true;
    eve->m_AuditOptions = 0xFFFFFFFFu;
    AddUser(db, "Quiet")->m_AuditOptions = 0xFFFFFFFFu;
    db.OpenAuditFiles();
    ASSERT_NE(bob->AuditFile(), nullptr);
    ASSERT_NE(eve->AuditFile(), nullptr);
    eve->m_AuditUser = false; // off in memory while the file is still open

    SessionLogFields session;
    session.client = "10.0.0.5";
    session.user = "Bob";
    session.number = 42;
    {
        CLogManager log;
        // Set before Start so that the line written below carries the fixed time.
        log.SetLocalTimeSource(&FixedNow);
        ASSERT_TRUE(log.Start());
        // True means a line was written. The refusals that follow are, in order, a kind Bob did
        // not select, auditing switched off, auditing never switched on and an unknown user.
        EXPECT_TRUE(db.WriteUserLog(log, "Bob", AuditLogKind::LoggedIn, session, ""));
        EXPECT_FALSE(db.WriteUserLog(log, "Bob", AuditLogKind::LoggedOut, session, ""));
        EXPECT_FALSE(db.WriteUserLog(log, "Eve", AuditLogKind::LoggedIn, session, ""));
        EXPECT_FALSE(db.WriteUserLog(log, "Quiet", AuditLogKind::LoggedIn, session, ""));
        EXPECT_FALSE(db.WriteUserLog(log, "Nobody", AuditLogKind::LoggedIn, session, ""));
        // The log is stopped and destroyed before the files are read, so nothing is still being
        // written when they are compared.
        log.Stop();
    }
    // Tabs separate time, client, session number and text. The number is padded to ten digits, so
    // 42 becomes 0000000042.
    EXPECT_EQ(ReadFile(dir + "/Bob.log"), LogTimeText(FixedNow()) + "\t10.0.0.5\t0000000042\tLogged in\r\n");
    // Eve's file was opened while her auditing was on, so it exists but stays empty. Quiet never
    // had a file.
    EXPECT_EQ(ReadFile(dir + "/Eve.log"), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/Quiet.log"));
}

TEST(GroupMemberDatabase, ProcessWideInstance)
{
    // The pointer is shared by the whole process, so the earlier value is kept and put back for
    // tests that run later.
    CGroupMemberDatabase* previous = GetUserDatabase();
    SetUserDatabase(nullptr);
    {
        CGroupMemberDatabase db;
        SetUserDatabase(&db);
        EXPECT_EQ(GetUserDatabase(), &db);
    }
    EXPECT_EQ(GetUserDatabase(), nullptr); // a database that goes unregisters itself
    SetUserDatabase(previous);
}
