#include "remote/AdminClient.h"

#include "net/X1SocketWindow.h"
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
        try {
            X1Socket::InitializeNotifications();
        } catch (...) {
        }
        ready.Set();
        return true;
    }
    px::Event ready{true, false};
};

} // namespace

void CAdminClient::EnsureNotificationWindow()
{
    static std::once_flag once;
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

void CAdminClient::Connect(const std::string& host, std::uint16_t port, const std::string& userName,
                           const std::string& password, std::uint8_t clientType)
{
    Close();
    m_socket = std::make_unique<X1Socket>();
    m_socket->SetLinkParameters(clientType, false, 0, userName, password);
    m_socket->Create(X1Socket::kStream);
    m_socket->Connect(host, port); // runs the client handshake
    m_channel = std::make_unique<CFrameChannel>(*m_socket);
}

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
