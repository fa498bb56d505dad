#include "ProxyServiceTest.h"

#include <utility>

ProxyServiceTest::ProxyServiceTest(std::string service, std::string serviceType, std::string greeting,
                                   std::uint32_t logOptions)
    : service_(std::move(service)), serviceType_(std::move(serviceType)), greeting_(std::move(greeting)),
      logOptions_(logOptions)
{
}

void ProxyServiceTest::SetUp()
{
    engine_.AddQuietRemoteControl();
    AddService(service_);
}

void ProxyServiceTest::AddService(const std::string& name) { services_.push_back({name, serviceType_, logOptions_}); }

void ProxyServiceTest::AllowOnlyRequestsWithText(const std::string& filterName, std::uint32_t dataIndex,
                                                 const std::string& text)
{
    const std::string rights = "Services\\" + service_ + "\\AccessRights";
    const std::string recipient = rights + "\\Recipient0";
    engine_.SetDWORD(rights, "IncludeDefaultRights", 0);
    engine_.SetText(recipient, "UserName", "Everyone");
    engine_.SetDWORD(recipient, "SpecifyRequest", 1);
    const std::string criterion = recipient + "\\RequestFilter\\Filter0\\Criterion0";
    engine_.SetText(recipient + "\\RequestFilter\\Filter0", "Name", filterName);
    engine_.SetText(criterion, "Type", "CRequestCriterion");
    engine_.SetDWORD(criterion, "Comparison", 0); // equals
    engine_.SetDWORD(criterion, "DataIndex", dataIndex);
    engine_.SetDWORD(criterion, "DataType", 2); // text
    engine_.SetText(criterion, "strData", text);
}

void ProxyServiceTest::Run(const std::function<void()>& configure)
{
    ASSERT_TRUE(engine_.StartServices(services_, configure)) << engine_.RunOutput() << engine_.Log(service_);
    port_ = Port(service_);
}

std::uint16_t ProxyServiceTest::Port(const std::string& name) const
{
    for (const LoopbackService& service : services_)
        if (service.name == name)
            return service.port;
    return 0;
}

px::SOCKET ProxyServiceTest::Client(std::uint16_t port)
{
    px::SOCKET c = sockets_.Add(ConnectLoopback(port != 0 ? port : port_));
    EXPECT_NE(c, px::INVALID_SOCKET);
    EXPECT_EQ(RecvAtLeast(c, greeting_.size(), kWait), greeting_);
    return c;
}

void ProxyServiceTest::Exchange(px::SOCKET from, const std::string& send, px::SOCKET to, const std::string& expected)
{
    ASSERT_TRUE(SendText(from, send));
    EXPECT_EQ(RecvAtLeast(to, expected.size(), kWait), expected) << "after sending " << testing::PrintToString(send);
}

bool ProxyServiceTest::ClosedByPeer(px::SOCKET c, const std::string& last, std::uint32_t waitMs)
{
    bool closed = false;
    std::string rest = RecvUntilClosed(c, waitMs, &closed);
    EXPECT_EQ(rest, last);
    return closed;
}
