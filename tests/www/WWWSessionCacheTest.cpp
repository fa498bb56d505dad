// The web proxy with its cache: what is stored, when a copy is served, the
// engine's own 304, revalidation after the check interval, and everything
// that must never be stored.
#include "WWWSessionTestBed.h"

#include "www/HTTPDate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kModified = "Sat, 01 Jan 2022 10:00:00 GMT";

// Serves "/..." with a body naming the path and the request count; answers
// 304 to a request whose If-Modified-Since is kModified.
class Origin {
public:
    Origin()
        : server_([this](const std::string& request) { return Answer(request); })
    {
    }
    std::uint16_t Port() const { return server_.Port(); }
    RecordingServer& Server() { return server_; }
    std::string contentType = "text/html";
    std::string extraHeaders;
    std::string status = "200 OK";

private:
    RecordingServer::Answer Answer(const std::string& request)
    {
        if (Contains(request, "\r\nIf-Modified-Since: " + kModified + "\r\n"))
            return RecordingServer::Answer{"HTTP/1.0 304 Not Modified\r\nDate: " + kModified + "\r\n\r\n"};
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        ++count_;
        std::string body = "body of " + path + " #" + std::to_string(count_);
        return RecordingServer::Ok(body, "Content-Type: " + contentType + "\r\nLast-Modified: " + kModified + "\r\n" +
                                             extraHeaders,
                                   status);
    }
    int count_ = 0;
    RecordingServer server_;
};

class WWWCache : public WWWServiceFixture {
protected:
    std::string Key(const std::string& path) const { return "127.0.0.1:" + std::to_string(origin_.Port()) + path; }
    std::string Get(const std::string& path, const std::string& headers = {})
    {
        return Exchange(ProxyGet(origin_.Port(), path, headers));
    }
    Origin origin_;
};

const std::regex kCachedHead(
    "^HTTP/1\\.0 200 Document Follows\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "
    "GMT\r\nServer: Pontrix Engine\r\nContent-Type: ([^\r]*)\r\nLast-Modified: ([^\r]*)\r\nContent-Length: "
    "(\\d+)\r\n\r\n");

TEST_F(WWWCache, FirstFetchIsStoredAndTheNextOneServedWithItsHeaders)
{
    StartWWW();
    std::string first = Get("/page.html");
    EXPECT_EQ(BodyOf(first), "body of /page.html #1");
    ASSERT_TRUE(cache_->Exists(Key("/page.html")));
    std::optional<CCacheEntry> entry = cache_->Lookup(Key("/page.html"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->m_ContentType, "text/html");
    EXPECT_EQ(entry->m_Size, 21u);
    std::int64_t modified = 0;
    ASSERT_TRUE(ParseHTTPDate(kModified, modified));
    EXPECT_EQ(entry->m_LastModified, static_cast<std::uint32_t>(modified)); // UTC seconds
    EXPECT_EQ(ReadWholeFile(cache_->BodyPath(*entry)), "body of /page.html #1");

    std::string second = Get("/page.html");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(second, m, kCachedHead)) << second;
    EXPECT_EQ(m[1], "text/html");
    EXPECT_EQ(m[2], kModified); // the server's text comes back unchanged
    EXPECT_EQ(m[3], "21");
    EXPECT_EQ(BodyOf(second), "body of /page.html #1");
    EXPECT_EQ(origin_.Server().Count(), 1u);
    EXPECT_EQ(cache_->Lookup(Key("/page.html"))->m_Hits.load(), 1u);
    EXPECT_TRUE(WaitForLog("Sent Cached Resource " + Key("/page.html") + " in thread")) << Log();

    // curl as a real client of a hit.
    ProgramResult r = Curl({"http://" + Key("/page.html")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "body of /page.html #1");
    EXPECT_EQ(origin_.Server().Count(), 1u);
}

TEST_F(WWWCache, IfModifiedSinceIsAnsweredByTheEngineOrPassedOn)
{
    StartWWW();
    Get("/a.html");
    ASSERT_TRUE(cache_->Exists(Key("/a.html")));

    // Equal to the stored time, fresh: the engine answers without the server.
    EXPECT_EQ(Get("/a.html", "If-Modified-Since: " + kModified + "\r\n"), "HTTP/1.0 304 Use cached copy\r\n\r\n");
    EXPECT_EQ(origin_.Server().Count(), 1u);

    // Older than the copy: the client gets the cached copy.
    std::string older = Get("/a.html", "If-Modified-Since: Fri, 01 Jan 2021 10:00:00 GMT\r\n");
    EXPECT_TRUE(std::regex_search(older, kCachedHead)) << older;
    EXPECT_EQ(origin_.Server().Count(), 1u);

    // Newer than the copy: the server is asked with the client's condition,
    // and its 304 becomes the engine's.
    origin_.Server().SetResponder([](const std::string&) {
        return RecordingServer::Answer{"HTTP/1.0 304 Not Modified\r\n\r\n"};
    });
    EXPECT_EQ(Get("/a.html", "If-Modified-Since: Sun, 01 Jan 2023 10:00:00 GMT\r\n"),
              "HTTP/1.0 304 Use cached copy\r\n\r\n");
    ASSERT_EQ(origin_.Server().Count(), 2u);
    EXPECT_TRUE(Contains(origin_.Server().Requests()[1], "\r\nIf-Modified-Since: Sun, 01 Jan 2023 10:00:00 GMT\r\n"));

    // Not cached at all: the client's condition goes to the server.
    EXPECT_EQ(Get("/other.html", "If-Modified-Since: " + kModified + "\r\n"), "HTTP/1.0 304 Use cached copy\r\n\r\n");
}

TEST_F(WWWCache, StaleCopiesAreRevalidatedAfterTheirDays)
{
    StartWWW();
    Get("/v.html");
    origin_.contentType = "image/gif";
    Get("/n.gif");
    ASSERT_TRUE(cache_->Exists(Key("/v.html")));
    ASSERT_TRUE(cache_->Exists(Key("/n.gif")));
    ASSERT_EQ(origin_.Server().Count(), 2u);

    // Three days without use: past the 2 volatile days, within the 60 others.
    std::uint32_t threeDaysAgo = static_cast<std::uint32_t>(std::time(nullptr)) - 3 * 86400;
    cache_->MarkChecked(Key("/v.html"), threeDaysAgo);
    cache_->MarkChecked(Key("/n.gif"), threeDaysAgo);

    std::string v = Get("/v.html");
    ASSERT_EQ(origin_.Server().Count(), 3u);
    EXPECT_TRUE(Contains(origin_.Server().Requests()[2], "\r\nIf-Modified-Since: " + kModified + "\r\n"))
        << origin_.Server().Requests()[2];
    EXPECT_TRUE(std::regex_search(v, kCachedHead)) << v; // the 304 served the copy
    EXPECT_EQ(BodyOf(v), "body of /v.html #1");

    std::string n = Get("/n.gif");
    EXPECT_EQ(origin_.Server().Count(), 3u);
    EXPECT_EQ(BodyOf(n), "body of /n.gif #2");

    // A revalidation answered 200 replaces the copy.
    cache_->MarkChecked(Key("/v.html"), threeDaysAgo);
    origin_.Server().SetResponder([](const std::string&) {
        return RecordingServer::Ok("changed", "Content-Type: text/html; charset=utf-8\r\n");
    });
    EXPECT_EQ(BodyOf(Get("/v.html")), "changed");
    std::optional<CCacheEntry> entry = cache_->Lookup(Key("/v.html"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(ReadWholeFile(cache_->BodyPath(*entry)), "changed");
    // A text/html type with parameters is volatile too.
    cache_->MarkChecked(Key("/v.html"), threeDaysAgo);
    Get("/v.html");
    EXPECT_EQ(origin_.Server().Count(), 5u);
}

TEST_F(WWWCache, PragmaNoCacheRefreshesTheCopy)
{
    StartWWW();
    Get("/p.html");
    EXPECT_EQ(BodyOf(Get("/p.html", "Pragma: no-cache\r\nIf-Modified-Since: " + kModified + "\r\n")),
              "body of /p.html #2");
    ASSERT_EQ(origin_.Server().Count(), 2u);
    EXPECT_FALSE(Contains(origin_.Server().Requests()[1], "If-Modified-Since")) << origin_.Server().Requests()[1];
    EXPECT_EQ(BodyOf(Get("/p.html")), "body of /p.html #2");
    EXPECT_EQ(origin_.Server().Count(), 2u);
}

TEST_F(WWWCache, NeverStored)
{
    StartWWW();
    struct Case {
        const char* what;
        std::string request;
        std::string key;
        std::string extraHeaders = {};
        std::string status = "200 OK";
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(origin_.Port());
    const Case cases[] = {
        {"query", ProxyGet(origin_.Port(), "/q.html?x=1"), Key("/q.html")},
        {"post", "POST " + base + "/post.html HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", Key("/post.html")},
        {"head", "HEAD " + base + "/head.html HTTP/1.0\r\n\r\n", Key("/head.html")},
        {"https", "GET https://127.0.0.1:" + std::to_string(origin_.Port()) + "/s.html HTTP/1.0\r\n\r\n",
         Key("/s.html")},
        {"404", ProxyGet(origin_.Port(), "/missing.html"), Key("/missing.html"), "", "404 Not Found"},
        {"authorization", ProxyGet(origin_.Port(), "/auth.html", "Authorization: Basic dTpw\r\n"), Key("/auth.html")},
        {"no-store", ProxyGet(origin_.Port(), "/ns.html"), Key("/ns.html"), "Cache-Control: no-store\r\n"},
        {"private", ProxyGet(origin_.Port(), "/pr.html"), Key("/pr.html"), "Cache-Control: private, max-age=9\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        origin_.extraHeaders = k.extraHeaders;
        origin_.status = k.status;
        std::string answer = Exchange(k.request);
        EXPECT_TRUE(Contains(answer, "body of")) << answer;
        EXPECT_FALSE(cache_->Exists(k.key));
    }
    EXPECT_EQ(cache_->EntryCount(), 0u);
}

TEST_F(WWWCache, ChunkedAndShortBodiesAreRelayedButNotStored)
{
    StartWWW();
    // A chunked answer reaches the client as it came, framing and all.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    origin_.Server().SetResponder([&](const std::string&) { return RecordingServer::Answer{chunked}; });
    EXPECT_EQ(Get("/chunked.html"),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_FALSE(cache_->Exists(Key("/chunked.html")));

    // A transfer the server dropped: fewer bytes than announced.
    origin_.Server().SetResponder([](const std::string&) {
        return RecordingServer::Answer{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'x')};
    });
    EXPECT_EQ(BodyOf(Get("/dropped.html")), std::string(60, 'x'));
    EXPECT_FALSE(cache_->Exists(Key("/dropped.html")));

    // Without a length, the server's close ends a complete body.
    origin_.Server().SetResponder([](const std::string&) {
        return RecordingServer::Answer{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close"};
    });
    EXPECT_EQ(BodyOf(Get("/close.txt")), "until close");
    EXPECT_TRUE(cache_->Exists(Key("/close.txt")));

    // A client that leaves in the middle leaves no entry.
    origin_.Server().SetResponder([](const std::string&) {
        return RecordingServer::Answer{"HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(50000, 'y'),
                                       5000};
    });
    px::SOCKET c = ConnectLoopback(ProxyPort());
    ASSERT_NE(c, px::INVALID_SOCKET);
    SendText(c, ProxyGet(origin_.Port(), "/left.html"));
    EXPECT_GE(RecvAtLeast(c, 40000, kWait).size(), 40000u);
    px::CloseSocket(c);
    // The session sees the close, or a failed send to the client: either way it ends.
    EXPECT_TRUE(StandInEngine::WaitForZero([&] { return www_->LiveSessions(); }, kWait)) << Log();
    EXPECT_FALSE(cache_->Exists(Key("/left.html")));
    // No body file is left behind either: only the one stored above and the index.
    std::optional<CCacheEntry> kept = cache_->Lookup(Key("/close.txt"));
    ASSERT_TRUE(kept);
    std::vector<std::string> files = SplitLines(RunProgram("/bin/ls", {"-1", cacheDir_}).out);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{kept->m_FileName + ".pxc", "cache.idx"}));
}

TEST_F(WWWCache, BodiesPastTheSizeLimitAreAbandonedWhileStoring)
{
    cache_->m_MaxSize = 1;
    cache_->m_AutoPurge = 0;
    StartWWW();
    const std::string big(2 * 1048576, 'z');
    origin_.Server().SetResponder([&](const std::string&) { return RecordingServer::Ok(big); });
    EXPECT_EQ(BodyOf(Get("/big.bin")).size(), big.size());
    EXPECT_FALSE(cache_->Exists(Key("/big.bin")));
    EXPECT_FALSE(cache_->StoresNew()); // without AutoPurge storing stops

    // Without a length the file goes as soon as it passes the limit.
    cache_->SetCacheOptions(CWWWCache::kStoreNew | CWWWCache::kUseCache);
    origin_.Server().SetResponder([&](const std::string&) { return RecordingServer::Answer{"HTTP/1.0 200 OK\r\n\r\n" + big}; });
    EXPECT_EQ(BodyOf(Get("/unannounced.bin")).size(), big.size());
    EXPECT_FALSE(cache_->Exists(Key("/unannounced.bin")));
    EXPECT_FALSE(cache_->StoresNew());
    EXPECT_EQ(SplitLines(RunProgram("/bin/ls", {"-1", cacheDir_}).out), (std::vector<std::string>{"cache.idx"}));
}

TEST_F(WWWCache, NonProxyRequestsOnlyWithTheirSetting)
{
    StartWWW([&](CWWWService& s) {
        s.m_NonProxyRequestAction = CWWWService::kNonProxyFixedHost;
        s.m_NonProxyRequestHost = "127.0.0.1";
        s.m_NonProxyRequestPort = origin_.Port();
    });
    Exchange("GET /np.html HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(cache_->Exists(Key("/np.html")));

    www_->Stop();
    engine_->machines.RemoveAllMachines();
    StartWWW([&](CWWWService& s) {
        s.m_NonProxyRequestAction = CWWWService::kNonProxyFixedHost;
        s.m_NonProxyRequestHost = "127.0.0.1";
        s.m_NonProxyRequestPort = origin_.Port();
        s.m_CacheNonProxyRequests = 1;
    });
    // Whatever Host the client names, the copy is the fixed host's.
    Exchange("GET /np.html HTTP/1.0\r\nHost: other.example\r\n\r\n");
    EXPECT_TRUE(cache_->Exists(Key("/np.html")));
    EXPECT_TRUE(Contains(origin_.Server().Requests().back(), "\r\nHost: " + Key("") + "\r\n"));
}

TEST_F(WWWCache, AMissingBodyFileIsFetchedAgain)
{
    StartWWW();
    Get("/gone.html");
    std::optional<CCacheEntry> entry = cache_->Lookup(Key("/gone.html"));
    ASSERT_TRUE(entry);
    ASSERT_EQ(unlink(cache_->BodyPath(*entry).c_str()), 0);
    EXPECT_EQ(BodyOf(Get("/gone.html")), "body of /gone.html #2");
    EXPECT_TRUE(WaitForLog("Cache file did not exist - downloading from server again")) << Log();

    // The same during a revalidation: asked again without the cache's condition.
    entry = cache_->Lookup(Key("/gone.html"));
    ASSERT_TRUE(entry);
    cache_->MarkChecked(Key("/gone.html"), static_cast<std::uint32_t>(std::time(nullptr)) - 3 * 86400);
    ASSERT_EQ(unlink(cache_->BodyPath(*entry).c_str()), 0);
    EXPECT_EQ(BodyOf(Get("/gone.html")), "body of /gone.html #3");
    EXPECT_TRUE(WaitForLog("Cache file does not exist - downloading server copy")) << Log();
    std::vector<std::string> requests = origin_.Server().Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(Contains(requests[2], "If-Modified-Since"));
    EXPECT_FALSE(Contains(requests[3], "If-Modified-Since"));
}

} // namespace
