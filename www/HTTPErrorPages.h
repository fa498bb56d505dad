// The engine's own HTTP answers: error pages whose status line, title and
// description are registry texts under "ErrorStrings\HTTP" (read at the
// moment of use, each with a built-in default), and the fixed answers.
#pragma once

#include <string>

struct HTTPErrorPage {
    const char* statusValue;      // registry value of the status line
    const char* status;           // its default
    const char* titleValue;
    const char* title;
    const char* descriptionValue; // null: the description is given by the caller
    const char* description;
};

namespace HTTPErrorPages {
extern const char* const kKey; // "ErrorStrings\HTTP"

extern const HTTPErrorPage MalformedRequest;      // 400, parser refused the request
extern const HTTPErrorPage RequestDenied;         // 401, ".." in a local path
extern const HTTPErrorPage AccessDenied;          // 403, the access check refused
extern const HTTPErrorPage FileAccessDenied;      // 403, local or FTP file missing or not allowed
extern const HTTPErrorPage AnonymousAccessDenied; // 403, FTP login refused
extern const HTTPErrorPage SocketError;           // 500, description: the exception text
extern const HTTPErrorPage ResponseTooLarge;      // 500, a server's response head over the limit
extern const HTTPErrorPage NoResponse;            // 502, the server closed without answering
extern const HTTPErrorPage ProtocolError;         // 501, kind not supported
extern const HTTPErrorPage GatewayTimeout;        // 504, FTP reply incomplete
} // namespace HTTPErrorPages

// The page's texts as the registry has them now. For a page whose
// description comes from the caller, detail is HTML-escaped into it.
struct HTTPErrorTexts {
    std::string status;
    std::string title;
    std::string description;
};
HTTPErrorTexts ReadErrorTexts(const HTTPErrorPage& page, const std::string& detail = {});

// "HTTP/1.0 <status>\r\n\r\n<HTML><HEAD><TITLE>..." exactly.
std::string FormatErrorPage(const std::string& status, const std::string& title, const std::string& description);

// &, <, >, " and ' as character references.
std::string HTMLEscape(const std::string& text);

// "HTTP/1.0 302 Found\r\nLocation: <url>\r\n\r\n".
std::string FormatRedirect(const std::string& url);
// "HTTP/1.0 304 Use cached copy\r\n\r\n".
extern const char* const kNotModifiedAnswer;
