// TCP port mapping end to end: the real engine with TCP mappings on loopback
// ports, loopback servers as destinations, socat as a client, and two
// engines joined by the enciphered link with a recording tap between them.
#include "net/PasswordScramble.h"
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kWait = 20000; // only reached when something is wrong

// Reads each connection to its end, then answers with the prefix and what
// it read, and closes: only a client whose half-close passed through gets
// its answer.
class ReplyAfterEndServer {
public:
    explicit ReplyAfterEndServer(std::string prefix) : prefix_(std::move(prefix))
    {
        // Listening starts before the thread does, so Port() is valid once the constructor
        // returns, and a client that connects before the first poll waits in the backlog.
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~ReplyAfterEndServer()
    {
        // The order matters: the accepting thread is joined first because it adds to connections_,
        // and the listener is closed last because that thread polls it.
        stop_ = true;
        thread_.join();
        for (auto& t : connections_)
            t.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The short wait lets the loop look at stop_ about every 50 ms. Blocking in Accept
            // with no client would leave the destructor waiting in its join.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            px::SOCKET c = px::Accept(listener_, nullptr);
            if (c == px::INVALID_SOCKET)
                continue;
            ++accepted_;
            connections_.emplace_back([this, c] {
                bool closed = false;
                std::string got = RecvUntilClosed(c, kWait, &closed);
                // After a timeout closed stays false and nothing is sent, so a half-close lost on
                // the way shows up as a missing answer.
                if (closed)
                    SendText(c, prefix_ + got);
                px::CloseSocket(c);
            });
        }
    }

    std::string prefix_;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Assigned in the constructor's body, when connections_ below it already exists for Run to
    // use.
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// A TCP forwarder that keeps everything that crosses it.
class RecordingTap {
public:
    explicit RecordingTap(std::uint16_t target) : target_(target)
    {
        listener_ = ListenLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~RecordingTap()
    {
        stop_ = true;
        thread_.join();
        // A pump ends when its source closes, fails or stays silent for kWait, so this join can
        // take that long if a connection is left open and idle.
        for (auto& t : pumps_)
            t.join();
        px::CloseSocket(listener_);
    }
    std::uint16_t Port() const { return port_; }
    // Returns a copy under the lock, since pumps may still be appending. Both directions of all
    // connections share one string, with their chunks in the order in which they were recorded.
    std::string Recorded()
    {
        std::lock_guard<std::mutex> g(mu_);
        return recorded_;
    }

private:
    void Pump(px::SOCKET from, px::SOCKET to)
    {
        char buffer[4096];
        for (;;) {
            int n = px::TimedRecv(from, buffer, sizeof buffer, kWait);
            if (n <= 0)
                break;
            {
                // Recorded before it is forwarded: whatever the receiver has got is already in
                // recorded_. The lock is released before the Send, so a slow receiver does not
                // hold up the other pumps.
                std::lock_guard<std::mutex> g(mu_);
                recorded_.append(buffer, static_cast<std::size_t>(n));
            }
            if (px::Send(to, buffer, static_cast<std::size_t>(n)) != n)
                break;
        }
        // Passes the end on as a half-close, so the opposite direction can still carry the answer.
        px::Shutdown(to, 1);
    }
    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            px::SOCKET in = px::Accept(listener_, nullptr);
            if (in == px::INVALID_SOCKET)
                continue;
            px::SOCKET out = ConnectLoopback(target_);
            // Counts the pumps of this connection that have finished. It is shared because both
            // threads outlive this turn of the loop.
            auto done = std::make_shared<std::atomic<int>>(0);
            auto finish = [in, out, done] {
                // fetch_add returns the value before the addition: the first pump to finish sees 0
                // and leaves the sockets alone, the second sees 1 and closes both. Closing them
                // earlier would cut off the direction still running.
                if (done->fetch_add(1) == 1) {
                    px::CloseSocket(in);
                    px::CloseSocket(out);
                }
            };
            pumps_.emplace_back([this, in, out, finish] { Pump(in, out); finish(); });
            pumps_.emplace_back([this, in, out, finish] { Pump(out, in); finish(); });
        }
    }

    std::uint16_t target_;
    px::SOCKET listener_ = px::INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string recorded_;
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

// A mapping service on 127.0.0.1:port whose default goes to defaultPort.
void AddMapping(EngineTestBed& engine, const std::string& name, std::uint16_t port, std::uint16_t defaultPort)
{
    const std::string key = "Services\\" + name;
    engine.SetText(key, "ServiceType", "CTCPMappingService");
    engine.SetText(key, "Name", name);
    engine.SetDWORD(key, "PortNumber", port);
    engine.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
    engine.SetText(key, "InterfaceAddress", "127.0.0.1");
    engine.SetDWORD(key, "LogOptions", 0x2FF);
    // The default destination is stored in the Mappings key itself; rules with conditions go into
    // keys below it, such as Mapping0.
    engine.SetText(key + "\\Mappings", "Host", "127.0.0.1");
    engine.SetDWORD(key + "\\Mappings", "Port", defaultPort);
}

// Sends text, half-closes, and reads the answer to the end.
std::string AskAndHalfClose(std::uint16_t port, const std::string& text, const char* from = nullptr)
{
    px::SOCKET c = ConnectLoopback(port, from);
    if (c == px::INVALID_SOCKET)
        return "(no connection)";
    SendText(c, text);
    // ReplyAfterEndServer answers only after the end of its input, so without this both sides
    // would wait until kWait runs out. The socket can still be read.
    px::Shutdown(c, 1);
    bool closed = false;
    std::string answer = RecvUntilClosed(c, kWait, &closed);
    px::CloseSocket(c);
    // Failures come back as text in parentheses, so they show up in the caller's comparison. An
    // empty result therefore means that the connection was made and then closed without an answer.
    return closed ? answer : answer + "(not closed)";
}

// Makes the same text on each call, beginning 0,7919,15838, and the numbers repeat only after
// 100003 of them. Blocks that are lost, doubled or swapped on the way therefore change the result.
std::string Pattern(std::size_t size)
{
    std::string s;
    s.reserve(size);
    for (std::size_t i = 0; s.size() < size; ++i)
        s += std::to_string(i * 7919 % 100003) + ",";
    // The last number may have run past size, so the text is cut to the exact length.
    s.resize(size);
    return s;
}

TEST(TCPMapping, RelaysBothWaysPassesTheHalfCloseAndChoosesByLocation)
{
    ReplyAfterEndServer general("general:"), office("office:");
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    AddMapping(engine, "Map", port, general.Port());
    // Clients from 127.0.0.2 go to the office server, except 127.0.0.3.
    const std::string mapping0 = "Services\\Map\\Mappings\\Mapping0";
    engine.SetDWORD(mapping0, "SpecifyLocation", 1);
    engine.SetText(mapping0, "Host", "127.0.0.1");
    engine.SetDWORD(mapping0, "Port", office.Port());
    engine.SetDWORD(mapping0 + "\\IncludedLocations", "127.0.0.*", 0);
    engine.SetDWORD(mapping0 + "\\ExcludedLocations", "127.0.0.1", 0);
    engine.SetDWORD(mapping0 + "\\ExcludedLocations", "127.0.0.3", 0);
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    ASSERT_TRUE(engine.WaitForLog("Map", "Service started")) << engine.Log("Map");

    EXPECT_EQ(AskAndHalfClose(port, "GET /\r\n"), "general:GET /\r\n");
    EXPECT_EQ(AskAndHalfClose(port, "from two", "127.0.0.2"), "office:from two");
    EXPECT_EQ(AskAndHalfClose(port, "from three", "127.0.0.3"), "general:from three");
    EXPECT_TRUE(engine.WaitForLog("Map", "\tRequested:\tTCPMapping: Connected to 127.0.0.1:" +
                                             std::to_string(office.Port()) + "\r\n"))
        << engine.Log("Map");

    // 8 MiB each way through socat, which half-closes at the end of its input.
    const std::string big = Pattern(8 << 20);
    // The server starts to answer only after socat's input has ended, and socat by default waits
    // just half a second from then on; -t 30 leaves time for the 8 MiB to come back.
    ProgramResult r = RunProgram("/usr/bin/socat", {"-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(port)}, big);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(r.out == "general:" + big) << r.out.size() << " bytes back";

    // The counts are to client, from client, to server and from server. The request is 8 * 1048576
    // = 8388608 bytes, and the answer has the 8 bytes of "general:" more, 8388616. Waiting for
    // this line also makes sure the big session is in the log before the searches for errors
    // below.
    ASSERT_TRUE(engine.WaitForLog("Map", "\tTraffic\t 8388616\t8388608\t8388608\t8388616\t")) << engine.Log("Map");
    const std::string log = engine.Log("Map");
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("exit code 1"), std::string::npos) << log;
    EXPECT_EQ(engine.Stop(), 0);
}

TEST(TCPMapping, Iperf3BothWays)
{
    if (access("/usr/bin/iperf3", X_OK) != 0)
        GTEST_SKIP() << "iperf3 is not installed";
    // Nothing listens here while the engine starts; each round below brings up its own server on
    // this port.
    const std::uint16_t serverPort = FreeLoopbackPort();
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    AddMapping(engine, "Map", port, serverPort);
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    ASSERT_TRUE(engine.WaitForLog("Map", "Service started"));
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "server to client" : "client to server");
        // With -1 the server exits after one test, so each round gets a fresh one and Wait can
        // collect its exit code. --forceflush makes the "Server listening" line arrive at once
        // although the output is not a terminal.
        BackgroundProgram server("/usr/bin/iperf3", {"-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p", std::to_string(serverPort)});
        ASSERT_TRUE(server.WaitForOutput("Server listening", 10000)) << server.Out() << server.Err();
        // 8M is 8 * 1048576 = 8388608 bytes, the count looked for in the JSON that -J prints.
        std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-n", "8M", "-J"};
        if (reverse)
            args.push_back("-R");
        ProgramResult r = RunProgram("/usr/bin/iperf3", args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\"bytes\":\t8388608"), std::string::npos) << r.out;
        EXPECT_EQ(server.Wait(10000), 0) << server.Out() << server.Err();
    }
    // iperf3 ends a test over its control connection and then closes the
    // data connection unread, which the relay may see as a reset: no check
    // of the log here beyond the sessions being there.
    EXPECT_TRUE(engine.WaitForLog("Map", "\tTerminated exit code 0\r\n"));
    EXPECT_EQ(engine.Stop(), 0);
}

TEST(TCPMapping, WithoutMappingOrDefaultTheClientIsRefused)
{
    ReplyAfterEndServer server("never:");
    EngineTestBed engine;
    engine.AddQuietRemoteControl();
    const std::uint16_t port = FreeLoopbackPort();
    AddMapping(engine, "Map", port, server.Port());
    // AddMapping has just set a default that would work, so the refusal comes from this switch and
    // not from a missing destination.
    engine.SetDWORD("Services\\Map\\Mappings", "AllowDefault", 0);
    ASSERT_TRUE(engine.Start()) << engine.RunOutput();
    ASSERT_TRUE(engine.WaitForLog("Map", "Service started"));

    px::SOCKET c = ConnectLoopback(port);
    ASSERT_NE(c, px::INVALID_SOCKET);
    bool closed = false;
    EXPECT_EQ(RecvUntilClosed(c, kWait, &closed), "");
    EXPECT_TRUE(closed);
    px::CloseSocket(c);
    EXPECT_TRUE(engine.WaitForLog("Map", "\tFailed authorisation:\tNo mapping or default not allowed - terminating\r\n"))
        << engine.Log("Map");
    EXPECT_TRUE(engine.WaitForLog("Map", "\tTerminated exit code 1\r\n"));
    // Checked after the session's last log line, when it can no longer connect to the server.
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_EQ(engine.Stop(), 0);
}

TEST(TCPMapping, TwoEnginesJoinedByTheEncipheredLink)
{
    ReplyAfterEndServer server("far side:");
    const std::uint16_t backPort = FreeLoopbackPort();
    // Both front mappings lead to the tap, which passes everything on to the back engine's port,
    // so all traffic of the link is recorded.
    RecordingTap tap(backPort);

    // The front engine: clients come in clear and go out over the link, with
    // the right password and with a wrong one.
    auto front = std::make_unique<EngineTestBed>();
    front->AddQuietRemoteControl();
    const std::uint16_t frontPort = FreeLoopbackPort();
    const std::uint16_t wrongPort = FreeLoopbackPort();
    AddMapping(*front, "Out", frontPort, tap.Port());
    AddMapping(*front, "Wrong", wrongPort, tap.Port());
    for (const char* name : {"Out", "Wrong"}) {
        const std::string key = std::string("Services\\") + name;
        front->SetDWORD(key, "EncryptConnectionsOut", 1);
        front->SetText(key, "UsernameOut", "link");
        // The configuration holds passwords in scrambled form. Only the one for "Out" matches the
        // back engine's PasswordIn, while the user name is right for both, so the password alone
        // decides.
        front->SetText(key, "PasswordOut", ScramblePassword(std::string(name) == "Out" ? "s3cret pass" : "guess"));
    }
    ASSERT_TRUE(front->Start()) << front->RunOutput();

    // The back engine: takes the link's login and maps to the server.
    auto back = std::make_unique<EngineTestBed>();
    back->AddQuietRemoteControl();
    AddMapping(*back, "In", backPort, server.Port());
    back->SetDWORD("Services\\In", "EncryptConnectionsIn", 1);
    back->SetDWORD("Services\\In", "SpecifyUserForIncomingConnection", 1);
    back->SetText("Services\\In", "UsernameIn", "link");
    back->SetText("Services\\In", "PasswordIn", ScramblePassword("s3cret pass"));
    ASSERT_TRUE(back->Start()) << back->RunOutput();
    ASSERT_TRUE(front->WaitForLog("Out", "Service started")) << front->Log("Out");
    ASSERT_TRUE(back->WaitForLog("In", "Service started")) << back->Log("In");

    const std::string secret = "the plain words nobody on the wire may read";
    EXPECT_EQ(AskAndHalfClose(frontPort, secret), "far side:" + secret);
    const std::string big = Pattern(1 << 20);
    // A relay of 1 MiB shows that the two ends stay in step over many reads, not just for one
    // short message.
    EXPECT_TRUE(AskAndHalfClose(frontPort, big) == "far side:" + big);

    const std::string wire = tap.Recorded();
    // The big text crosses the link twice, as request and inside the answer, so more than 2 *
    // 1048576 = 2097152 bytes must be recorded. This shows that the tap saw the traffic; otherwise
    // the searches below would succeed on an empty record.
    EXPECT_GT(wire.size(), 2 * big.size());
    EXPECT_EQ(wire.find("plain words"), std::string::npos);
    EXPECT_EQ(wire.find("far side"), std::string::npos);
    // A short piece is enough, and a long one might be missed because chunks of the two directions
    // can alternate in the record.
    EXPECT_EQ(wire.find(big.substr(1000, 40)), std::string::npos);
    EXPECT_EQ(wire.find("s3cret"), std::string::npos);

    // A wrong password gets nothing through, and both ends say why.
    EXPECT_EQ(AskAndHalfClose(wrongPort, secret), "");
    EXPECT_TRUE(back->WaitForLog("In", "Caught socket exception in CTCPMappingSession::Initialize() User link failed "
                                       "password - terminating"))
        << back->Log("In");
    EXPECT_TRUE(front->WaitForLog("Wrong", "Caught socket exception in CTCPMappingSession::Initialize() "))
        << front->Log("Wrong");
    // The two are the short text and the 1 MiB one; a third would mean that the session with the
    // wrong password had reached the server.
    EXPECT_EQ(server.Accepted(), 2);

    // Both engines stop before the tap is destroyed, which ends the connections its pumps read
    // from, so its destructor need not wait for a timeout.
    EXPECT_EQ(back->Stop(), 0);
    back.reset();
    EXPECT_EQ(front->Stop(), 0);
}

} // namespace
