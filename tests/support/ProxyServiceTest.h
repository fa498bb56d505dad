// A fixture for the tests of a proxy of the real engine: services of one
// class on free loopback ports (the first, the proxy under test, added at
// set-up), clients that have read the proxy's greeting, and exchanges
// checked byte for byte.
#pragma once

#include "support/EngineTestBed.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ProxyServiceTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kWait = 10000; // only reached when something is wrong

    ProxyServiceTest(std::string service, std::string serviceType, std::string greeting, std::uint32_t logOptions);

    void SetUp() override;

    // Another service of the class, started by Run.
    void AddService(const std::string& name);

    // The proxy under test's only access right: for Everyone, with a
    // request filter named filterName that lets through only the requests
    // whose session detail dataIndex is text.
    void AllowOnlyRequestsWithText(const std::string& filterName, std::uint32_t dataIndex, const std::string& text);

    // Starts the engine with the services on free ports; configure writes
    // what depends on them.
    void Run(const std::function<void()>& configure = {});

    // The port of a service once Run has started it (0 for an unknown name).
    std::uint16_t Port(const std::string& name) const;

    // A client of the proxy under test (or of the service at port) that has
    // read the greeting.
    px::SOCKET Client(std::uint16_t port = 0);

    // Sends and expects exactly these bytes back.
    static void Exchange(px::SOCKET from, const std::string& send, px::SOCKET to, const std::string& expected);

    // True when the peer closes; last: what it sends before.
    static bool ClosedByPeer(px::SOCKET c, const std::string& last = "", std::uint32_t waitMs = kWait);

    EngineTestBed engine_;
    std::vector<LoopbackService> services_;
    SocketsToClose sockets_;
    std::uint16_t port_ = 0;

private:
    std::string service_;
    std::string serviceType_;
    std::string greeting_;
    std::uint32_t logOptions_;
};
