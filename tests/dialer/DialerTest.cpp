// The dialer on the simulated dial-up library: on-demand dials, their
// statuses and client texts, idle hang-ups, remote commands, the log, the
// run loop's restart and the library's load failures.
#include "DialerTestBed.h"

#include "net/TwoEndTCPSession.h"
#include "platform/Sync.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

namespace {

constexpr std::uint32_t kWait = 10000; // only reached when something is wrong

using Clock = std::chrono::steady_clock;

class Dialer : public DialerFixture {};

TEST_F(Dialer, OnDemandDialPassesTheStatesInOrderAndLogsTheCall)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=300\nUser=alice\nPassword=secret\n");
    AddProfile("Provider", "Provider");
    StartDialer();

    const auto start = Clock::now();
    EXPECT_EQ(CheckDialFirst("outside.example"), "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)); // the answer time, not the 90 s wait

    // Off line first (the on-line test before choosing a profile), then the
    // dial; its last progress says "On line" while the state is still off
    // line, and the on-line test that follows announces the state.
    const std::vector<std::string> expected = {
        "Off-Line", "Dialling Provider",   "Opening Port",          "Port Opened",
        "Connecting to Simulated modem", "Connected",   "All devices connected",
        "Verifying username and password", "On line to Provider", "On line to Provider",
    };
    EXPECT_EQ(Statuses("Provider"), expected);
    // In these events text1 is the profile's name, text2 the state as a decimal number and text3
    // the status. The state is checked apart from the status because the two do not change
    // together.
    const std::vector<StandInEngine::Event> events = engine_.Events(CDialer::kEventDialer);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text2, std::to_string(CDialerProfile::kOnLine));
    EXPECT_EQ(events.front().text2, std::to_string(CDialerProfile::kOffLine));

    CDialerProfile* profile = dialer_->FindProfile("Provider");
    EXPECT_TRUE(profile->IsDialledHere());
    EXPECT_EQ(profile->GetState(), CDialerProfile::kOnLine);
    // An empty domain is dialled as "*"; the password never reaches the log.
    EXPECT_EQ(line_.Calls(), std::vector<std::string>{"RasDialA\tProvider\talice\t*"});
    EXPECT_EQ(line_.CallsLog().find("secret"), std::string::npos);
    EXPECT_TRUE(WaitForLog("\tDialing profile Provider\r\n"));
    EXPECT_TRUE(WaitForLog("\tDebug:\tDialing profile Provider\r\n"));
    EXPECT_TRUE(WaitForLog("\tDebug:\tDial (Provider) succeeded\r\n"));

    // Already on line: the next session rides on it.
    EXPECT_EQ(CheckDialFirst("other.example"), "");
    // The count is still that of the first dial, so the second check found the line up and made no
    // call.
    EXPECT_EQ(line_.CountCalls("RasDialA"), 1u);
    EXPECT_TRUE(WaitForLog("\tDebug:\tProfile Provider on line and grants access for Telnet: other.example\r\n"));
}

TEST_F(Dialer, ASecondRequestDuringADialWaitsAndFindsTheLineUp)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=800\n");
    AddProfile("Provider", "Provider");
    StartDialer();

    auto first = std::async(std::launch::async, [this] { return CheckDialFirst("a.example"); });
    // The second request may start only once the library has recorded the first dial. From then on
    // 800 ms remain before the line answers, and the second request falls into that time.
    ASSERT_TRUE(WaitUntil([this] { return line_.CountCalls("RasDialA") == 1; }, kWait));
    auto second = std::async(std::launch::async, [this] { return CheckDialFirst("b.example"); });
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(second.get(), "");
    // A second dial would show as 2 here, and a request that reset the line under the first one
    // would show in the hang-up count.
    EXPECT_EQ(line_.CountCalls("RasDialA"), 1u);
    EXPECT_EQ(line_.CountCalls("RasHangUpA"), 0u);
}

TEST_F(Dialer, SessionsThatMayNotDialGetTheClientTexts)
{
    struct Case {
        const char* name;
        const char* phonebook;
        std::function<void(CDialerProfile&)> setUp;
        const char* clientText;
        const char* logLine;
        // Number of RasDialA calls expected: 0 where the request ends before the line is touched,
        // 1 where a single attempt fails.
        std::size_t dials;
    };
    const Case cases[] = {
        {"no profile admits the user", "[Provider]\n",
         [](CDialerProfile& p) {
             // Dropping the default rights alone would leave the list empty. The recipient added
             // next gives access to a group the test session does not belong to.
             p.m_AccessRights.SetIncludeDefaultRights(0);
             p.m_AccessRights.AddRecipient(std::string("Administrators"));
         },
         CDialer::kNoAccessText, "\tNo acceptable dialer profiles - request denied for Telnet: outside.example\r\n", 0},
        {"every profile disabled", "[Provider]\n", [](CDialerProfile& p) { p.m_AutoConnect = 0; }, "",
         "\tAll profiles disabled - not dialing\r\n", 0},
        {"the line does not answer", "[Provider]\nAnswerAfterMs=50\nFailWith=678\n",
         [](CDialerProfile& p) { p.m_Retries = 1; }, CDialer::kFailedText, "\tProfile Provider failed connection\r\n",
         1},
        {"the password is refused", "[Provider]\nAnswerAfterMs=50\nUser=alice\nPassword=other\n",
         [](CDialerProfile& p) { p.m_Retries = 1; }, CDialer::kFailedText, "\tProfile Provider failed connection\r\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialerLogPath();
        line_.WritePhonebook(c.phonebook);
        // The dialer is stopped before its log is removed, and both logs start afresh for each
        // case. The last two cases wait for the same line, so the fourth would otherwise be
        // satisfied by what the third wrote, and the dial counts would add up.
        dialer_->Stop();
        std::remove(DialerLogPath().c_str());
        std::remove((line_.Directory() + "/calls.log").c_str());
        c.setUp(*AddProfile("Provider", "Provider"));
        StartDialer();
        EXPECT_EQ(CheckDialFirst("outside.example"), c.clientText);
        EXPECT_TRUE(WaitForLog(c.logLine)) << DialerLog();
        EXPECT_EQ(line_.CountCalls("RasDialA"), c.dials);
    }
    // The failed dials showed the line's own error text.
    const std::vector<std::string> statuses = Statuses("Provider");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "There is no answer."), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "Access denied because the user name or password is not valid."),
              statuses.end());
}

TEST_F(Dialer, RetriesALineThatFailsTwice)
{
    // The line is busy for two calls and answers the third, which just fits the three attempts the
    // profile has by default. The ASSERT below pins that default, since with two attempts the dial
    // would fail.
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=50\nFailWith=676\nFailTimes=2\n");
    CDialerProfile* profile = AddProfile("Provider", "Provider");
    ASSERT_EQ(profile->m_Retries, 3u);
    StartDialer();

    EXPECT_EQ(CheckDialFirst("outside.example"), "");
    EXPECT_EQ(line_.CountCalls("RasDialA"), 3u);
    // Each failed attempt is reset before the next.
    EXPECT_GE(line_.CountCalls("RasHangUpA"), 2u);
    EXPECT_TRUE(profile->IsDialledHere());
    EXPECT_TRUE(WaitForLog("\tDebug:\tDial (Provider) failed (point 1) - waiting\r\n"));
    EXPECT_TRUE(WaitForLog("\tDebug:\tDial (Provider) failed (point 2)- resetting\r\n"));
    EXPECT_TRUE(WaitForLog("\tResetting Provider\r\n"));
    const std::vector<std::string> statuses = Statuses("Provider");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "The line is busy."), statuses.end());
}

TEST_F(Dialer, AFailedDialIsNotMarkedAsDialledHere)
{
    // Dialled by hand later, such a line must not count as the dialer's own.
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=20\nFailWith=678\n");
    CDialerProfile* profile = AddProfile("Provider", "Provider");
    profile->m_Retries = 1;
    StartDialer();
    EXPECT_EQ(CheckDialFirst("outside.example"), CDialer::kFailedText);
    EXPECT_FALSE(profile->IsDialledHere());
}

TEST_F(Dialer, LocalSitesNeverDialWhateverTheirCase)
{
    line_.WritePhonebook("[Provider]\n");
    AddProfile("Provider", "Provider");
    dialer_->SetLocalSites(px::StringList{"INTRAnet"});
    StartDialer();
    EXPECT_EQ(CheckDialFirst("www.intranet.example"), "");
    EXPECT_TRUE(WaitForLog("\tDebug:\tLocal site www.intranet.example not dialed - matched on INTRAnet\r\n"));
    EXPECT_EQ(line_.CountCalls("RasDialA"), 0u);
}

TEST_F(Dialer, ASessionThroughAnUpstreamProxyIsJudgedByTheProxy)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=20\n");
    AddProfile("Provider", "Provider");
    dialer_->SetLocalSites(px::StringList{"intranet"});
    StartDialer();
    CTwoEndTCPSession session;
    session.SetServer("outside.example", 80);
    // The server outside.example contains no local site but proxy.intranet.lan does, so the log
    // line below can only come from judging the proxy. The session is built here because the
    // fixture's CheckDialFirst makes one without a proxy.
    session.TakeConnectSettings(CTwoEndTCPSession::kConnectUpstreamProxy, "proxy.intranet.lan", 8080, "");
    EXPECT_NO_THROW(dialer_->CheckDialFirst(session));
    EXPECT_TRUE(WaitForLog("\tDebug:\tLocal site proxy.intranet.lan not dialed - matched on intranet\r\n"));
    EXPECT_EQ(line_.CountCalls("RasDialA"), 0u);
}

TEST_F(Dialer, TheTimerHangsUpAnIdleLinkButNeverOneInUse)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=50\n");
    CDialerProfile* profile = AddProfile("Provider", "Provider");
    profile->m_DisconnectAfter = 1;
    dialer_->SetTimerInterval(1);
    // The host answers the dialer's question about sessions on the line from this flag. It is set
    // before the start so that no idle check can see the line unused.
    host_.linkInUse = true;
    StartDialer();
    ASSERT_EQ(CheckDialFirst("outside.example"), "");

    // In use: several idle checks pass and the line stays.
    px::Sleep(3500);
    EXPECT_EQ(line_.CountCalls("RasHangUpA"), 0u);
    EXPECT_EQ(profile->GetState(), CDialerProfile::kOnLine);

    // The clock is read before the flag is cleared, so the measured time can't come out shorter
    // than the real idle time.
    const auto idleFrom = Clock::now();
    host_.linkInUse = false;
    ASSERT_TRUE(WaitUntil([this] { return line_.CountCalls("RasHangUpA") == 1; }, kWait)) << DialerLog();
    // The line had been up and in use for more than three seconds. A hang-up sooner than this
    // would mean that time in use had been counted as idle.
    EXPECT_GE(Clock::now() - idleFrom, std::chrono::milliseconds(900));
    EXPECT_TRUE(WaitForLog("\tDebug:\tTiming out profile Provider\r\n"));
    EXPECT_TRUE(WaitForLog("\tDisconnecting from Provider\r\n"));
    // The connection is gone after the first pass.
    EXPECT_TRUE(WaitForLog("\tDebug:\tCould not find connection to hangup (Provider) try 2\r\n"));
    // One hang-up looks for the connection again after closing it. The first pass makes the single
    // RasHangUpA call, and tries 2 and 3 find nothing and only log it.
    EXPECT_TRUE(WaitForLog("\tDebug:\tCould not find connection to hangup (Provider) try 3\r\n"));
    EXPECT_TRUE(WaitForStatus("Provider", "Disconnected from Provider"));
    // Read after the final status has been seen, because the hang-up runs on another thread. With
    // the mark cleared, a later connection made by hand is not taken for the dialer's own.
    EXPECT_FALSE(profile->IsDialledHere());
}

TEST_F(Dialer, ALineDialledByHandIsNeverTimedOutButTheCommandResetsIt)
{
    // Connected=1 puts the entry on line without any call through the dialer, as if someone had
    // dialled it by hand.
    line_.WritePhonebook("[Provider]\nConnected=1\n");
    CDialerProfile* profile = AddProfile("Provider", "Provider");
    profile->m_DisconnectAfter = 1;
    dialer_->SetTimerInterval(1);
    StartDialer();

    // On line already: nothing is dialled.
    EXPECT_EQ(CheckDialFirst("outside.example"), "");
    EXPECT_EQ(line_.CountCalls("RasDialA"), 0u);
    // The idle check did reach the profile, so the missing hang-up after the pause is a decision
    // and not a check that never ran.
    ASSERT_TRUE(WaitForLog("\tDebug:\tTiming out profile Provider\r\n", kWait));
    px::Sleep(1200);
    EXPECT_EQ(line_.CountCalls("RasHangUpA"), 0u);

    // Unlike the timer, the command does not ask who dialled the line. The result kPosted says
    // only that a worker was given the job, so the hang-up itself has to be waited for.
    EXPECT_EQ(dialer_->DialCommand("Provider", CDialer::kResetProfile), CDialer::CommandResult::kPosted);
    ASSERT_TRUE(WaitUntil([this] { return line_.CountCalls("RasHangUpA") == 1; }, kWait));
    EXPECT_TRUE(WaitForStatus("Provider", "Disconnected from Provider"));
    EXPECT_TRUE(WaitForLog("\tResetting Provider\r\n"));
}

TEST_F(Dialer, RemoteDialAndHangUpRunOnWorkersAndADialInProgressIsSaid)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=600\n[Backup]\n");
    AddProfile("Provider", "Provider");
    AddProfile("Backup", "Backup");
    StartDialer();

    EXPECT_EQ(dialer_->DialCommand("Nobody", CDialer::kDialProfile), CDialer::CommandResult::kNoSuchProfile);
    EXPECT_EQ(dialer_->DialCommand("Provider", 7), CDialer::CommandResult::kBadAction);
    EXPECT_EQ(dialer_->DialCommand("Provider", CDialer::kDialProfile), CDialer::CommandResult::kPosted);
    // DialCommand returns before the worker has begun. Without this wait the hang-up below could
    // arrive while no dial is running and be accepted.
    ASSERT_TRUE(WaitUntil([this] { return dialer_->IsDialInProgress(); }, kWait));
    // A hang-up asked meanwhile is refused, and the administrators hear so.
    EXPECT_EQ(dialer_->DialCommand("Backup", CDialer::kResetProfile), CDialer::CommandResult::kDialInProgress) << DialerLog();
    EXPECT_TRUE(WaitForStatus("Backup", "Dial in progress - hang up ignored"));

    ASSERT_TRUE(WaitForStatus("Provider", "On line to Provider"));
    // The on-line status can appear before the worker has finished. A hang-up sent in between
    // would be refused like the one above, so the test waits for both.
    ASSERT_TRUE(WaitUntil([this] { return !dialer_->IsDialInProgress(); }, kWait));
    EXPECT_EQ(dialer_->DialCommand("Provider", CDialer::kResetProfile), CDialer::CommandResult::kPosted);
    ASSERT_TRUE(WaitForStatus("Provider", "Disconnected from Provider"));
    // The refused command left no trace: the log holds Provider's dial and hang-up and nothing for
    // Backup.
    EXPECT_EQ(line_.Calls(), (std::vector<std::string>{"RasDialA\tProvider\talice\t*", "RasHangUpA\tProvider"}));
}

TEST_F(Dialer, AnUploadWaitsForTheDialOfAProfileItDeletes)
{
    line_.WritePhonebook("[Provider]\nAnswerAfterMs=700\n");
    AddProfile("Provider", "Provider");
    StartDialer();
    // The administrator's settings without the profile.
    CDialer client;
    px::Archive out;
    // The second dialer has no profiles, so its stored settings describe an empty list, and
    // loading them into the running dialer deletes Provider.
    client.StoreSettings(out);
    const std::vector<std::uint8_t> bytes = out.TakeBytes();

    ASSERT_EQ(dialer_->DialCommand("Provider", CDialer::kDialProfile), CDialer::CommandResult::kPosted);
    // The upload has to meet a dial that is under way. The 700 ms answer time leaves room to get
    // there.
    ASSERT_TRUE(WaitUntil([this] { return dialer_->IsDialInProgress(); }, kWait));
    px::Archive in = px::Archive::ForLoading(bytes);
    // LoadSettings returns only when the dial has ended and the line is down, which is why the
    // checks below read the results without waiting.
    dialer_->LoadSettings(in);
    // The dial ran to its end first; the line it brought up was then hung up.
    const std::vector<std::string> statuses = Statuses("Provider");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "On line to Provider"), statuses.end());
    EXPECT_EQ(dialer_->FindProfile("Provider"), nullptr);
    EXPECT_EQ(line_.Calls(), (std::vector<std::string>{"RasDialA\tProvider\talice\t*", "RasHangUpA\tProvider"}));
}

TEST_F(Dialer, TheStatusFollowsEveryDialState)
{
    // Entries that never answer stay in the middle of connecting, so a device can be asked for as
    // long as the test needs. The three device types lead to three wordings of the status.
    line_.WritePhonebook("[Modem]\nNeverAnswer=1\nDeviceType=modem\nDeviceName=USR Courier\n"
                         "[Isdn]\nNeverAnswer=1\nDeviceType=ISDN\nDeviceName=Fritz\n"
                         "[Switch]\nNeverAnswer=1\nDeviceType=switch\nDeviceName=Terminal\n");
    CDialerProfile* profile = AddProfile("P", "Modem");
    StartDialer();
    auto done = std::make_shared<px::Event>(true, false);

    struct Case {
        std::uint32_t state;
        const char* status;
    };
    // The order matters at the end of the table. Nothing resets the event between cases, so the
    // states from 8192 up, which set it, have to come after those that must leave it unset.
    const Case cases[] = {
        {0, "Opening Port"},
        {1, "Port Opened"},
        {3, "Connected"},
        {4, "All devices connected"},
        {5, "Verifying username and password"},
        {7, "Retry Authentication"},
        {9, "Change Password"},
        {10, "Registering your computer on the network"},
        {11, "Calculating Link Speed"},
        {13, "Re-authenticating"},
        {8192, "On line to Modem"},
        {8193, "Disconnected"},
    };
    // This names the profile, entry and event that OnDialEvent works on, without dialling
    // anything. The profile P and the entry Modem differ on purpose here: the on-line status shows
    // the entry's name.
    dialer_->SetCurrentDial(profile, "Modem", done);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A known text written before each event shows whether the event changed the status or
        // left it alone.
        profile->SetStatus("before");
        dialer_->OnDialEvent(c.state, 0);
        EXPECT_EQ(profile->GetStatus(), c.status);
        EXPECT_EQ(done->IsSet(), c.state >= 8192);
    }
    // States without a text leave the status.
    for (std::uint32_t state : {6u, 8u, 12u, 100u}) {
        profile->SetStatus("before");
        dialer_->OnDialEvent(state, 0);
        EXPECT_EQ(profile->GetStatus(), "before");
    }
    // An error ends the dial with the error's text.
    done->Reset();
    // A nonzero error outranks the state: state 2 with error 0 names the device being connected,
    // while with 619 it yields the error's text and ends the dial.
    dialer_->OnDialEvent(2, 619);
    EXPECT_EQ(profile->GetStatus(), "The port was disconnected.");
    EXPECT_TRUE(done->IsSet());
    dialer_->ClearCurrentDial();
    // No dial active: ignored.
    profile->SetStatus("before");
    dialer_->OnDialEvent(8192, 0);
    EXPECT_EQ(profile->GetStatus(), "before");

    // State 2 names the device by its type; a line without a connection leaves it.
    struct DeviceCase {
        const char* entry;
        const char* status;
    };
    for (DeviceCase c : {DeviceCase{"Modem", "Connecting to USR Courier"}, DeviceCase{"Isdn", "Connecting (ISDN) to Fritz"},
                         DeviceCase{"Switch", "Postconnecting through Terminal"}}) {
        SCOPED_TRACE(c.entry);
        PxRasDialParams params{};
        // The library expects the size field to hold the structure's size. The fields not filled
        // in stay zero from the initialisation, so user, password and domain are empty strings.
        params.size = sizeof params;
        RasCopyField(params.entryName, sizeof params.entryName, c.entry);
        PxRasHandle handle = 0;
        // Asynchronously, with a notifier that says nothing: the line never answers.
        PxRasNotifier quiet = [](void*, PxRasHandle, std::uint32_t, std::uint32_t) {};
        ASSERT_EQ(dialer_->Ras().Dial(params, quiet, nullptr, &handle), 0u);
        dialer_->SetCurrentDial(profile, c.entry, done);
        profile->SetStatus("before");
        // The event carries only a state and an error. The device's type and name have to be read
        // from the open connection, which is why each entry is really dialled first.
        dialer_->OnDialEvent(2, 0);
        EXPECT_EQ(profile->GetStatus(), c.status);
        dialer_->ClearCurrentDial();
        // The test dialled through the library directly, so the handle is its own to close. The
        // dialer would not hang it up.
        dialer_->Ras().HangUp(handle);
    }
}

TEST_F(Dialer, PhonebookEntriesAreReadAtStartAndOnRefresh)
{
    line_.WritePhonebook("[Provider]\n[Backup]\n");
    StartDialer();
    // The entries are compared without waiting, so the first refresh has to be complete when Start
    // returns. Their order is that of the phonebook.
    EXPECT_EQ(dialer_->GetPhonebookEntries(), (px::StringList{"Provider", "Backup"}));
    // Start and the first tick refresh; the next refresh is 300 ticks later.
    ASSERT_TRUE(WaitUntil([this] { return dialer_->GetTicks() >= 3; }, kWait));
    const std::string log = DialerLog();
    std::size_t count = 0;
    for (std::size_t at = log.find("\tDebug:\tRefreshing OS phonebook entries\r\n"); at != std::string::npos;
         at = log.find("\tDebug:\tRefreshing OS phonebook entries\r\n", at + 1))
        ++count;
    // By the third tick the start and the first tick have each refreshed once. A 3 here would mean
    // a refresh on later ticks as well.
    EXPECT_EQ(count, 2u) << log;

    line_.WritePhonebook("[Third]\n");
    dialer_->RefreshPhonebook();
    // The new list replaces the old one: Provider and Backup are gone, not joined by Third.
    EXPECT_EQ(dialer_->GetPhonebookEntries(), px::StringList{"Third"});
}

// A dialer whose message handler fails on one message, as a fault would.
class FailingDialer : public CDialer {
public:
    static constexpr std::uint32_t WM_FAIL = px::WM_USER + 99;
    // The exception leaves the handler and reaches the run loop, which counts and logs it. Other
    // messages go to the base class, so this dialer otherwise behaves like a normal one.
    bool OnThreadMessage(const px::Message& msg) override
    {
        if (msg.message == WM_FAIL)
            throw std::runtime_error("handler fault");
        return CDialer::OnThreadMessage(msg);
    }
};

TEST_F(Dialer, TwentyOneExceptionsInOneSecondRestartTheThreadWithItsProfiles)
{
    line_.WritePhonebook("[Provider]\n");
    // Replacing the fixture's dialer destroys the old one. The host's pointer, the host and the
    // library path must all be set again, or a restart would go to the destroyed object.
    dialer_ = std::make_unique<FailingDialer>();
    host_.dialer = dialer_.get();
    dialer_->SetHost(&host_);
    dialer_->SetLibraryPath(SimLibraryPath());
    AddProfile("Provider", "Provider");
    StartDialer();
    const px::ThreadId first = dialer_->Id();

    // All 21 are posted in one burst so that they fall within the same second. The twentieth is
    // still tolerated and the twenty-first makes the thread give up.
    for (int i = 0; i < 21; ++i)
        px::PostThreadMessage(first, FailingDialer::WM_FAIL, 0, 0);
    ASSERT_TRUE(WaitForLog("\t********* Too many exceptions in CDialer::Run - restarting thread *******\r\n"));
    EXPECT_TRUE(WaitForLog("\tCaught unknown exception in CDialer main thread loop (1 this second)\r\n"));
    EXPECT_TRUE(WaitForLog("\tCaught unknown exception in CDialer main thread loop (21 this second)\r\n"));
    // IsRunning alone could still be true for the old thread, so a changed thread id is needed to
    // tell the new one.
    ASSERT_TRUE(WaitUntil([&] { return dialer_->IsRunning() && dialer_->Id() != first; }, kWait));
    EXPECT_EQ(host_.restarts.load(), 1);
    // After the join Restart has returned, and the checks on the library and the profile see the
    // finished result.
    host_.JoinRestarts();
    EXPECT_TRUE(dialer_->IsRasLoaded());
    EXPECT_NE(dialer_->FindProfile("Provider"), nullptr);
    EXPECT_TRUE(WaitForLog("\tDebug:\tDialer thread stopping\r\n"));
    const std::string log = DialerLog();
    // The search begins at the stopping line, because the log also holds the started line of the
    // first thread, which would match from the beginning.
    EXPECT_NE(log.find("\tDebug:\tDialer thread started\r\n", log.find("Dialer thread stopping")), std::string::npos)
        << log;
}

TEST_F(Dialer, ALibraryThatCannotBeUsedLeavesDialOnDemandOff)
{
    Dl_info info{};
    // The address of a SQLite function leads to the file it was loaded from. That gives the second
    // case a library that loads but lacks the dial-up functions.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
    struct Case {
        std::string path;
        const char* line;
    };
    const Case cases[] = {
        {machine_.Directory() + "/no-such-librasapi32.so", "\tcould not load library RASAPI32 - RAS is not installed\r\n"},
        // A real library, but not a dial-up one.
        {info.dli_fname, "\tError getting process addresses in RASAPI32 - check the version of this DLL\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dialer_->SetLibraryPath(c.path);
        EXPECT_FALSE(dialer_->Start());
        EXPECT_FALSE(dialer_->IsRasLoaded());
        // The failed start still leaves its reason in the log, so the log is open before the
        // library is loaded.
        EXPECT_TRUE(WaitForLog(c.line)) << DialerLog();
        // Nothing to dial with: sessions connect as if the line were up.
        AddProfile("Provider", "Provider");
        EXPECT_EQ(CheckDialFirst("outside.example"), "");
        EXPECT_EQ(dialer_->DialCommand("Provider", CDialer::kDialProfile), CDialer::CommandResult::kNotRunning);
        dialer_->Stop();
    }
}

TEST_F(Dialer, LogLinesHaveTheirTwoFormsAndTheirOptionBits)
{
    struct Case {
        std::uint32_t options;
        bool normal;
        bool debug;
    };
    line_.WritePhonebook("[Provider]\n");
    // The options are bits: 1 lets normal lines through, 2 debug lines, 3 both and 0 neither.
    for (Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        SCOPED_TRACE(c.options);
        std::remove(DialerLogPath().c_str());
        StartDialer(c.options);
        dialer_->WriteLog(CDialer::kNormalLine, "normal %d", 1);
        dialer_->WriteLog(CDialer::kDebugLine, "debug %d", 2);
        // The end mark is written once as each kind, so at least one of the two arrives whenever
        // any kind is switched on. With options 0 there is nothing to wait for, and a pause stands
        // in.
        dialer_->WriteLog(CDialer::kNormalLine, "end");
        dialer_->WriteLog(CDialer::kDebugLine, "end");
        // A line written after them all has arrived when the file shows it.
        if (c.normal || c.debug)
            ASSERT_TRUE(WaitForLog("end\r\n")) << DialerLog();
        else
            px::Sleep(300);
        const std::string log = DialerLog();
        // The first field may not contain a tab and must be followed directly by the text, so a
        // line with the Debug: field in between cannot pass as a normal one.
        EXPECT_EQ(std::regex_search(log, std::regex("(^|\\n)[^\\t\\r\\n]+\\tnormal 1\\r\\n")), c.normal) << log;
        EXPECT_EQ(std::regex_search(log, std::regex("(^|\\n)[^\\t\\r\\n]+\\tDebug:\\tdebug 2\\r\\n")), c.debug) << log;
        dialer_->Stop();
    }
    // Logging off: no file is opened at all.
    std::remove(DialerLogPath().c_str());
    // The switch overrides the option bits: options 3 would let both kinds through, and still no
    // log file comes into being.
    dialer_->SetLoggingEnabled(0);
    StartDialer(3);
    dialer_->WriteLog(CDialer::kNormalLine, "nowhere");
    px::Sleep(200);
    EXPECT_EQ(dialer_->GetLogFile(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(DialerLogPath()));
}

} // namespace
