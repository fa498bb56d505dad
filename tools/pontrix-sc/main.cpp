// pontrix-sc: the service controller of the machine.
//
//   pontrix-sc start NAME          start the service, return once it runs
//   pontrix-sc stop NAME           stop it and wait until it has ended
//   pontrix-sc control NAME CODE   send a control code (1 stop, 4 interrogate, 128-255 the service's own)
//   pontrix-sc query NAME          the state it reported last, and its configuration
//   pontrix-sc delete NAME         remove it (a running service goes when it stops)
//   pontrix-sc run NAME            run it in the foreground; Ctrl-C (SIGINT) or SIGTERM stops it,
//                                  and the exit code is the service program's (128 + n when
//                                  signal n ended it; an error in the event log says so)
//   pontrix-sc eventlog [--source S]   print the machine's event log
//
// The machine is $PONTRIX_MACHINE, else var/ beside this program.
#include "platform/CommandLine.h"
#include "platform/EventLog.h"
#include "platform/Messages.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceLauncher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How long Stop waits for the service to end: 60000 ms, one minute.
constexpr std::uint32_t kStopWaitMs = 60000;

const char kUsage[] =
    "usage: pontrix-sc start NAME\n"
    "       pontrix-sc stop NAME\n"
    "       pontrix-sc control NAME CODE\n"
    "       pontrix-sc query NAME\n"
    "       pontrix-sc delete NAME\n"
    "       pontrix-sc run NAME\n"
    "       pontrix-sc eventlog [--source SOURCE]\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// what begins with the command word, as in "start NAME", and that word selects the longer text for
// a program that ended before it connected. Callers must keep to this form. Returns 1 to serve as
// the exit status.
int Failure(const std::string& what, std::uint32_t error)
{
    std::string text = px::ServiceErrorText(error);
    if (error == px::ERROR_PROCESS_ABORTED && (what.rfind("start", 0) == 0 || what.rfind("run", 0) == 0))
        text = "The program ended without connecting to the service controller; it is not a service "
               "program, or it refused to run as one (see pontrix-sc eventlog).";
    std::fprintf(stderr, "pontrix-sc: %s: %s (error %u)\n", what.c_str(), text.c_str(), error);
    return 1;
}

// Reports its own failure, so callers just return 1. access should name what the command goes on
// to do with the service. The manager is local and gone on return, while the service stays open
// for the caller.
bool OpenService(const std::string& name, std::uint32_t access, px::Service& service, const std::string& what)
{
    px::ServiceManager manager;
    // The service is tried only when the manager could be opened, so the last error belongs to the
    // step that failed.
    if (!manager.Open(px::SC_MANAGER_ALL_ACCESS) || !manager.OpenService(name, access, service)) {
        Failure(what, px::GetLastError());
        return false;
    }
    return true;
}

// The exit code is added only for a stopped service, where it tells how the service ended.
std::string StateLine(const std::string& name, const px::ServiceStatus& status)
{
    std::string line = name + ": " + px::ServiceStateName(status.currentState);
    if (status.currentState == px::SERVICE_STOPPED)
        line += " (exit code " + std::to_string(status.win32ExitCode) + ")";
    return line;
}

void PrintLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    // Output to a pipe or file is held back otherwise, and the state lines of a long Run would
    // arrive late.
    std::fflush(stdout);
}

std::string TypeText(std::uint32_t type)
{
    std::string text;
    // The interactive flag can be set on top of either type, so it is masked out for the
    // comparison and added back as a word: "WIN32_OWN_PROCESS INTERACTIVE_PROCESS".
    switch (type & ~px::SERVICE_INTERACTIVE_PROCESS) {
    case px::SERVICE_WIN32_OWN_PROCESS: text = "WIN32_OWN_PROCESS"; break;
    case px::SERVICE_WIN32_SHARE_PROCESS: text = "WIN32_SHARE_PROCESS"; break;
    default: text = "?"; break;
    }
    if (type & px::SERVICE_INTERACTIVE_PROCESS)
        text += " INTERACTIVE_PROCESS";
    return text;
}

// Start types not listed here show as "?"; Query prints the number beside it, so nothing is lost.
std::string StartTypeText(std::uint32_t start)
{
    switch (start) {
    case px::SERVICE_AUTO_START: return "AUTO_START";
    case px::SERVICE_DEMAND_START: return "DEMAND_START";
    case px::SERVICE_DISABLED: return "DISABLED";
    default: return "?";
    }
}

int Start(const std::string& name)
{
    px::Service service;
    if (!OpenService(name, px::SERVICE_START | px::SERVICE_QUERY_STATUS, service, "start " + name))
        return 1;
    px::ServiceStatus status;
    if (!service.Start(&status))
        return Failure("start " + name, px::GetLastError());
    // Start can succeed and the service still have stopped by the time it returns. That counts as
    // a failure here and is shown with the service's exit code.
    if (status.currentState == px::SERVICE_STOPPED) {
        std::fprintf(stderr, "pontrix-sc: start %s: the service stopped while starting (exit code %u)\n",
                     name.c_str(), status.win32ExitCode);
        return 1;
    }
    // Asks again because Start gives no process number. It stays 0 when there is none, and the
    // process part is then left out of the line.
    int pid = 0;
    service.QueryStatus(&status, &pid);
    PrintLine(StateLine(name, status) + (pid != 0 ? " (process " + std::to_string(pid) + ")" : ""));
    return 0;
}

int Stop(const std::string& name)
{
    px::Service service;
    if (!OpenService(name, px::SERVICE_STOP | px::SERVICE_QUERY_STATUS, service, "stop " + name))
        return 1;
    px::ServiceStatus status;
    if (!service.Control(px::SERVICE_CONTROL_STOP, &status))
        return Failure("stop " + name, px::GetLastError());
    // A successful control says only that the stop was delivered, so the end itself is awaited
    // here. Running out of time is reported as a failure.
    if (!service.WaitUntilGone(kStopWaitMs))
        return Failure("stop " + name, px::GetLastError());
    // Read again after the wait, since the status from Control dates from before the service
    // ended.
    service.QueryStatus(&status);
    PrintLine(StateLine(name, status));
    return 0;
}

int Control(const std::string& name, const char* codeText)
{
    std::uint32_t code = 0;
    // Checked before the service is opened. A bad number returns 2, the status of wrong usage, and
    // not 1.
    if (!px::ParseUInt32(codeText, false, &code)) {
        std::fprintf(stderr, "pontrix-sc: control %s: the code must be a decimal number\n", name.c_str());
        return 2;
    }
    px::Service service;
    std::string what = "control " + name + " " + codeText;
    // The right needed depends on the code, which can be any number, so full access is asked for.
    if (!OpenService(name, px::SERVICE_ALL_ACCESS, service, what))
        return 1;
    px::ServiceStatus status;
    if (!service.Control(code, &status))
        return Failure(what, px::GetLastError());
    PrintLine(StateLine(name, status));
    return 0;
}

int Query(const std::string& name)
{
    px::Service service;
    if (!OpenService(name, px::SERVICE_QUERY_CONFIG | px::SERVICE_QUERY_STATUS, service, "query " + name))
        return 1;
    px::ServiceConfig config;
    px::ServiceStatus status;
    int pid = 0;
    // Both are read before the first line is printed, so a failure does not leave half a listing.
    if (!service.QueryConfig(&config) || !service.QueryStatus(&status, &pid))
        return Failure("query " + name, px::GetLastError());
    // The name comes from the opened service and not from the command line.
    std::printf("SERVICE_NAME: %s\n", service.Name().c_str());
    std::printf("DISPLAY_NAME: %s\n", config.displayName.c_str());
    std::printf("TYPE: %u %s\n", config.serviceType, TypeText(config.serviceType).c_str());
    std::printf("STATE: %u %s\n", status.currentState, px::ServiceStateName(status.currentState).c_str());
    std::printf("CONTROLS_ACCEPTED: %u\n", status.controlsAccepted);
    std::printf("WIN32_EXIT_CODE: %u\n", status.win32ExitCode);
    std::printf("SERVICE_EXIT_CODE: %u\n", status.serviceSpecificExitCode);
    std::printf("CHECKPOINT: %u\n", status.checkPoint);
    std::printf("WAIT_HINT: %u\n", status.waitHint);
    std::printf("PID: %d\n", pid);
    std::printf("START_TYPE: %u %s\n", config.startType, StartTypeText(config.startType).c_str());
    std::printf("ERROR_CONTROL: %u\n", config.errorControl);
    std::printf("BINARY_PATH_NAME: %s\n", config.binaryPathName.c_str());
    std::printf("SERVICE_START_NAME: %s\n", config.serviceStartName.c_str());
    return 0;
}

int Delete(const std::string& name)
{
    px::Service service;
    if (!OpenService(name, px::SERVICE_DELETE | px::SERVICE_QUERY_STATUS, service, "delete " + name))
        return 1;
    px::ServiceStatus status;
    int pid = 0;
    // Must come before Delete: a nonzero process number shows that the service is running, which
    // decides between "marked for deletion" and "deleted" below.
    service.QueryStatus(&status, &pid);
    if (!service.Delete())
        return Failure("delete " + name, px::GetLastError());
    if (pid != 0)
        PrintLine(name + " marked for deletion; it is removed when it stops");
    else
        PrintLine(name + " deleted");
    return 0;
}

int Run(const std::string& name)
{
    px::Service service;
    if (!OpenService(name, px::SERVICE_START | px::SERVICE_QUERY_STATUS, service, "run " + name))
        return 1;
    px::ForegroundRunEvents events;
    // The three callbacks hold name by reference. That works because RunServiceInForeground is
    // called, and has returned, while name still exists.
    events.onStatus = [&](const px::ServiceStatus& status) { PrintLine(StateLine(name, status)); };
    // Called with the outcome of a stop request: success means the stop is on its way, "cannot
    // accept" means it is held until the service can take it, and anything else is a real failure.
    events.onStopRequest = [&](std::uint32_t error) {
        if (error == px::ERROR_SUCCESS)
            std::fprintf(stderr, "pontrix-sc: stopping %s\n", name.c_str());
        else if (error == px::ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
            std::fprintf(stderr, "pontrix-sc: %s is starting or stopping; a stop goes to it as soon as it can take one\n",
                         name.c_str());
        else
            std::fprintf(stderr, "pontrix-sc: stop %s: %s (error %u)\n", name.c_str(),
                         px::ServiceErrorText(error).c_str(), error);
    };
    events.onUnexpectedEnd = [&](const std::string& text) {
        std::fprintf(stderr, "pontrix-sc: %s\n", text.c_str());
    };
    int exitCode = 0;
    if (!px::RunServiceInForeground(service, events, &exitCode)) {
        // Saved at once, because printing in Failure can change the last error before it is
        // compared below.
        std::uint32_t error = px::GetLastError();
        Failure("run " + name, error);
        // In these two cases the program may have left an exit code of its own, which is passed
        // on. A 0 is turned into 1 so that a failed run does not look like success.
        if (error == px::ERROR_PROCESS_ABORTED || error == px::ERROR_SERVICE_REQUEST_TIMEOUT)
            return exitCode != 0 ? exitCode : 1;
        return 1;
    }
    return exitCode;
}

int EventLog(int argc, char** argv)
{
    std::string source;
    for (int i = 2; i < argc; ++i) {
        // The option needs a value after it; "--source" at the end gives the usage text. When it
        // is repeated, the last one counts.
        if (std::strcmp(argv[i], "--source") == 0 && i + 1 < argc)
            source = argv[++i];
        else
            return Usage();
    }
    for (const px::EventRecord& record : px::ReadEventLog(source))
        std::printf("%s\n", px::FormatEventRecord(record).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command;
    if (int done = px::StartCommandLine(argc, argv, kUsage, false, &command); done >= 0)
        return done;
    // Handled before the argument counts are checked, because its option may be left out.
    if (command == "eventlog")
        return EventLog(argc, argv);
    if (command == "control") {
        if (argc != 4)
            return Usage();
        return Control(argv[2], argv[3]);
    }
    // The remaining commands take exactly one name. This also makes argv[2] below valid.
    if (argc != 3)
        return Usage();
    std::string name = argv[2];
    if (command == "start")
        return Start(name);
    if (command == "stop")
        return Stop(name);
    if (command == "query")
        return Query(name);
    if (command == "delete")
        return Delete(name);
    if (command == "run")
        return Run(name);
    // Reached only with one argument after the command; an unknown command with another count gets
    // the usage text alone.
    std::fprintf(stderr, "pontrix-sc: unknown command \"%s\"\n", command.c_str());
    return Usage();
}
