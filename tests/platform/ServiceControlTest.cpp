// The service control manager stand-in: the service database, the
// controller and the dispatcher. Running services are this test program
// itself, started again by the controller with a mode in the environment.
#include "platform/Messages.h"
#include "platform/Registry.h"
#include "platform/ServiceChannel.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceDispatcher.h"
#include "platform/Sync.h"
#include "support/ServiceTestBed.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// StartIn sets this variable just for the length of one Start call. The process launched inside
// that call inherits it, and TestServiceEnvironment::SetUp, on finding it, runs the service in the
// named mode instead of the tests. What that process does comes back to the tests through the
// status it reports and the way it ends.
const char kModeVariable[] = "PX_TEST_SERVICE_MODE";
const char kServiceName[] = "PxTestService";

// ---- the test service (runs in the started copy of this program) ----

struct TestService {
    // Guards stop and status, which the control handler and the service main thread both use. mode
    // and dispatcherThread are set before the dispatcher is called and only read afterwards, so
    // they are used without it.
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    px::ServiceStatusHandle handle = 0;
    px::ServiceStatus status;
    // Compared with the current thread in the handler and in the service main function. The
    // answers travel to the test process as 1 or 2 in status fields.
    std::thread::id dispatcherThread;
    std::string mode;
};

// Each started copy is a process of its own and has its own object here. A test cannot look into
// the service's object and sees just what was reported with SetServiceStatus.
TestService g_service;

void Report(std::uint32_t state)
{
    // The status is copied under the lock and sent after the lock is released, so the other thread
    // does not have to wait while the report goes out.
    px::ServiceStatus s;
    {
        std::lock_guard<std::mutex> guard(g_service.lock);
        g_service.status.currentState = state;
        s = g_service.status;
    }
    px::SetServiceStatus(g_service.handle, s);
}

// Each code that does not throw ends with the whole status being sent again, so what a case has
// stored reaches the caller of Control. Code 201 leaves by its exception and skips that report.
void TestHandler(std::uint32_t code)
{
    switch (code) {
    case px::SERVICE_CONTROL_STOP:
        // The pending state is reported before stop is set. The other way round, the service main
        // thread could wake and store SERVICE_STOPPED first, and Report would then put
        // SERVICE_STOP_PENDING over it.
        Report(px::SERVICE_STOP_PENDING);
        {
            std::lock_guard<std::mutex> guard(g_service.lock);
            g_service.stop = true;
        }
        // The lock is already free here, so the woken thread can take it at once. If the main
        // thread is not waiting yet, the call wakes nobody, but stop stays true and its wait ends
        // immediately.
        g_service.changed.notify_all();
        break;
    case 200: {
        // Where the handler runs: 1 on the dispatcher's calling thread.
        std::lock_guard<std::mutex> guard(g_service.lock);
        // The answer rides in a field that the test service has no other use for.
        // RunsControlsAndStops sends code 200 and expects to read 1 here.
        g_service.status.serviceSpecificExitCode =
            std::this_thread::get_id() == g_service.dispatcherThread ? 1 : 2;
        break;
    }
    case 201:
        // The exception has to leave the handler: the caller of Control is to get
        // ERROR_EXCEPTION_IN_SERVICE for it. The service must survive this, since
        // RunsControlsAndStops stops it normally afterwards.
        throw std::runtime_error("refused");
    default:
        break;
    }
    px::ServiceStatus s;
    {
        std::lock_guard<std::mutex> guard(g_service.lock);
        s = g_service.status;
    }
    px::SetServiceStatus(g_service.handle, s);
}

// Registers the handler first, because each report needs the handle that this gives, then reports
// that it runs. After that the mode decides: die, return without a word, or wait for the stop
// control.
void TestServiceMain(int argc, char** argv)
{
    // The service expects its own name as the sole argument. With anything else it returns before
    // SERVICE_RUNNING is reported, so the tests that wait for that state fail.
    if (argc != 1 || std::string(argv[0]) != kServiceName)
        return;
    g_service.handle = px::RegisterServiceControlHandler(kServiceName, &TestHandler);
    if (g_service.handle == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(g_service.lock);
        // Stop is the one control accepted, which is why pause and continue are refused in
        // RunsControlsAndStops. Both fields must be filled in before the report below, since that
        // report carries them to the test.
        g_service.status.controlsAccepted = px::SERVICE_ACCEPT_STOP;
        // The service main thread is never the dispatcher's.
        g_service.status.checkPoint = std::this_thread::get_id() == g_service.dispatcherThread ? 1 : 2;
    }
    Report(px::SERVICE_RUNNING);
    // _Exit ends the process with no further report, so the last state it told anybody is
    // SERVICE_RUNNING. That the service has stopped must be found out from the end of the process.
    if (g_service.mode == "crash")
        std::_Exit(3);
    if (g_service.mode == "quit")
        return; // without reporting its stop
    std::unique_lock<std::mutex> guard(g_service.lock);
    // The condition is tested before the first sleep and after each wake-up, so neither a stop
    // that came early nor a spurious wake-up does harm.
    g_service.changed.wait(guard, [] { return g_service.stop; });
    // wait has taken the lock again, so state and exit code change together as far as the handler
    // can see. The 42 is set nowhere else, so a test that reads it knows that the service ended
    // along this path.
    g_service.status.currentState = px::SERVICE_STOPPED;
    g_service.status.win32ExitCode = 42;
    px::ServiceStatus s = g_service.status;
    guard.unlock();
    px::SetServiceStatus(g_service.handle, s);
}

// Runs in the started copy, and the result becomes the exit code of the process. "noconnect" and
// "exit" never reach the dispatcher, "wrongname" changes the table, and "crash" and "quit" are
// acted on in TestServiceMain.
int RunTestService(const std::string& mode)
{
    if (mode == "noconnect") {
        // Far longer than the 300 ms that ProgramsThatAreNotServices allows, so the process is
        // still asleep when the start times out.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "exit")
        return 5;
    // Both must be in place before StartServiceDispatcher, because the handler and the service
    // main function read them while that call runs.
    g_service.mode = mode;
    g_service.dispatcherThread = std::this_thread::get_id();
    std::vector<px::ServiceTableEntry> table = {
        {mode == "wrongname" ? "AnotherService" : kServiceName, &TestServiceMain}};
    // A parent process sees just the low eight bits of an exit code, so the error number is cut to
    // them here: 1063, for example, leaves as 39.
    return px::StartServiceDispatcher(table) ? 0 : static_cast<int>(px::GetLastError() & 0xFF);
}

// Googletest sets up global environments before it runs the first test. In a started copy SetUp
// therefore never returns: it runs the service and ends the process with _Exit, without test
// output or static destructors. Without the variable it does nothing and the tests follow.
class TestServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (const char* mode = std::getenv(kModeVariable))
            std::_Exit(RunTestService(mode));
    }
};

// Registered while static objects are initialised, so it is known before the tests are run from
// main. Googletest owns the object from then on and deletes it, so the pointer must not be deleted
// here.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TestServiceEnvironment);

// ---- the tests ----

std::string ThisProgram() { return fs::read_symlink("/proc/self/exe").string(); }

class ServiceControl : public ::testing::Test {
protected:
    // Declared before manager, so it is constructed first and destroyed last: the manager lives
    // entirely within the life of the temporary directory.
    TempProgramDirectory bed;
    px::ServiceManager manager;

    void SetUp() override { ASSERT_TRUE(manager.Open()); }

    // Sets the program and leaves the other fields at the defaults of ServiceConfig.
    // DatabaseKeepsTheServiceValues shows what those are: type 16, start type 3 and error control
    // 1.
    px::ServiceConfig Config(const std::string& program = ThisProgram())
    {
        px::ServiceConfig config;
        config.binaryPathName = program;
        return config;
    }

    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded and
    // the test goes on with a service that may not be open.
    px::Service Create(const std::string& name = kServiceName, const std::string& program = ThisProgram())
    {
        px::Service service;
        EXPECT_TRUE(manager.CreateService(name, "Test service", px::SERVICE_ALL_ACCESS, Config(program), service))
            << px::GetLastError();
        return service;
    }

    // Starts the test service in a mode; the status it reported.
    px::ServiceStatus StartIn(px::Service& service, const std::string& mode, bool expectSuccess = true,
                              std::uint32_t timeoutMs = px::kServiceRequestTimeoutMs)
    {
        setenv(kModeVariable, mode.c_str(), 1);
        px::ServiceStatus status;
        // Callers that expect a failed start read px::GetLastError after StartIn has returned.
        // Another px call added after this one could replace the number they check.
        bool ok = service.Start(&status, timeoutMs);
        unsetenv(kModeVariable);
        EXPECT_EQ(ok, expectSuccess) << px::GetLastError();
        return status;
    }

    int Pid(const px::Service& service)
    {
        px::ServiceStatus status;
        // Starts at 0, the number a stopped service has, so a query that writes nothing gives the
        // same answer as a service without a process.
        int pid = 0;
        service.QueryStatus(&status, &pid);
        return pid;
    }

    // The stop control may be answered while the service is still ending. Tests that go on to look
    // for its files, start it again or reuse its name need the wait. A failed ASSERT leaves just
    // this helper, not the calling test.
    void StopAndWait(px::Service& service)
    {
        px::ServiceStatus status;
        ASSERT_TRUE(service.Control(px::SERVICE_CONTROL_STOP, &status)) << px::GetLastError();
        ASSERT_TRUE(service.WaitUntilGone(20000));
    }
};

TEST_F(ServiceControl, CreateTwiceIsRefusedWhateverTheCase)
{
    Create();
    px::Service second;
    EXPECT_FALSE(manager.CreateService("pxtestservice", "", px::SERVICE_ALL_ACCESS, Config(), second));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_EXISTS);
    EXPECT_FALSE(second.IsOpen());
}

TEST_F(ServiceControl, DatabaseKeepsTheServiceValues)
{
    px::Service service = Create();
    px::RegKey key;
    ASSERT_EQ(px::RegKey::Root().Open(px::ServiceKeyPath(kServiceName), key), px::ERROR_SUCCESS);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The value is read raw here because its type counts too: the path must be stored as an
    // expandable string. QueryString gives the text alone.
    ASSERT_EQ(key.QueryValue("ImagePath", &type, &data), px::ERROR_SUCCESS);
    EXPECT_EQ(type, px::REG_EXPAND_SZ);
    std::string text;
    key.QueryString("ImagePath", &text);
    EXPECT_EQ(text, ThisProgram());
    key.QueryString("DisplayName", &text);
    EXPECT_EQ(text, "Test service");
    key.QueryString("ObjectName", &text);
    EXPECT_EQ(text, "LocalSystem");
    std::uint32_t value = 0;
    key.QueryDWORD("Type", &value);
    // The expected values are written as numbers, so a changed constant in the px headers is
    // noticed as well: 16 is a service in its own process, 3 a start on demand, 1 normal error
    // control.
    EXPECT_EQ(value, 16u);
    key.QueryDWORD("Start", &value);
    EXPECT_EQ(value, 3u);
    key.QueryDWORD("ErrorControl", &value);
    EXPECT_EQ(value, 1u);

    // Opened by any case, it keeps the stored name.
    px::Service again;
    ASSERT_TRUE(manager.OpenService("PXTESTSERVICE", px::SERVICE_QUERY_CONFIG, again));
    EXPECT_EQ(again.Name(), kServiceName);
}

TEST_F(ServiceControl, RefusesBadDefinitions)
{
    // Each row has one bad field and is otherwise valid, so the expected error can come from that
    // field alone. "Driver", for instance, differs from a good definition just in its type.
    struct Case {
        std::string name;
        std::uint32_t type, start, errorControl;
        std::string program;
        std::uint32_t error;
    } cases[] = {
        {"", 16, 3, 1, "/bin/true", px::ERROR_INVALID_NAME},
        {"a\\b", 16, 3, 1, "/bin/true", px::ERROR_INVALID_NAME},
        {"a/b", 16, 3, 1, "/bin/true", px::ERROR_INVALID_NAME},
        {std::string(256, 'n'), 16, 3, 1, "/bin/true", px::ERROR_INVALID_NAME},
        {"Driver", 1, 3, 1, "/bin/true", px::ERROR_INVALID_PARAMETER},
        {"BootStart", 16, 0, 1, "/bin/true", px::ERROR_INVALID_PARAMETER},
        {"BadControl", 16, 3, 4, "/bin/true", px::ERROR_INVALID_PARAMETER},
        {"Relative", 16, 3, 1, "bin/true", px::ERROR_INVALID_PARAMETER},
        {"NoProgram", 16, 3, 1, "", px::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        px::ServiceConfig config;
        config.serviceType = c.type;
        config.startType = c.start;
        config.errorControl = c.errorControl;
        config.binaryPathName = c.program;
        px::Service service;
        EXPECT_FALSE(manager.CreateService(c.name, "", px::SERVICE_ALL_ACCESS, config, service)) << c.name;
        EXPECT_EQ(px::GetLastError(), c.error) << c.name;
    }
    // The longest name allowed. With the row of 256 characters above, this pins the limit from
    // both sides.
    px::Service longest;
    EXPECT_TRUE(manager.CreateService(std::string(255, 'n'), "", px::SERVICE_ALL_ACCESS, Config("/bin/true"),
                                      longest));
}

TEST_F(ServiceControl, ChangeConfigKeepsWhatIsNotChanged)
{
    px::Service service = Create();
    px::ServiceConfigChange interactive;
    interactive.serviceType = px::SERVICE_WIN32_OWN_PROCESS | px::SERVICE_INTERACTIVE_PROCESS;
    ASSERT_TRUE(service.ChangeConfig(interactive));
    px::ServiceConfig config;
    ASSERT_TRUE(service.QueryConfig(&config));
    // 272 is 16 for the own process plus 256 for the interactive flag. The other fields were left
    // unset in the change and must read as they were created.
    EXPECT_EQ(config.serviceType, 272u);
    EXPECT_EQ(config.startType, 3u);
    EXPECT_EQ(config.binaryPathName, ThisProgram());
    EXPECT_EQ(config.displayName, "Test service");

    px::ServiceConfigChange bad;
    bad.serviceType = 16;
    bad.startType = 9; // refused: nothing of the change is made
    EXPECT_FALSE(service.ChangeConfig(bad));
    EXPECT_EQ(px::GetLastError(), px::ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(service.QueryConfig(&config));
    // Type 16 is valid by itself, so a change applied field by field would have left 16 here
    // before the start type was refused.
    EXPECT_EQ(config.serviceType, 272u);
}

TEST_F(ServiceControl, AccessIsWhatTheHandleWasOpenedWith)
{
    Create();
    px::Service queryOnly;
    ASSERT_TRUE(manager.OpenService(kServiceName, px::SERVICE_QUERY_CONFIG, queryOnly));
    EXPECT_FALSE(queryOnly.Delete());
    EXPECT_EQ(px::GetLastError(), px::ERROR_ACCESS_DENIED);
    px::ServiceStatus status;
    // The service is not running, so a check of its state before the access would give
    // ERROR_SERVICE_NOT_ACTIVE instead. The access of the handle has to be looked at first.
    EXPECT_FALSE(queryOnly.Control(px::SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(queryOnly.Start(&status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(queryOnly.ChangeConfig({}));
    EXPECT_EQ(px::GetLastError(), px::ERROR_ACCESS_DENIED);

    px::ServiceManager connectOnly;
    ASSERT_TRUE(connectOnly.Open(px::SC_MANAGER_CONNECT));
    px::Service created;
    EXPECT_FALSE(connectOnly.CreateService("Other", "", px::SERVICE_ALL_ACCESS, Config(), created));
    EXPECT_EQ(px::GetLastError(), px::ERROR_ACCESS_DENIED);
}

TEST_F(ServiceControl, DeleteRemovesTheKeyTreeAndAMissingServiceIsReported)
{
    px::Service service = Create();
    px::RegKey parameters;
    // Puts two levels of keys below the service's own key, so Delete has to remove a whole tree
    // and not a single key.
    ASSERT_EQ(px::RegKey::Root().Create(px::ServiceKeyPath(kServiceName) + "\\Parameters\\Deeper", parameters),
              px::ERROR_SUCCESS);
    ASSERT_TRUE(service.Delete());
    px::RegKey gone;
    EXPECT_EQ(px::RegKey::Root().Open(px::ServiceKeyPath(kServiceName), gone), px::ERROR_FILE_NOT_FOUND);

    // Through the handle still open, and by name.
    EXPECT_FALSE(service.Delete());
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_DOES_NOT_EXIST);
    px::Service missing;
    EXPECT_FALSE(manager.OpenService(kServiceName, px::SERVICE_ALL_ACCESS, missing));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControl, KeysWithoutAServiceAreNotServices)
{
    // Event-log registrations live in the same tree.
    px::RegKey source;
    // This makes a key named EventLog in the service tree, with subkeys but none of the values of
    // a service. OpenService must therefore judge by what a key holds, not by its existence.
    ASSERT_EQ(px::RegKey::Root().Create(px::ServiceKeyPath("EventLog") + "\\Application\\X", source),
              px::ERROR_SUCCESS);
    px::Service service;
    EXPECT_FALSE(manager.OpenService("EventLog", px::SERVICE_QUERY_CONFIG, service));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControl, ControlOfAServiceThatDoesNotRun)
{
    px::Service service = Create();
    px::ServiceStatus status;
    EXPECT_FALSE(service.Control(px::SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(service.QueryStatus(&status));
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, 0u);
}

TEST_F(ServiceControl, DispatcherWithoutControllerFailsAtOnce)
{
    unsetenv(px::detail::kChannelVariable);
    auto begin = std::chrono::steady_clock::now();
    // Both this call and the next run in the test process, which no controller has started. The
    // limit of five seconds below tells a refusal from a wait for a controller.
    EXPECT_FALSE(px::StartServiceDispatcher({{kServiceName, [](int, char**) {}}}));
    EXPECT_EQ(px::GetLastError(), px::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

    // A channel variable that names no socket is no controller either.
    setenv(px::detail::kChannelVariable, "0", 1);
    // All three variables are given, so the failure does not come from a missing one.
    setenv(px::detail::kLockVariable, "0", 1);
    setenv(px::detail::kNameVariable, kServiceName, 1);
    EXPECT_FALSE(px::StartServiceDispatcher({{kServiceName, [](int, char**) {}}}));
    EXPECT_EQ(px::GetLastError(), px::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The environment belongs to the whole process and is inherited by services started in later
    // tests, so the values must not stay behind.
    unsetenv(px::detail::kChannelVariable);
    unsetenv(px::detail::kLockVariable);
    unsetenv(px::detail::kNameVariable);

    EXPECT_EQ(px::RegisterServiceControlHandler(kServiceName, [](std::uint32_t) {}), 0u);
    EXPECT_EQ(px::GetLastError(), px::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_FALSE(px::SetServiceStatus(12345, px::ServiceStatus{}));
    EXPECT_EQ(px::GetLastError(), px::ERROR_INVALID_HANDLE);
}

TEST_F(ServiceControl, RunsControlsAndStops)
{
    px::Service service = Create();
    px::ServiceStatus status = StartIn(service, "normal");
    EXPECT_EQ(status.currentState, px::SERVICE_RUNNING);
    EXPECT_EQ(status.checkPoint, 2u) << "the service main function ran on the dispatcher's thread";
    int pid = Pid(service);
    EXPECT_GT(pid, 0);

    // A second start is refused without launching anything.
    px::ServiceStatus second;
    EXPECT_FALSE(service.Start(&second));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_ALREADY_RUNNING);
    // The same process number as before shows that the refused start did not replace the running
    // process.
    EXPECT_EQ(Pid(service), pid);

    // Controls reach the handler on the thread that called the dispatcher.
    ASSERT_TRUE(service.Control(200, &status)) << px::GetLastError();
    EXPECT_EQ(status.serviceSpecificExitCode, 1u);
    EXPECT_TRUE(service.Control(px::SERVICE_CONTROL_INTERROGATE, &status));

    // Pause and continue are real controls that this service does not accept, and 201 reaches the
    // handler, which throws. The others are not for a client to send: 256, for example, is one
    // past the range 128 to 255 left to services.
    struct Refused {
        std::uint32_t code;
        std::uint32_t error;
    } refused[] = {
        {px::SERVICE_CONTROL_PAUSE, px::ERROR_INVALID_SERVICE_CONTROL},
        {px::SERVICE_CONTROL_CONTINUE, px::ERROR_INVALID_SERVICE_CONTROL},
        {201, px::ERROR_EXCEPTION_IN_SERVICE},
        {0, px::ERROR_INVALID_PARAMETER},
        {px::SERVICE_CONTROL_SHUTDOWN, px::ERROR_INVALID_PARAMETER},
        {100, px::ERROR_INVALID_PARAMETER},
        {256, px::ERROR_INVALID_PARAMETER},
    };
    for (const Refused& r : refused) {
        EXPECT_FALSE(service.Control(r.code, &status)) << r.code;
        EXPECT_EQ(px::GetLastError(), r.error) << r.code;
    }

    ASSERT_TRUE(service.Control(px::SERVICE_CONTROL_STOP, &status));
    // The service main thread may have reported its stop before the reply.
    EXPECT_TRUE(status.currentState == px::SERVICE_STOP_PENDING || status.currentState == px::SERVICE_STOPPED)
        << status.currentState;
    ASSERT_TRUE(service.WaitUntilGone(20000));
    ASSERT_TRUE(service.QueryStatus(&status));
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, 42u); // as the service reported it, after it has gone
    EXPECT_FALSE(service.Control(px::SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceControl, StaleRendezvousDoesNotBlockTheNextStart)
{
    px::Service service = Create();
    // A socket file that nobody listens on, as a crash leaves it.
    px::detail::ServiceFiles files = px::detail::FilesOf(kServiceName);
    ASSERT_TRUE(MakeStaleSocket(files.Socket()));
    ASSERT_TRUE(fs::exists(files.Socket()));

    px::ServiceStatus status;
    // The file exists but nobody answers on it, which has to count as a service that does not run.
    EXPECT_FALSE(service.Control(px::SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_NOT_ACTIVE);
    status = StartIn(service, "normal");
    EXPECT_EQ(status.currentState, px::SERVICE_RUNNING);
    // A state of SERVICE_RUNNING alone would not prove that the service can be reached. This
    // control has to go through the rendezvous that the stale file was blocking.
    EXPECT_TRUE(service.Control(200, &status)) << px::GetLastError();
    StopAndWait(service);
    EXPECT_FALSE(fs::exists(files.Socket())) << "a clean stop removes its rendezvous";
}

TEST_F(ServiceControl, CrashedServiceIsStoppedAndCanStartAgain)
{
    px::Service service = Create();
    StartIn(service, "crash");
    ASSERT_TRUE(service.WaitUntilGone(20000));
    px::ServiceStatus status;
    // Starts at -1, so the 0 expected below must have been written by the query.
    int pid = -1;
    ASSERT_TRUE(service.QueryStatus(&status, &pid));
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    // Not the 3 that the process passed to _Exit: a service that dies without reporting its stop
    // gets this error in its status.
    EXPECT_EQ(status.win32ExitCode, px::ERROR_PROCESS_ABORTED);
    EXPECT_EQ(pid, 0);

    status = StartIn(service, "normal");
    EXPECT_EQ(status.currentState, px::SERVICE_RUNNING);
    StopAndWait(service);
}

TEST_F(ServiceControl, ServiceMainThatReturnsWithoutStoppingIsStopped)
{
    px::Service service = Create();
    StartIn(service, "quit");
    ASSERT_TRUE(service.WaitUntilGone(20000));
    px::ServiceStatus status;
    ASSERT_TRUE(service.QueryStatus(&status));
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    EXPECT_NE(status.win32ExitCode, 0u);
}

TEST_F(ServiceControl, TerminationSignalToTheServiceProcessIsAStop)
{
    px::Service service = Create();
    StartIn(service, "normal");
    TerminateProcess(Pid(service));
    ASSERT_TRUE(service.WaitUntilGone(20000));
    px::ServiceStatus status;
    ASSERT_TRUE(service.QueryStatus(&status));
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    // 42 is set just after the handler has asked for the stop, so a process ended directly by the
    // signal could not show it.
    EXPECT_EQ(status.win32ExitCode, 42u) << "stopped through its handler, not killed";
}

TEST_F(ServiceControl, ProgramsThatAreNotServices)
{
    px::Service service = Create();
    // Ends without connecting.
    StartIn(service, "exit", false);
    EXPECT_EQ(px::GetLastError(), px::ERROR_PROCESS_ABORTED);
    // Never connects: killed after the time-out.
    StartIn(service, "noconnect", false, 300);
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_REQUEST_TIMEOUT);
    // The same service is started again next, which would be refused while the killed process
    // still counts as running.
    EXPECT_TRUE(service.WaitUntilGone(20000));
    // Does not contain the service.
    px::ServiceStatus status = StartIn(service, "wrongname");
    // This start succeeds, because the process did connect to the controller. That it lacks the
    // service is told by the status instead.
    EXPECT_EQ(status.currentState, px::SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, px::ERROR_SERVICE_NOT_IN_EXE);
    // No program at all.
    px::Service missing = Create("Missing", bed.Directory() + "/no-such-program");
    // Creating the service worked because the path is absolute; that no such program exists comes
    // out when it is started.
    EXPECT_FALSE(missing.Start(&status));
    EXPECT_EQ(px::GetLastError(), px::ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceControl, DeletingARunningServiceMarksItUntilItStops)
{
    px::Service service = Create();
    StartIn(service, "normal");
    // The service still runs, so this succeeds but just marks it. Until it stops, the name can be
    // neither deleted again nor created again.
    ASSERT_TRUE(service.Delete());
    EXPECT_FALSE(service.Delete());
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_MARKED_FOR_DELETE);
    px::Service again;
    EXPECT_FALSE(manager.CreateService(kServiceName, "", px::SERVICE_ALL_ACCESS, Config(), again));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_MARKED_FOR_DELETE);

    StopAndWait(service);
    px::Service gone;
    EXPECT_FALSE(manager.OpenService(kServiceName, px::SERVICE_ALL_ACCESS, gone));
    EXPECT_EQ(px::GetLastError(), px::ERROR_SERVICE_DOES_NOT_EXIST);
    Create(); // the name is free again
}

TEST_F(ServiceControl, LongMachinePathsStillReachTheRendezvous)
{
    // Socket addresses hold about 100 bytes; the machine directory may be longer.
    std::string deep = bed.Directory() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    // The two parts add 122 characters with their slashes, more than the 108 bytes of a Linux
    // socket address even before the path of the bed is counted.
    fs::create_directories(deep);
    setenv("PONTRIX_MACHINE", deep.c_str(), 1);
    // The variable has changed, so the registry is opened again on the new directory. The
    // fixture's manager was opened before that, hence a manager of its own for this test.
    px::Registry::Reopen();
    px::ServiceManager deepManager;
    ASSERT_TRUE(deepManager.Open());
    px::Service service;
    ASSERT_TRUE(deepManager.CreateService(kServiceName, "", px::SERVICE_ALL_ACCESS, Config(), service));
    px::ServiceStatus status = StartIn(service, "normal");
    EXPECT_EQ(status.currentState, px::SERVICE_RUNNING);
    EXPECT_TRUE(service.Control(200, &status)) << px::GetLastError();
    StopAndWait(service);
    setenv("PONTRIX_MACHINE", bed.Machine().c_str(), 1);
    px::Registry::Reopen();
}

TEST(ServiceStateNames, AreTheControllerTerms)
{
    EXPECT_EQ(px::ServiceStateName(px::SERVICE_STOPPED), "STOPPED");
    EXPECT_EQ(px::ServiceStateName(px::SERVICE_START_PENDING), "START_PENDING");
    EXPECT_EQ(px::ServiceStateName(px::SERVICE_STOP_PENDING), "STOP_PENDING");
    EXPECT_EQ(px::ServiceStateName(px::SERVICE_RUNNING), "RUNNING");
    // A number without a name comes out as decimal text.
    EXPECT_EQ(px::ServiceStateName(99), "99");
}

} // namespace
