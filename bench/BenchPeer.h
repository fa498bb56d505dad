// The programs of the machine a benchmark measures against or drives
// (haproxy, socat, dnsmasq, pyftpdlib, curl, lftp ...): a peer running in
// the background for as long as its object lives, and a program run to its
// end.
#pragma once

#include "BenchHarness.h"
#include "BenchSockets.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// How a peer runs.
struct PeerOptions {
    // The stream port it listens on: the peer is waited for until it
    // does and, when it does not, stopped with a word on stderr. A
    // datagram port cannot be probed: the program is given a moment to
    // bind it instead.
    std::uint16_t port = 0;
    px::SocketType type = px::SocketType::Stream;
    bool discardOutput = false;
    // A process group of its own, ended as a whole: for a program that
    // forks (socat's children go with it).
    bool ownGroup = false;
};

// A program run in the background for as long as its object lives.
class Peer {
public:
    // args[0] is the program (looked up on PATH when it has no slash).
    Peer(std::string name, std::vector<std::string> args, PeerOptions options = {})
        : name_(std::move(name)), port_(options.port), ownGroup_(options.ownGroup)
    {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.discardOutput) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup_) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && port_ != 0 && options.type == px::SocketType::Datagram)
            px::Sleep(300);
        else if (pid_ > 0 && port_ != 0 && !WaitUntilListening(port_))
            Stop();
        if (pid_ <= 0 && port_ != 0)
            std::fprintf(stderr, "%s did not start (is it installed?)\n", name_.c_str());
    }
    ~Peer() { Stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Running() const { return pid_ > 0; }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }

    long ResidentKiB() const { return bench::ResidentKiB(std::to_string(pid_)); }

    // User and system CPU seconds so far.
    double CpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

    // Ends the program (with its group, when it has its own) and waits for it.
    void Stop()
    {
        if (pid_ > 0) {
            kill(ownGroup_ ? -pid_ : pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    std::string name_;
    std::uint16_t port_;
    bool ownGroup_;
    pid_t pid_ = -1;
};

// haproxy in TCP mode on a free loopback port, relaying to destination; its
// configuration goes into directory. Its connection bound covers the most
// sessions a benchmark holds (9,500 idle ones).
inline std::unique_ptr<Peer> StartHaproxy(const std::string& directory, std::uint16_t destination)
{
    const std::uint16_t port = FreePort();
    const std::string config = directory + "/haproxy-" + std::to_string(port) + ".cfg";
    std::ofstream(config) << "global\n    maxconn 9800\n"
                             "defaults\n    mode tcp\n    timeout connect 30s\n    timeout client 600s\n"
                             "    timeout server 600s\n"
                             "listen relay\n    bind 127.0.0.1:"
                          << port << "\n    maxconn 9800\n    server destination 127.0.0.1:" << destination << "\n";
    return std::make_unique<Peer>("haproxy", std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", config},
                                  PeerOptions{.port = port, .discardOutput = true});
}

// socat on a free loopback port relaying to destination, a child per
// connection (TCP or, with type Datagram, UDP).
inline std::unique_ptr<Peer> StartSocat(std::uint16_t destination, px::SocketType type = px::SocketType::Stream)
{
    const std::uint16_t port = FreePort(type);
    const std::string protocol = type == px::SocketType::Stream ? "TCP" : "UDP";
    return std::make_unique<Peer>(
        "socat",
        std::vector<std::string>{"/usr/bin/socat",
                                 protocol + "-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                 protocol + ":127.0.0.1:" + std::to_string(destination)},
        PeerOptions{.port = port, .type = type, .discardOutput = true, .ownGroup = true});
}

// Runs args[0] with args to its end; its exit status, -1 when it did not run
// or did not exit.
inline int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace bench
