/*
 * Speaks the client side of the administration protocol over one X1Socket wrapped in a
 * CFrameChannel. Connect builds both, and a sent command is answered by a first reply, an optional
 * exchange of frames and a closing reply. Messages the engine queued may arrive ahead of a first
 * reply, so ReadReply parks them in m_pending, from which NextNotification and RunListing take
 * them in order of arrival. Replies are matched to commands purely by their order on the link, so
 * a command must be finished before the next one is sent.
 */
#include "remote/AdminClient.h"

#include "net/X1SocketWindow.h"
#include "platform/Archive.h"
#include "remote/RemoteCommand.h"

#include "platform/MessageThread.h"
#include "platform/Sync.h"

#include <mutex>

namespace {

// Owns the notification window when nothing else in the process does, and
// dispatches its messages for the life of the process.
class NotificationWindowThread : public px::MessageThread {
public:
    bool InitInstance() override
    {
        // Created here, on the new thread, because a window's messages are dispatched by the
        // thread that created it.
        try {
            X1Socket::InitializeNotifications();
        } catch (...) {
        }
        // Set even when the creation raised: EnsureNotificationWindow is blocked on this event,
        // and the first client would otherwise hang in its constructor.
        ready.Set();
        return true;
    }
    px::Event ready{true, false};
};

} // namespace

void CAdminClient::EnsureNotificationWindow()
{
    static std::once_flag once;
    // Clients constructed at the same time on several threads wait here until the first has
    // finished, so they can't start two window threads. The window is looked for once per process,
    // not once per client.
    std::call_once(once, [] {
        if (px::FindWindow(X1SocketWindow::kTitle) != 0)
            return;
        auto* thread = new NotificationWindowThread; // lives as long as the process
        if (thread->CreateThread())
            thread->ready.Wait();
    });
}

CAdminClient::CAdminClient()
{
    EnsureNotificationWindow();
    m_socket = std::make_unique<X1Socket>();
}

CAdminClient::~CAdminClient() = default;

// The order matters: the link parameters must be set before the socket's Connect, which runs the
// handshake with them, and a local address can be bound only between Create and Connect. The
// channel is made last, so if a step raises, IsConnected stays false and the send and receive
// methods raise "Not connected".
void CAdminClient::Connect(const std::string& host, std::uint16_t port, const std::string& userName,
                           const std::string& password, std::uint8_t clientType)
{
    Close();
    m_socket = std::make_unique<X1Socket>();
    m_socket->SetLinkParameters(clientType, false, 0, userName, password);
    m_socket->Create(X1Socket::kStream);
    if (!m_localAddress.empty())
        m_socket->Bind(0, m_localAddress.c_str());
    // Messages kept from an earlier link must not be taken for this one's: ReadLogin looks in
    // m_pending first and would judge the login by a stale message.
    m_pending.clear();
    m_loginComplete = false;
    m_socket->Connect(host, port); // runs the client handshake
    // Commands and uploads are small frames the engine waits for.
    px::SetSocketOption(m_socket->GetHandle(), px::SocketOption::NoDelay, 1);
    m_channel = std::make_unique<CFrameChannel>(*m_socket);
}

// The channel goes first because it works on *m_socket. The socket object itself stays, so
// Socket() still has something to refer to. Messages in m_pending survive and can still be fetched
// with NextNotification.
void CAdminClient::Close()
{
    m_channel.reset();
    if (m_socket)
        m_socket->Close();
}

bool CAdminClient::IsConnected() const { return m_channel != nullptr && m_socket->IsConnected(); }

CFrameChannel& CAdminClient::Channel()
{
    if (!m_channel)
        throw X1SocketException(0, "Not connected");
    return *m_channel;
}

void CAdminClient::SendMessage(const CPXRCPMessage& message) { Channel().WriteObject(message); }

void CAdminClient::SendMessage(std::uint16_t type, const std::string& param1, const std::string& param2,
                               const std::string& param3)
{
    SendMessage(CPXRCPMessage(type, param1, param2, param3));
}

void CAdminClient::SendObject(const px::Object& object) { Channel().WriteObject(object); }

void CAdminClient::SendTaggedObject(const px::Object* object) { Channel().WriteTaggedObject(object); }

CPXRCPMessage CAdminClient::ReceiveMessage()
{
    CPXRCPMessage message;
    Channel().ReadObject(message, CFrameChannel::kMaxTaggedPayload);
    return message;
}

void CAdminClient::ReceiveObject(px::Object& object) { Channel().ReadObject(object, CFrameChannel::kMaxTaggedPayload); }

std::unique_ptr<px::Object> CAdminClient::ReceiveTaggedObject(const px::RuntimeClass* expectedBase)
{
    return Channel().ReadTaggedObject(expectedBase, CFrameChannel::kMaxTaggedPayload);
}

// ---- queued messages ------------------------------------------------------------------------

bool CAdminNotification::LoadObject(std::size_t i, px::Object& object) const
{
    // The archive must be used up exactly: a payload with bytes left over after Serialize counts
    // as not loaded. On false the object may already be partly filled. Exceptions outside the px
    // family pass through to the caller.
    if (i >= objects.size())
        return false;
    try {
        px::Archive ar = px::Archive::ForLoading(objects[i].data(), objects[i].size());
        object.Serialize(ar);
        return ar.AtEnd();
    } catch (const px::Exception&) {
        return false;
    }
}

std::unique_ptr<px::Object> CAdminNotification::LoadTaggedObject(std::size_t i) const
{
    if (i >= objects.size())
        return nullptr;
    try {
        px::Archive ar = px::Archive::ForLoading(objects[i].data(), objects[i].size());
        return std::unique_ptr<px::Object>(ar.ReadObject());
    } catch (const px::Exception&) {
        return nullptr;
    }
}

// ---- the command cycle ----------------------------------------------------------------------

std::vector<std::uint8_t> CAdminClient::ReceivePayload() { return Channel().ReadPayload(CFrameChannel::kMaxTaggedPayload); }

// The object frames must be read together with their message. Left on the link, the first of them
// would be taken for the next message and everything after it would be misread.
CAdminNotification CAdminClient::ReadQueued()
{
    CAdminNotification queued;
    queued.message = ReceiveMessage();
    std::uint16_t type = queued.message.m_MessageType;
    // Replies carry nothing after them; the queued types their objects.
    if (type > RemoteCommand::kLoginComplete)
        for (unsigned i = 0; i < RemoteCommand::ObjectFramesAfter(type); ++i)
            queued.objects.push_back(ReceivePayload());
    if (type == RemoteCommand::kLoginComplete)
        m_loginComplete = true;
    return queued;
}

// Call it once, straight after Connect. Silence for kLoginWaitMs raises, as does a message of
// another type. A refusal is returned, not raised, with its message kept for LoginRefusal.
AdminLogin CAdminClient::ReadLogin()
{
    CAdminNotification first;
    if (!NextNotification(first, kLoginWaitMs))
        throw X1SocketException(0, "No login answer from the engine");
    switch (first.message.m_MessageType) {
    case RemoteCommand::kLoginComplete:
        return AdminLogin::Complete;
    case RemoteCommand::kChangePassword:
        return AdminLogin::MustChangePassword;
    case RemoteCommand::kAlert:
        m_refusal = first.message;
        return AdminLogin::Refused;
    default:
        throw X1SocketException(0, "Unexpected login answer from the engine");
    }
}

std::uint16_t CAdminClient::ReadReply()
{
    for (;;) {
        CAdminNotification queued = ReadQueued();
        std::uint16_t type = queued.message.m_MessageType;
        // The range covers replies 1 to 4. If results A and B arrive before reply 1, A and B go to
        // m_pending and 1 is returned. There is no time-out of its own here; a failing read ends
        // the loop by raising.
        if (type >= RemoteCommand::kAccepted && type <= RemoteCommand::kFailed)
            return type;
        m_pending.push_back(std::move(queued));
    }
}

std::uint16_t CAdminClient::SendCommand(const CPXRCPMessage& command)
{
    SendMessage(command);
    return ReadReply();
}

std::uint16_t CAdminClient::FinishCommand()
{
    // Nothing is queued between a command's replies: the next frame closes it.
    CPXRCPMessage reply = ReceiveMessage();
    if (reply.m_MessageType != RemoteCommand::kCompleted && reply.m_MessageType != RemoteCommand::kFailed)
        throw X1SocketException(0, "Unexpected reply from the engine");
    return reply.m_MessageType;
}

// The exchange runs only after reply 1 and must read or write exactly the frames the command calls
// for, since FinishCommand takes the next frame as the closing reply. With reply 2 or 4 there is
// no exchange and no closing reply to read.
std::uint16_t CAdminClient::RunCommand(const CPXRCPMessage& command, const std::function<void()>& exchange)
{
    std::uint16_t reply = SendCommand(command);
    if (reply != RemoteCommand::kAccepted)
        return reply;
    if (exchange)
        exchange();
    return FinishCommand();
}

std::uint16_t CAdminClient::RunListing(const CPXRCPMessage& command, std::vector<CAdminNotification>& results,
                                       const std::function<void()>& exchange)
{
    std::uint16_t reply = RunCommand(command, exchange);
    // After a refusal or failure no marker is sent and results is left untouched; messages already
    // kept stay in m_pending.
    if (reply != RemoteCommand::kCompleted)
        return reply;
    // The marker's replies come after every result queued before it.
    SendMessage(CPXRCPMessage(kEndMarkerCommand));
    // This read does the collecting: the listing's results stand before the marker's first reply,
    // so ReadReply moves them into m_pending on its way to it. The marker's own outcome is
    // ignored, and the listing's reply is what gets returned.
    ReadReply();
    FinishCommand();
    while (!m_pending.empty()) {
        results.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    return reply;
}

bool CAdminClient::NextNotification(CAdminNotification& notification, std::uint32_t timeoutMs)
{
    // Kept messages go first, since they arrived before anything still on the link. They are
    // returned without a wait, even after Close.
    if (!m_pending.empty()) {
        notification = std::move(m_pending.front());
        m_pending.pop_front();
        return true;
    }
    if (!m_channel)
        throw X1SocketException(0, "Not connected");
    // Whole frames only: wait for the first byte, then read the frame.
    if (px::WaitReadable(m_socket->GetHandle(), timeoutMs) != 1)
        return false;
    notification = ReadQueued();
    return true;
}
