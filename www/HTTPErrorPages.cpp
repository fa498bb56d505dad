/*
 * Builds complete HTTP/1.0 answers as strings. Each error page is a constant that pairs registry
 * value names with default texts; ReadErrorTexts resolves such a page into three strings, and
 * FormatErrorPage sets them into the answer. The two steps are separate, so a caller can work with
 * the texts before they are formatted. Escaping belongs to the first step and is done only for
 * text supplied by the caller.
 */
#include "www/HTTPErrorPages.h"

#include "config/RegistryAccess.h"

namespace HTTPErrorPages {

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this source file.
const char* const kKey = "ErrorStrings\\HTTP";

const HTTPErrorPage MalformedRequest = {"MalformedRequestStatus", "400 Malformed Request",
                                        "MalformedRequestTitle",  "Browser Error",
                                        "MalformedRequestDescription", "Your Browser sent a malformed request"};
// Shares its title and description values with AccessDenied, so changing either of those registry
// texts changes both pages. Only the status line is separate.
const HTTPErrorPage RequestDenied = {"RequestDeniedStatus", "401 Request denied", "AccessDeniedTitle", "Access Denied",
                                     "AccessDeniedDescription",
                                     "You do not have sufficient rights for access to this resource"};
const HTTPErrorPage AccessDenied = {"AccessDeniedStatus", "403 Access Denied", "AccessDeniedTitle", "Access Denied",
                                    "AccessDeniedDescription",
                                    "You do not have sufficient rights for access to this resource"};
const HTTPErrorPage FileAccessDenied = {"FileAccessDeniedStatus", "403 Access Denied", "FileAccessDeniedTitle",
                                        "Access Denied", "FileAccessDeniedDescription",
                                        "File not found or access denied"};
const HTTPErrorPage AnonymousAccessDenied = {"AnonymousAccessDeniedStatus", "403 Anonymous Access Denied",
                                             "AnonymousAccessDeniedTitle", "Access Denied",
                                             "AnonymousAccessDeniedDescription", "Anonymous Access Denied"};
// The null descriptionValue makes ReadErrorTexts use the caller's detail instead of a registry
// text.
const HTTPErrorPage SocketError = {"SocketErrorStatus", "500 Internal Server Error", "SocketErrorTitle",
                                   "Socket Error", nullptr, nullptr};
// The number is part of a fixed text and does not follow a change of the limit itself.
const HTTPErrorPage ResponseTooLarge = {"ResponseTooLargeStatus", "500 Internal Server Error",
                                        "ResponseTooLargeTitle", "Server Error", "ResponseTooLargeDescription",
                                        "The server sent a response head larger than 65536 bytes"};
const HTTPErrorPage NoResponse = {"NoResponseStatus", "502 No Response", "NoResponseTitle", "Server Error",
                                  "NoResponseDescription", "The server closed the connection without a response"};
const HTTPErrorPage ProtocolError = {"ProtocolErrorStatus", "501 Protocol not supported", "ProtocolErrorTitle",
                                     "Protocol Error", "ProtocolErrorDescription",
                                     "Only HTTP, FTP and SSL are currently supported"};
const HTTPErrorPage GatewayTimeout = {"GatewayTimeoutStatus", "504 Gateway Timeout", "GatewayTimeoutTitle",
                                      "FTP Error", "GatewayTimeoutDescription", "FTP Session has timed out"};

} // namespace HTTPErrorPages

HTTPErrorTexts ReadErrorTexts(const HTTPErrorPage& page, const std::string& detail)
{
    HTTPErrorTexts texts;
    texts.status = ReadText(HTTPErrorPages::kKey, page.statusValue, page.status);
    texts.title = ReadText(HTTPErrorPages::kKey, page.titleValue, page.title);
    // Registry texts are taken as they are, so they may contain markup. The detail is plain text
    // and is escaped here; for pages with a description of their own it is ignored.
    if (page.descriptionValue != nullptr)
        texts.description = ReadText(HTTPErrorPages::kKey, page.descriptionValue, page.description);
    else
        texts.description = HTMLEscape(detail);
    return texts;
}

std::string FormatErrorPage(const std::string& status, const std::string& title, const std::string& description)
{
    // Nothing is escaped here: title and description must already be HTML, and status must hold
    // code and reason, such as "403 Access Denied". No Content-Length is sent, so the end of the
    // body is marked by closing the connection.
    std::string page = "HTTP/1.0 " + status + "\r\n\r\n<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" +
                       title + "</H1><P><P>" + description + "\r\n</BODY></HTML>\r\n";
    return page;
}

std::string HTMLEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands written here are not escaped again: "a<b" becomes
    // "a&lt;b". Calling it twice on the same text would give "a&amp;lt;b".
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string FormatRedirect(const std::string& url)
{
    // The url is inserted unchanged and must already be in a form that fits on one header line.
    // The blank line ends the head; no body follows.
    return "HTTP/1.0 302 Found\r\nLocation: " + url + "\r\n\r\n";
}

// A 304 answer has no body, so the blank line completes it.
const char* const kNotModifiedAnswer = "HTTP/1.0 304 Use cached copy\r\n\r\n";
