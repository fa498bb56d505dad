// CDNSSession: one query to the DNS service. It holds the query, and while
// the address lookup runs, the lookup's handle (its key in the service's
// session map) and result. It ends when the answer has gone, or by the idle
// time-out when the lookup never completes (the client then gets no answer).
#pragma once

#include "framework/UDPSession.h"
#include "platform/HostLookup.h"

#include <cstdint>

class CDNSSession : public CUDPSession {
    PX_DECLARE_SERIAL(CDNSSession)
public:
    static constexpr int kMessageSize = 512;
    // The lookup's result may take this many bytes in the flat host entry.
    static constexpr std::size_t kHostEntrySize = 1024;

    explicit CDNSSession(CUDPService* service = nullptr);
    // A lookup still pending is cancelled: it writes no result any more.
    ~CDNSSession() override;

    std::uint8_t m_Message[kMessageSize] = {};
    px::HostEntry m_HostEntry;
    px::LookupHandle m_LookupHandle = 0;
    std::int32_t m_MessageLength = 0;
    std::uint32_t m_AllowAutodial = 1;
    // Where the question ends in the message (0: not read).
    std::size_t m_QuestionEnd = 0;
};
