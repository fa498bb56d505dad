// The authenticated link's hooks in X1Socket: link parameters, the two
// handshakes (the login itself is CLinkHandshake) and the cipher on the
// data path.

#include "net/X1Socket.h"

#include "net/LinkAccountLookup.h"
#include "net/LinkHandshake.h"
#include "net/LinkTransport.h"

void X1Socket::SetLinkParameters(std::uint8_t clientType, bool requireDirect, std::uint32_t serverUserMode,
                                 const std::string& userName, const std::string& password)
{
    // Both handshakes read these members when they run, so a login uses whatever was stored last.
    m_clientType = clientType;
    m_requireDirect = requireDirect;
    m_serverUserMode = serverUserMode;
    m_userName = userName;
    m_password = password;
    m_handshakeOnConnect = true;
    CipherBuffer();
}

namespace {

// The whole login runs in clear text on a blocking socket.
void EnterClearBlocking(X1Socket& socket, bool& cipherOn, CLinkCipher& cipher)
{
    socket.DisableNotifications();
    // A socket that logged in before may still have its cipher on; resetting both the flag and the
    // cipher lets a repeated login start afresh.
    cipherOn = false;
    cipher.Stop();
}

} // namespace

void X1Socket::ClientHandshake()
{
    EnterClearBlocking(*this, m_cipherOn, m_cipher);
    X1SocketTransport transport(*this);
    CLinkHandshake::Result result = CLinkHandshake::Client(transport, m_clientType, m_userName, m_password);
    m_challenge = result.challenge;
    // The server end starts its cipher from a challenge, user name and password too, in the
    // opposite role. This comes after the login has returned, so a login that throws leaves the
    // cipher off and m_challenge unchanged.
    m_cipher.Start(CLinkCipher::Role::Client, m_challenge, m_userName, m_password);
    m_cipherOn = true;
}

void X1Socket::ServerHandshake()
{
    EnterClearBlocking(*this, m_cipherOn, m_cipher);
    CLinkHandshake::ServerSettings settings;
    settings.clientType = m_clientType;
    settings.requireDirect = m_requireDirect;
    settings.serverUserMode = m_serverUserMode;
    settings.userName = m_userName;
    settings.password = m_password;
    // Made before the login and kept, because the login and the cipher have to work from the same
    // value.
    m_challenge = CLinkHandshake::NewChallenge();
    X1SocketTransport transport(*this);
    CLinkHandshake::Result result =
        CLinkHandshake::Server(transport, settings, GetLinkAccountLookup(), m_challenge);
    // The values returned by the login replace the stored ones, and Start below reads them, so
    // this must come first. The next ServerHandshake begins from them too, unless
    // SetLinkParameters is called again.
    m_clientType = result.clientType;
    m_userName = result.userName;
    m_password = result.password;
    m_cipher.Start(CLinkCipher::Role::Server, m_challenge, m_userName, m_password);
    m_cipherOn = true;
}

void X1Socket::EncipherOutgoing(const void* in, void* out, std::size_t length)
{
    m_cipher.EncipherSend(in, out, length);
}

void X1Socket::DecipherIncoming(const void* in, void* out, std::size_t length)
{
    m_cipher.DecipherReceive(in, out, length);
}
