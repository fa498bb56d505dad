/*
 * Pins down the exact bytes of the log lines built by three functions, for service events, session
 * events and user audits, and of the helpers that format the time and cut long text. Each builder
 * gets a ready-made time text, a kind number and a message; the session and audit builders also
 * take the fields of one session. The expected texts therefore depend on no clock and no log file.
 * The later tests feed in oversized or hostile text and check that a call still yields one line.
 */
#include "log/LogLines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes calendar values and converts them to tm's own bases: 1999 and 12 become tm_year 99 and
// tm_mon 11. The weekday is not worked out from the date, so the caller must pass the right one (5
// is Friday).
std::tm FixedTime(int year, int mon, int mday, int wday, int h, int m, int s)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// The four byte counts all differ, so two swapped columns in a Traffic line would fail the
// comparison.
SessionLogFields Session()
{
    SessionLogFields s;
    s.client = "192.168.1.20";
    s.user = "alice";
    s.number = 42;
    s.description = "GET http://www.example.com/";
    s.bytesToClient = 1000;
    s.bytesFromClient = 200;
    s.bytesToServer = 300;
    s.bytesFromServer = 4000;
    s.elapsedSeconds = 17;
    return s;
}

const char* const T = "Fri Dec 31 23:59:58 1999";

// The same kind number means different things to different builders: 16 is Traffic for a session
// but Created for an audit. The expected text is the whole line in the service table, but only the
// part after the common head in the other two.
struct LineCase {
    std::uint32_t kind;
    const char* message;
    const char* expected; // "" = no line of that kind
};

} // namespace

TEST(LogLines, TimeIsTheCLocaleDateAndTimeForm)
{
    EXPECT_EQ(LogTimeText(FixedTime(1999, 12, 31, 5, 23, 59, 58)), T);
    // A one-digit day is padded with a space, while hours, minutes and seconds are padded with
    // zeros.
    EXPECT_EQ(LogTimeText(FixedTime(2024, 1, 5, 5, 8, 3, 9)), "Fri Jan  5 08:03:09 2024");
}

TEST(LogLines, ServiceEventForms)
{
    // Kinds are matched as whole values, not tested bit by bit: 3 combines 1 and 2 and gives no
    // line, although 1 alone does.
    const LineCase cases[] = {
        {1, "Service WWW changed", "Fri Dec 31 23:59:58 1999\tConfiguration changed\tService WWW changed\r\n"},
        {64, "Service started", "Fri Dec 31 23:59:58 1999\tService started\r\n"},
        {128, "Unable to bind", "Fri Dec 31 23:59:58 1999\tError:\tUnable to bind\r\n"},
        {2, "x", ""},
        {16, "x", ""},
        {512, "x", ""},
        {3, "x", ""},
        {0, "x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceEventLine(T, c.kind, c.message), c.expected) << "kind " << c.kind;
}

TEST(LogLines, SessionEventForms)
{
    const SessionLogFields s = Session();
    const std::string head = std::string(T) + "\t192.168.1.20\talice\t0000000042\t";
    // Where the message is "ignored", the text comes from the session's description or counters
    // instead.
    const LineCase cases[] = {
        {2, "GET http://www.example.com/", "Failed authorisation:\tGET http://www.example.com/\r\n"},
        {4, "ignored", "Created:\tGET http://www.example.com/\r\n"},
        {8, "ignored", "Requested:\tGET http://www.example.com/\r\n"},
        {16, "ignored", "Traffic\t 1000\t200\t300\t4000\t17s\r\n"},
        {32, "exit code 2", "Terminated exit code 2\r\n"},
        {128, "Caught unknown exception in CTCPSession::Run() - terminating",
         "Error:\tCaught unknown exception in CTCPSession::Run() - terminating\r\n"},
        {512, "state 3", "Debug:\tstate 3\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionEventLine(T, c.kind, s, c.message), head + c.expected) << "kind " << c.kind;
    // Refused kinds need their own loop because the table above puts the head before every
    // expected text, so it cannot express an empty line.
    for (std::uint32_t kind : {1u, 64u, 256u, 6u})
        EXPECT_EQ(SessionEventLine(T, kind, s, "x"), "") << "kind " << kind;
}

TEST(LogLines, UserAuditForms)
{
    const SessionLogFields s = Session();
    // Unlike the session head, this one has no user column.
    const std::string head = std::string(T) + "\t192.168.1.20\t0000000042\t";
    const LineCase cases[] = {
        {1, "ignored", "Logged in\r\n"},
        {2, "ignored", "Logged out\r\n"},
        {4, "List sessions", "List sessions\r\n"},
        {8, "GET http://www.example.com/", "Failed authorisation:\tGET http://www.example.com/\r\n"},
        {16, "ignored", "Created\tGET http://www.example.com/\r\n"},
        {32, "ignored", "Requested\tGET http://www.example.com/\r\n"},
        {64, "ignored", "Traffic\t 1000\t200\t300\t4000\t17s\r\n"},
        {256, "exit code 0", "Terminated exit code 0\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserAuditLine(T, c.kind, s, c.message), head + c.expected) << "kind " << c.kind;
    for (std::uint32_t kind : {128u, 512u, 0u, 3u})
        EXPECT_EQ(UserAuditLine(T, kind, s, "x"), "") << "kind " << kind;
}

TEST(LogLines, SessionNumbersAreTenDigitsWithLeadingZeros)
{
    SessionLogFields s = Session();
    // The largest 32-bit number already has ten digits, so the column keeps its width. Searching
    // with a tab on both sides rejects extra or missing digits.
    for (auto [number, text] : {std::pair<std::uint32_t, const char*>{0, "0000000000"},
                                {42, "0000000042"},
                                {4294967295u, "4294967295"}}) {
        s.number = number;
        EXPECT_NE(SessionEventLine(T, 32, s, "").find(std::string("\t") + text + "\t"), std::string::npos);
        EXPECT_NE(UserAuditLine(T, 1, s, "").find(std::string("\t") + text + "\t"), std::string::npos);
    }
}

TEST(LogLines, LongMessagesAreCutAndTheLineKeepsItsTerminator)
{
    const std::string huge(5000, 'x');
    const SessionLogFields s = Session();
    for (const std::string& line : {ServiceEventLine(T, 128, huge), SessionEventLine(T, 2, s, huge),
                                    UserAuditLine(T, 4, s, huge)}) {
        // The limit includes the closing CR and LF, so it is the message that gets shortened.
        EXPECT_EQ(line.size(), kMaxLogText);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        EXPECT_EQ(line.find('\r'), line.size() - 2);
    }
    // Exactly at the limit nothing is cut.
    std::string head = std::string(T) + "\tError:\t";
    // The head is 32 bytes (24 of time, 8 of label) and the terminator 2; this text fills exactly
    // what remains.
    std::string fits(kMaxLogText - head.size() - 2, 'y');
    EXPECT_EQ(ServiceEventLine(T, 128, fits), head + fits + "\r\n");
}

TEST(LogLines, FormatLogTextCutsAt2047Bytes)
{
    const std::string big(3000, 'z');
    EXPECT_EQ(FormatLogText("%s", big.c_str()).size(), kMaxLogText);
    EXPECT_EQ(FormatLogText("exit code %u", 7u), "exit code 7");
    // CutLogLine shortens the string in place and adds no terminator, so the last byte is still an
    // 'a'.
    std::string line = std::string(3000, 'a');
    CutLogLine(line);
    EXPECT_EQ(line.size(), kMaxLogText);
    EXPECT_EQ(line.back(), 'a');
}

TEST(LogLines, TextsFromClientsCannotStartNewLines)
{
    SessionLogFields s = Session();
    s.description = "GET /\r\nFri Dec 31 00:00:00 1999\tforged";
    std::string line = SessionEventLine(T, 8, s, "");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), line.size() - 2);
    // CR and LF each become a space, hence the two spaces here.
    EXPECT_NE(line.find("GET /  Fri Dec 31"), std::string::npos);
    // The explicit length of 3 carries the NUL into the call; a plain literal would end at it.
    std::string withNul = ServiceEventLine(T, 64, std::string_view("a\0b", 3));
    EXPECT_EQ(withNul, std::string(T) + "\ta b\r\n");
}

TEST(LogLines, TabsAndUnicodeLineBreaksInInsertedTextsAreBlanked)
{
    struct Case {
        std::string in, out;
    };
    // A line break of two or three bytes becomes a single space. The literals are split before "b"
    // because it is a hex digit and would otherwise be read as part of the escape.
    const Case cases[] = {
        {"a\tmallory\t0000000099\tb", "a mallory 0000000099 b"},
        {"a\xC2\x85" "b", "a b"},             // NEL
        {"a\xE2\x80\xA8" "b", "a b"},         // LINE SEPARATOR
        {"a\xE2\x80\xA9" "b", "a b"},         // PARAGRAPH SEPARATOR
        {"\xC2\xA0\xE2\x80\xA2\xC3\xA9", "\xC2\xA0\xE2\x80\xA2\xC3\xA9"}, // other UTF-8 stays
        {"a\xC2", "a\xC2"},                   // a sequence cut at the end stays as it is
        {"\x1b[31m\x7f", " [31m "},
    };
    SessionLogFields s = Session();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        s.description = c.in;
        s.user = c.in;
        s.client = c.in;
        // The tabs between columns survive while those inside the inserted texts do not, so
        // blanking has to happen to each text before the line is joined.
        EXPECT_EQ(SessionEventLine(T, 8, s, ""),
                  std::string(T) + "\t" + c.out + "\t" + c.out + "\t0000000042\tRequested:\t" + c.out + "\r\n");
        EXPECT_EQ(UserAuditLine(T, 4, s, c.in), std::string(T) + "\t" + c.out + "\t0000000042\t" + c.out + "\r\n");
        EXPECT_EQ(ServiceEventLine(T, 128, c.in), std::string(T) + "\tError:\t" + c.out + "\r\n");
    }
}
