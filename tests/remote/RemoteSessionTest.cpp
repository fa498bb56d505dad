// The remote control session's parts that need no running engine: the
// activity texts of the command table, the outgoing queue's bound, names fit
// for files and keys, and the client's count of object frames.

#include "engine/PontrixEngine.h"
#include "remote/FrameChannel.h"
#include "remote/PXRCPMessage.h"
#include "remote/RemoteCommand.h"
#include "remote/RemoteControlSession.h"

#include "support/MemoryTransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace RemoteCommand;

namespace {

// Two codes pick their text by the second parameter: 35 gives "Stop" for "0" and "Start" for "1",
// 63 gives "Hang up" and "Dial", and another value such as "7" yields an empty text. Codes 71, 90,
// 100 and the unknown 999 also yield an empty text. Code 120 must show neither of its parameters,
// and 76 puts the second one first: "17" comes before the address.
TEST(RemoteCommandText, EveryActivityText)
{
    struct Case {
        std::uint16_t code;
        const char* p1;
        const char* p2;
        const char* text;
    } cases[] = {
        {10, "", "", "Retrieve all settings"},
        {11, "", "", "Upload all settings"},
        {12, "", "", "Commit configuration to disk"},
        {13, "", "", "Reload configuration from disk"},
        {140, "", "", "Shutdown"},
        {20, "", "", "Retrieve user database"},
        {21, "", "", "Upload user database"},
        {22, "Bob", "", "Add user Bob"},
        {23, "Bob", "", "Delete user Bob"},
        {24, "Bob", "", "Modify user Bob"},
        {25, "Staff", "", "Add group Staff"},
        {26, "Staff", "", "Delete group Staff"},
        {27, "Staff", "", "Modify group Staff"},
        {120, "Bob", "old", "Change password"},
        {30, "", "", "Retrieve service configurations"},
        {31, "", "", "Upload service configurations"},
        {32, "WWW", "", "Add service WWW"},
        {33, "WWW", "", "Delete service WWW"},
        {34, "WWW", "", "Modify service WWW"},
        {35, "WWW", "0", "Stop service WWW"},
        {35, "WWW", "1", "Start service WWW"},
        {35, "WWW", "7", ""},
        {40, "", "", "Retrieve system policies"},
        {41, "", "", "Upload system policies"},
        {42, "", "", "Modify system policies"},
        {50, "", "", "Retrieve locations"},
        {51, "", "", "Upload locations"},
        {52, "10.*", "", "Add location 10.*"},
        {53, "10.*", "", "Delete location 10.*"},
        {54, "10.*", "11.*", "Modify location 10.*"},
        {55, "10.*", "", "Promote location 10.*"},
        {56, "10.*", "", "Demote location 10.*"},
        {60, "", "", "Retrieve dialer settings"},
        {61, "", "", "Upload dialer settings"},
        {62, "", "", "Modify dialer settings"},
        {63, "Office", "0", "Hang up Office"},
        {63, "Office", "1", "Dial Office"},
        {63, "Office", "2", ""},
        {70, "", "", "Retrieve activity information"},
        {73, "192.168.0.5", "", "Terminate all activity on 192.168.0.5"},
        {76, "192.168.0.5", "17", "Terminate session 17 on 192.168.0.5"},
        {80, "", "", "Register for everything"},
        {81, "", "", "Register for alerts"},
        {82, "", "", "Register for messages"},
        {83, "", "", "Register for activity updates"},
        {84, "", "", "Register for dialler updates"},
        {91, "10.0.0.2", "hi", "Send message to 10.0.0.2"},
        {100, "10.0.0.2", "", ""},
        {90, "", "", ""},
        {130, "", "", "Retrieve cache settings"},
        {131, "", "", "Update cache settings"},
        {132, "", "", "Purge cache"},
        {133, "http://a/", "", "Remove cache entry http://a/"},
        {134, "", "", "Rebuild cache index file"},
        {71, "", "", ""},
        {999, "x", "", ""},
    };
    // The second parameter goes into the failure output because codes 35 and 63 occur three times
    // each and the code alone would not tell which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(Describe(CPXRCPMessage(c.code, c.p1, c.p2)), c.text) << c.code << " " << c.p2;
}

TEST(RemoteCommandText, ObjectFramesOfEachQueuedType)
{
    // The expected count depends on the message type alone: one object for these types, eleven for
    // 42, none for the last list. A client that counted wrongly would take an object for the next
    // message, or wait for one that never comes.
    for (std::uint16_t type : {22, 24, 25, 27, 32, 34, 52, 54, 62, 131})
        EXPECT_EQ(ObjectFramesAfter(type), 1u) << type;
    EXPECT_EQ(ObjectFramesAfter(42), 11u);
    for (std::uint16_t type : {5, 23, 26, 33, 35, 41, 53, 61, 63, 71, 72, 73, 74, 75, 76, 90, 91, 101, 120})
        EXPECT_EQ(ObjectFramesAfter(type), 0u) << type;
}

TEST(RemoteSessionNames, NamesThatCannotBeFileOrKeyNames)
{
    // Refused are the empty name, the two directory names, either kind of slash anywhere, and
    // control characters including 0x7f.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x", "tab\there", "new\nline", "\x7f"})
        EXPECT_FALSE(CRemoteControlSession::IsSafeName(bad)) << bad;
    // Dots matter only when they form the whole name "." or "..", so "a.b" and "..." pass. Spaces,
    // an asterisk and a letter outside ASCII are accepted too.
    for (const char* good : {"Bob", "Remote Control Service", "10.1.*", "a.b", "...", "Müller"})
        EXPECT_TRUE(CRemoteControlSession::IsSafeName(good)) << good;
}

TEST(RemoteSessionFrames, PayloadWaitGrowsWithTheLengthUpToTenMinutes)
{
    // The wait is 10000 ms plus 10 ms per byte: 16384 bytes give 10000 + 163840 = 173840. At 59000
    // bytes the sum is exactly 600000, the ten-minute ceiling, which the largest tagged payload
    // must not exceed.
    EXPECT_EQ(CFrameChannel::PayloadTimeout(0), 10000u);
    EXPECT_EQ(CFrameChannel::PayloadTimeout(16384), 173840u);
    EXPECT_EQ(CFrameChannel::PayloadTimeout(59000), 600000u);
    EXPECT_EQ(CFrameChannel::PayloadTimeout(CFrameChannel::kMaxTaggedPayload), 600000u);
}

TEST(RemoteSessionQueue, AFullQueueRaisesAndTheEngineDropsTheSubscriber)
{
    CPontrixEngine engine;
    CRemoteControlSession slow;
    CRemoteControlSession other;
    // The later checks mean nothing without both subscriptions, so a failure here ends the test at
    // once.
    ASSERT_TRUE(engine.Subscribe(&slow));
    ASSERT_TRUE(engine.Subscribe(&other));
    // The session's thread never runs here: nothing is sent, the queue fills.
    for (std::size_t i = 0; i < CRemoteControlSession::kMaxQueuedMessages; ++i)
        slow.QueueMessage(75, "10.0.0.1", std::to_string(i), "");
    EXPECT_EQ(slow.QueuedCount(), CRemoteControlSession::kMaxQueuedMessages);
    // The queue now holds exactly the maximum, so one more message must raise. QueueResult has to
    // obey the same bound.
    EXPECT_THROW(slow.QueueMessage(75, "10.0.0.1", "over", ""), px::Exception);
    EXPECT_THROW(slow.QueueResult(5), px::Exception);

    // The broadcast meets the full queue of one subscriber. The exception must stay inside the
    // engine, which drops that subscriber and still delivers the message to the other.
    engine.Broadcast(73, "10.0.0.9", "1", "");
    EXPECT_FALSE(engine.IsSubscribed(&slow));
    EXPECT_TRUE(engine.IsSubscribed(&other));
    EXPECT_EQ(other.QueuedCount(), 1u);
    // Three refused messages later the count is unchanged: a failed attempt neither adds an entry
    // nor pushes out an older one.
    EXPECT_EQ(slow.QueuedCount(), CRemoteControlSession::kMaxQueuedMessages);
    // Locals are destroyed in reverse order, so this session goes before the engine, which was
    // given its address. The slow one has already been dropped by the broadcast.
    engine.Unsubscribe(&other);
}

TEST(RemoteSessionQueue, QueuedLoginCompleteOpensTheCommands)
{
    // Declared before the session so that it outlives the channel built on it, which the session
    // takes over.
    MemoryTransport transport;
    CRemoteControlSession session;
    session.AdoptChannel(std::make_unique<CFrameChannel>(transport), "Nobody");
    EXPECT_FALSE(session.LoginComplete());
    session.QueueResult(kLoginComplete);
    // Sends the queued result by a direct call, as no session thread runs here. The login state is
    // checked before queuing and after sending, so the test does not fix which of the two steps
    // changes it.
    session.SendNextQueued();
    EXPECT_TRUE(session.LoginComplete());
    // Comparing the whole output also proves that nothing else was written before or after the one
    // plain frame.
    EXPECT_EQ(transport.output, CFrameChannel::PlainFrame(CPXRCPMessage(kLoginComplete)));
}

} // namespace
