// The client end of the administration protocol, for tests and our own
// tools: connects to a Remote Control service, logs in with the link
// handshake (client type 2) and exchanges frames over the enciphered link.
// Every operation raises on failure (X1SocketException for the link and
// the login, with the refusal code 100-110 when the engine refused;
// px::Exception of the family for a malformed object).
//
// Frames the engine sends may be larger than the session's own 16384-byte
// limit for plain frames (listings, whole configuration objects), so the
// client takes plain and tagged frames up to CFrameChannel::kMaxTaggedPayload.
//
// A client is used by one thread at a time. It needs the socket
// notification window to be serviced by some thread of the process: if no
// window exists yet, the first client starts a thread that owns it.
#pragma once

#include "net/X1Socket.h"
#include "remote/FrameChannel.h"
#include "remote/PXRCPMessage.h"

#include <cstdint>
#include <memory>
#include <string>

class CAdminClient {
public:
    static constexpr std::uint8_t kClientType = 2;

    CAdminClient();
    ~CAdminClient();
    CAdminClient(const CAdminClient&) = delete;
    CAdminClient& operator=(const CAdminClient&) = delete;

    // Connects to host:port and logs in as userName. After it returns the
    // link is enciphered. A client already connected is closed first.
    void Connect(const std::string& host, std::uint16_t port, const std::string& userName,
                 const std::string& password, std::uint8_t clientType = kClientType);
    void Close();
    bool IsConnected() const;
    X1Socket& Socket() { return *m_socket; }

    void SendMessage(const CPXRCPMessage& message);
    void SendMessage(std::uint16_t type, const std::string& param1 = {}, const std::string& param2 = {},
                     const std::string& param3 = {});
    void SendObject(const px::Object& object);
    void SendTaggedObject(const px::Object* object);

    CPXRCPMessage ReceiveMessage();
    void ReceiveObject(px::Object& object);
    std::unique_ptr<px::Object> ReceiveTaggedObject(const px::RuntimeClass* expectedBase);
    // A tagged object of class T (or derived); px::ArchiveException badClass otherwise.
    template <class T>
    std::unique_ptr<T> ReceiveTagged()
    {
        return std::unique_ptr<T>(static_cast<T*>(ReceiveTaggedObject(px::RuntimeClassOf<T>()).release()));
    }

    // Starts the thread that services the socket notification window, unless
    // a window exists already. Called by the constructor.
    static void EnsureNotificationWindow();

private:
    CFrameChannel& Channel();

    std::unique_ptr<X1Socket> m_socket;
    std::unique_ptr<CFrameChannel> m_channel;
};
