// Pieces the relay benchmarks share: the notification window's thread, a
// stand-in for the engine (machine table, built-in accounts, the default
// access right, the log manager), a two-end session that relays to the
// service's non-proxy host and port, a one-byte echo server and the
// process limits.
#pragma once

#include "BenchMachine.h"
#include "BenchSockets.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/TCPService.h"
#include "log/LogLines.h"
#include "log/LogManager.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1Socket.h"
#include "platform/MessageThread.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Recipient.h"
#include "policy/Right.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <thread>

namespace bench {

class BenchEngine : public IEngineServices, public IDefaultRights {
public:
    BenchEngine()
    {
        users.EnsureBuiltInAccounts();
        access.SetRightType(0);
        access.AddRecipient(new CRecipient());
        log.Start();
        // The global pointers are published last, once the accounts, the access right and the log
        // behind them are ready.
        SetUserDatabase(&users);
        SetDefaultRights(this);
        SetEngineServices(this);
    }
    ~BenchEngine() override
    {
        // Machines go first, while the global pointers still lead to live objects; the pointers
        // are cleared before the members are destroyed.
        machines.RemoveAllMachines();
        SetEngineServices(nullptr);
        SetDefaultRights(nullptr);
        SetUserDatabase(nullptr);
    }
    void RegisterSession(CSession& session) override { machines.RegisterSession(session); }
    void RemoveMachine(const std::string& address) override { machines.RemoveMachine(address); }
    bool UserForAddress(const std::string&, std::string&) override { return false; }
    void CheckDialFirst(CSession&) override {}
    void Broadcast(std::uint32_t, const std::string&, const std::string&, const std::string&) override {}
    CLogManager* GetLogManager() override { return &log; }
    CRight* GetDefaultRight(std::uint32_t type) override { return type == 0 ? &access : nullptr; }

    // Sums over the machines under the map's guard. Benchmarks poll it to learn when sessions have
    // arrived or drained.
    std::size_t SessionCount()
    {
        CMachineMap::Guard lock(machines);
        std::size_t n = 0;
        for (auto& entry : machines)
            n += static_cast<CMachine*>(entry.second)->SessionCount();
        return n;
    }

    CMachineMap machines;
    CGroupMemberDatabase users;
    CLogManager log;
    CRight access;
};

// The bench's protocol: relay to the service's non-proxy host and port.
class RelaySession : public CTwoEndTCPSession {
public:
    using CTwoEndTCPSession::CTwoEndTCPSession;
    void Initialize() override
    {
        // The destination is set first because the connect call below reads it back.
        SetServer(m_NonProxyRequestHost, m_NonProxyRequestPort);
        m_ServerSocket.Create(X1Socket::kStream);
        CheckDialFirst();
        ConnectToServer(m_ServerSocket, GetServerHost(), GetServerPort());
        m_ServerSocket.SetEventMask(kClientEventMask);
    }
    void OnRead(px::SOCKET s, px::LPARAM) override
    {
        // A socket exception is logged and ends this one session instead of leaving the handler.
        try {
            RelayData(s);
        } catch (const X1SocketException& e) {
            WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in RelaySession::OnRead() %s",
                            e.GetText().c_str());
            EndSession(kExitRefused);
        }
    }
    void OnClose(px::SOCKET s, px::LPARAM) override
    {
        try {
            RelayClose(s);
        } catch (const X1SocketException& e) {
            WriteSessionLog(ServiceLogKind::Error, "Caught socket exception in RelaySession::OnClose() %s",
                            e.GetText().c_str());
            EndSession(kExitRefused);
        }
    }
};

// Asks for port 0, so callers read the real port from m_BoundPort after Start. Idle checks are off
// unless a caller sets m_TimeOutSessions before starting it.
class RelayService : public CTCPService {
public:
    RelayService(std::uint16_t destinationPort) : CTCPService(0, "Relay", "bench relay")
    {
        SetInterface(true, "127.0.0.1");
        m_NonProxyRequestHost = "127.0.0.1";
        m_NonProxyRequestPort = destinationPort;
        m_TimeOutSessions = 0;
    }
    CTCPSession* CreateSession(px::SOCKET handle) override { return new RelaySession(handle); }
};

// Echoes one byte per connection, then waits for the client's close.
class OneByteEcho {
public:
    std::uint16_t Port() const { return server_.Port(); }

private:
    LoopbackServer server_{[](px::SOCKET c) {
        std::thread([c] {
            char byte;
            if (px::Recv(c, &byte, 1) == 1)
                px::Send(c, &byte, 1);
            while (px::Recv(c, &byte, 1) > 0) {
            }
            px::CloseSocket(c);
        }).detach();
    }};
};

// Connect, one byte there and back, close.
inline bool OneExchange(std::uint16_t port)
{
    px::SOCKET c = Dial(port);
    if (c == px::INVALID_SOCKET)
        return false;
    char byte = 'x';
    bool ok = px::Send(c, &byte, 1) == 1 && px::Recv(c, &byte, 1) == 1;
    px::CloseSocket(c);
    return ok;
}

// With 20024 wanted and a hard limit of 20000, an unprivileged run fails the first setrlimit and
// settles for a soft limit of 20000.
inline void RaiseFileLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < wanted) {
        // A privileged run may raise the hard limit as well.
        rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return;
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace bench
