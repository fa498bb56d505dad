// CTCPSession: a session on a TCP connection accepted by a TCP service,
// with a thread of its own.
//
// The thread adopts the accepted handle, registers with the client machine
// table, reports the new session (event 74), writes the created lines, asks
// the service's access right, runs Initialize and turns on the client
// socket's read, write and close notifications. From then on its socket
// notifications arrive as thread messages and drive the protocol:
//
//   1026 accept possible  -> OnAccept (socket, lParam)
//   1027 data to read     -> OnRead
//   1029 connection closed -> OnClose
//   1034 idle check       -> CheckIdle
//   1028 write possible   -> dropped
//   WM_QUIT               -> the thread ends; the object deletes itself
//
// A protocol derives from this (or from CTwoEndTCPSession when it also talks
// to a server) and overrides Initialize, OnRead and OnClose; it calls
// ResetIdleTimer on traffic and EndSession when it is done.
#pragma once

#include "framework/Session.h"
#include "net/X1Socket.h"

#include <cstddef>
#include <mutex>
#include <string>

class CTCPSession : public CSession {
    PX_DECLARE_SERIAL(CTCPSession)
public:
    // Stack of each session thread: sessions are many, so it is kept small.
    static constexpr std::size_t kThreadStackBytes = 256 * 1024;
    // Mask of the client socket once access is granted: read, write, close.
    static constexpr std::uint32_t kClientEventMask = px::FD_READ | px::FD_WRITE | px::FD_CLOSE; // 35

    CTCPSession();
    explicit CTCPSession(px::SOCKET acceptedHandle);
    // Closes the client socket, and the accepted handle if it was never adopted.
    ~CTCPSession() override;

    // The handle the service accepted; the thread adopts it.
    void SetAcceptedHandle(px::SOCKET handle) { m_AcceptedHandle = handle; }
    px::SOCKET GetAcceptedHandle() const { return m_AcceptedHandle; }

    // Resets the idle timer and starts the session's thread (auto-deleting).
    bool StartThread() override;
    bool UsesLocalAddress(const std::string& address) override;
    std::uint32_t ClientBytesSent() const override;
    std::uint32_t ClientBytesReceived() const override;
    std::uint32_t ClientBytesTotal() const override;
    std::uint32_t ServerBytesSent() const override;
    std::uint32_t ServerBytesReceived() const override;
    std::uint32_t ServerBytesTotal() const override;
    std::uint32_t AllBytesTotal() const override;

    // Socket notifications (wParam's socket, lParam); nothing here.
    virtual void OnAccept(px::SOCKET socket, px::LPARAM lParam);
    virtual void OnRead(px::SOCKET socket, px::LPARAM lParam);
    virtual void OnWrite(px::SOCKET socket, px::LPARAM lParam);
    virtual void OnClose(px::SOCKET socket, px::LPARAM lParam);
    // Message 1034: CheckIdleTimeout on the session's own thread.
    virtual void CheckIdle(px::WPARAM wParam, px::LPARAM lParam);

    X1Socket& ClientSocket() { return m_ClientSocket; }
    // This host's address on the client connection ("" until the thread ran).
    std::string GetLocalAddress() const;

    // Thread overridables.
    bool InitInstance() override;
    int Run() override;
    bool OnThreadMessage(const px::Message& msg) override;
    int ExitInstance() override;

protected:
    // A refusal's text to the client, which may have gone already (the
    // refusal is logged all the same).
    void SendRefusal(const char* text);

    X1Socket m_ClientSocket;

private:
    px::SOCKET m_AcceptedHandle = px::INVALID_SOCKET;
    mutable std::mutex m_LocalAddressLock;
    std::string m_LocalAddress;
};
