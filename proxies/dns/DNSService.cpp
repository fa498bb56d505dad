/*
 * Answers DNS queries arriving on the service's UDP socket by looking host names up
 * asynchronously. Each query gets a session whose m_Message holds first the query and then the
 * answer. ProcessQuery either puts an answer there at once or starts a lookup and leaves the
 * session waiting in the service's list. A finished lookup reaches the callback window, which
 * passes it to the service thread's queue; OnThreadMessage hands it to OnAsyncGetHostByName, which
 * finds the session by its lookup handle. Both paths finish in Answer, which sends the reply and
 * ends the session.
 */
#include "proxies/dns/DNSService.h"

#include "config/RegistryAccess.h"
#include "framework/EngineServices.h"
#include "log/LogLines.h"
#include "net/X1Socket.h"
#include "platform/Archive.h"
#include "platform/Sockets.h"
#include "proxies/dns/DNSMessage.h"
#include "proxies/dns/DNSSession.h"

#include <cstring>
#include <vector>

PX_IMPLEMENT_SERIAL(CDNSService, CUDPService, 1)

const char* const CDNSRequestCallbackWnd::kTitle = "Pontrix 2 DNS callback window";
const char* const CDNSService::kDefaultName = "DNS server";

namespace {

// The query types refused with an error line of their own.
const char* UnsupportedTypeName(std::uint16_t type)
{
    switch (type) {
    case 2: return "TYPE_NS";
    case 3: return "TYPE_MD";
    case 4: return "TYPE_MF";
    case 5: return "TYPE_CNAME";
    case 6: return "TYPE_SOA";
    case 7: return "TYPE_MB";
    case 8: return "TYPE_MG";
    case 9: return "TYPE_MR";
    case 10: return "TYPE_NULL";
    case 11: return "TYPE_WKS";
    case 12: return "TYPE_PTR";
    case 13: return "TYPE_HINFO";
    case 14: return "TYPE_MINFO";
    case 15: return "TYPE_MX";
    case 16: return "TYPE_TXT";
    case 252: return "QTYPE_AXFR";
    case 253: return "QTYPE_MAILB";
    case 254: return "QTYPE_MAILA";
    case 255: return "QTYPE_ALL";
    // ProcessQuery refuses such a type all the same, with a format error but no log line.
    default: return nullptr;
    }
}

} // namespace

// ---- callback window -------------------------------------------------------------------

CDNSRequestCallbackWnd::~CDNSRequestCallbackWnd() { Destroy(); }

bool CDNSRequestCallbackWnd::Create(px::ThreadId serviceThread)
{
    Destroy();
    m_Thread = serviceThread;
    px::ThreadId thread = serviceThread;
    // The handler captures a copy of the thread id, not this, so it doesn't depend on the object's
    // lifetime. Posting on to the thread makes the completion arrive without a window, which is
    // what OnThreadMessage tests for.
    m_Window = px::CreateWindow(kTitle, [thread](px::WindowHandle, std::uint32_t message, px::WPARAM wParam,
                                                 px::LPARAM lParam) -> px::LRESULT {
        if (message == CDNSService::WM_DNS_LOOKUP_DONE)
            px::PostThreadMessage(thread, CDNSService::WM_DNS_LOOKUP_DONE, wParam, lParam);
        return 0;
    });
    return m_Window != 0;
}

void CDNSRequestCallbackWnd::Destroy()
{
    if (m_Window != 0)
        px::DestroyWindow(m_Window);
    m_Window = 0;
}

// ---- service ------------------------------------------------------------------------------

CDNSService::CDNSService() : CUDPService(kDefaultPort, kDefaultName, kDefaultName) { m_Kind = kKindDNS; }

CDNSService::~CDNSService()
{
    // The thread ends (its window and sessions with it) before the members go.
    EndThread();
}

// Runs on the service thread, so the current thread id names the queue that lookup completions
// have to reach.
void CDNSService::OnThreadStart() { m_CallbackWnd.Create(px::CurrentThreadId()); }

void CDNSService::OnThreadExit() { m_CallbackWnd.Destroy(); }

bool CDNSService::OnThreadMessage(const px::Message& msg)
{
    if (msg.window == 0 && msg.message == WM_DNS_LOOKUP_DONE) {
        OnAsyncGetHostByName(msg.wParam, msg.lParam);
        return true;
    }
    return CUDPService::OnThreadMessage(msg);
}

void CDNSService::OnRead(px::SOCKET socket, px::LPARAM)
{
    try {
        if (!ServiceSocketOpen() || socket != ServiceSocket().GetHandle())
            return;
        X1Socket& s = ServiceSocket();
        X1Socket::NotificationPause pause(s);
        std::uint8_t datagram[CDNSSession::kMessageSize];
        // The limit bounds the work done for one notification, however many datagrams are waiting.
        for (int i = 0; i < kDatagramsPerRead; ++i) {
            std::string address;
            std::uint16_t port = 0;
            int n = s.ReceiveFrom(datagram, sizeof datagram, address, port);
            if (n <= 0)
                break;
            // Only socket errors are confined to one query; any other exception leaves the loop
            // and is logged by the outer handler.
            try {
                OnQuery(datagram, n, address, port);
            } catch (const X1SocketException&) {
                // That query is lost; the others waiting are not.
            }
        }
        pause.Resume();
    } catch (const X1SocketException&) {
    } catch (...) {
        WriteServiceLog(ServiceLogKind::Error, "%s", "Caught unknown exception in CDNSService::OnRead() - Ignoring\n");
    }
}

void CDNSService::OnQuery(const std::uint8_t* datagram, int length, const std::string& address, std::uint16_t port)
{
    // Nothing to answer: no session, no log line.
    if (!CDNSMessage::IsQuery(datagram, static_cast<std::size_t>(length)))
        return;

    // From here each path has to dispose of the session: CheckAccess ends a refused one, Answer
    // ends an answered one, and a pending one goes to the service's list. It is not touched here
    // after any of these.
    auto* session = new CDNSSession(this);
    session->TakeNonProxySettings(*this);
    session->TakeAccessRights(*this);
    session->TakeLogTarget(*this);
    session->SetIdleTimeout(m_TimeOutSessions != 0, m_SessionTimeout);
    session->SetClient(address, port);
    std::memcpy(session->m_Message, datagram, static_cast<std::size_t>(length));
    session->m_MessageLength = length;
    session->AddClientBytesReceived(static_cast<std::uint32_t>(length));

    if (IEngineServices* engine = GetEngineServices())
        engine->RegisterSession(*session);
    session->WriteUserLog(AuditLogKind::Created, "%s", "");
    session->WriteSessionLog(ServiceLogKind::Created, "%s", "");
    // Refused: ended (no answer).
    if (!session->CheckAccess(true))
        return;

    session->m_AllowAutodial = m_AllowAutodial;
    bool pending = false;
    try {
        pending = ProcessQuery(*session);
    } catch (...) {
        // pending is still false here, so the client gets a server failure at once. The question
        // is repeated in it only if ProcessQuery got as far as storing m_QuestionEnd.
        SetAnswer(*session, CDNSMessage::ErrorAnswer(session->m_Message, session->m_QuestionEnd,
                                                     CDNSMessage::kServerFailure));
    }
    if (pending) {
        // Adding after the lookup has started is in time, because the completion waits in the
        // service thread's queue until this handler has returned.
        AddSession(session);
        return;
    }
    Answer(*session);
}

// True means a lookup is pending and the session must stay alive; false means m_Message already
// holds the answer.
bool CDNSService::ProcessQuery(CDNSSession& session)
{
    // Points into the buffer that SetAnswer overwrites. The answer builders copy what they need
    // into a vector first, so the query is still intact while they read it.
    const std::uint8_t* message = session.m_Message;
    const std::size_t length = static_cast<std::size_t>(session.m_MessageLength);

    std::uint8_t opcode = CDNSMessage::Opcode(message);
    if (opcode != 0) {
        if (opcode == 1)
            session.WriteSessionLog(ServiceLogKind::Error, "%s", "Received unsupported DNS OPCODE - OPCODE_IQUERY");
        else if (opcode == 2)
            session.WriteSessionLog(ServiceLogKind::Error, "%s", "Received unsupported DNS OPCODE - OPCODE_STATUS");
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, 0, CDNSMessage::kNotImplemented));
        return false;
    }

    CDNSMessage::Question question;
    if (!CDNSMessage::ReadQuestion(message, length, question) || question.qclass != CDNSMessage::kClassIN) {
        // ReadQuestion resets question first, so after a failed read end is 0 and only the header
        // goes back; a readable question of another class has its end set and is repeated.
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kFormatError));
        return false;
    }
    session.m_QuestionEnd = question.end;

    if (question.type == CDNSMessage::kTypeAAAA) {
        // No IPv6 addresses here; a format error would make some resolvers
        // give up on the name altogether.
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kNoError));
        return false;
    }
    if (question.type != CDNSMessage::kTypeA) {
        if (const char* type = UnsupportedTypeName(question.type))
            session.WriteSessionLog(ServiceLogKind::Error, "Received unsupported DNS Query - %s for %s", type,
                                    question.name.c_str());
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kFormatError));
        return false;
    }

    std::uint32_t dotted = 0;
    if (px::ParseDottedAddress(question.name, dotted)) {
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kNameError));
        return false;
    }

    std::string description = "DNS: Address lookup for " + question.name;
    session.SetDescription(description);
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(EngineEvent::SessionCreated, session.GetClientAddress(),
                          std::to_string(session.GetSessionNumber()), description);
    session.WriteUserLog(AuditLogKind::Requested, "%s", "");
    session.WriteSessionLog(ServiceLogKind::Requested, "%s", "");

    try {
        if (session.m_AllowAutodial != 0)
            session.CheckDialFirst();
    } catch (const X1SocketException&) {
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kServerFailure));
        return false;
    }

    X1Socket::ApplyNameServerSetting();
    // The result is written straight into the session, which therefore has to stay alive until the
    // completion clears m_LookupHandle.
    px::LookupHandle handle = px::AsyncGetHostByName(m_CallbackWnd.Handle(), WM_DNS_LOOKUP_DONE, question.name,
                                                     &session.m_HostEntry, CDNSSession::kHostEntrySize);
    if (handle == 0) {
        SetAnswer(session, CDNSMessage::ErrorAnswer(message, question.end, CDNSMessage::kServerFailure));
        return false;
    }
    session.m_LookupHandle = handle;
    // The completion identifies its query only by the handle, so the handle becomes the key that
    // FindSession searches by.
    session.SetKey(handle);
    return true;
}

void CDNSService::SetAnswer(CDNSSession& session, const std::vector<std::uint8_t>& answer)
{
    // An answer that doesn't fit becomes length 0, as does the empty one AddressAnswer returns
    // when too long; Answer then sends nothing. For the name "a.b" an address answer takes 12 + 5
    // + 4 bytes plus a 16-byte record, 37 in all.
    std::size_t length = answer.size() <= sizeof session.m_Message ? answer.size() : 0;
    if (length > 0)
        std::memcpy(session.m_Message, answer.data(), length);
    session.m_MessageLength = static_cast<std::int32_t>(length);
}

void CDNSService::Answer(CDNSSession& session)
{
    try {
        // The socket may have closed while a lookup was pending; the session is then ended without
        // a reply.
        if (session.m_MessageLength > 0 && ServiceSocketOpen()) {
            ServiceSocket().SendTo(session.m_Message, session.m_MessageLength,
                                   static_cast<std::uint16_t>(session.GetClientPort()),
                                   session.GetClientAddress().c_str());
            session.AddClientBytesSent(static_cast<std::uint32_t>(session.m_MessageLength));
        }
    } catch (...) {
        // A failed send must not leave the session behind, so it ends before the exception goes on
        // to the caller.
        session.EndSession(CSession::kExitNormal);
        throw;
    }
    session.EndSession(CSession::kExitNormal);
}

void CDNSService::OnAsyncGetHostByName(px::WPARAM handle, px::LPARAM result)
{
    try {
        auto* session = static_cast<CDNSSession*>(FindSession(static_cast<std::uint32_t>(handle)));
        // The session may have ended before its lookup did, so a completion without a matching
        // session is ignored.
        if (session == nullptr || session->m_LookupHandle != handle)
            return;
        // Done: nothing is written into the session any more.
        session->m_LookupHandle = 0;
        const std::uint8_t* message = session->m_Message;
        const std::size_t end = session->m_QuestionEnd;
        int error = static_cast<int>(px::SelectError(result));
        // Only the first address is returned. Success with an empty list falls through to the
        // WSANO_DATA case, an answer with no error and no records.
        if (error == 0 && !session->m_HostEntry.addresses.empty())
            SetAnswer(*session, CDNSMessage::AddressAnswer(message, end, session->m_HostEntry.addresses.front()));
        else if (error == px::WSAHOST_NOT_FOUND)
            SetAnswer(*session, CDNSMessage::ErrorAnswer(message, end, CDNSMessage::kNameError));
        else if (error == px::WSANO_DATA || error == 0)
            SetAnswer(*session, CDNSMessage::ErrorAnswer(message, end, CDNSMessage::kNoError));
        else
            SetAnswer(*session, CDNSMessage::ErrorAnswer(message, end, CDNSMessage::kServerFailure));
        Answer(*session);
    } catch (const X1SocketException& e) {
        WriteServiceLog(ServiceLogKind::Error, "Caught Socket exception in CDNSService::OnAsyncGetHostByName() %s - Ignoring\n",
                        e.GetText().c_str());
    } catch (...) {
        WriteServiceLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CDNSService::OnAsyncGetHostByName() - Ignoring\n");
    }
}

// ---- registry and archive -----------------------------------------------------------------

void CDNSService::SaveToRegistry(const std::string& keyPath)
{
    CUDPService::SaveToRegistry(keyPath);
    WriteDWORD(keyPath, "AllowAutodial", m_AllowAutodial);
}

void CDNSService::LoadFromRegistry(const std::string& keyPath)
{
    CUDPService::LoadFromRegistry(keyPath);
    // A key without the value loads as 1, so autodial is allowed unless it was switched off.
    m_AllowAutodial = ReadDWORD(keyPath, "AllowAutodial", 1);
}

void CDNSService::Serialize(px::Archive& ar)
{
    // The base part comes first in both directions; the archive holds no names, so the order is
    // the format.
    CUDPService::Serialize(ar);
    if (ar.IsStoring())
        ar << m_AllowAutodial;
    else
        ar >> m_AllowAutodial;
}
