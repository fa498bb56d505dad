// Small protocols of the test suite's own, written the way every protocol of
// the engine is written on the framework.
//
// Echo: sends every byte back. Lines with a word of its own do more:
//   "END2"  ends the session twice in a row (code 0)
//   "THROW" lets an exception out of the read handler
//   "IDLE"  answers "ok" without resetting the idle timer
// A refused client gets "Access Denied\r\n".
//
// Relay: connects to the service's NonProxyRequestHost and -Port by the
// service's connect method and relays both ways; a close drains and ends.
#pragma once

#include "framework/TCPService.h"
#include "framework/TCPSession.h"
#include "net/TwoEndTCPSession.h"

#include <functional>
#include <string>

class CEchoTestSession : public CTCPSession {
public:
    using CTCPSession::CTCPSession;
    void SendAccessDenied() override;
    void Initialize() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;
};

class CRelayTestSession : public CTwoEndTCPSession {
public:
    using CTwoEndTCPSession::CTwoEndTCPSession;
    void Initialize() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;
};

// A TCP service whose sessions a function makes (by default an echo session).
class CTestService : public CTCPService {
public:
    using Factory = std::function<CTCPSession*(px::SOCKET)>;
    CTestService(const std::string& name, Factory factory = {});
    CTCPSession* CreateSession(px::SOCKET handle) override;

private:
    Factory factory_;
};

CTCPSession* MakeEchoSession(px::SOCKET handle);
CTCPSession* MakeRelaySession(px::SOCKET handle);
