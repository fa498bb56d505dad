// The simulated dial-up library through its entry points (loaded as the
// engine loads it), its phonebook reader, and pontrix-ras.
#include "DialerTestBed.h"

#include "platform/RasLibrary.h"
#include "platform/rasapi/SimConnectionTable.h"
#include "platform/rasapi/SimPhonebook.h"
#include "support/ChildProcess.h"

#include <mutex>

namespace {

constexpr std::uint32_t kWait = 10000;

TEST(SimPhonebook, ReadsEntriesKeysAndComments)
{
    // The text mixes line endings, lower-case keys and spaces around keys and values. Such spaces
    // are dropped, while the one inside "pa ss" belongs to the password and stays.
    const std::string text = "; a comment\n"
                             "[Provider]\r\n"
                             "  answerafterms = 400 \n"
                             "FailWith=678\nFailTimes=2\nDropAfterMs=5000\n"
                             "LocalAddress=10.0.0.7\nDeviceType=isdn\nDeviceName=Fritz\n"
                             "User=alice\nPassword=pa ss\n"
                             "# another\n"
                             "[Hand]\nConnected=1\nNeverAnswer=1\nAnswerAfterMs=-5\nUnknown=1\n"
                             "orphan line\n"
                             "[]\nAnswerAfterMs=1\n"
                             "[Provider]\nDeviceName=Second\n";
    std::vector<pxras::SimEntry> entries = pxras::ParseSimPhonebook(text);
    // "[]" opens no entry, and the AnswerAfterMs=1 below it must not fall to Hand, whose value is
    // checked further down. The second [Provider] adds no entry either.
    ASSERT_EQ(entries.size(), 2u);
    const pxras::SimEntry& p = entries[0];
    EXPECT_EQ(p.name, "Provider");
    EXPECT_EQ(p.answerAfterMs, 400u);
    EXPECT_EQ(p.failWith, 678u);
    EXPECT_EQ(p.failTimes, 2u);
    EXPECT_EQ(p.dropAfterMs, 5000u);
    EXPECT_EQ(p.localAddress, "10.0.0.7");
    EXPECT_EQ(p.deviceType, "isdn");
    // A repeated section continues the first one: its DeviceName replaces "Fritz", while keys it
    // does not mention, such as DeviceType, keep their values.
    EXPECT_EQ(p.deviceName, "Second");
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.password, "pa ss");
    const pxras::SimEntry& h = entries[1];
    EXPECT_EQ(h.name, "Hand");
    EXPECT_TRUE(h.connected);
    EXPECT_TRUE(h.neverAnswer);
    EXPECT_EQ(h.answerAfterMs, 200u); // not a number: the default
    // These two are optional values, so a key that was not given differs from one given as 0 or as
    // empty text.
    EXPECT_FALSE(h.failWith.has_value());
    EXPECT_FALSE(h.user.has_value());
    EXPECT_EQ(h.localAddress, "127.0.0.1");
}

TEST(SimConnectionTable, RoundTripsAndDropsMalformedLines)
{
    pxras::SimConnectionTable table;
    table.next = 7;
    pxras::SimConnection conn;
    conn.handle = 5;
    conn.entry = "Provider";
    conn.user = "alice";
    conn.phase = pxras::SimPhase::Connected;
    conn.dropAt = 99;
    conn.localAddress = "10.0.0.1";
    table.connections.push_back(conn);
    table.fails["Provider"] = 2;
    table.seeded.insert("Hand");
    // The added lines are each malformed: a handle that is no number, a handle of 0, a negative
    // next, and a count beyond 32 bits. They come after the good lines, so a reader that took them
    // would overwrite next, which must stay 7, or add to the lists.
    const std::string text = pxras::FormatConnectionTable(table) + "conn\tx\nconn\t0\tA\t\tconnected\t0\t0\t0\t\n" +
                             "next\t-1\nfails\tB\t99999999999\n";
    pxras::SimConnectionTable back = pxras::ParseConnectionTable(text);
    EXPECT_EQ(back.next, 7u);
    ASSERT_EQ(back.connections.size(), 1u);
    EXPECT_EQ(back.connections[0].entry, "Provider");
    EXPECT_EQ(back.connections[0].dropAt, 99u);
    EXPECT_EQ(back.fails, (std::map<std::string, std::uint32_t>{{"Provider", 2}}));
    EXPECT_EQ(back.seeded.count("Hand"), 1u);
    // Settling at the drop time takes the line away.
    back.Settle(100);
    // The time is passed in, so no waiting is needed: 100 is past the dropAt of 99.
    EXPECT_TRUE(back.connections.empty());
}

// The library loaded as the engine loads it, on a machine of its own.
class SimLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ras_.Load(SimLibraryPath()), px::RasLibrary::kLoaded) << ras_.LastError(); }

    using Progress = DialProgress;

    // The order of the members matters: line_ is built from the directory of machine_, and ras_,
    // being last, is destroyed before that directory goes.
    TempMachine machine_;
    SimLine line_{machine_.Directory()};
    px::RasLibrary ras_;
};

TEST_F(SimLibrary, AnAsynchronousDialReportsEveryStateAndADrop)
{
    // The line ends by itself through DropAfterMs, without a HangUp. The 300 ms leave time for the
    // status and address checks, which need the line still up.
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=100\nDropAfterMs=300\nLocalAddress=10.1.2.3\n");
    Progress progress;
    PxRasHandle handle = 0;
    ASSERT_EQ(ras_.Dial(DialParams("Provider", "alice", "secret"), &Progress::Notify, &progress, &handle), 0u);
    ASSERT_NE(handle, 0u);
    // This wait also ends on an error, so a dial that fails does not use up the whole time limit.
    ASSERT_TRUE(progress.WaitForStateOrError(kRasStateConnected));
    std::uint32_t state = 0;
    EXPECT_EQ(ConnectStatus(ras_, handle, &state), 0u);
    EXPECT_EQ(state, kRasStateConnected);
    PxRasPppIp ip{};
    std::uint32_t size = sizeof ip;
    ASSERT_EQ(ras_.GetProjectionInfo(handle, kRasProjectionPppIp, &ip, &size), 0u);
    EXPECT_STREQ(ip.ipAddress, "10.1.2.3");

    ASSERT_TRUE(progress.WaitForStateOrError(kRasStateDisconnected));
    EXPECT_EQ(ConnectStatus(ras_, handle), kRasErrorInvalidHandle);
    // The notifier fills the list from another thread, hence the lock. It is taken only after the
    // last wait, since the waits use the same mutex and it is not recursive.
    std::lock_guard<std::mutex> guard(progress.lock);
    // The whole sequence is compared, so a state that is missing, repeated or out of order fails
    // the test. Only the last pair carries an error.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {8192, 0}, {8193, kRasErrorPortDisconnected}};
    EXPECT_EQ(progress.seen, expected);
    // The log names the user but not the password "secret". A line that drops by itself adds no
    // hang-up entry.
    EXPECT_EQ(line_.Calls(), std::vector<std::string>{"RasDialA\tProvider\talice\t*"});
}

TEST_F(SimLibrary, FailuresWrongAccountsAndLinesThatNeverAnswer)
{
    // With FailTimes=1 the first dial of Busy ends with error 676 and the next one gets through.
    // Locked accepts one account, and Silent is left without an answer time.
    line_.WritePhonebook("[Busy]\nAnswerAfterMs=10\nFailWith=676\nFailTimes=1\n"
                         "[Locked]\nAnswerAfterMs=10\nUser=alice\nPassword=right\n"
                         "[Silent]\nNeverAnswer=1\n");
    PxRasHandle handle = 0;
    // Synchronous dials: the first busy, the second through.
    EXPECT_EQ(ras_.Dial(DialParams("Busy"), nullptr, nullptr, &handle), kRasErrorLineBusy);
    // The failed dial still holds a handle. Hanging it up succeeds and clears the way for the next
    // dial.
    EXPECT_EQ(ras_.HangUp(handle), 0u);
    EXPECT_EQ(ras_.Dial(DialParams("Busy"), nullptr, nullptr, &handle), 0u);
    EXPECT_EQ(ras_.HangUp(handle), 0u);
    EXPECT_EQ(ras_.Dial(DialParams("Locked", "alice", "wrong"), nullptr, nullptr, &handle), kRasErrorAuthenticationFailed);
    ras_.HangUp(handle);
    EXPECT_EQ(ras_.Dial(DialParams("Locked", "alice", "right"), nullptr, nullptr, &handle), 0u);
    ras_.HangUp(handle);
    EXPECT_EQ(ras_.Dial(DialParams("Nowhere"), nullptr, nullptr, &handle), kRasErrorCannotFindEntry);
    // The variable still held the handle of the dial before, so 0 shows that Dial clears it when
    // there is no such entry.
    EXPECT_EQ(handle, 0u);

    Progress progress;
    ASSERT_EQ(ras_.Dial(DialParams("Silent"), &Progress::Notify, &progress, &handle), 0u);
    // Without AnswerAfterMs an entry answers after 200 ms. Waiting 400 ms, twice as long, tells a
    // line that never answers from one that is merely slow.
    px::Sleep(400);
    std::uint32_t state = 0;
    EXPECT_EQ(ConnectStatus(ras_, handle, &state), 0u);
    EXPECT_EQ(state, kRasStateConnectDevice);
    // The port is in use while it dials.
    PxRasHandle second = 0;
    EXPECT_EQ(ras_.Dial(DialParams("Silent"), nullptr, nullptr, &second), kRasErrorDeviceUnavailable);
    EXPECT_EQ(ras_.HangUp(handle), 0u);
    EXPECT_EQ(ConnectStatus(ras_, handle), kRasErrorInvalidHandle);
    // A handle is good for one hang-up; the second finds nothing to end.
    EXPECT_EQ(ras_.HangUp(handle), kRasErrorInvalidHandle);
    // Passwords never reach the call log.
    EXPECT_EQ(line_.CallsLog().find("right"), std::string::npos);
    EXPECT_EQ(line_.CallsLog().find("wrong"), std::string::npos);

    char text[kRasErrorTextSize];
    for (std::uint32_t code : {6u, 8u, 603u, 619u, 676u, 678u, 691u}) {
        EXPECT_EQ(ras_.GetErrorString(code, text, sizeof text), 0u) << code;
        EXPECT_STREQ(text, RasErrorText(code));
    }
    // A code without a text must give an error, so that a caller does not show whatever the buffer
    // held before.
    EXPECT_NE(ras_.GetErrorString(12345, text, sizeof text), 0u);
}

TEST_F(SimLibrary, EnumerationsAskForABiggerBufferWhenNeeded)
{
    line_.WritePhonebook("[A]\nConnected=1\n[B]\nConnected=1\n[C]\n");
    PxRasEntryName one[1] = {};
    std::uint32_t bytes = sizeof one, count = 0;
    // The size goes in as the room available and comes back as the room needed: one entry in,
    // three out. The next call passes that same variable with a buffer of three.
    EXPECT_EQ(ras_.EnumEntries(one, &bytes, &count), kRasErrorBufferTooSmall);
    EXPECT_EQ(bytes, 3 * sizeof(PxRasEntryName));
    std::vector<PxRasEntryName> entries(3);
    EXPECT_EQ(ras_.EnumEntries(entries.data(), &bytes, &count), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(entries[2].entryName, "C");

    PxRasConnection conn[1] = {};
    bytes = sizeof conn;
    EXPECT_EQ(ras_.EnumConnections(conn, &bytes, &count), kRasErrorBufferTooSmall);
    // The buffer is sized from what the library asked for. Lines A and B are up from the start,
    // while C has no Connected key and is not among them.
    std::vector<PxRasConnection> connections(bytes / sizeof(PxRasConnection));
    EXPECT_EQ(ras_.EnumConnections(connections.data(), &bytes, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(connections[0].entryName, "A");
    EXPECT_STREQ(connections[1].entryName, "B");
    // A line up by hand hung up stays down (its Connected=1 is applied once).
    EXPECT_EQ(ras_.HangUp(connections[0].handle), 0u);
    // The size is set again to the full buffer because the call before may have changed it.
    bytes = static_cast<std::uint32_t>(connections.size() * sizeof(PxRasConnection));
    EXPECT_EQ(ras_.EnumConnections(connections.data(), &bytes, &count), 0u);
    EXPECT_EQ(count, 1u);
}

TEST_F(SimLibrary, PontrixRasDialsAndHangsUpByHandForEveryProcess)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=50\nUser=alice\nPassword=secret\n");
    const std::string tool = std::string(PONTRIX_PROGRAM_DIR) + "/pontrix-ras";
    // No account is given on the command line. The call log at the end shows alice, so the tool
    // took the user from the phonebook entry.
    ProgramResult dial = RunProgram(tool, {"dial", "Provider"});
    EXPECT_EQ(dial.exitCode, 0) << dial.err;
    EXPECT_NE(dial.out.find("Provider connected"), std::string::npos);

    // Seen here, in another process.
    PxRasConnection conn[4] = {};
    std::uint32_t bytes = sizeof conn, count = 0;
    ASSERT_EQ(ras_.EnumConnections(conn, &bytes, &count), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(conn[0].entryName, "Provider");
    // The handle works here although the tool that dialled has already exited: a connection
    // belongs to the machine, not to the process that made it.
    EXPECT_EQ(ConnectStatus(ras_, conn[0].handle), 0u);

    ProgramResult list = RunProgram(tool, {"list"});
    EXPECT_NE(list.out.find("entry\tProvider\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("connection\tProvider\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\tconnected\n"), std::string::npos) << list.out;

    ProgramResult hangup = RunProgram(tool, {"hangup", "Provider"});
    EXPECT_EQ(hangup.exitCode, 0) << hangup.err;
    EXPECT_EQ(ConnectStatus(ras_, conn[0].handle), kRasErrorInvalidHandle);
    // The tool exits with 1 when a request cannot be met, as for a line already down or an unknown
    // entry, and with 2 when it gets no command.
    EXPECT_EQ(RunProgram(tool, {"hangup", "Provider"}).exitCode, 1);
    EXPECT_EQ(RunProgram(tool, {"dial", "Nowhere"}).exitCode, 1);
    EXPECT_EQ(RunProgram(tool, {}).exitCode, 2);
    // One dial and one hang-up remain. The second hang-up, the unknown entry and the listing have
    // left no line.
    EXPECT_EQ(line_.Calls(), (std::vector<std::string>{"RasDialA\tProvider\talice\t*", "RasHangUpA\tProvider"}));
}

} // namespace
