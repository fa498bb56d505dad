/*
 * Runs the installed engine as a background child process and judges it from outside, by the text
 * it prints and the log files it writes. Settings go into the registry first; Start closes the
 * test's own registry connection before launching, and Stop interrupts the child, keeps its output
 * and reopens the registry. StartServices joins these steps into a retry loop over freshly chosen
 * ports. The port helpers probe by binding real sockets. InteractiveProgram drives another child
 * through two pipes and collects its output only while a caller waits in WaitForOutput or Wait.
 */
#include "EngineTestBed.h"

#include "ChildProcess.h"
#include "config/RegistryAccess.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ReadText(const std::string& path)
{
    // A file that does not exist yet gives an empty string, so polling a log can begin before the
    // engine has created it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// ---- EngineTestBed ---------------------------------------------------------------------

EngineTestBed::EngineTestBed()
{
    px::Registry::Close();
    ProgramResult installed = RunProgram(dir_.Program("PontrixEngine"), {"-i"});
    // The output must match exactly, newline included; standard error does not decide the result
    // but goes into the message.
    if (installed.exitCode != 0 || installed.out != "Orlo Pontrix Engine installed\n")
        throw std::runtime_error("the engine could not be installed: " + installed.out + installed.err);
}

EngineTestBed::~EngineTestBed()
{
    // Stop returns -2 for a missing runner as well as for a time-out. The null check leaves only
    // the time-out, after which runner_ is still set and can be killed.
    if (runner_ != nullptr && Stop(20000) == -2)
        runner_->Kill();
    runner_.reset();
}

void EngineTestBed::SetDWORD(const std::string& key, const std::string& name, std::uint32_t value)
{
    // A failed write throws, so a test cannot go on to start the engine with a setting missing.
    if (!WriteDWORD(key, name, value))
        throw std::runtime_error("cannot write " + key + "\\" + name);
}

void EngineTestBed::SetText(const std::string& key, const std::string& name, const std::string& text)
{
    if (!WriteText(key, name, text))
        throw std::runtime_error("cannot write " + key + "\\" + name);
}

void EngineTestBed::AddTelnetService(const std::string& name, std::uint16_t port, std::uint32_t logOptions)
{
    AddLoopbackService(name, "CTelnetService", port, logOptions);
    // Must follow AddLoopbackService, which writes its own Description that this one replaces.
    SetText("Services\\" + name, "Description", "Telnet proxy under test");
}

void EngineTestBed::AddLoopbackService(const std::string& name, const std::string& serviceType, std::uint16_t port,
                                       std::uint32_t logOptions)
{
    const std::string key = "Services\\" + name;
    SetText(key, "ServiceType", serviceType);
    SetText(key, "Name", name);
    SetText(key, "Description", serviceType + " under test");
    SetDWORD(key, "PortNumber", port);
    SetDWORD(key, "SpecifiedInterfaceAddress", 1);
    SetText(key, "InterfaceAddress", "127.0.0.1");
    SetDWORD(key, "LogOptions", logOptions);
}

void EngineTestBed::AddQuietRemoteControl()
{
    const std::string key = "Services\\Remote Control Service";
    SetText(key, "ServiceType", "CRemoteControlService");
    SetText(key, "Name", "Remote Control Service");
    SetText(key, "Description", "Remote Control Service");
    SetDWORD(key, "PortNumber", 0);
}

bool EngineTestBed::Start()
{
    px::Registry::Close();
    // prlimit sets the limit on itself and then executes the controller, so the controller and the
    // engine inherit it. A limit of 256 gives "--nofile=256:256", soft and hard alike.
    if (descriptorLimit_ != 0)
        runner_ = std::make_unique<BackgroundProgram>(
            "/usr/bin/prlimit", std::vector<std::string>{"--nofile=" + std::to_string(descriptorLimit_) + ":" +
                                                             std::to_string(descriptorLimit_),
                                                         dir_.Program("pontrix-sc"), "run", "PontrixEngine"});
    else
        runner_ = std::make_unique<BackgroundProgram>(dir_.Program("pontrix-sc"),
                                                      std::vector<std::string>{"run", "PontrixEngine"});
    return runner_->WaitForOutput("PontrixEngine: RUNNING", 20000);
}

bool EngineTestBed::StartServices(std::vector<LoopbackService>& services, const std::function<void()>& configure)
{
    // Every attempt rewrites the same keys with new ports and calls configure again, so configure
    // must bear being run up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::size_t> logStart;
        for (LoopbackService& service : services) {
            service.port = FreeLoopbackPort();
            AddLoopbackService(service.name, service.serviceType, service.port, service.logOptions);
            // The log's size before the start marks where this attempt's lines begin. With 500
            // bytes already there, only text from byte 500 on is searched, so a "Service started"
            // from an earlier run does not count.
            logStart.push_back(Log(service.name).size());
        }
        if (configure)
            configure();
        // An engine that does not report RUNNING is not retried; only a service that fails to
        // start leads to another attempt.
        if (!Start())
            return false;
        bool allStarted = true;
        for (std::size_t i = 0; i < services.size(); ++i) {
            // Each service gets its own ten seconds, counted from its turn in the loop. A reported
            // startup failure ends its wait early, and the remaining services are still checked.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                const std::string log = Log(services[i].name);
                const std::string fresh = log.size() > logStart[i] ? log.substr(logStart[i]) : std::string();
                if (fresh.find("Service started") != std::string::npos)
                    break;
                if (fresh.find("Service failed startup") != std::string::npos ||
                    std::chrono::steady_clock::now() >= deadline) {
                    allStarted = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (allStarted)
            return true;
        // The engine has to be down before the next attempt gives it new ports, and Stop also
        // reopens the registry for those writes.
        Stop();
    }
    return false;
}

int EngineTestBed::Stop(int timeoutMs)
{
    if (runner_ == nullptr)
        return -2;
    runner_->Interrupt();
    int status = runner_->Wait(timeoutMs);
    // Copied before the runner is released, so RunOutput can still answer after the engine is
    // gone.
    lastOutput_ = runner_->Out() + runner_->Err();
    // After a time-out the runner stays, so Stop can be called again or the destructor can kill
    // the engine.
    if (status != -2)
        runner_.reset();
    px::Registry::Reopen();
    return status;
}

std::string EngineTestBed::RunOutput() const
{
    return runner_ != nullptr ? runner_->Out() + runner_->Err() : lastOutput_;
}

std::string EngineTestBed::LogPath(const std::string& service) const
{
    return dir_.Directory() + "/Logs/" + service + ".log";
}

std::string EngineTestBed::Log(const std::string& service) const
{
    return ReadText(LogPath(service));
}

bool EngineTestBed::WaitForLog(const std::string& service, const std::string& text, int timeoutMs) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The whole log is searched, lines from earlier starts included, unlike in StartServices.
    while (Log(service).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- ports --------------------------------------------------------------------------------

namespace {

// The lowest port the kernel hands out for port 0 and for outgoing connections.
unsigned EphemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    unsigned high = 0;
    // An unreadable range gives 0, which sends FreeLoopbackPort straight to its fallback.
    if (!(range >> low >> high))
        return 0;
    return low;
}

} // namespace

std::uint16_t FreeLoopbackPort()
{
    // A port from the ephemeral range can be taken by any connect() or
    // bind(port 0) on the machine between this choice and the engine's
    // bind, and under load it often is. Below that range only another
    // explicit choice competes, so pick a random port there and make sure
    // nothing holds it (no SO_REUSEADDR: TIME_WAIT counts as held).
    const unsigned low = EphemeralLow();
    constexpr unsigned kFirst = 10000;
    // With a range starting at 32768 the pick lies between 10000 and 32767. A start of 11000 or
    // lower leaves too few candidates, and the kernel chooses instead.
    if (low > kFirst + 1000) {
        // Seeded once per process; the process id helps test programs running side by side to draw
        // different ports.
        static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
            px::SetSocketOption(s, px::SocketOption::ReuseAddress, 0);
            const bool free = px::Bind(s, px::SocketAddress{px::kLoopbackAddress, port}) == 0;
            px::CloseSocket(s);
            if (free)
                return port;
        }
    }
    // Fallback: binding to port 0 lets the kernel choose, and GetSockName tells which port it
    // took.
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    px::Bind(s, px::SocketAddress{px::kLoopbackAddress, 0});
    px::SocketAddress bound;
    px::GetSockName(s, bound);
    px::CloseSocket(s);
    return bound.port;
}

bool CanListenOn(const char* address, std::uint16_t port)
{
    px::SocketAddress local;
    local.port = port;
    if (!px::ParseDottedAddress(address, local.address))
        return false;
    px::SOCKET s = px::CreateSocket(px::SocketType::Stream);
    if (s == px::INVALID_SOCKET)
        return false;
    // The opposite of the setting in FreeLoopbackPort: here leftovers in TIME_WAIT do not make the
    // port count as taken, while a live listener still does.
    px::SetSocketOption(s, px::SocketOption::ReuseAddress, 1);
    bool ok = px::Bind(s, local) == 0 && px::Listen(s, 1) == 0;
    px::CloseSocket(s);
    return ok;
}

// ---- InteractiveProgram -------------------------------------------------------------------

InteractiveProgram::InteractiveProgram(const std::string& path, const std::vector<std::string>& args)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the original pipe ends out of the program. If it held a copy of the
    // write end of its own input, it would never see the end of input after CloseInput. The copies
    // dup2 makes do not carry the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> store;
    store.push_back(path);
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of store, so they are taken only once store is complete;
    // adding to it later could move the strings.
    for (std::string& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    px::Registry::Close();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        dup2(fromChild[1], 2);
        execvp(path.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test program. A program
        // that cannot be executed therefore shows up as status 127 from Wait, not as an exception
        // here.
        _exit(127);
    }
    // The parent must give up the child's ends. With its own copy of the output's write end open,
    // read would never report the end and the last loop in Wait would not finish.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    pid_ = pid;
    // Writing to a program that has ended would otherwise kill the test process; ignored, the
    // signal turns into a write error and Write returns false. This applies to the whole process.
    signal(SIGPIPE, SIG_IGN);
}

InteractiveProgram::~InteractiveProgram()
{
    // Once reaped, the process id may belong to another process, so it must not be signalled
    // again.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

bool InteractiveProgram::Write(const std::string& text)
{
    if (in_ < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may accept only part of the text, so the loop goes on from the first unsent byte.
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void InteractiveProgram::CloseInput()
{
    if (in_ >= 0)
        close(in_);
    // Makes later Write calls return false and keeps the destructor from closing the descriptor
    // twice.
    in_ = -1;
}

void InteractiveProgram::ReadAvailable(int waitMs)
{
    if (out_ < 0)
        return;
    pollfd p{out_, POLLIN, 0};
    // poll also wakes up when the writer hangs up; read then returns 0, and out_ becomes -1 to
    // mark the end of the output.
    if (poll(&p, 1, waitMs) <= 0)
        return;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
        close(out_);
        out_ = -1;
    }
}

bool InteractiveProgram::WaitForOutput(const std::string& text, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Output is never discarded, so text printed before this call matches at once.
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0)
            return output_.find(text) != std::string::npos;
        ReadAvailable(static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
}

int InteractiveProgram::Wait(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        // Reading while waiting keeps the program from blocking on a full pipe and so never
        // ending.
        ReadAvailable(20);
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // Nothing is reaped on a time-out, so Wait may be called again.
        if (std::chrono::steady_clock::now() >= deadline)
            return -2;
    }
    // Text written just before the exit can still be in the pipe, so it is read until the write
    // end is closed.
    while (out_ >= 0)
        ReadAvailable(100);
    return status_;
}
