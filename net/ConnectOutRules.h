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
// the address it resolves to, and a connection goes to exactly that address
// (CheckedAddress): a name looked up once to check and again to connect
// could answer an outside address first and 127.0.0.1 next, and pass. With
// connect method 1 the destination is not connected here (the upstream proxy
// set by the administrator is), so only the host name's form is checked.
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

    // The address a connection out to host goes to: host resolved once
    // (X1Socket::ResolveHost; a failed lookup raises its 10022), checked, and
    // returned, to be connected to as it is, never by the name again. Raises
    // the refusal for a destination the rules refuse. Not for connect method
    // 1, whose destination is not connected here (Check).
    static std::uint32_t CheckedAddress(const CTwoEndTCPSession& session, const std::string& host);
    // The same without a session, for a direct connection: the client's
    // dotted address and the destination host.
    static std::uint32_t CheckedAddress(const std::string& clientAddress, const std::string& host);

    // The rules for a destination that is not connected to here: the host
    // name's form, and for a connect method other than 1 the address the
    // name resolves to now (a name that does not resolve passes).
    static void Check(const CTwoEndTCPSession& session, const std::string& host);
    static void Check(const std::string& clientAddress, const std::string& host, std::uint32_t connectMethod);

    // The parts of the rules: no line breaks in host (the 10022 refusal),
    // and no destination address into the gateway's loopback for a client
    // outside it (the 10013 refusal).
    static void CheckHostName(const std::string& host);
    static void CheckAddress(const std::string& clientAddress, std::uint32_t destination);

    // Is the dotted IPv4 address (host order) one of the gateway's own
    // loopback destinations (127.0.0.0/8 or 0.0.0.0)?
    static bool IsLoopbackDestination(std::uint32_t address);
};
