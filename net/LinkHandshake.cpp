/*
 * Runs both ends of a three-message login over a CLinkTransport: the server sends a challenge, the
 * client answers with its user name and a digest over challenge and password, and the server
 * closes with a verdict. Each side waits for what the other has just sent, so the order of sends
 * and receives must stay matched in Server and Client. ReceiveMessage keeps the announced length
 * beside the bytes that arrived, and both sides compare the two before reading a field. Failures
 * leave as X1SocketException; nothing is kept between calls, and what was settled is returned in
 * Result.
 */
#include "net/LinkHandshake.h"

#include "net/LinkTransport.h"
#include "net/MD5.h"
#include "net/X1SocketException.h"
#include "platform/SystemRandom.h"

#include <algorithm>
#include <cstring>

const char* const CLinkHandshake::kUserNameTooLongText =
    "User name too long for the link login (at most 213 bytes)";

namespace {

// Never returning is relied on: Server dereferences the looked-up password right after the check
// that refuses a missing one.
[[noreturn]] void Fail(int code, std::string text) { throw X1SocketException(code, std::move(text)); }

// A message's body (the bytes after its length byte). Only the length byte
// tells whether the peer answered at all.
struct Received {
    // Separates a peer that closed without answering from one that sent a zero length: the first
    // is reported as no response, the second leaves an empty body and becomes a protocol error.
    bool gotLength = false;
    std::size_t announced = 0;
    std::vector<std::uint8_t> body; // as many bytes as arrived
};

Received ReceiveMessage(CLinkTransport& transport)
{
    Received r;
    std::uint8_t length = 0;
    if (transport.ReceiveFixed(&length, 1, CLinkHandshake::kReceiveTimeoutMs) < 1)
        return r;
    r.gotLength = true;
    r.announced = length;
    r.body.resize(length);
    int got = transport.ReceiveFixed(r.body.data(), length, CLinkHandshake::kReceiveTimeoutMs);
    // Shrinks the body to what really arrived, so body.size() < announced is the callers' test for
    // a message cut short.
    r.body.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return r;
}

void Send(CLinkTransport& transport, const std::vector<std::uint8_t>& message)
{
    transport.Send(message.data(), static_cast<int>(message.size()));
}

// Sends the refusal verdict, then raises the refusal. The client learns the
// code from the verdict; if the verdict cannot be sent the refusal is still
// what this end reports.
[[noreturn]] void Refuse(CLinkTransport& transport, int code, std::string text)
{
    try {
        Send(transport, CLinkHandshake::VerdictMessage(static_cast<std::uint8_t>(code)));
    } catch (const X1SocketException&) {
    }
    Fail(code, std::move(text));
}

// The NUL-terminated text at body[at...]; false when no NUL ends it inside body.
bool TakeText(std::span<const std::uint8_t> body, std::size_t& at, std::string& text)
{
    // Keeps body.size() - at from wrapping around. at == body.size() is allowed and simply finds
    // no NUL.
    if (at > body.size())
        return false;
    const void* end = std::memchr(body.data() + at, 0, body.size() - at);
    if (end == nullptr)
        return false;
    std::size_t length = static_cast<const std::uint8_t*>(end) - (body.data() + at);
    text.assign(reinterpret_cast<const char*>(body.data() + at), length);
    // Steps over the NUL so the next call starts at the following text: "bob" at offset 8 has its
    // NUL at 11 and leaves at = 12. On failure at is unchanged.
    at += length + 1;
    return true;
}

} // namespace

std::string CLinkHandshake::NewChallenge() { return std::to_string(px::SystemRandom32()); }

std::vector<std::uint8_t> CLinkHandshake::ChallengeMessage(const std::string& challenge)
{
    // Our challenges are at most ten digits; a longer text would not fit.
    std::size_t n = std::min(challenge.size(), kMaxBody - 5);
    std::vector<std::uint8_t> m;
    m.reserve(n + 6);
    // The 5 counts two version bytes, the zero, the message byte and the closing NUL. A ten-digit
    // challenge gives 15, in a message of 16 bytes.
    m.push_back(static_cast<std::uint8_t>(n + 5));
    m.push_back(kVersionMajor);
    m.push_back(kVersionMinor);
    m.push_back(0);
    m.push_back(kMessageChallenge);
    m.insert(m.end(), challenge.begin(), challenge.begin() + static_cast<std::ptrdiff_t>(n));
    m.push_back(0);
    return m;
}

std::vector<std::uint8_t> CLinkHandshake::LoginMessage(std::uint8_t clientType, std::uint32_t localPort,
                                                       const std::string& userName, const std::string& digest)
{
    // The 10 is the eight fixed bytes plus the two NULs. User "bob" with a 32-character digest
    // gives 3 + 32 + 10 = 45.
    std::size_t body = userName.size() + digest.size() + 10;
    // Must come before the cast to one byte below, where a body of 256 would be announced as 0.
    if (body > kMaxBody)
        Fail(0, kUserNameTooLongText);
    std::vector<std::uint8_t> m;
    m.reserve(body + 1);
    m.push_back(static_cast<std::uint8_t>(body));
    m.push_back(kVersionMajor);
    m.push_back(kVersionMinor);
    m.push_back(clientType);
    // Low byte first, as ParseLogin reads it: port 8080 (0x1F90) goes out as 0x90, 0x1F, 0, 0.
    for (int shift = 0; shift < 32; shift += 8)
        m.push_back(static_cast<std::uint8_t>(localPort >> shift));
    m.push_back(kCommandLogin);
    m.insert(m.end(), userName.begin(), userName.end());
    m.push_back(0);
    m.insert(m.end(), digest.begin(), digest.end());
    m.push_back(0);
    return m;
}

std::vector<std::uint8_t> CLinkHandshake::VerdictMessage(std::uint8_t result)
{
    return {4, kVersionMajor, kVersionMinor, 0, result};
}

bool CLinkHandshake::ParseLogin(std::span<const std::uint8_t> body, Login& login)
{
    // Clears whatever the caller's object held, so a failed parse leaves only defaults.
    login = Login{};
    if (body.size() < kLoginFixedPart)
        return false;
    login.version1 = body[0];
    login.version2 = body[1];
    login.clientType = body[2];
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a high byte of
    // 0x80 or more would be shifted into the sign bit.
    login.port = std::uint32_t(body[3]) | std::uint32_t(body[4]) << 8 | std::uint32_t(body[5]) << 16 |
                 std::uint32_t(body[6]) << 24;
    login.command = body[7];
    std::size_t at = kLoginFixedPart;
    // The digest is looked for only once the user name has ended, because it starts where the
    // name's NUL leaves at.
    login.namesComplete = TakeText(body, at, login.userName) && TakeText(body, at, login.digest);
    // Unterminated texts still return true, so Server can judge type, version, port and command
    // first and report those errors ahead of this one.
    if (!login.namesComplete) {
        login.userName.clear();
        login.digest.clear();
    }
    return true;
}

// The order of the checks decides which error is reported when a login is wrong in several ways:
// type, version, port, command, texts, user, password. Only failures raised through Refuse send
// the client a verdict; after the others it gets none.
CLinkHandshake::Result CLinkHandshake::Server(CLinkTransport& transport, const ServerSettings& settings,
                                              const LinkAccountLookup& lookup, const std::string& challenge)
{
    Result result;
    result.clientType = settings.clientType;
    result.challenge = challenge;
    Send(transport, ChallengeMessage(challenge));

    Received r = ReceiveMessage(transport);
    if (!r.gotLength)
        Fail(kNoResponse, "No response from client to challenge");
    Login login;
    // A login cut short, or too short to hold its fixed part, is not read on.
    if (r.body.size() < r.announced || !ParseLogin(r.body, login))
        Fail(kProtocolError, "Bad Protocol");

    // A server set to type 2 adopts type 3 when the client announces it, and the version check
    // below then follows the adopted type.
    if (login.clientType != result.clientType) {
        if (result.clientType == kClientAdministration && login.clientType == kClientAdministration3)
            result.clientType = kClientAdministration3;
        else
            Refuse(transport, kWrongClientType, "Wrong client type");
    }

    // How strict the check is depends on the type. A login with version 1, 7 passes as type 3
    // (major only), fails as type 2 (both must match), and a TCP mapping is not checked at all.
    bool versionOk = true;
    if (result.clientType == kClientAdministration3)
        versionOk = login.version1 == kVersionMajor;
    else if (result.clientType != kClientTcpMapping)
        versionOk = login.version1 == kVersionMajor && login.version2 == kVersionMinor;
    if (!versionOk)
        Fail(kWrongVersion, "Wrong protocol version");

    // The client states its own local port in the login. A relay or address translation that
    // changes the source port makes the two differ. The comparison is on the full 32 bits, so a
    // stated port above 65535 never matches.
    if (settings.requireDirect && login.port != transport.PeerPort())
        Refuse(transport, kPortMismatch, "Port mismatch disallowed - direct connection required");

    if (login.command != kCommandLogin)
        Fail(kProtocolError, "Wrong command");
    // The user name and digest must each end inside the message.
    if (!login.namesComplete)
        Fail(kProtocolError, "Bad Protocol");

    if (settings.serverUserMode == kFixedUser) {
        if (login.userName != settings.userName)
            Refuse(transport, kWrongUserName, "Wrong username");
        result.userName = settings.userName;
        result.password = settings.password;
    } else {
        result.userName = login.userName;
        if (result.userName.empty())
            Refuse(transport, kNoUserName, "No username given");
        // An empty lookup counts as finding nobody. Only a missing value means no account; an
        // account with an empty password is still found and goes on to the digest check.
        std::optional<std::string> password = lookup ? lookup(result.userName) : std::nullopt;
        if (!password)
            Refuse(transport, kNoSuchUser, "No such user");
        result.password = std::move(*password);
    }

    // Recomputes the digest from this end's copy of the password, so the password itself never
    // travels. The challenge must come first, exactly as Client joins the two.
    if (CMD5::DigestTextOf(challenge + result.password) != login.digest)
        Refuse(transport, kFailedPassword, "User " + result.userName + " failed password");

    // Result is returned only after the verdict has gone out; if this send raises, the login fails
    // on this end too.
    Send(transport, VerdictMessage(kAccepted));
    return result;
}

CLinkHandshake::Result CLinkHandshake::Client(CLinkTransport& transport, std::uint8_t clientType,
                                              const std::string& userName, const std::string& password)
{
    // Refused before the server hears anything: a name the login cannot
    // carry whole (the digest text takes up to 32 bytes, depending on the
    // challenge), or one a NUL would cut short.
    if (userName.size() > kMaxUserName)
        Fail(0, kUserNameTooLongText);
    if (userName.find('\0') != std::string::npos)
        Fail(0, "User name not valid for the link login (it contains a NUL)");

    Result result;
    result.clientType = clientType;
    result.userName = userName;
    result.password = password;

    Received challenge = ReceiveMessage(transport);
    if (!challenge.gotLength)
        Fail(kNoResponse, "No response from server");
    // A challenge must at least reach its message byte.
    if (challenge.body.size() < challenge.announced || challenge.body.size() < 4)
        Fail(kProtocolError, "Protocol error");
    // The client insists on both version numbers whatever its type, unlike the server.
    if (challenge.body[0] != kVersionMajor || challenge.body[1] != kVersionMinor)
        Fail(kWrongVersion, "Wrong protocol version");
    if (challenge.body[3] != kMessageChallenge)
        Fail(kProtocolError, "Wrong response");
    // Offset 4 is past the two versions, the zero and the message byte.
    std::size_t at = 4;
    if (!TakeText(challenge.body, at, result.challenge))
        Fail(kProtocolError, "Protocol error");

    std::string digest = CMD5::DigestTextOf(result.challenge + password);
    // This cannot overflow the length byte: the longest name and digest give 213 + 32 + 10 = 255.
    Send(transport, LoginMessage(clientType, transport.LocalPort(), userName, digest));

    Received verdict = ReceiveMessage(transport);
    if (!verdict.gotLength)
        Fail(kNoResponse, "No response from server");
    if (verdict.body.size() < verdict.announced || verdict.body.size() < 4)
        Fail(kProtocolError, "Bad Protocol");
    if (verdict.body[0] != kVersionMajor || verdict.body[1] != kVersionMinor)
        Fail(kWrongVersion, "Wrong protocol version");
    // Anything but 4 is raised as the error code, even a value outside the Code list.
    if (verdict.body[3] != kAccepted)
        throw X1SocketException(verdict.body[3]);
    return result;
}
