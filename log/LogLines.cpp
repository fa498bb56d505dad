/*
 * Builds the text of service, session and audit log lines from a kind and its fields. The three
 * line builders first pass each text through Clean, then pick a printf form by kind and print it
 * with Line, which cuts the result to kMaxLogText without losing its terminator. An unlisted kind
 * gives an empty string. Callers with a format of their own use the FormatLogText family, which
 * shares the same printing helper but does no cleaning. Nothing here keeps state between calls.
 */
#include "log/LogLines.h"

#include <cstdio>
#include <vector>

namespace {

// Replaces what would break the line or field structure of a log file: every
// control character (TAB included, since fields are tab-separated), DEL, and
// the UTF-8 forms of NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH
// SEPARATOR (U+2029), which readers of UTF-8 text take as line ends. A
// multi-byte sequence becomes one blank.
std::string Clean(std::string_view text)
{
    // Bounds the work on oversized input: of a 5000-byte text only the first 2047 bytes are looked
    // at. The finished line is cut again later, since several full-length fields together still
    // exceed the limit.
    text = text.substr(0, kMaxLogText);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7F) {
            out += ' ';
        } else if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += ' ';
            // Skips the second byte of the pair, so C2 85 gives one blank. A C2 at the very end of
            // the text fails the bounds test above and is copied as it is.
            i += 1;
        } else if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += ' ';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Prints into a stack buffer first and goes to the heap only when the reported length does not
// fit. The caller's args may be used up afterwards, so it must not read them again.
std::string VPrint(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));
std::string VPrint(const char* format, std::va_list args)
{
    // The first vsnprintf consumes the list it is given; working on a copy leaves args intact for
    // the second pass.
    std::va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    // n leaves out the closing NUL, so 511 characters still fit the 512-byte buffer, while 512
    // take the second pass with a 513-byte one.
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

// A whole line from its form; cut afterwards so the terminator survives.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string line = VPrint(format, args);
    va_end(args);
    CutLogLine(line);
    return line;
}

} // namespace

std::string ClientTextForLog(std::string_view text)
{
    // Replaces byte for byte, so the length stays the same and UTF-8 sequences pass unchanged.
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    return out;
}

std::string VFormatLogText(const char* format, std::va_list args)
{
    std::string text = VPrint(format, args);
    // A plain cut that ignores a line end, unlike CutLogLine: this text is a message, not a whole
    // line.
    if (text.size() > kMaxLogText)
        text.resize(kMaxLogText);
    return text;
}

std::string VFormatLogLine(const char* format, std::va_list args)
{
    std::string line = VPrint(format, args);
    CutLogLine(line);
    return line;
}

std::string FormatLogText(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string text = VFormatLogText(format, args);
    va_end(args);
    return text;
}

void CutLogLine(std::string& line)
{
    if (line.size() <= kMaxLogText)
        return;
    // Must be tested before the resize, which drops the old ending. A 3000-byte line ending in CR
    // LF becomes 2045 bytes of text plus the two, 2047 in all.
    const bool terminated = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
    if (terminated) {
        line.resize(kMaxLogText - 2);
        line += "\r\n";
    } else {
        line.resize(kMaxLogText);
    }
}

std::string LogTimeText(const std::tm& localTime)
{
    char buf[128];
    // strftime returns 0 when the text does not fit, which makes the result empty.
    std::size_t n = std::strftime(buf, sizeof buf, "%c", &localTime);
    return std::string(buf, n);
}

std::string ServiceEventLine(std::string_view time, std::uint32_t kind, std::string_view message)
{
    // The cleaned copies are named so that their c_str() pointers stay valid through the call to
    // Line. Clean also turns NUL bytes into blanks, so %s cannot stop early inside a text.
    const std::string t = Clean(time), m = Clean(message);
    // kind is one single bit, not a mask: 1 + 2 = 3 matches no case and gives an empty string.
    switch (kind) {
    case ServiceLogKind::ConfigurationChanged:
        return Line("%s\tConfiguration changed\t%s\r\n", t.c_str(), m.c_str());
    case ServiceLogKind::ServiceMessage:
        return Line("%s\t%s\r\n", t.c_str(), m.c_str());
    case ServiceLogKind::Error:
        return Line("%s\tError:\t%s\r\n", t.c_str(), m.c_str());
    default:
        return {};
    }
}

std::string SessionEventLine(std::string_view time, std::uint32_t kind,
                             const SessionLogFields& s, std::string_view message)
{
    const std::string t = Clean(time), c = Clean(s.client), u = Clean(s.user);
    const std::string d = Clean(s.description), m = Clean(message);
    // Printed with ten digits and leading zeros, so 42 appears as 0000000042 and the column keeps
    // its width for every 32-bit number.
    const unsigned n = s.number;
    switch (kind) {
    case ServiceLogKind::FailedAuthorisation:
        return Line("%s\t%s\t%s\t%010u\tFailed authorisation:\t%s\r\n", t.c_str(), c.c_str(), u.c_str(), n, m.c_str());
    case ServiceLogKind::Created:
        // Created and Requested lines take the session's description and ignore message; the other
        // forms with a closing text take message.
        return Line("%s\t%s\t%s\t%010u\tCreated:\t%s\r\n", t.c_str(), c.c_str(), u.c_str(), n, d.c_str());
    case ServiceLogKind::Requested:
        return Line("%s\t%s\t%s\t%010u\tRequested:\t%s\r\n", t.c_str(), c.c_str(), u.c_str(), n, d.c_str());
    case ServiceLogKind::Traffic:
        // Uses only the counters. Sent 10, received 20, with 0 and 0 on the server side after 5
        // seconds, ends in "10", "20", "0", "0" and "5s", separated by tabs.
        return Line("%s\t%s\t%s\t%010u\tTraffic\t %u\t%u\t%u\t%u\t%us\r\n", t.c_str(), c.c_str(), u.c_str(), n,
                    s.bytesToClient, s.bytesFromClient, s.bytesToServer, s.bytesFromServer, s.elapsedSeconds);
    case ServiceLogKind::Terminated:
        return Line("%s\t%s\t%s\t%010u\tTerminated %s\r\n", t.c_str(), c.c_str(), u.c_str(), n, m.c_str());
    case ServiceLogKind::Error:
        return Line("%s\t%s\t%s\t%010u\tError:\t%s\r\n", t.c_str(), c.c_str(), u.c_str(), n, m.c_str());
    case ServiceLogKind::Debug:
        return Line("%s\t%s\t%s\t%010u\tDebug:\t%s\r\n", t.c_str(), c.c_str(), u.c_str(), n, m.c_str());
    default:
        return {};
    }
}

std::string UserAuditLine(std::string_view time, std::uint32_t kind, const SessionLogFields& s,
                          std::string_view message)
{
    // There is no user field in these lines, so s.user is not read.
    const std::string t = Clean(time), c = Clean(s.client);
    const std::string d = Clean(s.description), m = Clean(message);
    const unsigned n = s.number;
    // The kinds are AuditLogKind values, numbered differently from the service log's: 4 is
    // PlainText here but Created in SessionEventLine, so the two sets must not be mixed.
    switch (kind) {
    case AuditLogKind::LoggedIn:
        return Line("%s\t%s\t%010u\tLogged in\r\n", t.c_str(), c.c_str(), n);
    case AuditLogKind::LoggedOut:
        return Line("%s\t%s\t%010u\tLogged out\r\n", t.c_str(), c.c_str(), n);
    case AuditLogKind::PlainText:
        return Line("%s\t%s\t%010u\t%s\r\n", t.c_str(), c.c_str(), n, m.c_str());
    case AuditLogKind::FailedAuthorisation:
        return Line("%s\t%s\t%010u\tFailed authorisation:\t%s\r\n", t.c_str(), c.c_str(), n, m.c_str());
    case AuditLogKind::Created:
        return Line("%s\t%s\t%010u\tCreated\t%s\r\n", t.c_str(), c.c_str(), n, d.c_str());
    case AuditLogKind::Requested:
        return Line("%s\t%s\t%010u\tRequested\t%s\r\n", t.c_str(), c.c_str(), n, d.c_str());
    case AuditLogKind::Traffic:
        return Line("%s\t%s\t%010u\tTraffic\t %u\t%u\t%u\t%u\t%us\r\n", t.c_str(), c.c_str(), n,
                    s.bytesToClient, s.bytesFromClient, s.bytesToServer, s.bytesFromServer, s.elapsedSeconds);
    case AuditLogKind::Terminated:
        return Line("%s\t%s\t%010u\tTerminated %s\r\n", t.c_str(), c.c_str(), n, m.c_str());
    default:
        return {};
    }
}
