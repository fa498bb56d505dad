// CTCPService: the base of every TCP service. It owns the listening socket,
// accepts each connection on the thread of the socket notification window
// (the engine thread), asks the protocol for a new session, hands the
// session the service's settings and starts the session's thread.
//
// A protocol service overrides CreateSession:
//
//     CTCPSession* CTelnetService::CreateSession(px::SOCKET handle)
//     {
//         return new CTelnetSession(handle);
//     }
//
// It also holds the connect-out settings that two-end sessions use to reach
// servers (ConnectMethod 0 direct, 1 upstream proxy, 2 SOCKS4, 4 HTTP
// CONNECT tunnel).
//
// Descriptor exhaustion: when an accept fails because the process (or the
// system) has no descriptor free, the service stops accepting for a back-off
// of 100 ms, doubling up to 2 s while the failures go on, instead of being
// notified again at once for the same waiting connection. Each pause writes
// one error line with the count of refused attempts; the first accept that
// succeeds again writes one more.
//
// Session limit: with "LimitSessions" set, a connection that arrives while
// "SessionLimit" sessions of the service exist is closed at once, with an
// error line in the service log.
#pragma once

#include "framework/Service.h"
#include "platform/Sockets.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CTCPSession;
class X1Socket;

class CTCPService : public CService {
    PX_DECLARE_SERIAL(CTCPService)
public:
    // Connections waiting to be accepted. The service was made for a
    // socket layer whose largest backlog was 5, and that layer refused a
    // connection beyond it at once; here a full queue drops the connection
    // silently and the client retries for seconds, so the queue is given
    // the room the system allows.
    static constexpr int kBacklog = 1024;

    CTCPService();
    CTCPService(std::uint32_t port, std::string name, std::string description);
    ~CTCPService() override; // closes the listening socket

    // Start when enabled.
    void Activate() override;
    // Stop, then delete this object before returning (the caller lets go of
    // it). Call it on the notification window's thread (the engine thread),
    // where the accept callbacks run, so that none can be on its way in.
    void Retire() override;
    // Listens on the port (the interface address, or any); state 1, "Service
    // started". A socket failure: "Service failed startup <text>", Stop,
    // state 2. Nothing for a disabled or running service.
    void Start() override;
    // Closes the listening socket; state 0, "Service stopped". Sessions run on.
    void Stop() override;

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // A new, not yet started session of the protocol for the accepted
    // handle, or null (the connection is then closed). None here.
    virtual CTCPSession* CreateSession(px::SOCKET acceptedHandle);

    // The accept notification of the listening socket (user data: the service).
    static void SocketCallback(void* service, X1Socket* socket, std::uint32_t event);

    // Sessions of this service that exist now.
    std::uint32_t LiveSessions() const { return m_LiveSessions->load(); }

    // One accept notification: accept, make the session, hand it the
    // settings and start it. Runs on the notification window's thread.
    void OnAcceptNotification();
    // The end of a back-off: notifications of the listening socket on again.
    // Runs on the notification window's thread.
    void ResumeAccepting();

    static constexpr std::uint32_t kFirstBackoffMs = 100;
    static constexpr std::uint32_t kLongestBackoffMs = 2000;

    std::uint32_t m_ConnectMethod = 0;
    std::string m_ProxyServer;
    std::uint32_t m_ProxyPort = 0;
    std::string m_SOCKS4Password;

private:
    // Start, Stop and the accept handler exclude each other, so a service
    // stopped by the remote administration never closes the socket under an
    // accept running on the engine thread.
    std::recursive_mutex m_ListenLock;
    // Back-off while no descriptor is free (under m_ListenLock).
    void PauseAccepting();
    void CancelBackoff();
    std::uint32_t m_BackoffMs = 0;      // the pause last taken, 0 when none
    std::uint32_t m_BackoffTimer = 0;   // the timer of the pause under way, 0 when none
    std::uint32_t m_RefusedAccepts = 0; // accepts refused since the last one that succeeded
    std::shared_ptr<std::atomic<std::uint32_t>> m_LiveSessions =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The accept handler by the name the service's log lines give it.
void CTCPServiceSocketCallback(void* service, X1Socket* socket, std::uint32_t event);
