// The engine object in this process, on a registry of its own: the eleven
// rights and their defaults, the subscribers and their notifications, the
// account database's save failure, user deletion with its machines, and the
// process exit of a remote shutdown.
#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "framework/Machine.h"
#include "framework/Session.h"
#include "platform/Exceptions.h"
#include "platform/Registry.h"
#include "policy/Location.h"
#include "policy/Recipient.h"
#include "remote/EventSubscriber.h"
#include "support/ChildProcess.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Drives engine objects directly and checks what they hold in memory, what they write to the
// registry and what they tell their subscribers. The two fakes make failures happen on demand: one
// subscriber throws after recording a notification, one account throws when it is saved. Engines
// created within one test share that test's registry, which is how a save by one is checked
// through a load by another. Rights are loaded first and given defaults second, so that the
// defaults fill only what the registry did not supply. The shutdown runs in a forked child because
// it ends the process it is called in.
struct Note {
    std::uint16_t type;
    std::string p1, p2, p3;
};

// A session that takes notifications, as a remote control session does.
class FakeSubscriber : public CSession, public IEventSubscriber {
public:
    // The address is what BroadcastToMachine selects by; with raises set, each notification ends
    // in an exception.
    explicit FakeSubscriber(std::string address, bool raises = false) : address_(std::move(address)), raises_(raises) {}
    void QueueMessage(std::uint16_t type, const std::string& p1, const std::string& p2, const std::string& p3) override
    {
        // Recorded before the throw, so that a test can tell a subscriber that was reached and
        // failed from one that was never called.
        notes.push_back({type, p1, p2, p3});
        if (raises_)
            throw px::Exception("queue full");
    }
    std::string SubscriberAddress() const override { return address_; }
    std::vector<Note> notes;

private:
    std::string address_;
    bool raises_;
};

// An account whose save fails.
class UnsavableUser : public CUser {
public:
    UnsavableUser() { m_Name = "Unsavable"; }
    // Throws whatever the key, so saving any database that holds this account meets an error.
    void SaveToRegistry(const std::string&) override { throw px::Exception("the registry is full"); }
};

class EngineObject : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so the engines local to a test are gone
    // before their registry is.
    TempMachine machine_;
};

TEST_F(EngineObject, NeverSavedRightsGetTheirDefaults)
{
    CPontrixEngine engine;
    engine.LoadConfiguration();
    engine.EnsureDefaultRights();

    // Ordered by the index of the right, from kAccess at 0 to kShutdown at 10. A new right needs
    // its text at the same position; an entry left out would be a null pointer.
    const char* expected[CPontrixEngine::kRightCount] = {
        "Users can access services",
        "Users can start/stop services",
        "Users can modify services",
        "Users can create and edit users",
        "Users can create/delete services",
        "Users can monitor activity on this server",
        "Users can delete sessions from this server",
        "Users can modify system policies",
        "Users can modify and control Pontrix Dialer",
        "Users can modify and control Pontrix cache",
        "Users can shutdown Pontrix",
    };
    for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i) {
        SCOPED_TRACE(CPontrixEngine::kEngineRights[i].key);
        CRight& right = engine.Right(i);
        EXPECT_EQ(right.GetRightType(), i);
        EXPECT_EQ(right.GetDescription(), expected[i]);
        // Held for the rest of the round, because the recipient read below is a pointer into this
        // list.
        CLockableList::Guard lock(right.Recipients());
        // Has to stop the test on a wrong count, since the head of an empty list could not be
        // examined.
        ASSERT_EQ(right.Recipients().GetCount(), 1u);
        auto* recipient = static_cast<CRecipient*>(right.Recipients().GetHead());
        if (i == CPontrixEngine::kAccess) {
            EXPECT_EQ(recipient->m_UserName, "Everyone"); // everybody, unrestricted
            EXPECT_EQ(recipient->m_SpecifyUser, 0u);
        } else {
            EXPECT_EQ(recipient->m_UserName, "Administrators");
            EXPECT_EQ(recipient->m_SpecifyUser, 1u);
        }
    }
    // Applying the defaults again adds nothing.
    engine.EnsureDefaultRights();
    // Locked only after the second round of defaults has finished with the lists.
    CLockableList::Guard lock(engine.Right(CPontrixEngine::kShutdown).Recipients());
    EXPECT_EQ(engine.Right(CPontrixEngine::kShutdown).Recipients().GetCount(), 1u);
    // Nothing was written.
    px::RegKey key;
    // Open does not create the key, so its failure shows that the default recipient exists only in
    // memory until the configuration is saved.
    EXPECT_NE(px::RegKey::Root().Open(ProductRootPath() + "\\SystemRights\\Shutdown\\Recipient0", key),
              px::ERROR_SUCCESS);
}

TEST_F(EngineObject, ASavedRightKeepsWhatItHolds)
{
    // 10 is the index of kShutdown, the last of the eleven rights.
    WriteDWORD("SystemRights\\Shutdown", "RightType", 10);
    WriteText("SystemRights\\Shutdown", std::string("Description"), std::string("Only the night shift"));
    WriteText("SystemRights\\Shutdown\\Recipient0", std::string("UserName"), std::string("Operators"));
    WriteDWORD("SystemRights\\Shutdown\\Recipient0", "SpecifyUser", 1);

    CPontrixEngine engine;
    engine.LoadConfiguration();
    engine.EnsureDefaultRights();
    CRight& right = engine.Right(CPontrixEngine::kShutdown);
    EXPECT_EQ(right.GetDescription(), "Only the night shift");
    // Held to the end of the test, so the save below runs while this thread has the list locked.
    CLockableList::Guard lock(right.Recipients());
    // One recipient and not two: the default "Administrators" is not added beside the saved
    // "Operators".
    ASSERT_EQ(right.Recipients().GetCount(), 1u);
    EXPECT_EQ(static_cast<CRecipient*>(right.Recipients().GetHead())->m_UserName, "Operators");

    // Saved and loaded again by another engine: the same right.
    engine.SaveConfiguration();
    CPontrixEngine again;
    again.LoadConfiguration();
    again.EnsureDefaultRights();
    EXPECT_EQ(again.Right(CPontrixEngine::kShutdown).GetDescription(), "Only the night shift");
    EXPECT_EQ(again.Right(CPontrixEngine::kAccess).GetDescription(), "Users can access services");
    CLockableList::Guard againLock(again.Right(CPontrixEngine::kAccess).Recipients());
    // The first engine saved the default recipient of this right. Had the second engine added its
    // default without looking, there would be two.
    EXPECT_EQ(again.Right(CPontrixEngine::kAccess).Recipients().GetCount(), 1u);
}

TEST_F(EngineObject, SubscribersGetEachNotificationOnceAndOneThatFailsIsDropped)
{
    CPontrixEngine engine;
    FakeSubscriber first("10.0.0.1");
    FakeSubscriber failing("10.0.0.2", true);
    // Shares its address with the first subscriber on purpose: both may subscribe, and a message
    // to that machine has to reach both.
    FakeSubscriber last("10.0.0.1");
    CSession notASubscriber;

    // Subscribe accepts any session pointer and answers false for a session that is no event
    // subscriber, for null and for one already subscribed.
    EXPECT_FALSE(engine.Subscribe(&notASubscriber));
    EXPECT_FALSE(engine.Subscribe(nullptr));
    EXPECT_TRUE(engine.Subscribe(&first));
    EXPECT_FALSE(engine.Subscribe(&first)); // once
    EXPECT_TRUE(engine.Subscribe(&last));

    engine.Broadcast(75, "10.0.0.9", "7", "Telnet: host");
    ASSERT_EQ(first.notes.size(), 1u);
    EXPECT_EQ(first.notes[0].type, 75);
    EXPECT_EQ(first.notes[0].p1, "10.0.0.9");
    EXPECT_EQ(first.notes[0].p2, "7");
    EXPECT_EQ(first.notes[0].p3, "Telnet: host");
    EXPECT_EQ(last.notes.size(), 1u);

    engine.BroadcastToMachine("10.0.0.1", 91, "10.0.0.9", "Administrator", "hello");
    EXPECT_EQ(first.notes.size(), 2u);
    EXPECT_EQ(last.notes.size(), 2u);
    // No subscriber has this address, so the message goes nowhere and the counts stay at 2.
    engine.BroadcastToMachine("10.0.0.3", 91, "10.0.0.9", "Administrator", "nobody");
    EXPECT_EQ(first.notes.size(), 2u);

    // A subscriber that raises costs those after it nothing; it is dropped.
    engine.Unsubscribe(&last);
    EXPECT_TRUE(engine.Subscribe(&failing));
    EXPECT_TRUE(engine.Subscribe(&last));
    engine.Broadcast(73, "10.0.0.9", "12", "");
    EXPECT_EQ(first.notes.size(), 3u);
    // The one note was recorded before the throw. After the next broadcast this count is still 1
    // while the last subscriber goes from 3 to 4, which shows the drop.
    EXPECT_EQ(failing.notes.size(), 1u);
    EXPECT_EQ(last.notes.size(), 3u);
    EXPECT_FALSE(engine.IsSubscribed(&failing));
    engine.Broadcast(73, "10.0.0.9", "13", "");
    EXPECT_EQ(failing.notes.size(), 1u);
    EXPECT_EQ(last.notes.size(), 4u);
}

TEST_F(EngineObject, AFailedAccountSaveIsAnnouncedAsEvent90)
{
    CPontrixEngine engine;
    FakeSubscriber admin("127.0.0.1");
    engine.Subscribe(&admin);
    engine.UserDatabase().EnsureBuiltInAccounts();

    engine.SaveUserDatabase();
    // A save that succeeds announces nothing, so the single note counted further down comes from
    // the failing account.
    EXPECT_TRUE(admin.notes.empty());

    engine.UserDatabase().Add(std::make_unique<UnsavableUser>());
    engine.SaveUserDatabase();
    ASSERT_EQ(admin.notes.size(), 1u);
    EXPECT_EQ(admin.notes[0].type, 90);
    EXPECT_EQ(admin.notes[0].p1, "Pontrix Internal Error");
    EXPECT_EQ(admin.notes[0].p2, "There was an error writing Pontrix User database\nto registry.  There may be a "
                                 "security\ncompromise as a result.  Make sure you log back in\nand check users and "
                                 "groups");
    EXPECT_EQ(admin.notes[0].p3, "");

    // The whole configuration save reports the accounts the same way and goes on.
    engine.EnsureDefaultRights();
    // The account error must not escape from here: a second note arrives, and the right's
    // description read back below shows that the rest was still written.
    engine.SaveConfiguration();
    ASSERT_EQ(admin.notes.size(), 2u);
    EXPECT_EQ(admin.notes[1].p2, admin.notes[0].p2);
    EXPECT_EQ(ReadText("DefaultRights\\Access", "Description", ""), "Users can access services");
}

TEST_F(EngineObject, DeleteUserRemovesTheUserAndTheMachinesKnownAsIt)
{
    CPontrixEngine engine;
    engine.MakeProcessWide();
    engine.UserDatabase().EnsureBuiltInAccounts();
    auto bob = std::make_unique<CUser>();
    bob->m_Name = "Bob";
    engine.UserDatabase().Add(std::move(bob));
    for (const char* pattern : {"10.0.0.5", "10.0.0.6"})
        engine.Locations().AddLocation(new CLocation(pattern, "Bob"));

    // Held by pointer because the engine is given a reference to each session; growth of the
    // vector then moves the pointers and leaves the sessions where they are.
    std::vector<std::unique_ptr<CSession>> sessions;
    for (const char* address : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
        auto session = std::make_unique<CSession>();
        // The address is set before the registration, as the machine is looked up by it
        // afterwards.
        session->SetClient(address, 1024);
        engine.RegisterSession(*session);
        sessions.push_back(std::move(session));
    }
    EXPECT_EQ(sessions[0]->GetUserName(), "Bob");
    EXPECT_EQ(sessions[2]->GetUserName(), "Guest");
    ASSERT_EQ(engine.Machines().GetCount(), 3u);

    engine.DeleteUser("Administrators"); // a group: not deleted here
    EXPECT_NE(engine.FindUser("Administrators", true), nullptr);
    EXPECT_EQ(engine.Machines().GetCount(), 3u);

    engine.DeleteUser("Bob");
    EXPECT_EQ(engine.FindUser("Bob", false), nullptr);
    // Of three machines the two known as Bob are gone, which leaves 10.0.0.7.
    EXPECT_EQ(engine.Machines().GetCount(), 1u);
    EXPECT_NE(engine.Machines().FindMachine("10.0.0.7"), nullptr);

    // The sessions are declared after the engine and so are destroyed before it; emptying the list
    // here means no machine is left by then.
    engine.Machines().RemoveAllMachines();
}

TEST_F(EngineObject, FindUserTellsUsersFromGroups)
{
    CPontrixEngine engine;
    engine.UserDatabase().EnsureBuiltInAccounts();
    // The second argument picks the kind: true looks for a group, false for a user. A name of the
    // other kind gives null, just as an unknown name does.
    EXPECT_NE(engine.FindUser("Administrator", false), nullptr);
    EXPECT_EQ(engine.FindUser("Administrator", true), nullptr);
    EXPECT_NE(engine.FindUser("Users", true), nullptr);
    EXPECT_EQ(engine.FindUser("Users", false), nullptr);
    EXPECT_EQ(engine.FindUser("Nobody", false), nullptr);
}

TEST_F(EngineObject, TheTimerIgnoresOtherTimers)
{
    CPontrixEngine engine;
    // Neither id is the engine's own timer, so the tick count must stay at its initial 0.
    engine.OnTimer(0);
    engine.OnTimer(12345);
    EXPECT_EQ(engine.GetTickCount(), 0u);
}

TEST_F(EngineObject, RemoteShutdownEndsTheProcess)
{
    // The remote control service of this engine stays off port 808.
    WriteText("Services\\Remote Control Service", std::string("ServiceType"), std::string("CRemoteControlService"));
    WriteText("Services\\Remote Control Service", std::string("Name"), std::string("Remote Control Service"));
    // Port 0 leaves the choice to the system. Without this stored service the engine would make
    // one on its default port.
    WriteDWORD("Services\\Remote Control Service", "PortNumber", 0);
    // Closed before the fork, so that the child does not begin with this process's open registry.
    px::Registry::Close();

    ForkedChild child([](ForkedChild& self) {
        CPontrixEngine& engine = CPontrixEngine::Instance();
        engine.Initialize();
        px::Sleep(300);
        self.Report("shutting down");
        // Must not return. The report and the exit code 7 below are reached only if it does, and
        // each would fail a check in the parent.
        engine.ShutDown(1);
        self.Report("still here");
        return 7;
    });
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "shutting down");
    // No further line may come: the child's end closes its side, and a line that did arrive is
    // printed with the failure.
    EXPECT_FALSE(child.ReadLine(&line)) << line;
    // The exit code is 0, neither the 1 passed to ShutDown nor the 7 of a child that carried on.
    EXPECT_EQ(child.Wait(), 0);
}

} // namespace
