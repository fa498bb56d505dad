// The rules connect-out keeps before it connects anywhere: no way into the
// gateway's own loopback for clients of the network, no line breaks in host
// names.
#include "config/RegistryAccess.h"
#include "net/ConnectOutRules.h"
#include "net/TwoEndTCPSession.h"
#include "net/X1SocketException.h"
#include "platform/Sockets.h"
#include "support/MiniDnsServer.h"
#include "support/TempMachine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One question to the rules with the answer expected. Answer reads only client, host and method;
// the setting and the code are for the test body.
struct RuleCase {
    const char* name;
    const char* client;
    const char* host;
    std::uint32_t method;
    std::uint32_t allowSetting; // "AllowLoopbackDestinations"; 2: not set
    int code;                   // 0: allowed
};

// The rule's answer: 0 when allowed, else the refusal's code (text kept).
int Answer(const RuleCase& k, std::string* text = nullptr)
{
    // Check has no result: it returns when the connection is allowed and throws when it is not, so
    // 0 here stands for a plain return.
    try {
        ConnectOutRules::Check(k.client, k.host, k.method);
        return 0;
    } catch (const X1SocketException& e) {
        if (text != nullptr)
            *text = e.GetText();
        return e.GetCode();
    }
}

class LoopbackRule : public ::testing::TestWithParam<RuleCase> {
protected:
    TempMachine machine_;
};

TEST_P(LoopbackRule, RefusesTheGatewaysOwnLoopbackToClientsOfTheNetwork)
{
    const RuleCase& k = GetParam();
    // The value 2 means "leave the setting out" and is not written, which is why the table uses 3
    // for a stored value other than 0 and 1.
    if (k.allowSetting != 2)
        WriteDWORD("Settings", ConnectOutRules::kAllowLoopbackSetting, k.allowSetting);
    std::string text;
    EXPECT_EQ(Answer(k, &text), k.code) << text;
    if (k.code == 10013)
        EXPECT_EQ(text, "Connections to the gateway's own loopback addresses are not allowed");
}

constexpr int kRefused = 10013;
constexpr int kBadName = 10022;

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackRule,
    ::testing::Values(
        RuleCase{"networkToLoopback", "192.168.0.5", "127.0.0.1", 0, 2, kRefused},
        RuleCase{"networkToOtherLoopback", "10.0.0.5", "127.200.1.9", 0, 2, kRefused},
        RuleCase{"networkToAnyAddress", "10.0.0.5", "0.0.0.0", 0, 2, kRefused},
        RuleCase{"throughSocks", "10.0.0.5", "127.0.0.1", 2, 2, kRefused},
        RuleCase{"throughTunnel", "10.0.0.5", "127.0.0.1", 4, 2, kRefused},
        RuleCase{"settingZero", "10.0.0.5", "127.0.0.1", 0, 0, kRefused},
        RuleCase{"settingTwo", "10.0.0.5", "127.0.0.1", 0, 3, kRefused},
        RuleCase{"networkToNetwork", "10.0.0.5", "192.0.2.1", 0, 2, 0},
        RuleCase{"networkNextToLoopback", "10.0.0.5", "128.0.0.1", 0, 2, 0},
        RuleCase{"loopbackClient", "127.0.0.1", "127.0.0.1", 0, 2, 0},
        RuleCase{"otherLoopbackClient", "127.4.5.6", "0.0.0.0", 0, 2, 0},
        RuleCase{"settingAllows", "10.0.0.5", "127.0.0.1", 0, 1, 0},
        RuleCase{"upstreamProxyIsTheAdministrators", "10.0.0.5", "127.0.0.1", 1, 2, 0},
        RuleCase{"unknownClient", "", "127.0.0.1", 0, 2, kRefused},
        RuleCase{"lineFeed", "127.0.0.1", "example.com\nX-Injected: 1", 4, 1, kBadName},
        RuleCase{"carriageReturn", "10.0.0.5", "example.com\r", 0, 1, kBadName},
        RuleCase{"lineBreakUpstream", "10.0.0.5", "a\r\nb", 1, 2, kBadName}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(ConnectOutRulesText, RefusalTextsAreOverridableAndShowTheBreaks)
{
    TempMachine machine;
    std::string text;
    // The code in the braces is a filler, since Answer does not look at it.
    EXPECT_EQ(Answer({"", "10.0.0.5", "a\r\nb", 0, 2, 0}, &text), kBadName);
    // The breaks are shown as backslash sequences, so the refusal's own text stays on one line.
    EXPECT_EQ(text, "Host name 'a\\r\\nb' is not valid");

    // The override is found by the refusal's name, not by its number 10013, and replaces the whole
    // text.
    WriteText(X1SocketException::kOverrideKey, std::string("ConnectToLoopbackRefused"), std::string("Not here"));
    EXPECT_EQ(Answer({"", "10.0.0.5", "127.0.0.1", 0, 2, 0}, &text), kRefused);
    EXPECT_EQ(text, "Not here");
}

TEST(ConnectOutRulesNames, ANameCountsByTheAddressItResolvesTo)
{
    TempMachine machine;
    MiniDnsServer dns;
    dns.AddHost("gateway.example", {"127.0.0.1"});
    dns.AddHost("server.example", {"192.0.2.10"});
    // Sends the lookups to the test's own name server, so the answers do not depend on the network
    // around it.
    WriteText("Settings", std::string("NameServers"), dns.ServerText());
    EXPECT_EQ(Answer({"", "10.0.0.5", "gateway.example", 0, 2, 0}), kRefused);
    EXPECT_EQ(Answer({"", "10.0.0.5", "server.example", 0, 2, 0}), 0);
    // A name that does not resolve is left to the connect.
    EXPECT_EQ(Answer({"", "10.0.0.5", "nowhere.example", 0, 2, 0}), 0);
}

// The address to connect to: looked up once, checked, and handed back; a
// failed lookup raises the connect's own failure.
TEST(ConnectOutRulesNames, CheckedAddressIsTheOneLookupThatWasChecked)
{
    TempMachine machine;
    MiniDnsServer dns;
    dns.AddHost("server.example", {"192.0.2.10"});
    dns.AddChangingHost("changing.example", {{"192.0.2.20"}, {"127.0.0.1"}});
    WriteText("Settings", std::string("NameServers"), dns.ServerText());
    std::uint32_t expected = 0;
    px::ParseDottedAddress("192.0.2.10", expected);
    EXPECT_EQ(ConnectOutRules::CheckedAddress("10.0.0.5", "server.example"), expected);
    px::ParseDottedAddress("192.0.2.20", expected);
    // Would fail if the call looked the name up twice, once to check and once to connect, because
    // the second lookup gives 127.0.0.1.
    EXPECT_EQ(ConnectOutRules::CheckedAddress("10.0.0.5", "changing.example"), expected);
    try {
        ConnectOutRules::CheckedAddress("10.0.0.5", "changing.example"); // 127.0.0.1 now
        ADD_FAILURE() << "not refused";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), kRefused);
    }
    try {
        // Unlike Check, which lets an unresolved name pass, this call has to return an address and
        // so must raise.
        ConnectOutRules::CheckedAddress("10.0.0.5", "nowhere.example");
        ADD_FAILURE() << "no lookup failure";
    } catch (const X1SocketException& e) {
        EXPECT_EQ(e.GetCode(), kBadName);
        EXPECT_EQ(e.GetText(), "Host name lookup for 'nowhere.example' failed");
    }
}

TEST(ConnectOutRulesSession, ConnectToServerRefusesBeforeConnecting)
{
    TempMachine machine;
    CTwoEndTCPSession session;
    // The rule judges by the client's address, so it is set before connecting. No listener is
    // needed on port 808, as the refusal has to come first.
    session.SetClient("192.168.0.5", 4000);
    session.ServerSocket().Create(X1Socket::kStream);
    try {
        session.ConnectToServer(session.ServerSocket(), "127.0.0.1", 808);
        ADD_FAILURE() << "connected";
    } catch (const X1SocketException& e) {
        // The code tells the rule's refusal from an ordinary failure to connect, which would also
        // leave the socket unconnected.
        EXPECT_EQ(e.GetCode(), kRefused);
    }
    EXPECT_FALSE(session.ServerSocket().IsConnected());
}

} // namespace
