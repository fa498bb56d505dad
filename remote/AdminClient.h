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
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A message the engine queued (a result of a listing, a notification, a
// login message) with the payloads of the object frames that follow it.
struct CAdminNotification {
    CPXRCPMessage message;
    std::vector<std::vector<std::uint8_t>> objects;
    // Loads object i (plain) into the given object; false when it is missing
    // or does not load whole.
    bool LoadObject(std::size_t i, px::Object& object) const;
    // Object i read with its class identity (services); null when missing or bad.
    std::unique_ptr<px::Object> LoadTaggedObject(std::size_t i) const;
};

// How the engine answered the login.
enum class AdminLogin {
    Complete,            // message 5: commands are accepted
    MustChangePassword,  // message 120: only "Change password" until then
    Refused,             // message 90 (its texts in LoginRefusal) and the end of the link
};

class CAdminClient {
public:
    static constexpr std::uint8_t kClientType = 2;
    // The do-nothing command sent after a listing: its replies come after
    // every result the listing queued.
    static constexpr std::uint16_t kEndMarkerCommand = 90;
    // How long to wait for the engine's login message.
    static constexpr std::uint32_t kLoginWaitMs = 10000;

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
    // The local address the next Connect binds to ("" for the system's
    // choice), so that a client can speak for another machine of 127.0.0.0/8.
    void SetLocalAddress(const std::string& address) { m_localAddress = address; }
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

    // ---- the command cycle ------------------------------------------------------
    // Reads the engine's answer to the login (after Connect).
    AdminLogin ReadLogin();
    const CPXRCPMessage& LoginRefusal() const { return m_refusal; }
    bool LoginComplete() const { return m_loginComplete; }

    // Sends a command and returns its first reply: 1 accepted (its exchange
    // follows), 2 refused or 4 failed. Messages the engine queued before it
    // are kept (Pending).
    std::uint16_t SendCommand(const CPXRCPMessage& command);
    // After reply 1 and the exchange: the closing reply, 3 completed or 4 failed.
    std::uint16_t FinishCommand();
    // SendCommand, then (after 1) the exchange and FinishCommand. Returns 3,
    // 2 or 4.
    std::uint16_t RunCommand(const CPXRCPMessage& command, const std::function<void()>& exchange = {});
    // RunCommand, then the end marker: every result the command queued is in
    // results (with their objects) when it returns, in order; other queued
    // messages too (the caller tells them apart by type).
    std::uint16_t RunListing(const CPXRCPMessage& command, std::vector<CAdminNotification>& results,
                             const std::function<void()>& exchange = {});

    // The next queued message: one kept already, else one read from the
    // link, waiting up to timeoutMs (false when none came). Replies that
    // arrive here (a marker's) are returned too.
    bool NextNotification(CAdminNotification& notification, std::uint32_t timeoutMs);
    std::deque<CAdminNotification>& Pending() { return m_pending; }

    // One frame's payload as it came (up to kMaxTaggedPayload bytes).
    std::vector<std::uint8_t> ReceivePayload();

    // Starts the thread that services the socket notification window, unless
    // a window exists already. Called by the constructor.
    static void EnsureNotificationWindow();

private:
    CFrameChannel& Channel();
    // Reads one message and, for the types that carry objects, their frames.
    CAdminNotification ReadQueued();
    // Reads until a reply in [first, last] arrives, keeping the rest.
    std::uint16_t ReadReply();

    std::deque<CAdminNotification> m_pending;
    std::string m_localAddress;
    CPXRCPMessage m_refusal;
    bool m_loginComplete = false;

    std::unique_ptr<X1Socket> m_socket;
    std::unique_ptr<CFrameChannel> m_channel;
};
