// The challenge/response login that opens an authenticated link between two
// programs of this system (administration client and engine, or two
// engines joined by an enciphered TCP mapping), independent of the socket
// it runs on. X1Socket::ServerHandshake and ClientHandshake run it over
// their own socket and then key the link cipher from the result.
//
// Every message is one length byte L counting the bytes after it, then the
// protocol version 1 and 3:
//
//   challenge (server)  L, 1, 3, 0, 1, challenge text, NUL      L = text + 5
//   login (client)      L, 1, 3, clientType, local port (32-bit LE), 2,
//                       user name, NUL, digest text, NUL        L = u + d + 10
//   verdict (server)    4, 1, 3, 0, result (4 accepted, else a refusal code)
//
// The digest text is CMD5::DigestTextOf(challenge + password). Each receive
// waits at most 5000 ms. Every failure raises X1SocketException with the
// code of the table below; the server sends the verdict first for 105-110.
//
//   100  "No response from server" / "No response from client to challenge"
//   101  "Protocol error", "Wrong response" (client, challenge);
//        "Bad Protocol" (client, verdict; server, login); "Wrong command"
//   102  "Wrong protocol version"
//   105  "Wrong username"           106  "No username given"
//   107  "No such user"             108  "User <name> failed password"
//   109  "Wrong client type"
//   110  "Port mismatch disallowed - direct connection required"
//
// A refusal verdict raises, on the client, the refusal code without a text
// of its own (so the socket error table, with its registry overrides,
// gives the text).
#pragma once

#include "net/LinkAccountLookup.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CLinkTransport;

class CLinkHandshake {
public:
    static constexpr std::uint8_t kVersionMajor = 1;
    static constexpr std::uint8_t kVersionMinor = 3;
    static constexpr std::uint8_t kMessageChallenge = 1;
    static constexpr std::uint8_t kCommandLogin = 2;
    static constexpr std::uint8_t kAccepted = 4;
    static constexpr std::uint32_t kReceiveTimeoutMs = 5000;

    // Client types: a TCP mapping, the administration client, and the newer
    // administration client a type-2 server also takes.
    static constexpr std::uint8_t kClientTcpMapping = 1;
    static constexpr std::uint8_t kClientAdministration = 2;
    static constexpr std::uint8_t kClientAdministration3 = 3;
    // serverUserMode: the user name is fixed by configuration.
    static constexpr std::uint32_t kFixedUser = 1;

    // The most bytes after a length byte.
    static constexpr std::size_t kMaxBody = 255;
    // A login's fixed part after the length byte: versions, type, port, command.
    static constexpr std::size_t kLoginFixedPart = 8;
    // The longest digest text (16 bytes of two characters each).
    static constexpr std::size_t kMaxDigestText = 32;
    // The longest user name a client logs in with: whatever the challenge,
    // the login then fits its length byte.
    static constexpr std::size_t kMaxUserName = kMaxBody - 10 - kMaxDigestText; // 213

    enum Code : int {
        kNoResponse = 100,
        kProtocolError = 101,
        kWrongVersion = 102,
        kWrongUserName = 105,
        kNoUserName = 106,
        kNoSuchUser = 107,
        kFailedPassword = 108,
        kWrongClientType = 109,
        kPortMismatch = 110,
    };

    // The accepting end's configuration (X1Socket::SetLinkParameters).
    struct ServerSettings {
        std::uint8_t clientType = kClientAdministration;
        bool requireDirect = false;
        std::uint32_t serverUserMode = 0;
        std::string userName; // the fixed user when serverUserMode is kFixedUser
        std::string password; // that user's password
    };

    // What a successful login settled; both ends key the cipher from it.
    struct Result {
        std::uint8_t clientType = 0; // the server may have taken 2 as 3
        std::string userName;
        std::string password;
        std::string challenge;
    };

    // The login a server received, taken apart. Offsets are those of the
    // message, the length byte being offset 0.
    struct Login {
        std::uint8_t version1 = 0;   // offset 1
        std::uint8_t version2 = 0;   // offset 2
        std::uint8_t clientType = 0; // offset 3
        std::uint32_t port = 0;      // offsets 4-7
        std::uint8_t command = 0;    // offset 8
        std::string userName;        // from offset 9 to its NUL
        std::string digest;          // after it, to its NUL
        bool namesComplete = false;  // both texts ended by a NUL inside the message
    };

    // Runs the server's side: sends the challenge, judges the login, sends
    // the verdict. lookup finds the account when the user is not fixed.
    static Result Server(CLinkTransport& transport, const ServerSettings& settings,
                         const LinkAccountLookup& lookup, const std::string& challenge);

    // Runs the client's side. A user name longer than kMaxUserName (or one
    // with a NUL in it) is refused with X1SocketException (0, ...) before
    // anything is received or sent.
    static Result Client(CLinkTransport& transport, std::uint8_t clientType, const std::string& userName,
                         const std::string& password);

    // A fresh challenge: a random unsigned 32-bit number from the system's
    // random source, as decimal text.
    static std::string NewChallenge();

    // Message forms.
    static std::vector<std::uint8_t> ChallengeMessage(const std::string& challenge);
    // Raises X1SocketException (0, ...) when the message would not fit its
    // length byte.
    static std::vector<std::uint8_t> LoginMessage(std::uint8_t clientType, std::uint32_t localPort,
                                                  const std::string& userName, const std::string& digest);
    static std::vector<std::uint8_t> VerdictMessage(std::uint8_t result);

    // Takes a login apart; body is what followed the length byte. False when
    // it is shorter than the fixed part. Never reads past body.
    static bool ParseLogin(std::span<const std::uint8_t> body, Login& login);

    // The error text of the client's refusal when the user name does not fit.
    static const char* const kUserNameTooLongText;
};
