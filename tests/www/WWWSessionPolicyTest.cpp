// The web proxy and the policy around a request: the request filters of the
// service's access right (which read the WWW session's values and request
// headers), and a request handed over by another session on its connection.
#include "WWWSessionTestBed.h"

#include "policy/Recipient.h"
#include "policy/RequestCriterion.h"
#include "policy/RequestFilter.h"
#include "policy/Right.h"
#include "remote/PXDataObject.h"
#include "www/WWWSession.h"

#include <gtest/gtest.h>

namespace {

// The tests compare the whole answer with this text, so a change to the page's wording or line
// ends has to be made here too.
const std::string kAccessDenied = "HTTP/1.0 403 Access Denied\r\n\r\n<HTML><HEAD><TITLE>Access Denied</TITLE></HEAD>\r\n"
                                  "<BODY><H1>Access Denied</H1><P><P>You do not have sufficient rights for access to "
                                  "this resource\r\n</BODY></HTML>\r\n";

// Builds one condition on the heap for RestrictRequests to put into its filter. The header name is
// needed only where the variable is looked up by name, as with User-Agent below.
CRequestCriterion* Criterion(std::uint32_t variable, std::uint32_t comparison, const std::string& text,
                             const std::string& header = {})
{
    auto* c = new CRequestCriterion();
    c->m_DataIndex = variable;
    c->m_Comparison = comparison;
    c->m_VariableName = header;
    c->m_Value.SetText(text);
    return c;
}

class WWWPolicy : public WWWServiceFixture {
protected:
    // Everybody, for requests whose every criterion holds.
    void RestrictRequests(std::vector<CRequestCriterion*> criteria)
    {
        CRight& right = www_->GetAccessRights();
        // With the default rights left in, a client could be let through without meeting the
        // criteria. The recipient added below is then the only way in.
        right.SetIncludeDefaultRights(0);
        auto* recipient = new CRecipient();
        recipient->m_SpecifyRequest = 1;
        auto* filter = new CRequestFilter();
        for (CRequestCriterion* c : criteria)
            filter->AddCriterion(c);
        recipient->m_RequestFilter.AddFilter(filter);
        right.AddRecipient(recipient);
    }
};

TEST_F(WWWPolicy, RequestFiltersSeeTheParsedRequest)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("allowed"); });
    StartWWW();
    // This has to follow StartWWW, which creates the service whose right is changed. The expected
    // URL is built at run time because the server's port differs from run to run.
    RestrictRequests({
        Criterion(12, CRequestCriterion::kEquals, "HTTP"),
        Criterion(13, CRequestCriterion::kEquals, "GET"),
        Criterion(14, CRequestCriterion::kContains, "/open"),
        Criterion(15, CRequestCriterion::kBeginsWith, "127.0.0.1:" + std::to_string(server.Port()) + "/"),
        Criterion(17, CRequestCriterion::kIsEmpty, ""),
        Criterion(18, CRequestCriterion::kEquals, "good", "User-Agent"),
    });
    const std::string good = "User-Agent: good\r\n";
    EXPECT_EQ(BodyOf(Exchange(ProxyGet(server.Port(), "/open/x", good))), "allowed");
    struct Case {
        const char* what;
        std::string request;
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    // Each row breaks a single criterion and meets the others, so a refusal shows that this one
    // was checked and that all of them must hold together.
    const Case refused[] = {
        {"path", ProxyGet(server.Port(), "/closed", good)},
        {"query", ProxyGet(server.Port(), "/open?x=1", good)},
        {"header", ProxyGet(server.Port(), "/open", "User-Agent: bad\r\n")},
        {"no header", ProxyGet(server.Port(), "/open")},
        {"method", "HEAD " + base + "/open HTTP/1.0\r\n" + good + "\r\n"},
    };
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Exchange(k.request), kAccessDenied);
    }
    // Only the first, allowed request reached the origin; the five refused ones were answered by
    // the proxy itself.
    EXPECT_EQ(server.Count(), 1u);
    // Logged as requested first, then as a failed authorisation.
    EXPECT_TRUE(WaitForLog("\tRequested:\thttp://127.0.0.1:" + std::to_string(server.Port()) + "/closed\r\n")) << Log();
    EXPECT_TRUE(WaitForLog("http://127.0.0.1:" + std::to_string(server.Port()) + "/closed\r\n")) << Log();
}

TEST_F(WWWPolicy, AClientWithoutTheRightGetsThePageBeforeItsRequestIsRead)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("never"); });
    StartWWW();
    www_->GetAccessRights().SetIncludeDefaultRights(0); // nobody
    bool closed = false;
    // The request is well formed, so the refusal comes from the right alone. The proxy must also
    // close the connection, and the origin must see nothing.
    EXPECT_EQ(Exchange(ProxyGet(server.Port(), "/"), &closed), kAccessDenied);
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.Count(), 0u);
}

TEST_F(WWWPolicy, PostTextIsAVariableToo)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("posted"); });
    StartWWW();
    // The text differs in case from the body let=me&x and still has to match. Both requests below
    // use the same URL and method, so only their bodies can decide the outcome, and the proxy has
    // to read the body before it answers.
    RestrictRequests({Criterion(16, CRequestCriterion::kContains, "LET=ME")});
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/form";
    EXPECT_EQ(BodyOf(Exchange("POST " + url + " HTTP/1.0\r\nContent-Length: 8\r\n\r\nlet=me&x")), "posted");
    EXPECT_EQ(Exchange("POST " + url + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nother"), kAccessDenied);
}

TEST_F(WWWPolicy, AHandedOverRequestKeepsItsNumberAndItsFirstBytes)
{
    RecordingServer server([](const std::string&) { return RecordingServer::Ok("handed over"); });
    CTestService& service = StartService(
        "Handover",
        [&](CTestService& s) {
            s.m_NonProxyRequestAction = CWWWService::kNonProxyFixedHost;
            s.m_NonProxyRequestHost = "127.0.0.1";
            s.m_NonProxyRequestPort = server.Port();
        },
        [](px::SOCKET handle) -> CTCPSession* {
            // The number and the first bytes are set before the session is returned to the
            // service, so that GET /handed is in place ahead of whatever the socket delivers.
            auto* session = new CWWWSession(handle);
            session->SetSessionNumber(4242);
            session->HandOverRequestBytes("GET /handed");
            return session;
        });
    px::SOCKET c = Connect(service);
    // The client sends only the remainder. Joined to the handed-over bytes it reads GET /handed
    // HTTP/1.0, followed by one header.
    SendText(c, " HTTP/1.0\r\nX-Rest: from the socket\r\n\r\n");
    EXPECT_EQ(BodyOf(RecvUntilClosed(c, kWait)), "handed over");
    ASSERT_EQ(server.Count(), 1u);
    // The origin gets the path without scheme and host. The client's header comes first, then the
    // Host the proxy supplied from the fixed host and port, then Connection: close.
    EXPECT_EQ(server.Requests()[0], "GET /handed HTTP/1.0\r\nX-Rest: from the socket\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.Port()) + "\r\nConnection: close\r\n\r\n");
    // The log is polled, since the line may reach the file later than the answer reaches the
    // client.
    std::vector<std::string> lines = LogLinesWhen(LogPath("Handover"), [](const std::string& log) {
        return Contains(log, "\tRequested:\t");
    });
    bool found = false;
    // The session number is written with ten digits, so 4242 is searched as 0000004242, and the
    // logged URL carries the fixed host that the request lacked.
    for (const std::string& line : lines)
        found = found || (Contains(line, "\t0000004242\tRequested:\thttp://127.0.0.1:"));
    EXPECT_TRUE(found);
}

} // namespace
