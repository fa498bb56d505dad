// The DNS service end to end: the real engine with its resolver pointed at a
// loopback name server, queried by dig and by hand-made datagrams.
#include "support/ChildProcess.h"
#include "support/EngineTestBed.h"
#include "support/Loopback.h"
#include "support/MiniDnsServer.h"

#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Serves as the key under Services, as the configured Name and as the log to search, so the three
// stay in step.
const char kService[] = "DNS";

// A query for name (type, class IN), ID id; extra bytes appended as given.
std::vector<std::uint8_t> Query(std::uint16_t id, const std::string& name, std::uint16_t type,
                                const std::vector<std::uint8_t>& extra = {}, std::uint16_t arCount = 0)
{
    // All 16-bit fields go high byte first. The flags 0x01 0x00 ask for recursion, and the
    // question count is fixed at 1. arCount is written as given, so it must match the records
    // passed in extra.
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                   0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(arCount >> 8),
                                   static_cast<std::uint8_t>(arCount)};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(static_cast<std::uint8_t>(type >> 8));
    q.push_back(static_cast<std::uint8_t>(type));
    q.push_back(0);
    q.push_back(1);
    q.insert(q.end(), extra.begin(), extra.end());
    return q;
}

// Holds one bound socket for its lifetime, so answers to everything it sends come back to the same
// port and can be collected later in any order.
class UdpClient {
public:
    UdpClient()
    {
        s_ = px::CreateSocket(px::SocketType::Datagram);
        px::Bind(s_, px::SocketAddress{px::kLoopbackAddress, 0});
    }
    ~UdpClient() { px::CloseSocket(s_); }
    void Send(std::uint16_t port, const std::vector<std::uint8_t>& bytes)
    {
        px::SendTo(s_, bytes.data(), bytes.size(), px::SocketAddress{px::kLoopbackAddress, port});
    }
    // The next datagram within timeoutMs, or empty.
    std::vector<std::uint8_t> Receive(int timeoutMs)
    {
        pollfd p{s_, POLLIN, 0};
        // A timeout and a poll error both yield an empty vector, so callers read empty as no
        // answer.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        // Large enough for any UDP datagram, so the length checks in the tests see the true size
        // and not a cut one.
        std::vector<std::uint8_t> buffer(65536);
        int n = px::Recv(s_, buffer.data(), buffer.size());
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

private:
    px::SOCKET s_;
};

class DNSService : public ::testing::Test {
protected:
    void SetUp() override
    {
        upstream_.AddHost("www.example.test", {"192.0.2.7", "192.0.2.8"});
        upstream_.AddHost("Mixed.Example.Test", {"192.0.2.9"});
        upstream_.AddHost("noaddress.example.test", {});
        upstream_.AddFailure("broken.example.test");
        setenv("PONTRIX_NAMESERVERS", upstream_.ServerText().c_str(), 1);

        port_ = FreeUdpLoopbackPort();
        const std::string key = std::string("Services\\") + kService;
        engine_.AddQuietRemoteControl();
        engine_.SetText(key, "ServiceType", "CDNSService");
        engine_.SetText(key, "Name", kService);
        engine_.SetDWORD(key, "PortNumber", port_);
        engine_.SetDWORD(key, "SpecifiedInterfaceAddress", 1);
        engine_.SetText(key, "InterfaceAddress", "127.0.0.1");
        engine_.SetDWORD(key, "LogOptions", 0x2FF);
        ASSERT_TRUE(engine_.Start()) << engine_.RunOutput();
        ASSERT_TRUE(engine_.WaitForLog(kService, "Service started")) << engine_.Log(kService);
    }
    void TearDown() override
    {
        EXPECT_EQ(engine_.Stop(), 0) << engine_.RunOutput();
        unsetenv("PONTRIX_NAMESERVERS");
    }

    ProgramResult Dig(const std::vector<std::string>& args)
    {
        // A single try means a dropped query fails the test instead of being hidden by a retry.
        // The caller's arguments follow these defaults.
        std::vector<std::string> all = {"@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=5"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("/usr/bin/dig", all);
    }

    // Declared before the engine, so it is destroyed after it and the name server outlasts its
    // client.
    MiniDnsServer upstream_;
    EngineTestBed engine_;
    std::uint16_t port_ = 0;
};

// A plain, case-sensitive search, so expected texts must match dig's output down to tabs and
// letter case.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DNSService, DigGetsWellFormedAnswersForEveryKindOfQuery)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    // The comma in "ANSWER: 1," keeps the count from matching 10 or more. A known name without an
    // address gives NOERROR with no answers, as does an AAAA query, whereas an unknown name gives
    // NXDOMAIN. An MX query is refused with FORMERR. The localhost line is matched in two pieces,
    // which leaves the tabs between them open.
    const std::vector<Case> cases = {
        // The first address, TTL 0, owner the question's name - with EDNS (dig's default) and without.
        {{"www.example.test", "A"},
         {"status: NOERROR", "ANSWER: 1,", "www.example.test.\t0\tIN\tA\t192.0.2.7"},
         {"WARNING", "192.0.2.8", "OPT"}},
        {{"+noedns", "www.example.test", "A"}, {"status: NOERROR", "ANSWER: 1,", "192.0.2.7"}, {"WARNING"}},
        // The owner is the name as asked, in its case.
        {{"mixed.example.TEST", "A"}, {"status: NOERROR", "mixed.example.TEST.\t0\tIN\tA\t192.0.2.9"}, {}},
        {{"nosuch.example.test", "A"}, {"status: NXDOMAIN", "ANSWER: 0,"}, {}},
        {{"noaddress.example.test", "A"}, {"status: NOERROR", "ANSWER: 0,"}, {}},
        {{"broken.example.test", "A"}, {"status: SERVFAIL"}, {}},
        {{"www.example.test", "AAAA"}, {"status: NOERROR", "ANSWER: 0,"}, {}},
        {{"www.example.test", "MX"}, {"status: FORMERR", "ANSWER: 0,"}, {}},
        {{"192.0.2.1", "A"}, {"status: NXDOMAIN"}, {}},
        // From the gateway's hosts file, before any name server.
        {{"localhost", "A"}, {"status: NOERROR", "\nlocalhost.\t", "\t0\tIN\tA\t127.0.0.1"}, {}},
    };
    for (const Case& c : cases) {
        ProgramResult r = Dig(c.args);
        const std::string trace = testing::PrintToString(c.args) + "\n" + r.out + r.err;
        // dig exits with 0 once it gets a reply, even NXDOMAIN or SERVFAIL, so this checks that an
        // answer came and the texts below check what it said.
        EXPECT_EQ(r.exitCode, 0) << trace;
        for (const std::string& e : c.expected)
            EXPECT_TRUE(Has(r.out, e)) << e << "\n" << trace;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(Has(r.out, a)) << a << "\n" << trace;
    }
    ASSERT_TRUE(engine_.WaitForLog(kService, "Received unsupported DNS Query - TYPE_MX for www.example.test"))
        << engine_.Log(kService);
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tRequested:\tDNS: Address lookup for www.example.test\r\n"));
    EXPECT_TRUE(engine_.WaitForLog(kService, "\tTerminated exit code 0\r\n"));
}

TEST_F(DNSService, MalformedDatagramsAreAnsweredOrDroppedAndTheServiceGoesOn)
{
    UdpClient client;
    // Shorter than the header, and responses: no answer at all.
    client.Send(port_, std::vector<std::uint8_t>(11, 0));
    std::vector<std::uint8_t> response = Query(0x1111, "www.example.test", 1);
    // Sets the response bit in the flags. Answering a response could set two servers replying to
    // each other without end.
    response[2] |= 0x80;
    client.Send(port_, response);
    // One wait covers both datagrams, and it also ensures that no late answer is taken for the
    // reply to the first case below.
    EXPECT_TRUE(client.Receive(500).empty());

    struct Case {
        const char* what;
        std::vector<std::uint8_t> query;
        std::uint8_t rcode;
        std::size_t length; // of the answer
    };
    std::vector<std::uint8_t> pointer = Query(0x2222, "a", 1);
    pointer[12] = 0xC0; // a compression pointer in the question
    std::vector<std::uint8_t> unterminated = Query(0x3333, "abc", 1);
    // Keeps the 12-byte header, the length byte 3 and "abc", but drops the closing zero, so a
    // parser that trusts the name to end would read past the datagram.
    unterminated.resize(12 + 4); // the name runs off the end
    // Three labels of 50 make a name of 152 characters. That is within the DNS limits of 63 per
    // label and 255 per name, yet the service answers it with a format error.
    std::vector<std::uint8_t> longName =
        Query(0x4444, std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c'), 1);
    std::vector<std::uint8_t> noType = Query(0x5555, "abc", 1);
    // The query is 21 bytes long; cutting 3 leaves 18, which ends after the first byte of the
    // type.
    noType.resize(noType.size() - 3);
    std::vector<std::uint8_t> chaos = Query(0x6666, "abc", 1);
    chaos.back() = 3; // class CH
    std::vector<std::uint8_t> inverse = Query(0x7777, "abc", 1);
    inverse[2] = 0x08; // OPCODE 1
    std::vector<std::uint8_t> twoQuestions = Query(0x8888, "abc", 1);
    twoQuestions[5] = 2;
    // Code 1 is a format error and 4 is not implemented. A length of 12 is a bare header. The
    // class CH question can be parsed, so it is echoed, which gives 12 + 5 for the name + 4 for
    // type and class = 21.
    const std::vector<Case> cases = {
        {"pointer", pointer, 1, 12},         {"unterminated", unterminated, 1, 12}, {"long name", longName, 1, 12},
        {"no type", noType, 1, 12},          {"class CH", chaos, 1, 21},            {"inverse", inverse, 4, 12},
        {"two questions", twoQuestions, 1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.Send(port_, c.query);
        std::vector<std::uint8_t> answer = client.Receive(5000);
        ASSERT_EQ(answer.size(), c.length);
        EXPECT_EQ(answer[0], c.query[0]);
        EXPECT_EQ(answer[1], c.query[1]);
        EXPECT_EQ(answer[2] & 0x80, 0x80);         // a response
        EXPECT_EQ(answer[3] & 0x0F, c.rcode);
        // ORing the bytes checks at once that the answer, authority and additional counts are all
        // zero.
        EXPECT_EQ(answer[6] | answer[7] | answer[8] | answer[9] | answer[10] | answer[11], 0);
    }
    EXPECT_TRUE(engine_.WaitForLog(kService, "Received unsupported DNS OPCODE - OPCODE_IQUERY"));

    // The answer to a query with an OPT record holds header and question only.
    std::vector<std::uint8_t> opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> withOpt = Query(0x9999, "www.example.test", 1, opt, 1);
    client.Send(port_, withOpt);
    std::vector<std::uint8_t> answer = client.Receive(5000);
    // Offset where the question ends, header included: 12 + 18 for the name + 4 = 34. The answer
    // adds one 16-byte record, 50 bytes in total.
    const std::size_t question = withOpt.size() - opt.size();
    ASSERT_EQ(answer.size(), question + 16);
    EXPECT_EQ(answer[7], 1);  // ANCOUNT
    EXPECT_EQ(answer[11], 0); // ARCOUNT
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 12, answer.begin() + static_cast<std::ptrdiff_t>(question)),
              std::vector<std::uint8_t>(withOpt.begin() + 12, withOpt.begin() + static_cast<std::ptrdiff_t>(question)));
    // The record starts with a compression pointer to offset 12, the name in the question,
    // followed by type A, class IN, TTL 0, length 4 and the address.
    EXPECT_EQ(std::vector<std::uint8_t>(answer.end() - 16, answer.end()),
              (std::vector<std::uint8_t>{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 7}));

    // Still serving.
    ProgramResult r = Dig({"www.example.test"});
    EXPECT_TRUE(Has(r.out, "192.0.2.7")) << r.out;
}

// Sends all queries before reading any answer, so the service has to keep many lookups apart.
// Answers may arrive in any order and are matched by ID: even IDs ask for a known name, odd ones
// for a name of their own that does not exist.
TEST_F(DNSService, TwoHundredQueriesInFlight)
{
    UdpClient client;
    std::map<std::uint16_t, std::string> expected;
    for (std::uint16_t id = 1; id <= 200; ++id) {
        bool known = id % 2 == 0;
        client.Send(port_, Query(id, known ? "www.example.test" : "n" + std::to_string(id) + ".example.test", 1));
        expected[id] = known ? "A" : "NX";
    }
    std::set<std::uint16_t> seen;
    while (seen.size() < expected.size()) {
        // The ten seconds apply to each answer, not to the whole set. The assertion after it ends
        // the test when one is lost; otherwise the loop would never finish.
        std::vector<std::uint8_t> answer = client.Receive(10000);
        ASSERT_FALSE(answer.empty()) << seen.size() << " answers";
        std::uint16_t id = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
        ASSERT_TRUE(expected.count(id)) << id;
        // A duplicate does not make the set grow, so it is reported here and the loop goes on
        // waiting for the missing IDs.
        EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
        EXPECT_EQ(answer[3] & 0x0F, expected[id] == "A" ? 0 : 3) << id;
        EXPECT_EQ(answer[7], expected[id] == "A" ? 1 : 0) << id;
    }
}

} // namespace
