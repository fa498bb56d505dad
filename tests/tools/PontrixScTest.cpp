// pontrix-sc driven as an administrator would, with the engine as its service.
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "support/ChildProcess.h"
#include "support/ServiceTestBed.h"

#include <gtest/gtest.h>

namespace {

const char kService[] = "PontrixEngine";

class PontrixSc : public ::testing::Test {
protected:
    TempProgramDirectory bed;

    ProgramResult Sc(const std::vector<std::string>& args)
    {
        // Gives up this process's hold on the registry before the child works on it. Tests that
        // start a BackgroundProgram do not come through here and close it themselves.
        px::Registry::Close();
        return RunProgram(bed.Program("pontrix-sc"), args);
    }

    void Install()
    {
        px::Registry::Close();
        // The engine registers itself under the name in kService. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_EQ(RunProgram(bed.Program("PontrixEngine"), {"-i"}).exitCode, 0);
    }

    void SetProgram(const std::string& path)
    {
        px::ServiceManager manager;
        px::Service service;
        ASSERT_TRUE(manager.Open());
        ASSERT_TRUE(manager.OpenService(kService, px::SERVICE_CHANGE_CONFIG, service));
        px::ServiceConfigChange change;
        // Only the path is set in the change. The service manager takes it without looking at the
        // file, so tests can point the service at a program that is missing or unsuitable.
        change.binaryPathName = path;
        ASSERT_TRUE(service.ChangeConfig(change));
    }

    static bool Contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(PontrixSc, CommandLineMistakes)
{
    // In order: no command, an unknown one, a missing service name, one name too many, a control
    // without its code, and an unknown option.
    const std::vector<std::vector<std::string>> wrong = {
        {}, {"frobnicate", "x"}, {"start"}, {"start", "a", "b"}, {"control", "x"}, {"eventlog", "--bogus"},
    };
    for (const std::vector<std::string>& args : wrong) {
        ProgramResult r = Sc(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(Contains(r.err, "usage: pontrix-sc")) << r.err;
    }
    // With the service installed, the failure can only come from the code. "12x" begins with a
    // number, so the whole argument has to be checked and not just its first digits.
    Install();
    ProgramResult r = Sc({"control", kService, "12x"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "decimal")) << r.err;
}

TEST_F(PontrixSc, ServiceThatIsNotInstalled)
{
    // Nothing is installed in this test. Each command must give the same message and exit code 1,
    // which sets it apart from the 2 of a wrong command line.
    for (const char* command : {"start", "stop", "query", "delete", "run"}) {
        ProgramResult r = Sc({command, "NoSuchService"});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_TRUE(Contains(r.err, "The service is not installed. (error 1060)")) << r.err;
    }
}

TEST_F(PontrixSc, StartStopQueryAndControl)
{
    Install();
    ProgramResult r = Sc({"query", kService});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Contains(r.out, "STATE: 1 STOPPED\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "BINARY_PATH_NAME: " + bed.Program("PontrixEngine") + "\n")) << r.out;

    // Error 1062 says that the service has not been started.
    r = Sc({"stop", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(error 1062)")) << r.err;

    r = Sc({"start", kService});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The match stops before the process number, which differs from run to run.
    EXPECT_TRUE(Contains(r.out, "PontrixEngine: RUNNING (process ")) << r.out;

    r = Sc({"start", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "The service is already running. (error 1056)")) << r.err;
    // Running in the foreground is refused like a second start, as the service already has a
    // process.
    r = Sc({"run", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(error 1056)")) << r.err;

    r = Sc({"query", kService});
    EXPECT_TRUE(Contains(r.out, "STATE: 4 RUNNING\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "PID: 0\n")) << r.out;

    // Code 4 asks for the state and 200 is in the range left to services (128 to 255), so both
    // succeed and the service keeps running. Pause is a valid control that this service does not
    // accept, error 1052; 0 and 300 are not valid codes at all, error 87.
    struct Control {
        const char* code;
        int exitCode;
        const char* text;
    } controls[] = {
        {"4", 0, "PontrixEngine: RUNNING"},
        {"200", 0, "PontrixEngine: RUNNING"},
        {"2", 1, "(error 1052)"}, // pause is not accepted
        {"0", 1, "(error 87)"},
        {"300", 1, "(error 87)"},
    };
    for (const Control& c : controls) {
        r = Sc({"control", kService, c.code});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.code;
        // Success is reported on one stream and errors on the other, so both are searched.
        EXPECT_TRUE(Contains(r.out + r.err, c.text)) << c.code << ": " << r.out << r.err;
    }

    r = Sc({"stop", kService});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "PontrixEngine: STOPPED (exit code 0)\n");
    // Stop waits for the process, so a new start follows at once.
    r = Sc({"start", kService});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = Sc({"stop", kService});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(PontrixSc, DeleteWhileRunningTakesEffectAtTheStop)
{
    Install();
    ASSERT_EQ(Sc({"start", kService}).exitCode, 0);
    ProgramResult r = Sc({"delete", kService});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "PontrixEngine marked for deletion; it is removed when it stops\n");
    // The service still exists while it runs, but a second deletion is refused with 1072, already
    // marked for deletion.
    r = Sc({"delete", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(error 1072)")) << r.err;
    EXPECT_EQ(Sc({"stop", kService}).exitCode, 0);
    // The stop has completed the deletion, so the name is now unknown.
    r = Sc({"query", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(error 1060)")) << r.err;

    // The name is free for a new installation. This service is not running, so it goes at once and
    // the message differs from the one above.
    Install();
    r = Sc({"delete", kService});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "PontrixEngine deleted\n");
}

TEST_F(PontrixSc, ProgramsThatCannotBeRunAsTheService)
{
    Install();
    // A missing program shows up only at the start, as error 2, file not found.
    SetProgram(bed.Directory() + "/missing");
    ProgramResult r = Sc({"start", kService});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "(error 2)")) << r.err;

    // A program that is no service program ends without connecting.
    SetProgram("/bin/true");
    // /bin/true ends at once with exit code 0. That still counts as a failure, error 1067, because
    // the process never reported to the controller.
    for (const char* command : {"start", "run"}) {
        r = Sc({command, kService});
        EXPECT_NE(r.exitCode, 0) << command;
        EXPECT_TRUE(Contains(r.err, "without connecting to the service controller")) << r.err;
        EXPECT_TRUE(Contains(r.err, "(error 1067)")) << r.err;
    }
    // The service is back to stopped, not left half started, and its status keeps the reason for
    // the failed start.
    r = Sc({"query", kService});
    EXPECT_TRUE(Contains(r.out, "STATE: 1 STOPPED\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "WIN32_EXIT_CODE: 1067\n")) << r.out;
}

TEST_F(PontrixSc, RunStopsOnSignalWithTheServiceExitCode)
{
    Install();
    px::Registry::Close();
    // Run stays in the foreground until the service ends, so it needs a background process for the
    // test to go on.
    BackgroundProgram run(bed.Program("pontrix-sc"), {"run", kService});
    // Waits up to 20 seconds for the running state; a control or an interrupt sent earlier could
    // reach a service that is not ready for it.
    ASSERT_TRUE(run.WaitForOutput("PontrixEngine: RUNNING", 20000)) << run.Err();
    // Controls from other controllers reach the foreground service too.
    ProgramResult r = Sc({"control", kService, "128"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    run.Interrupt();
    // The tool ends with the exit code of the service, here 0, and not with one that stands for
    // the interrupt.
    EXPECT_EQ(run.Wait(20000), 0);
    EXPECT_TRUE(Contains(run.Err(), "pontrix-sc: stopping PontrixEngine")) << run.Err();
    EXPECT_TRUE(Contains(run.Out(), "PontrixEngine: STOPPED (exit code 0)\n")) << run.Out();
}

TEST_F(PontrixSc, RunReportsAServiceProcessKilledByASignal)
{
    Install();
    px::Registry::Close();
    BackgroundProgram run(bed.Program("pontrix-sc"), {"run", kService});
    ASSERT_TRUE(run.WaitForOutput("PontrixEngine: RUNNING", 20000)) << run.Err();
    px::ServiceManager manager;
    px::Service service;
    ASSERT_TRUE(manager.Open());
    ASSERT_TRUE(manager.OpenService(kService, px::SERVICE_QUERY_STATUS, service));
    px::ServiceStatus status;
    int pid = 0;
    ASSERT_TRUE(service.QueryStatus(&status, &pid));
    // Guards the kill below: to the system, a process number of 0 or less means a group of
    // processes and not a single one.
    ASSERT_GT(pid, 0);
    px::Registry::Close();
    KillProcess(pid);

    // 137 is 128 plus signal number 9, the way a shell reports a killed process.
    EXPECT_EQ(run.Wait(20000), 137);
    const std::string text = "The PontrixEngine service terminated unexpectedly (signal 9, SIGKILL)";
    EXPECT_TRUE(Contains(run.Err(), "pontrix-sc: " + text + "\n")) << run.Err();
    auto records = px::ReadEventLog("Service Control Manager");
    // The death is recorded exactly once, in the same words as on the error stream but with a full
    // stop.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, px::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].text, text + ".");

    // A stop asked for ends it without such a record.
    BackgroundProgram again(bed.Program("pontrix-sc"), {"run", kService});
    ASSERT_TRUE(again.WaitForOutput("PontrixEngine: RUNNING", 20000)) << again.Err();
    again.Interrupt();
    EXPECT_EQ(again.Wait(20000), 0);
    // Still the one record from the kill, so the requested stop added none.
    EXPECT_EQ(px::ReadEventLog("Service Control Manager").size(), 1u);
}

TEST_F(PontrixSc, EventLogFiltersBySource)
{
    px::EventSourceHandle a = px::RegisterEventSource("SourceA");
    px::EventSourceHandle b = px::RegisterEventSource("SourceB");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // Both events have the id 8 and differ in source, type and text, so the filter below cannot be
    // picking by id.
    px::ReportEvent(a, px::EVENTLOG_WARNING_TYPE, 0, 8, {"first"});
    px::ReportEvent(b, px::EVENTLOG_ERROR_TYPE, 0, 8, {"second"});
    px::DeregisterEventSource(a);
    px::DeregisterEventSource(b);

    ProgramResult r = Sc({"eventlog"});
    EXPECT_EQ(r.exitCode, 0);
    // One line per record. No service is installed or started in this test, so only the two events
    // above are in the log.
    EXPECT_EQ(SplitLines(r.out).size(), 2u) << r.out;
    // The source is given in lower case and must still find SourceB, which is printed as
    // registered.
    r = Sc({"eventlog", "--source", "sourceb"});
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(SplitLines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(Contains(r.out, "\tSourceB\tError\t8\t")) << r.out;
}

} // namespace
