// CTelnetSession: one client of the Telnet proxy.
//
// Line entry. The session greets the client (IAC WILL ECHO, IAC WILL
// SUPPRESS-GO-AHEAD, IAC DO SUPPRESS-GO-AHEAD, then "Pontrix>"), echoes
// what the client types and answers its option negotiation, recording each
// negotiation (at most 256; later ones are answered but not recorded). LF or
// NUL ends the line, CR is ignored, BS removes the last character. The line
// names the destination: "host", "host:port" or "host port" (the last ':'
// wins, else the last ' '; without either the port is 23). "QUIT" or "EXIT"
// (any case) ends the session.
//
// Connecting. The access right is asked again, now with request filters;
// then "Connecting to host <host>...", the dialer, the connection by the
// service's connect method and "Connected\r\n". Towards port 23 the recorded
// negotiations are replayed to the server. A failure sends its text and CR
// LF to the client and leaves the session in line entry (the failed server
// socket is closed; no new prompt).
//
// Relay. Client bytes go to the server (towards a port other than 23 a NUL
// becomes LF), server bytes to the client, everything waiting in one
// notification and without waiting for a peer that does not read (the
// back-pressure of CTwoEndTCPSession). When the server closes, what it sent
// last is passed on, then "Connection terminated by remote host\r\n", and
// the session ends once the client has been sent all of it.
#pragma once

#include "net/TwoEndTCPSession.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CTelnetSession : public CTwoEndTCPSession {
    PX_DECLARE_SERIAL(CTelnetSession)
public:
    // Telnet protocol bytes.
    static constexpr std::uint8_t IAC = 255;
    static constexpr std::uint8_t WILL = 251;
    static constexpr std::uint8_t WONT = 252;
    static constexpr std::uint8_t DO = 253;
    static constexpr std::uint8_t DONT = 254;
    static constexpr std::uint8_t OPTION_ECHO = 1;
    static constexpr std::uint8_t OPTION_SUPPRESS_GO_AHEAD = 3;

    static constexpr std::size_t kMaxNegotiations = 256;
    // Characters of a host line beyond this many are not taken (nor echoed).
    static constexpr std::size_t kMaxLineLength = 1024;
    // Server blocks relayed per read notification at most.
    static constexpr int kServerBlocksPerRead = 32;
    // How long the two bytes after an IAC may take to arrive.
    static constexpr std::uint32_t kNegotiationTimeoutMs = 30000;

    static const char* const kPrompt; // "Pontrix>"

    CTelnetSession();
    explicit CTelnetSession(px::SOCKET acceptedHandle);
    ~CTelnetSession() override;

    // The greeting bytes and the prompt.
    void Initialize() override;
    // "Access Denied\r\n".
    void SendAccessDenied() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    void OnClose(px::SOCKET socket, px::LPARAM lParam) override;

    // A completed host line.
    void ProcessConnectRequest();

    // Splits a host line into host and port (see above); port 23 without a
    // separator, the leading digits after it otherwise (0 without digits;
    // values beyond 32 bits are kept at 0xFFFFFFFF, which no connection takes).
    static void ParseHostLine(const std::string& line, std::string& host, std::uint32_t& port);

    bool IsConnected() const { return m_Connected != 0; }
    bool IsEchoOn() const { return m_Echo != 0; }
    std::int32_t NegotiationCount() const { return m_NegotiationCount; }

private:
    void Construct();
    // What the client has typed while not connected.
    void LineEntry();
    // The client-to-server rule of the relay (NUL to LF off port 23).
    static void EditClientBytes(void* context, char* data, int length);
    // Bytes without a NUL pass unchanged.
    static bool ClientBytesUnchanged(void* context, const char* data, int length);
    RelayEdit ClientEdit() const;
    // One byte typed during line entry.
    void OnLineEntryByte(std::uint8_t byte);
    // Answers and records one negotiation from the client.
    void Negotiate(std::uint8_t command, std::uint8_t option);
    // Sends to the client only while echo is on: every echo and option reply.
    void SendEcho(const std::uint8_t* bytes, int length);
    void SendPrompt();
    // The recorded negotiations to the server (port 23 only).
    void ReplayNegotiations();
    void CloseServerSocket();

    std::uint8_t m_RelayBuffer[kRelayBufferSize];
    std::int32_t m_LastBlockLength = 0;
    std::uint32_t m_Connected = 0;
    std::uint32_t m_Echo = 1;
    std::string m_Prompt;
    std::string m_Line;
    std::uint8_t m_NegotiatedOptions[kMaxNegotiations] = {};
    std::uint8_t m_NegotiatedCommands[kMaxNegotiations] = {};
    std::int32_t m_NegotiationCount = 0;
};
