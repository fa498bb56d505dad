// The WWW session's parsers on their own: request heads, response heads,
// HTTP dates and the MIME table.
#include "config/RegistryAccess.h"
#include "support/TempMachine.h"
#include "www/HTTPDate.h"
#include "www/HTTPRequestHead.h"
#include "www/HTTPResponseHead.h"
#include "www/MimeTypes.h"

#include <gtest/gtest.h>

namespace {

TEST(WWWRequestHead, FieldsOfWellFormedRequests)
{
    struct Case {
        std::string head;
        std::string method, scheme, host, port, path, query, version;
    };
    // A ? with nothing after it stays in the path, so /a? is not the same as /a. A target that
    // starts with a slash gets the scheme http and no host, h: counts as no port, and escapes such
    // as %0d%0a stay undecoded.
    const Case cases[] = {
        {"GET http://h/a/b?x=1 HTTP/1.0\r\n\r\n", "GET", "http", "h", "", "/a/b", "x=1", "HTTP/1.0"},
        {"GET http://h:8080/ HTTP/1.1\r\n\r\n", "GET", "http", "h", "8080", "/", "", "HTTP/1.1"},
        {"GET http://h HTTP/1.0\r\n\r\n", "GET", "http", "h", "", "/", "", "HTTP/1.0"},
        {"GET http://h/a? HTTP/1.0\r\n\r\n", "GET", "http", "h", "", "/a?", "", "HTTP/1.0"},
        {"CONNECT h:443 HTTP/1.0\r\n\r\n", "CONNECT", "SSL", "h", "443", "/", "", "HTTP/1.0"},
        {"GET ftp://joe:pw@f/pub HTTP/1.0\r\n\r\n", "GET", "ftp", "f", "", "/pub", "", "HTTP/1.0"},
        {"GET /index.html HTTP/1.0\r\n\r\n", "GET", "http", "", "", "/index.html", "", "HTTP/1.0"},
        // One-line requests: the line end ends the URL.
        {"GET http://h/x\r\n", "GET", "http", "h", "", "/x", "", ""},
        {"GET http://h/x?\n", "GET", "http", "h", "", "/x?", "", ""},
        {"GET http://h\r\n", "GET", "http", "h", "", "/", "", ""},
        {"GET http://h:/x HTTP/1.0\n\n", "GET", "http", "h", "", "/x", "", "HTTP/1.0"},
        {"GET http://h:65535/ HTTP/1.0\r\n\r\n", "GET", "http", "h", "65535", "/", "", "HTTP/1.0"},
        {"GET http://h/%0d%0a HTTP/1.0\r\n\r\n", "GET", "http", "h", "", "/%0d%0a", "", "HTTP/1.0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.head));
        // A fresh object for each row, so that a field the parser leaves alone shows its default
        // and not the value of the row before.
        CHTTPRequestHead r;
        ASSERT_TRUE(ParseRequestHead(k.head, r));
        EXPECT_EQ(r.method, k.method);
        EXPECT_EQ(r.scheme, k.scheme);
        EXPECT_EQ(r.serverHost, k.host);
        EXPECT_EQ(r.portText, k.port);
        EXPECT_EQ(r.path, k.path);
        EXPECT_EQ(r.query, k.query);
        EXPECT_EQ(r.version, k.version);
    }
}

TEST(WWWRequestHead, FTPUserInformation)
{
    CHTTPRequestHead withPassword;
    ASSERT_TRUE(ParseRequestHead("GET ftp://joe:pw@f:2121/ HTTP/1.0\r\n\r\n", withPassword));
    EXPECT_TRUE(withPassword.hasUserInfo);
    EXPECT_EQ(withPassword.user, "joe");
    EXPECT_EQ(withPassword.password, "pw");
    EXPECT_EQ(withPassword.port, 2121u);

    CHTTPRequestHead userOnly;
    // A name without a password is still cut from the host, although it is not stored.
    ASSERT_TRUE(ParseRequestHead("GET ftp://joe@f/ HTTP/1.0\r\n\r\n", userOnly));
    EXPECT_EQ(userOnly.user, ""); // the defaults stay
    EXPECT_EQ(userOnly.serverHost, "f");

    // Only the FTP scheme has user information.
    CHTTPRequestHead http;
    EXPECT_FALSE(ParseRequestHead("GET http://joe:pw@h/ HTTP/1.0\r\n\r\n", http));
}

TEST(WWWRequestHead, HeadersInOrderWithTheirValuesTrimmed)
{
    CHTTPRequestHead r;
    // Four entries are expected: Host, both Proxy-Connection lines (duplicates are kept apart) and
    // X-Empty with its empty value. The text after the blank line belongs to the body.
    ASSERT_TRUE(ParseRequestHead("GET http://h/ HTTP/1.0\r\nHost:   h\r\nproxy-connection: a\r\n"
                                 "Proxy-Connection: b\r\nX-Empty:\r\n\r\nignored: after the head\r\n",
                                 r));
    ASSERT_EQ(r.headers.Size(), 4u);
    EXPECT_EQ(r.headers.Find("HOST"), "h");
    EXPECT_EQ(r.headers.Find("X-Empty"), "");
    EXPECT_TRUE(r.headers.RemoveFirst("PROXY-CONNECTION"));
    EXPECT_EQ(r.headers.Find("proxy-connection"), "b"); // only the first one went
    EXPECT_FALSE(r.headers.Contains("ignored"));
}

TEST(WWWRequestHead, MalformedHeads)
{
    const std::string cases[] = {
        "",
        "GET\r\n\r\n",
        "GET nothing\r\n\r\n",
        " http://h/ HTTP/1.0\r\n\r\n",
        "GET http://h:65536/ HTTP/1.0\r\n\r\n",
        "GET http://h:65561/ HTTP/1.0\r\n\r\n", // would wrap to 25
        "GET http://h:99999999999/ HTTP/1.0\r\n\r\n",
        "GET http://h:0/ HTTP/1.0\r\n\r\n",
        "GET http://h:-1/ HTTP/1.0\r\n\r\n",
        "GET http://h/a\rb HTTP/1.0\r\n\r\n",
        "GET http://h/a\x7f HTTP/1.0\r\n\r\n",
        std::string("GET http://h/a\0b HTTP/1.0\r\n\r\n", 30),
        "GE\tT http://h/ HTTP/1.0\r\n\r\n",
        "GET http:///a HTTP/1.0\r\n\r\n",
        "CONNECT :443 HTTP/1.0\r\n\r\n",
    };
    for (const std::string& head : cases) {
        SCOPED_TRACE(testing::PrintToString(head));
        CHTTPRequestHead r;
        EXPECT_FALSE(ParseRequestHead(head, r));
    }
}

TEST(WWWRequestHead, HeadEndsPortsAndDotDotSegments)
{
    // The result is the offset just past the blank line: 14 characters of request line plus 4 for
    // two CRLFs give 18, or plus 2 for two bare LFs give 16. npos means the head is not complete
    // yet, even if just the last LF is missing.
    EXPECT_EQ(FindHeadEnd("GET / HTTP/1.0\r\n\r\nbody"), 18u);
    EXPECT_EQ(FindHeadEnd("GET / HTTP/1.0\n\nbody"), 16u);
    EXPECT_EQ(FindHeadEnd("GET / HTTP/1.0\r\nA: b\r\n"), std::string::npos);
    EXPECT_EQ(FindHeadEnd("GET / HTTP/1.0\r\n\r"), std::string::npos);

    std::uint32_t port = 0;
    EXPECT_TRUE(ParsePortText("1", port));
    EXPECT_EQ(port, 1u);
    EXPECT_TRUE(ParsePortText("080", port));
    EXPECT_EQ(port, 80u);
    // Only digits are accepted, which is stricter than strtoul: that would skip the blank, take
    // the plus sign and read 8a as 8.
    for (const char* bad : {"", "0", "65536", "123456", "8a", "+8", " 8"})
        EXPECT_FALSE(ParsePortText(bad, port)) << bad;

    // A segment counts only when it is exactly two dots, at the end of the path as well as inside
    // it, and a backslash separates segments just as a slash does.
    EXPECT_TRUE(HasDotDotSegment("/a/../b"));
    EXPECT_TRUE(HasDotDotSegment("/.."));
    EXPECT_TRUE(HasDotDotSegment("/a\\..\\b"));
    EXPECT_FALSE(HasDotDotSegment("/a/..b/c"));
    EXPECT_FALSE(HasDotDotSegment("/a/b../c"));
    EXPECT_FALSE(HasDotDotSegment("/a/./c"));
}

TEST(WWWResponseHead, StatusLineHeadersAndTheReEmittedForm)
{
    CHTTPResponseHead r;
    ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length:  5\r\nConnection: keep-alive\r\nX: y\r\n\r\n", r);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.statusCode, 200u);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.headers.Find("content-length"), "5");
    // The Connection header received is dropped in both forms; true adds Connection: close after
    // the remaining headers, which keep their order and spelling.
    EXPECT_EQ(FormatResponseHead(r, true), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(FormatResponseHead(r, false), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\n\r\n");

    CHTTPResponseHead shortCode;
    ParseResponseHead("HTTP/1.0 42\n\n", shortCode);
    EXPECT_EQ(shortCode.statusCode, 42u);
    // The code is padded to three places, so 42 becomes a blank and 42, and the blank before the
    // reason is written even though the reason is empty.
    EXPECT_EQ(FormatResponseHead(shortCode, false), "HTTP/1.0  42 \r\n\r\n");

    CHTTPResponseHead garbage;
    // Text without a status line leaves the code at 0, which is how a caller can tell.
    ParseResponseHead("nonsense", garbage);
    EXPECT_EQ(garbage.statusCode, 0u);
}

TEST(WWWHTTPDate, TheThreeFormsAreGMT)
{
    std::int64_t t = 0;
    // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "sun, 06 NOV 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(ParseHTTPDate(text, t));
        EXPECT_EQ(t, 784111777);
    }
    EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Two-digit years fall in either century: 94 above is 1994, 01 here is 2001. Both long weekday
    // names come back in their short form.
    ASSERT_TRUE(ParseHTTPDate("Monday, 01-Jan-01 00:00:00 GMT", t));
    EXPECT_EQ(FormatHTTPDate(t), "Mon, 01 Jan 2001 00:00:00 GMT");
    // Short texts and fields out of range do not parse (and are not read past).
    for (const char* text : {"", "Sun", "Sun,", "Sun, 06 Nov", "Sun Nov  6 08:49", "Sun, 06 Xyz 1994 08:49:37 GMT",
                             "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                             "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 06 Nov 3001 08:49:37 GMT",
                             "Sun, aa Nov 1994 08:49:37 GMT", "Sunday, 06-November-94"})
        EXPECT_FALSE(ParseHTTPDate(text, t)) << text;
}

TEST(WWWMimeTypes, BuiltInTableAndRegistryOverrides)
{
    // Nothing has been written to MimeTypes yet, so the first table sees the built-in types alone;
    // the overrides have to stay below it.
    TempMachine machine;
    struct Case {
        const char* path;
        const char* type;
    };
    // Extensions ignore case except for Z, where only the capital means compress. A dot in a
    // directory name is no extension, so /d.ir/file is text/plain, while the bare dot in /x. leads
    // to the unknown type.
    const Case cases[] = {
        {"/a.htm", "text/html"},       {"/A.HTML", "text/html"},          {"/", "text/html"},
        {"/dir/", "text/plain"},       {"/x.Z", "application/x-compress"}, {"/x.z", "application/unknown"},
        {"/x.gz", "application/x-gzip"}, {"/x.GZ", "application/x-gzip"},   {"/x.png", "image/x-png"},
        {"/x.bmp", "image/x-MS-bmp"},  {"/x.mp2v", "video/x-mpeg2"},      {"/x.vdo", "video/vdo"},
        {"/x.ram", "audio/x-pn-realaudio"}, {"/d.ir/file", "text/plain"}, {"/x.", "application/unknown"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(GetMimeType(k.path), k.type) << k.path;

    // Values are named by the extension without its dot, and the next lookup already sees them.
    // NoExtension replaces text/plain and DefaultMimeType replaces application/unknown.
    WriteText("MimeTypes", std::string("gif"), std::string("image/x-mine"));
    WriteText("MimeTypes", std::string("NoExtension"), std::string("text/x-none"));
    WriteText("MimeTypes", std::string("DefaultMimeType"), std::string("application/x-other"));
    EXPECT_EQ(GetMimeType("/a.gif"), "image/x-mine");
    EXPECT_EQ(GetMimeType("/dir/"), "text/x-none");
    EXPECT_EQ(GetMimeType("/x.z"), "application/x-other");
    // The root path keeps its own type: NoExtension does not reach it, although /dir/ above
    // changed.
    EXPECT_EQ(GetMimeType("/"), "text/html");
}

} // namespace
