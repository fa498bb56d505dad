// The engine program as an administrator and the service controller use it:
// the real PontrixEngine and pontrix-sc in a program directory of their own.
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "support/ChildProcess.h"
#include "support/ServiceTestBed.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Doubles as the event source name that Events() reads and as the prefix the tests expect on the
// status lines of pontrix-sc.
const char kService[] = "PontrixEngine";
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\PontrixEngine";
const char kSettingsKey[] = "SOFTWARE\\Orlo Software\\Pontrix 2\\Settings";

class EngineProgram : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so a test starts with a program directory
    // of its own and leaves nothing for the next.
    TempProgramDirectory bed;

    // Runs the program to its end and returns exit code and output together. This process closes
    // its registry first, so that it does not have it open while the child works with it; Sc()
    // does the same.
    ProgramResult Engine(const std::vector<std::string>& args)
    {
        px::Registry::Close();
        return RunProgram(bed.Program("PontrixEngine"), args);
    }

    ProgramResult Sc(const std::vector<std::string>& args)
    {
        px::Registry::Close();
        return RunProgram(bed.Program("pontrix-sc"), args);
    }

    // Returns void because ASSERT_* needs that. A failed ASSERT ends this helper and marks the
    // test failed, but the calling test body goes on.
    void Install()
    {
        ProgramResult r = Engine({"-i"});
        ASSERT_EQ(r.exitCode, 0);
        ASSERT_EQ(r.out, "Orlo Pontrix Engine installed\n");
    }

    // The output is searched rather than compared, so lines for a pending state before RUNNING do
    // no harm.
    void StartService()
    {
        ProgramResult r = Sc({"start", kService});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_NE(r.out.find("RUNNING"), std::string::npos) << r.out;
    }

    // The exact comparison also requires that the service itself reported exit code 0, which the
    // exit code of pontrix-sc alone would not show.
    void StopService()
    {
        ProgramResult r = Sc({"stop", kService});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "PontrixEngine: STOPPED (exit code 0)\n");
    }

    // The manager is closed over when this returns, and the service handle is passed on by value.
    // If opening fails, the test is marked failed but still gets a Service object, so callers
    // check the result of the call they make on it.
    px::Service Open()
    {
        px::ServiceManager manager;
        px::Service service;
        EXPECT_TRUE(manager.Open());
        EXPECT_TRUE(manager.OpenService(kService, px::SERVICE_ALL_ACCESS, service)) << px::GetLastError();
        return service;
    }

    // Gives 0 when the query does not fill in a process id; a caller that needs a live process
    // checks for a value above 0.
    int ServicePid()
    {
        px::ServiceStatus status;
        int pid = 0;
        Open().QueryStatus(&status, &pid);
        return pid;
    }

    std::vector<px::EventRecord> Events() { return px::ReadEventLog(kService); }

    // Counts over the whole log, not just since the last call. A test that repeats an action must
    // therefore take a count first and compare against it. Type, id and the full text must all
    // match.
    int CountEvents(std::uint16_t type, std::uint32_t id, const std::string& text)
    {
        int n = 0;
        for (const px::EventRecord& e : Events())
            if (e.type == type && e.id == id && e.text == text)
                ++n;
        return n;
    }

    // The events, in order, include these (id, text) pairs in this order.
    ::testing::AssertionResult EventsInOrder(const std::vector<std::pair<std::uint32_t, std::string>>& wanted)
    {
        // Index of the pair being looked for. One pass is enough, and other events may stand
        // between the wanted ones: with A, B wanted, the log A, X, B takes it from 0 to 1 to 2 and
        // succeeds, while B, A stops at 1 and reports B as missing.
        std::size_t next = 0;
        std::string seen;
        for (const px::EventRecord& e : Events()) {
            seen += std::to_string(e.id) + " " + e.text + "\n";
            if (next < wanted.size() && e.id == wanted[next].first && e.text == wanted[next].second)
                ++next;
        }
        if (next == wanted.size())
            return ::testing::AssertionSuccess();
        // Here next is below wanted.size(), so the index is valid and names the first pair that
        // was not found in its place.
        return ::testing::AssertionFailure() << "missing \"" << wanted[next].second << "\" in:\n" << seen;
    }

    void SetInstallerFlag()
    {
        px::RegKey settings;
        ASSERT_EQ(px::RegKey::Root().Create(kSettingsKey, settings), px::ERROR_SUCCESS);
        ASSERT_EQ(settings.SetDWORD("InstallService", 1), px::ERROR_SUCCESS);
    }

    // Tests for presence alone: the value read is dropped, so a flag set back to 0 would still
    // count as present. The key is opened first, and the value is queried only if that worked.
    bool InstallerFlagPresent()
    {
        px::RegKey settings;
        std::uint32_t value = 0;
        return px::RegKey::Root().Open(kSettingsKey, settings) == px::ERROR_SUCCESS &&
               settings.QueryDWORD("InstallService", &value) == px::ERROR_SUCCESS;
    }
};

// Goes through one installation and removal, using each switch in both letter cases. Repeating an
// install or a removal is not an error: it exits with 0 and says that there was nothing to do.
TEST_F(EngineProgram, InstallsQueriesAndRemovesItself)
{
    ProgramResult r = Engine({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Orlo Pontrix Engine Version 2.0b\nThe service is not installed\n");

    Install();
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 0, "The PontrixEngine service was installed successfully."), 1);
    r = Engine({"-I"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Orlo Pontrix Engine is already installed\n");
    r = Engine({"-V"});
    EXPECT_EQ(r.out, "Orlo Pontrix Engine Version 2.0b\nThe service is installed\n");

    // The program path is the link in this directory, not the file it points to.
    px::ServiceConfig config;
    // Read through the service manager and not from the program's output, so this checks what was
    // really registered.
    ASSERT_TRUE(Open().QueryConfig(&config));
    EXPECT_EQ(config.binaryPathName, bed.Program("PontrixEngine"));
    EXPECT_EQ(config.displayName, "Orlo Pontrix Engine");
    EXPECT_EQ(config.serviceType, px::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, px::SERVICE_DEMAND_START);
    EXPECT_EQ(config.errorControl, px::SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.serviceStartName, "LocalSystem");
    px::RegKey source;
    ASSERT_EQ(px::RegKey::Root().Open("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PontrixEngine", source),
              px::ERROR_SUCCESS);
    std::string file;
    std::uint32_t type = 0, types = 0;
    std::vector<std::uint8_t> data;
    // QueryValue is used first because it gives the stored type; the text itself is then read with
    // QueryString.
    EXPECT_EQ(source.QueryValue("EventMessageFile", &type, &data), px::ERROR_SUCCESS);
    EXPECT_EQ(type, px::REG_EXPAND_SZ);
    source.QueryString("EventMessageFile", &file);
    EXPECT_EQ(file, bed.Program("PontrixEngine"));
    source.QueryDWORD("TypesSupported", &types);
    EXPECT_EQ(types, 7u);

    r = Engine({"-U"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Orlo Pontrix Engine removed. (You must delete the file (" + bed.Program("PontrixEngine") +
                         ") yourself.)\n");
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 1, "The PontrixEngine service was removed successfully."), 1);
    r = Engine({"-u"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Orlo Pontrix Engine is not installed\n");
    // The event source stays registered.
    EXPECT_EQ(px::RegKey::Root().Open("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PontrixEngine", source),
              px::ERROR_SUCCESS);
}

TEST_F(EngineProgram, UnknownArgumentPrintsUsageAndEndsWithoutAController)
{
    Install();
    // The second argument is a valid one on purpose. The output must be the usage text and nothing
    // else, so -i after an unknown argument is not acted on; otherwise the "already installed"
    // line would follow.
    ProgramResult r = Engine({"-x", "-i"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Invalid parameter - valid parameters are\n-i\tInstall service\n-u\tUninstall service\n-v\tQuery "
                     "service version number");
    // Went on as without arguments: the dispatcher could not connect, so nothing ran.
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 5, "The service has been started."), 0);

    // Without arguments and without a controller the program is silent and still exits with 0, so
    // a caller cannot tell from the exit code that no service ran.
    r = Engine({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(EngineProgram, SecondCopyEndsWhileOneRuns)
{
    Install();
    StartService();
    // Three runs, with no argument, a query and a removal, which account for the three warnings
    // counted below. The running copy is found before the arguments are looked at, so -u must not
    // remove the service.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-v"}, {"-u"}}) {
        ProgramResult r = Engine(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "") << "nothing happens, whatever the arguments";
    }
    EXPECT_EQ(CountEvents(px::EVENTLOG_WARNING_TYPE, 8, "Pontrix already running - terminating."), 3);
    StopService();
    // After the stop the same query answers again, and it shows that the -u above left the service
    // installed.
    EXPECT_EQ(Engine({"-v"}).out, "Orlo Pontrix Engine Version 2.0b\nThe service is installed\n");
}

TEST_F(EngineProgram, InstallerFlagInstallsOnce)
{
    SetInstallerFlag();
    ProgramResult r = Engine({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 8, "Pontrix Engine service installed from installer."), 1);
    // The flag is used up by the installation, which is what keeps a later run from installing
    // again.
    EXPECT_FALSE(InstallerFlagPresent());
    px::ServiceConfig config;
    EXPECT_TRUE(Open().QueryConfig(&config));
}

// Flag and installed service together: the engine neither installs nor starts, whether the
// controller or a plain command line launches it, and the flag stays set.
TEST_F(EngineProgram, InstallerFlagWithTheServiceInstalledKeepsTheEngineFromRunning)
{
    Install();
    SetInstallerFlag();
    ProgramResult r = Sc({"start", kService});
    EXPECT_NE(r.exitCode, 0);
    // 1067 is the Windows code for a service process that ended unexpectedly: the engine went away
    // before it reported itself as running.
    EXPECT_NE(r.err.find("error 1067"), std::string::npos) << r.err;
    r = Engine({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(InstallerFlagPresent());
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 8, "Started Engine."), 0);
    EXPECT_EQ(CountEvents(px::EVENTLOG_INFORMATION_TYPE, 8, "Pontrix Engine service installed from installer."), 0);
}

TEST_F(EngineProgram, RunsInTheForegroundUntilAStopSignal)
{
    Install();
    // Pairs a label for the failure trace with the member function that sends the signal, so both
    // signals go through the same checks.
    struct Way {
        const char* name;
        void (BackgroundProgram::*send)();
    } ways[] = {{"SIGTERM", &BackgroundProgram::Terminate}, {"SIGINT", &BackgroundProgram::Interrupt}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The log keeps growing over both passes and already holds the installation event.
        // Remembering its size lets each pass look at its own events alone.
        std::size_t eventsBefore = Events().size();
        // BackgroundProgram is started directly here, so the closing that Engine() and Sc() do has
        // to be done by hand.
        px::Registry::Close();
        BackgroundProgram run(bed.Program("pontrix-sc"), {"run", kService});
        ASSERT_TRUE(run.WaitForOutput("PontrixEngine: RUNNING", 20000)) << run.Out() << run.Err();
        // The engine works in its program directory: the directory of links.
        int pid = ServicePid();
        // The RUNNING line has been seen, so the process must exist; without this check a pid of 0
        // would give a meaningless /proc path below.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(bed.Directory()));
        (run.*way.send)();
        EXPECT_EQ(run.Wait(20000), 0) << run.Err();

        // Collapses neighbouring repeats, since a pending state may be reported more than once:
        // START_PENDING, START_PENDING, RUNNING becomes two entries. A state that came back later
        // would still show up as an extra entry.
        std::vector<std::string> states;
        for (const std::string& line : SplitLines(run.Out()))
            if (states.empty() || states.back() != line)
                states.push_back(line);
        EXPECT_EQ(states, (std::vector<std::string>{"PontrixEngine: START_PENDING", "PontrixEngine: RUNNING",
                                                     "PontrixEngine: STOP_PENDING",
                                                     "PontrixEngine: STOPPED (exit code 0)"}));
        std::vector<px::EventRecord> all = Events();
        std::vector<std::pair<std::uint32_t, std::string>> events;
        for (std::size_t i = eventsBefore; i < all.size(); ++i)
            // The descriptor limit depends on the machine.
            events.emplace_back(all[i].id, all[i].text.rfind("Open descriptor limit ", 0) == 0
                                               ? std::string("Open descriptor limit ...")
                                               : all[i].text);
        // An exact list, so an additional event fails the test as well. The engine's last message
        // comes after the one that says the service has stopped.
        EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, std::string>>{
                              {5, "The service has been started."},
                              {8, "Started Engine."},
                              {8, "Open descriptor limit ..."},
                              {8, "Shutdown Engine on stop."},
                              {6, "The service has been stopped."},
                              {8, "stopped running."}}));
        px::ServiceStatus status;
        ASSERT_TRUE(Open().QueryStatus(&status));
        EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    }
}

TEST_F(EngineProgram, UserControl128SavesTheStartValueAnd129IsABadRequest)
{
    Install();
    // The start field is both the value written and the value expected back. Without a Parameters
    // key the engine has to save 0.
    struct Case {
        const char* name;
        bool parameters;
        std::uint32_t start;
    } cases[] = {{"without Parameters", false, 0}, {"with Start 7", true, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        px::RegKey root = px::RegKey::Root();
        // Removes what the previous pass saved, so that finding the key again proves that this run
        // wrote it.
        root.DeleteKey(std::string(kServiceKey) + "\\Status");
        if (c.parameters) {
            px::RegKey parameters;
            ASSERT_EQ(root.Create(std::string(kServiceKey) + "\\Parameters", parameters), px::ERROR_SUCCESS);
            // Written before the service starts, so the value is in place whenever the engine
            // reads it.
            parameters.SetDWORD("Start", c.start);
        }
        StartService();
        // Events of the first pass are still in the log, so this is 0 in the first pass and 1 in
        // the second.
        int badRequests = CountEvents(px::EVENTLOG_ERROR_TYPE, 7, "Bad request sent to service.");
        ProgramResult r = Sc({"control", kService, "128"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "PontrixEngine: RUNNING\n");
        px::RegKey status;
        // This root was obtained before StartService() and Sc() closed the registry, so a key from
        // Root() has to remain usable after Registry::Close().
        ASSERT_EQ(root.Open(std::string(kServiceKey) + "\\Status", status), px::ERROR_SUCCESS);
        // A start value that differs from both expected ones, 0 and 7, so a query that left it
        // untouched would fail the comparison.
        std::uint32_t current = 12345;
        EXPECT_EQ(status.QueryDWORD("Current", &current), px::ERROR_SUCCESS);
        EXPECT_EQ(current, c.start);
        EXPECT_EQ(CountEvents(px::EVENTLOG_ERROR_TYPE, 7, "Bad request sent to service."), badRequests);

        // The controller still reports success for 129; the refusal shows in the event log and
        // nowhere else.
        r = Sc({"control", kService, "129"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(CountEvents(px::EVENTLOG_ERROR_TYPE, 7, "Bad request sent to service."), badRequests + 1);
        StopService();
    }
}

TEST_F(EngineProgram, InteractiveServiceRunsAndIsReconfigured)
{
    Install();
    px::ServiceConfigChange interactive;
    interactive.serviceType = px::SERVICE_WIN32_OWN_PROCESS | px::SERVICE_INTERACTIVE_PROCESS;
    ASSERT_TRUE(Open().ChangeConfig(interactive));
    StartService();
    const std::string text = "Service was set to interact with desktop - disabled - will take effect on next start.";
    EXPECT_TRUE(WaitUntil([&] { return CountEvents(px::EVENTLOG_ERROR_TYPE, 8, text) == 1; }));
    px::ServiceConfig config;
    ASSERT_TRUE(Open().QueryConfig(&config));
    EXPECT_EQ(config.serviceType, px::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, px::SERVICE_DEMAND_START);
    EXPECT_EQ(config.binaryPathName, bed.Program("PontrixEngine"));
    px::ServiceStatus status;
    ASSERT_TRUE(Open().QueryStatus(&status));
    EXPECT_EQ(status.currentState, px::SERVICE_RUNNING);
    StopService();

    // The next run is an ordinary one.
    StartService();
    StopService();
    EXPECT_EQ(CountEvents(px::EVENTLOG_ERROR_TYPE, 8, text), 1);
}

TEST_F(EngineProgram, RemovesAnOlderInstallation)
{
    px::ServiceManager manager;
    ASSERT_TRUE(manager.Open());
    px::ServiceConfig config;
    config.binaryPathName = bed.Program("PontrixEngine");
    px::Service older;
    // The older service is registered under the text that the present one uses as its display
    // name, so the two have different service names.
    ASSERT_TRUE(manager.CreateService("Orlo Pontrix Engine", "Orlo Pontrix Engine", px::SERVICE_ALL_ACCESS, config,
                                      older));
    ProgramResult r = Engine({"-v"});
    EXPECT_EQ(r.exitCode, 0);
    // The cleanup comes before the answer to -v and does not install the present service in place
    // of the old one.
    EXPECT_EQ(r.out, "uninstalled previous beta version\nOrlo Pontrix Engine Version 2.0b\nThe service is not installed\n");
    EXPECT_TRUE(EventsInOrder({{8, "Stopped previous beta version."}, {8, "uninstalled previous beta version."}}));
    px::Service gone;
    // Failing to open it shows that the entry is gone. The handle in older is still held at this
    // point, so the removal must take effect despite it.
    EXPECT_FALSE(manager.OpenService("Orlo Pontrix Engine", px::SERVICE_QUERY_CONFIG, gone));
}

} // namespace
