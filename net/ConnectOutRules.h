// The rules every connection out of a two-end session keeps, checked before
// anything is connected (CTwoEndTCPSession::ConnectToServer).
//
// No proxy into the gateway's own loopback. Services of the gateway that
// must be reached from the gateway only (the remote control service while
// "Administrator" has no password, and whatever else listens on 127.0.0.1)
// are tied to loopback addresses; a proxy connecting out on a client's
// behalf would carry any client of the network there. So a destination in
// 127.0.0.0/8, or 0.0.0.0 (which reaches the same), is refused unless the
// client itself is on loopback (it could connect there anyway), or the DWORD
// "AllowLoopbackDestinations" of the product root's "Settings" key is 1
// (read at every check; default 0). A destination given as a name counts by
// the address it resolves to; a name that does not resolve is left to the
// connect, which fails on it. With connect method 1 the destination is not
// connected here (the upstream proxy set by the administrator is), so only
// the host name's form is checked.
//
// No line breaks in a host name: it is written into a CONNECT request to an
// HTTP proxy, where CR or LF would start lines of the client's choosing.
//
// A refusal is an X1SocketException: code 10013 with the text
// "ConnectToLoopbackRefused" of "ErrorStrings\SocketErrors" (default
// "Connections to the gateway's own loopback addresses are not allowed") for
// a loopback destination, code 10022 with the text "InvalidHostName"
// (default "Host name '%s' is not valid", the name with its line breaks
// shown as \r and \n) for a line break.
#pragma once

#include <cstdint>
#include <string>

class CTwoEndTCPSession;

struct ConnectOutRules {
    static constexpr const char* kAllowLoopbackSetting = "AllowLoopbackDestinations";
    static constexpr const char* kLoopbackRefusedText = "ConnectToLoopbackRefused";
    static constexpr const char* kLoopbackRefusedDefault =
        "Connections to the gateway's own loopback addresses are not allowed";
    static constexpr const char* kInvalidHostText = "InvalidHostName";
    static constexpr const char* kInvalidHostDefault = "Host name '%s' is not valid";

    // Raises the refusal for a connection of the session to host.
    static void Check(const CTwoEndTCPSession& session, const std::string& host);
    // The same rules without a session: the client's dotted address, the
    // destination host and the connect method.
    static void Check(const std::string& clientAddress, const std::string& host, std::uint32_t connectMethod);

    // Is the dotted IPv4 address (host order) one of the gateway's own
    // loopback destinations (127.0.0.0/8 or 0.0.0.0)?
    static bool IsLoopbackDestination(std::uint32_t address);
};
