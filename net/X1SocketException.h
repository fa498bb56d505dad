// The one socket error of the engine: a numeric code and a display text.
//
// The code is a Windows Sockets error number (10000 and up), a link handshake
// code (100-110), or 0 for errors of the socket layer itself. Without a text
// of its own the text comes from the registry override named by the code in
// decimal under "ErrorStrings\SocketErrors" (read now, when the error occurs),
// else from the built-in table, else "Socket Error <code>".
#pragma once

#include "platform/Exceptions.h"

#include <cstdint>
#include <string>

class X1SocketException : public px::Exception {
public:
    explicit X1SocketException(int code);
    X1SocketException(int code, std::string text);

    int GetCode() const { return m_code; }
    const std::string& GetText() const { return m_text; }
    std::string GetErrorMessage() const override { return m_text; }

    // The key below the product root that holds every socket error text override.
    static const char* const kOverrideKey; // "ErrorStrings\SocketErrors"

    // The text for a code as a raiser without a text of its own gets it.
    static std::string TextForCode(int code);
    // A layer text: the override value named valueName if present and not
    // empty, else defaultText.
    static std::string LayerText(const char* valueName, const char* defaultText);

private:
    int m_code;
    std::string m_text;
};
