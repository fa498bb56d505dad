#include "net/ConnectOutRules.h"

#include "config/RegistryAccess.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1Socket.h"
#include "net/X1SocketException.h"
#include "platform/Sockets.h"

namespace {

// The host name with its line breaks made visible, for the refusal text.
std::string Visible(const std::string& host)
{
    std::string out;
    for (char c : host) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Plain replacement of the first %s, not printf formatting, so percent signs in the host are
// harmless. A configured text without %s comes back unchanged.
std::string WithHost(std::string pattern, const std::string& host)
{
    std::string::size_type at = pattern.find("%s");
    if (at != std::string::npos)
        pattern.replace(at, 2, host);
    return pattern;
}

} // namespace

bool ConnectOutRules::IsLoopbackDestination(std::uint32_t address)
{
    return (address >> 24) == 127 || address == 0;
}

void ConnectOutRules::CheckHostName(const std::string& host)
{
    if (host.find_first_of("\r\n") == std::string::npos)
        return;
    px::WSASetLastError(px::WSAEINVAL);
    throw X1SocketException(px::WSAEINVAL,
                            WithHost(X1SocketException::LayerText(kInvalidHostText, kInvalidHostDefault), Visible(host)));
}

void ConnectOutRules::CheckAddress(const std::string& clientAddress, std::uint32_t destination)
{
    std::uint32_t client = 0;
    if (px::ParseDottedAddress(clientAddress, client) && (client >> 24) == 127)
        return;
    if (!IsLoopbackDestination(destination))
        return;
    if (ReadDWORDSoon("Settings", kAllowLoopbackSetting, 0) == 1)
        return;
    px::WSASetLastError(px::WSAEACCES);
    throw X1SocketException(px::WSAEACCES, X1SocketException::LayerText(kLoopbackRefusedText, kLoopbackRefusedDefault));
}

std::uint32_t ConnectOutRules::CheckedAddress(const CTwoEndTCPSession& session, const std::string& host)
{
    return CheckedAddress(session.GetClientAddress(), host);
}

std::uint32_t ConnectOutRules::CheckedAddress(const std::string& clientAddress, const std::string& host)
{
    CheckHostName(host);
    std::uint32_t destination = X1Socket::ResolveHost(host);
    CheckAddress(clientAddress, destination);
    return destination;
}

void ConnectOutRules::Check(const CTwoEndTCPSession& session, const std::string& host)
{
    Check(session.GetClientAddress(), host, session.GetConnectMethod());
}

void ConnectOutRules::Check(const std::string& clientAddress, const std::string& host, std::uint32_t connectMethod)
{
    CheckHostName(host);
    if (connectMethod == CTwoEndTCPSession::kConnectUpstreamProxy)
        return;
    std::uint32_t destination = 0;
    try {
        destination = X1Socket::ResolveHost(host);
    } catch (const X1SocketException&) {
        return; // nothing to check an address against
    }
    CheckAddress(clientAddress, destination);
}
