// The accepting end of the link login fed arbitrary client bytes. Whatever
// arrives, the handshake ends with an accepted login or an X1SocketException
// of its table, never reads out of bounds, and sends only the challenge and
// at most one well-formed verdict.
//
// Input: one byte choosing the server's configuration, one byte for the
// port check, then what the client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/LinkHandshake.h"
#include "net/MD5.h"
#include "net/X1SocketException.h"
#include "tests/support/MemoryTransport.h"

namespace {

std::optional<std::string> Accounts(const std::string& name)
{
    if (name == "bob")
        return std::string("secret");
    if (name == "a")
        return std::string();
    return std::nullopt;
}

bool KnownCode(int code)
{
    return code == 0 || code == 100 || code == 101 || code == 102 || (code >= 105 && code <= 110);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    CLinkHandshake::ServerSettings settings;
    settings.clientType = static_cast<std::uint8_t>(1 + (data[0] & 3)); // 1 to 4
    settings.requireDirect = (data[0] & 4) != 0;
    settings.serverUserMode = (data[0] & 8) ? 1 : 0;
    if (settings.serverUserMode == 1) {
        settings.userName = "bob";
        settings.password = "secret";
    }
    MemoryTransport transport(std::vector<std::uint8_t>(data + 2, data + size));
    transport.peerPort = static_cast<std::uint16_t>(data[1]);

    const std::string challenge = "1234";
    const std::vector<std::uint8_t> challengeMessage = CLinkHandshake::ChallengeMessage(challenge);
    bool accepted = false;
    try {
        CLinkHandshake::Result r = CLinkHandshake::Server(transport, settings, &Accounts, challenge);
        accepted = true;
        // Accepted only with the right digest for the user it names.
        std::optional<std::string> password =
            settings.serverUserMode == 1 ? std::optional<std::string>(settings.password) : Accounts(r.userName);
        if (!password || *password != r.password)
            std::abort();
    } catch (const X1SocketException& e) {
        if (!KnownCode(e.GetCode()))
            std::abort();
    }

    const std::vector<std::uint8_t>& out = transport.output;
    if (out.size() < challengeMessage.size() ||
        !std::equal(challengeMessage.begin(), challengeMessage.end(), out.begin()))
        std::abort();
    std::size_t rest = out.size() - challengeMessage.size();
    if (rest != 0 && rest != 5)
        std::abort();
    if (accepted && (rest != 5 || out.back() != 4))
        std::abort();
    return 0;
}
