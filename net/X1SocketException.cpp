/*
 * Turns a numeric code into a finished text while the exception is being built, so a later read
 * returns the stored string without going back to the registry.
 */
#include "net/X1SocketException.h"

#include "config/RegistryAccess.h"

#include <cstdio>

const char* const X1SocketException::kOverrideKey = "ErrorStrings\\SocketErrors";

namespace {

const char* BuiltInText(int code)
{
    switch (code) {
    case 0: return "You should never get this error";
    case 10022: return "Could not connect to remote host";
    case 10050: return "Remote Network Down";
    case 10051: return "Remote Network Unreachable";
    case 10053: return "Timed Out";
    case 10054: return "Connection Reset by Remote Host";
    case 10055: return "Out of buffers";
    case 10060: return "Connection to Remote Host timed out";
    case 10061: return "Connection refused by Remote Host";
    case 10065: return "Host unreachable";
    default: return nullptr;
    }
}

} // namespace

X1SocketException::X1SocketException(int code) : X1SocketException(code, TextForCode(code)) {}

// The base class takes its copy before the move empties text, because bases are initialised ahead
// of members.
X1SocketException::X1SocketException(int code, std::string text)
    : px::Exception(text), m_code(code), m_text(std::move(text))
{
}

std::string X1SocketException::TextForCode(int code)
{
    char name[16];
    // The cast makes a negative code a large decimal, so -1 is looked up as "4294967295"; ten
    // digits and the terminator fit the buffer.
    std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(code));
    std::string text = ReadText(kOverrideKey, name, "");
    // An override that is present but empty counts as absent, so it cannot blank out an error.
    if (!text.empty())
        return text;
    if (const char* builtIn = BuiltInText(code))
        return builtIn;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "Socket Error %i", code);
    return fallback;
}

std::string X1SocketException::LayerText(const char* valueName, const char* defaultText)
{
    std::string text = ReadText(kOverrideKey, valueName, "");
    return text.empty() ? std::string(defaultText) : text;
}
