// CUDPSession: a session of a UDP service - one client address (and port)
// that a protocol serves on its service's thread. It has no thread and no
// socket of its own; the service keeps it in its session map under a 32-bit
// key the protocol chooses, and the service alone deletes it.
//
// Ending goes the way of every session (EndSession, the client machine,
// PostQuit); PostQuit hands the session back to its service, which takes it
// out of its map at once (a later datagram from the same client starts a new
// session) and deletes it on its own thread, after any EndSession call on it
// has returned. So a session the service thread is working with never goes
// under it, whichever thread ended it.
#pragma once

#include "framework/Session.h"

#include <atomic>
#include <cstdint>

class CUDPService;

class CUDPSession : public CSession {
    PX_DECLARE_SERIAL(CUDPSession)
public:
    explicit CUDPSession(CUDPService* service = nullptr);
    ~CUDPSession() override;

    // Back to the service (see above); a session without a service deletes
    // itself.
    void PostQuit(int exitCode) override;

    std::uint32_t ClientBytesSent() const override { return m_ClientBytesSent.load(); }
    std::uint32_t ClientBytesReceived() const override { return m_ClientBytesReceived.load(); }
    std::uint32_t ClientBytesTotal() const override { return ClientBytesSent() + ClientBytesReceived(); }
    std::uint32_t ServerBytesSent() const override { return m_ServerBytesSent.load(); }
    std::uint32_t ServerBytesReceived() const override { return m_ServerBytesReceived.load(); }
    std::uint32_t ServerBytesTotal() const override { return ServerBytesSent() + ServerBytesReceived(); }
    std::uint32_t AllBytesTotal() const override { return ClientBytesTotal() + ServerBytesTotal(); }

    // Counting, by the protocol.
    void AddClientBytesSent(std::uint32_t n) { m_ClientBytesSent += n; }
    void AddClientBytesReceived(std::uint32_t n) { m_ClientBytesReceived += n; }
    void AddServerBytesSent(std::uint32_t n) { m_ServerBytesSent += n; }
    void AddServerBytesReceived(std::uint32_t n) { m_ServerBytesReceived += n; }

    CUDPService* GetService() const { return m_Service; }
    std::uint32_t GetKey() const { return m_Key; }
    // Before AddSession only.
    void SetKey(std::uint32_t key) { m_Key = key; }

    // Waits until no EndSession call on the session is running any more.
    void WaitUntilUnused() const { WaitForEndCalls(); }

private:
    CUDPService* m_Service;
    std::uint32_t m_Key = 0;
    std::atomic<std::uint32_t> m_ClientBytesSent{0};
    std::atomic<std::uint32_t> m_ClientBytesReceived{0};
    std::atomic<std::uint32_t> m_ServerBytesSent{0};
    std::atomic<std::uint32_t> m_ServerBytesReceived{0};
};
