// CDNSService: lets the machines inside use the gateway as their name
// server. Each query datagram is a CDNSSession; address queries (type A,
// class IN) are answered from the gateway's own resolver, looked up
// asynchronously (after bringing the outside link up when "AllowAutodial"
// is 1); the completion reaches the service's thread through a hidden
// window, the CDNSRequestCallbackWnd, as message 1034.
//
// Answers:
//   A, name found             RCODE 0, one record: the first address, TTL 0
//   A, no such name           RCODE 3 (NXDOMAIN)
//   A, name without address   RCODE 0, no records
//   A, lookup failed          RCODE 2
//   A for a dotted address    RCODE 3
//   AAAA                      RCODE 0, no records (the resolver is IPv4 only)
//   other types               RCODE 1 (the classic ones with an error line)
//   OPCODE not 0              RCODE 4 (IQUERY and STATUS with an error line)
//   a question not readable   RCODE 1, header only
// Datagrams shorter than the header and responses (QR set) are dropped.
//
// Registry and archive: those of a UDP service, then "AllowAutodial"
// (missing reads as 1). Defaults: port 53, name and description "DNS
// server", kind 9.
#pragma once

#include "framework/UDPService.h"
#include "platform/Messages.h"

#include <cstdint>
#include <string>

class CDNSSession;

// The hidden window that takes the lookup completions: message 1034 is
// posted on, with its parameters, to the DNS service's thread.
class CDNSRequestCallbackWnd {
public:
    static const char* const kTitle; // "Pontrix 2 DNS callback window"

    CDNSRequestCallbackWnd() = default;
    ~CDNSRequestCallbackWnd();
    // On the service's thread.
    bool Create(px::ThreadId serviceThread);
    void Destroy();
    px::WindowHandle Handle() const { return m_Window; }

private:
    px::WindowHandle m_Window = 0;
    px::ThreadId m_Thread = 0;
};

class CDNSService : public CUDPService {
    PX_DECLARE_SERIAL(CDNSService)
public:
    static const char* const kDefaultName; // "DNS server"
    static constexpr std::uint32_t kDefaultPort = 53;
    // The lookup completion, to the window and then to the thread.
    static constexpr std::uint32_t WM_DNS_LOOKUP_DONE = px::WM_USER + 10; // 1034
    // Datagrams taken per read notification at most.
    static constexpr int kDatagramsPerRead = 32;

    CDNSService();
    ~CDNSService() override;

    void OnThreadStart() override;
    void OnThreadExit() override;
    void OnRead(px::SOCKET socket, px::LPARAM lParam) override;
    bool OnThreadMessage(const px::Message& msg) override;
    // A lookup has ended: lParam has the error in its high 16 bits.
    void OnAsyncGetHostByName(px::WPARAM handle, px::LPARAM result);

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    std::uint32_t m_AllowAutodial = 1;

private:
    void OnQuery(const std::uint8_t* datagram, int length, const std::string& address, std::uint16_t port);
    // Processes the session's query: an answer ready to send, or a lookup
    // started (true).
    bool ProcessQuery(CDNSSession& session);
    void SetAnswer(CDNSSession& session, const std::vector<std::uint8_t>& answer);
    // Sends the session's answer (when it has one) and ends the session.
    void Answer(CDNSSession& session);

    CDNSRequestCallbackWnd m_CallbackWnd;
};
