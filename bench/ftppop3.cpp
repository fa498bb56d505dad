// The FTP and POP3 proxies against direct use of the same loopback servers,
// in the same run:
//  (a) one 256 MiB download with curl from pyftpdlib (passive mode);
//  (b) 1000 small files fetched with lftp's mirror;
//  (c) POP3 logins per second (greeting, USER, its answer, QUIT) against a
//      small POP3 server in this process.
// The engine runs in this process on a temporary machine, as "pontrix-sc
// run" would start it. Needs curl, lftp and python3-pyftpdlib.
#include "BenchHarness.h"
#include "BenchMachine.h"
#include "BenchPeer.h"
#include "BenchSockets.h"

#include "platform/Sockets.h"
#include "platform/Sync.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr std::size_t kBigFile = std::size_t(256) << 20;
constexpr int kSmallFiles = 1000;
constexpr int kLogins = 1000;

// Takes the directory to serve as its first argument and a file for its port as its second. It
// binds port 0, so the system picks a free port, and writes the number out before serving. The
// server's constructor has already opened the listening socket, so a client that reads the port
// can connect at once. The "elr" rights allow changing directory, listing and reading, but no
// writing.
const char kFTPServerScript[] = R"(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_user("joe", "secret", sys.argv[1], perm="elr")
FTPHandler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), FTPHandler)
open(sys.argv[2], "w").write(str(server.address[1]))
server.serve_forever()
)";

// Reads until a line feed has arrived.
void ReadLine(px::SOCKET s)
{
    // One byte is taken per call, so nothing after the line feed is consumed. A closed or failed
    // connection ends the whole process, so a broken login can't pass as a fast one.
    char c = 0;
    while (c != '\n') {
        if (px::Recv(s, &c, 1) != 1) {
            std::fprintf(stderr, "connection ended inside a line\n");
            std::exit(1);
        }
    }
}

void SendText(px::SOCKET s, const std::string& text) { px::Send(s, text.data(), text.size()); }

// A POP3 server that greets, answers USER and QUIT, one client at a time.
class POP3Server {
public:
    std::uint16_t Port() const { return server_.Port(); }

private:
    // The handler owns the accepted socket and closes it on both ways out, after QUIT or when the
    // client goes away.
    LoopbackServer server_{[](px::SOCKET c) {
        // Without this, the short answers could be held back to be merged, and the delay would be
        // measured as login time.
        px::SetSocketOption(c, px::SocketOption::NoDelay, 1);
        SendText(c, "+OK ready\r\n");
        std::string line;
        char b = 0;
        while (px::Recv(c, &b, 1) == 1) {
            line.push_back(b);
            if (b != '\n')
                continue;
            if (line.compare(0, 4, "QUIT") == 0) {
                SendText(c, "+OK bye\r\n");
                break;
            }
            // Any line but QUIT gets the same answer. The line must be cleared, or "USER joe"
            // would stay in front of a later "QUIT" and the comparison would not match.
            SendText(c, "+OK\r\n");
            line.clear();
        }
        px::CloseSocket(c);
    }};
};

// Works in lockstep, with one ReadLine for each of the greeting, the USER answer and the QUIT
// answer. The caller's userLine must bring its own CR LF, as nothing is added here.
void OneLogin(std::uint16_t port, const std::string& userLine)
{
    px::SOCKET c = DialOrExit(port);
    ReadLine(c);
    SendText(c, userLine);
    ReadLine(c);
    SendText(c, "QUIT\r\n");
    ReadLine(c);
    px::CloseSocket(c);
}

} // namespace

int main()
{
    const std::string machine = MakeEngineMachine("pontrix-bench-ftppop3");
    if (machine.empty())
        return 1;
    setenv("HOME", machine.c_str(), 1); // lftp without anybody's settings

    // The files pyftpdlib serves.
    const std::string root = machine + "/root";
    std::filesystem::create_directories(root + "/many");
    {
        std::ofstream big(root + "/big.bin", std::ios::binary);
        std::vector<char> block(1 << 20, 'b');
        // Writes 256 blocks of 1 MiB. The division drops a remainder, so kBigFile has to stay a
        // multiple of the block size.
        for (std::size_t i = 0; i < kBigFile / block.size(); ++i)
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        for (int i = 0; i < kSmallFiles; ++i)
            std::ofstream(root + "/many/f" + std::to_string(i) + ".txt") << "small file " << i << "\n";
    }
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 opens it.
    std::ofstream(machine + "/server.py") << kFTPServerScript;
    const std::string portFile = machine + "/ftp.port";
    Peer ftpServer("pyftpdlib", {"/usr/bin/python3", machine + "/server.py", root, portFile});
    if (!ftpServer.Running()) {
        std::fprintf(stderr, "python3 could not be started\n");
        return 1;
    }
    unsigned ftpPort = 0;
    // Waits up to 500 x 10 ms = 5 s. While the file is absent or still empty, the extraction fails
    // and ftpPort stays 0.
    for (int i = 0; i < 500 && ftpPort == 0; ++i) {
        px::Sleep(10);
        std::ifstream(portFile) >> ftpPort;
    }
    if (ftpPort == 0) {
        std::fprintf(stderr, "pyftpdlib did not start\n");
        return 1;
    }

    const std::uint16_t ftpProxy = FreePort();
    const std::uint16_t pop3Proxy = FreePort();
    AddService("FTP", "CFTPService", ftpProxy);
    AddService("POP3", "CPOP3Service", pop3Proxy);
    AddService("Remote Control Service", "CRemoteControlService", 0);
    CPontrixEngine& engine = StartEngine();
    WaitUntilListening(ftpProxy);
    WaitUntilListening(pop3Proxy);

    const std::string server = "127.0.0.1:" + std::to_string(ftpPort);
    const std::string viaProxy =
        "ftp://joe%40127.0.0.1%3A" + std::to_string(ftpPort) + ":secret@127.0.0.1:" + std::to_string(ftpProxy) + "/";
    const std::string direct = "ftp://joe:secret@" + server + "/";
    int failures = 0;
    {
        // The comparison yields 0 or 1, so a failed transfer adds one to failures whatever its
        // exit code.
        double directSeconds = bench::TimeSeconds(
            [&] { failures += RunProgram({"/usr/bin/curl", "-s", "--disable-epsv", "-o", "/dev/null", direct + "big.bin"}) != 0; });
        double proxiedSeconds = bench::TimeSeconds(
            [&] { failures += RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", viaProxy + "big.bin"}) != 0; });
        bench::Report("ftp download through the proxy (256 MiB)", static_cast<double>(kBigFile >> 20), "MiB",
                      proxiedSeconds, directSeconds);
    }
    {
        // The user goes to lftp unescaped, unlike in the curl URL. Each run needs its own target
        // directory, because mirror skips files that are already there.
        auto mirror = [&](const std::string& user, std::uint16_t port, const std::string& target) {
            const std::string script = "set net:max-retries 1; open -u '" + user + ",secret' -p " + std::to_string(port) +
                                       " 127.0.0.1; mirror many " + target;
            return RunProgram({"/usr/bin/lftp", "-c", script});
        };
        double directSeconds =
            bench::TimeSeconds([&] { failures += mirror("joe", static_cast<std::uint16_t>(ftpPort), machine + "/d") != 0; });
        double proxiedSeconds = bench::TimeSeconds(
            [&] { failures += mirror("joe@" + server, ftpProxy, machine + "/p") != 0; });
        bench::Report("lftp mirror of 1000 small files", kSmallFiles, "files", proxiedSeconds, directSeconds);
    }
    {
        POP3Server pop3;
        const std::string userLine = "USER joe#127.0.0.1:" + std::to_string(pop3.Port()) + "\r\n";
        double directSeconds = bench::TimeSeconds([&] {
            for (int i = 0; i < kLogins; ++i)
                OneLogin(pop3.Port(), "USER joe\r\n");
        });
        double proxiedSeconds = bench::TimeSeconds([&] {
            for (int i = 0; i < kLogins; ++i)
                OneLogin(pop3Proxy, userLine);
        });
        bench::Report("pop3 logins through the proxy", kLogins, "logins", proxiedSeconds, directSeconds);
    }

    // The FTP server serves from inside the machine directory, so it is stopped before that
    // directory is removed.
    engine.ShutDown(0);
    ftpServer.Stop();
    RemoveMachine(machine);
    if (failures != 0)
        std::fprintf(stderr, "%d transfers failed\n", failures);
    return failures == 0 ? 0 : 1;
}
