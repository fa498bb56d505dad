// CRemoteControlSession: one administration client's connection to the
// Remote Control service, on its own thread.
//
// Start: the link handshake (client type 2, a client announcing 3 taken as
// 3; any user of the account database) logs the session in as the user it
// authenticated; the session registers with the client machine table,
// announces itself (event 74) and runs the login check: a user who may not
// use the service gets message 90 "Access Denied" / "You are not allowed to
// log in" and the session ends (code 5) 200 ms later; otherwise the machine
// record takes the user at level 2 and the client gets message 120 (the
// password must be changed first) or 5 (login complete).
//
// Commands: one CPXRCPMessage per read notification. The right of the
// command (CheckCommandRight, the session's own authenticated user) is asked
// first: refused -> reply 2; granted -> reply 1, the command's own exchange,
// reply 3, then AfterCommand (the description, the announcements to the
// subscribed administrators). A failure inside a command gives reply 4
// "Internal server error" and nothing of it applied: every object a command
// receives is loaded whole into a fresh object first and only then applied.
//
// Frames. Plain frames of commands carry at most 16384 bytes; the objects of
// an upload at most 16 MiB. A frame the session cannot read whole (over its
// limit, cut short, timed out) would leave the stream out of step, so it
// ends the session instead.
//
// Outgoing queue: queued results of the session's own commands and the
// engine's notifications wait here; any thread may queue (QueueMessage for
// notifications, QueueResult for results), and each queued message posts one
// thread message 1030, whose handler sends one message with its objects on
// the session's thread; before a command is read, whatever is queued is
// sent, so every result of a command precedes the replies to the next one.
// The queue holds at most 10,000 messages: a session
// that falls that far behind is ended. Notifications that carry objects go
// only to administrators whose user holds the right that would retrieve the
// object, and users travel in them without their passwords.
//
// Threads: everything but QueueMessage / QueueResult runs on the session's
// thread, which owns the socket.
#pragma once

#include "framework/TCPSession.h"
#include "remote/EventSubscriber.h"
#include "remote/FrameChannel.h"
#include "remote/PXRCPMessage.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRight;
class CService;

class CRemoteControlSession : public CTCPSession, public IEventSubscriber {
    PX_DECLARE_SERIAL(CRemoteControlSession)
public:
    // Thread message: send one queued message.
    static constexpr std::uint32_t WM_SEND_QUEUED = px::WM_USER + 6; // 1030
    // Thread message: the outgoing queue overflowed; end the session.
    static constexpr std::uint32_t WM_QUEUE_OVERFLOW = px::WM_USER + 11;

    static constexpr std::size_t kMaxQueuedMessages = 10000;
    // The objects of an upload (21, 31, 41, 42, 51, 61, 62, 131, and the
    // single objects of 22, 24, 25, 27, 32, 34, 52, 54).
    static constexpr std::uint32_t kMaxUploadPayload = CFrameChannel::kMaxTaggedPayload;
    // Exit code of a refused login.
    static constexpr int kExitLoginRefused = 5;
    // The wait before a refused login ends.
    static constexpr std::uint32_t kRefusalWaitMs = 200;

    static const char* const kLoginDescription; // "Pontrix Remote Control Login"

    CRemoteControlSession();
    explicit CRemoteControlSession(px::SOCKET acceptedHandle);
    ~CRemoteControlSession() override;

    // ---- CTCPSession ------------------------------------------------------
    bool InitInstance() override;
    // The login check.
    void Initialize() override;
    void OnExit() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;
    bool OnThreadMessage(const px::Message& msg) override;

    // ---- IEventSubscriber (any thread) -----------------------------------------
    // Queues a notification of the engine. Raises px::Exception when the
    // queue is full (the session is then ended on its own thread).
    void QueueMessage(std::uint16_t type, const std::string& param1, const std::string& param2,
                      const std::string& param3) override;
    std::string SubscriberAddress() const override { return GetClientAddress(); }

    // A result of this session's own command (or a login message): sent
    // with its objects whole, as the client asked for them.
    void QueueResult(std::uint16_t type, const std::string& param1 = {}, const std::string& param2 = {},
                     const std::string& param3 = {});

    // ---- the command cycle -----------------------------------------------------
    struct Queued {
        CPXRCPMessage message;
        bool notification = false; // from the engine's Broadcast
    };
    virtual void ProcessOutgoingMessage(const Queued& queued);
    virtual void ExecuteCommand(CPXRCPMessage& message);
    virtual void AfterCommand(const CPXRCPMessage& message);
    virtual void SendNextQueued();
    bool CheckCommandRight(const CPXRCPMessage& message);
    std::string DescribeCommand(const CPXRCPMessage& message) const;

    // Runs one command message as OnRead does after receiving it (the right,
    // the replies, the exchange, AfterCommand, the log lines). False when
    // the session is to take no further command.
    bool HandleCommand(CPXRCPMessage& message);

    // Reads one command frame and runs it; false when the session is to
    // take no further command (the link is out of step, or it is ending).
    bool ReceiveCommand();
    // A link made elsewhere (tests, fuzzing): the channel the commands
    // arrive on and the user it authenticated.
    void AdoptChannel(std::unique_ptr<CFrameChannel> channel, const std::string& userName);

    bool LoginComplete() const { return m_LoginComplete.load() != 0; }
    std::size_t QueuedCount() const;
    CFrameChannel& Channel() { return *m_Channel; }

    // Is the name fit to become a file or key name (no "/", "\", control
    // character, not empty, "." or "..")?
    static bool IsSafeName(const std::string& name);

private:
    // Commands by group (RemoteControlCommands.cpp).
    void UserCommand(CPXRCPMessage& message);
    void ServiceCommand(CPXRCPMessage& message);
    void PolicyCommand(CPXRCPMessage& message);
    void LocationCommand(CPXRCPMessage& message);
    void DialerCommand(CPXRCPMessage& message);
    void ActivityCommand(CPXRCPMessage& message);
    void CacheCommand(CPXRCPMessage& message);
    void ChangePassword(const CPXRCPMessage& message);
    bool CheckChangePasswordRight(const CPXRCPMessage& message);
    bool SessionAllowed(CRight& right);

    // An upload's payload, read whole (up to kMaxUploadPayload). A frame that
    // cannot be read whole marks the link broken and raises.
    std::vector<std::uint8_t> ReceiveUpload();
    // Loads payload into object and requires every byte to be used; raises
    // px::ArchiveException otherwise.
    static void LoadWhole(px::Object& object, const std::vector<std::uint8_t>& payload);

    void Enqueue(Queued queued);
    // A copy of the user or group of that name for a frame (the password
    // dropped when strip is set); null when there is none.
    std::unique_ptr<px::Object> AccountCopy(const std::string& name, bool group, bool strip);
    // The right a notification's object needs; null for those without one.
    CRight* RightForObjectOf(std::uint16_t type);
    void SendServiceState(const std::string& name);
    void CommandFailed();
    // The plain frame of the dialer (62) or the cache settings (131); false
    // when the engine has none.
    bool ConfigurationFrame(std::uint16_t type, std::vector<std::uint8_t>& frame);

    std::unique_ptr<CFrameChannel> m_Channel;
    mutable std::mutex m_QueueLock;
    std::deque<Queued> m_Queue;
    bool m_QueueOverflowed = false; // under m_QueueLock
    std::atomic<std::uint32_t> m_LoginComplete{0};
    bool m_LinkBroken = false;        // a frame could not be read whole
    bool m_ShutdownRequested = false; // command 140 ran
    bool m_MachineLoggedIn = false;   // the login check put the machine at level 2
};
