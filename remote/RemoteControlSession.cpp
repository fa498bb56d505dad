#include "remote/RemoteControlSession.h"

#include "config/RegistryAccess.h"
#include "engine/PontrixEngine.h"
#include "framework/EngineServices.h"
#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/Service.h"
#include "log/LogLines.h"
#include "net/LinkHandshake.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Sync.h"
#include "remote/RemoteCommand.h"

#include <cstdio>
#include <utility>

PX_IMPLEMENT_SERIAL(CRemoteControlSession, CTCPSession, 1)

const char* const CRemoteControlSession::kLoginDescription = "Pontrix Remote Control Login";

using namespace RemoteCommand;

namespace {

CPontrixEngine& Engine() { return CPontrixEngine::Instance(); }

} // namespace

CRemoteControlSession::CRemoteControlSession() { SetDescription(kLoginDescription); }

CRemoteControlSession::CRemoteControlSession(px::SOCKET acceptedHandle) : CTCPSession(acceptedHandle)
{
    // Stands until AfterCommand() replaces it with the text of the latest command.
    SetDescription(kLoginDescription);
}

CRemoteControlSession::~CRemoteControlSession() = default;

bool CRemoteControlSession::IsSafeName(const std::string& name) { return IsUsableRecordName(name); }

// ---- start and login --------------------------------------------------------------------

bool CRemoteControlSession::InitInstance()
{
    try {
        // The handle changes owner here: the base class is made to forget it before m_ClientSocket
        // attaches it, so the two do not hold it at once.
        px::SOCKET handle = GetAcceptedHandle();
        SetAcceptedHandle(px::INVALID_SOCKET);
        m_ClientSocket.Attach(handle);
        // Replies and queued results are small frames, each awaited by the
        // client: held back for an acknowledgement they would wait for the
        // peer's delayed ACK.
        px::SetSocketOption(handle, px::SocketOption::NoDelay, 1);
        // Blocking, without notifications, until the login is over.
        m_ClientSocket.SetEventMask(0);
        // The text is a string_view and need not end in a zero byte, so it is copied before its
        // c_str() goes to the log. Passing it through "%s" keeps percent signs in the text from
        // being read as format directives.
        m_Channel = std::make_unique<CFrameChannel>(m_ClientSocket, [this](std::uint32_t kind, std::string_view text) {
            std::string line(text);
            WriteSessionLog(kind, "%s", line.c_str());
        });

        m_ClientSocket.SetLinkParameters(CLinkHandshake::kClientAdministration, false, 0, "", "");
        // Blocks this thread. The link user name is read only afterwards, and a socket exception
        // here leaves before the session is registered with the engine.
        m_ClientSocket.ServerHandshake();
        const std::string linkUser = m_ClientSocket.GetLinkUserName();

        SetClient(m_ClientSocket.GetPeerAddress(), m_ClientSocket.GetPeerPort());
        IEngineServices* engine = GetEngineServices();
        if (engine != nullptr)
            engine->RegisterSession(*this);
        // The session is its authenticated user from here on; the machine
        // record follows only once the login check has passed.
        SetUser(linkUser, CMachine::kLevelLoggedIn);
        if (engine != nullptr)
            engine->Broadcast(EngineEvent::SessionCreated, GetClientAddress(), std::to_string(GetSessionNumber()),
                              GetDescription());
        WriteUserLog(AuditLogKind::Created, "%s", "");
        WriteSessionLog(ServiceLogKind::Created, "%s", "");

        // Switched on only now that the handshake has finished reading the socket by blocking
        // calls; from here on incoming data is announced to OnRead().
        m_ClientSocket.SetEventMask(kClientEventMask);
        m_ClientSocket.EnableNotifications();
        Initialize();
        // Also true when Initialize() turned the user away: the refusal is carried out by the
        // EndSession() call in there.
        return true;
    } catch (const X1SocketException& e) {
        WriteSessionLog(ServiceLogKind::Error,
                        "Caught socket exception in CRemoteControlSession::InitInstance() %s - terminating",
                        e.GetText().c_str());
        // Close() may throw on a socket that has already failed; that is swallowed so that
        // EndSession() is still reached.
        try {
            m_ClientSocket.Close();
        } catch (...) {
        }
        EndSession(kExitRefused);
        return false;
    } catch (...) {
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught unknown exception in CRemoteControlSession::InitInstance() - terminating");
        return false;
    }
}

// Decides whether the user named by the link may administer. He needs both an access right that
// admits him and an account in the user database; the machine's recorded user is touched only
// after both tests.
void CRemoteControlSession::Initialize()
{
    std::shared_ptr<CRight> access = GetAccessRights();
    bool allowed = false;
    try {
        // A missing right and an exception from the check both end as a refusal.
        allowed = access != nullptr && access->IsAllowed(*this, false);
    } catch (...) {
        allowed = false;
    }
    const std::string user = GetUserName();
    if (!allowed) {
        QueueResult(kAlert, "Access Denied", "You are not allowed to log in");
        px::Sleep(kRefusalWaitMs);
        WriteSessionLog(ServiceLogKind::FailedAuthorisation, "User %s cannot log in - Access denied", user.c_str());
        EndSession(kExitLoginRefused);
        return;
    }

    bool found = false;
    bool mustChange = false;
    if (CGroupMemberDatabase* database = GetUserDatabase()) {
        // Only the two flags leave this scope. The account pointer is good only while the guard is
        // held, since another thread may change or delete the record afterwards.
        CGroupMemberDatabase::Guard lock(*database);
        if (CUser* account = database->GetUser(user)) {
            found = true;
            mustChange = account->m_UserMustChangePassword;
        }
    }
    if (!found) {
        WriteSessionLog(ServiceLogKind::FailedAuthorisation, "%s", "User cannot log in - no such user");
        EndSession(kExitLoginRefused);
        return;
    }

    // Only a login that passed changes who the machine is known as.
    m_MachineLoggedIn = SetMachineUser(user, CMachine::kLevelLoggedIn);
    // An account that must change its password gets kChangePassword instead, and m_LoginComplete
    // then stays unset here: ProcessOutgoingMessage() sets it when it handles kLoginComplete.
    QueueResult(mustChange ? kChangePassword : kLoginComplete);
    WriteUserLog(AuditLogKind::LoggedIn, "%s", "");
}

// ---- receiving commands --------------------------------------------------------------

void CRemoteControlSession::OnRead(px::SOCKET, px::LPARAM)
{
    try {
        ResetIdleTimer();
        if (m_ClientSocket.BytesAvailable() <= 0) {
            // A notification left over from a frame read in pieces: the
            // peek arms the next one.
            char probe;
            m_ClientSocket.Peek(&probe, 1);
            return;
        }
        // What was queued before this command goes out before its replies,
        // the messages that sending queues (a service's state) included: a
        // client finds the end of a listing by the replies of the command
        // it sends next.
        for (std::size_t sent = 0; sent < 2 * kMaxQueuedMessages && QueuedCount() > 0; ++sent)
            SendNextQueued();
        if (ReceiveCommand() && m_ClientSocket.BytesAvailable() > 0) {
            // The next command is here already: its turn comes after what
            // this one queued.
            px::PostThreadMessage(Id(), WM_X1SOCKET_READ, static_cast<px::WPARAM>(m_ClientSocket.GetHandle()), 0);
        }
    } catch (const X1SocketException& e) {
        EndAfterSocketException("CRemoteControlSession::OnRead()", e.GetText());
    } catch (...) {
        EndAfterUnknownException("CRemoteControlSession::OnRead()");
    }
}

bool CRemoteControlSession::ReceiveCommand()
{
    CPXRCPMessage message;
    std::vector<std::uint8_t> payload;
    try {
        payload = m_Channel->ReadPayload(CFrameChannel::kMaxPlainPayload);
    } catch (const X1SocketException& e) {
        // What is left of the frame would be read as frames: the link is
        // out of step for good.
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
        EndAfterSocketException("CRemoteControlSession::OnRead()", e.GetText());
        return false;
    }
    try {
        px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
        message.Serialize(ar);
    } catch (...) {
        // A frame whose message is malformed leaves it of type 0, which no
        // command uses; the stream is still in step.
        WriteSessionLog(ServiceLogKind::Error, "%s",
                        "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
    }
    return HandleCommand(message);
}

// Puts the session on a ready channel under the given user, with no handshake, access check or
// account lookup; those are up to the caller. A channel held before is destroyed.
void CRemoteControlSession::AdoptChannel(std::unique_ptr<CFrameChannel> channel, const std::string& userName)
{
    m_Channel = std::move(channel);
    SetUser(userName, CMachine::kLevelLoggedIn);
}

bool CRemoteControlSession::HandleCommand(CPXRCPMessage& message)
{
    try {
        if (CheckCommandRight(message)) {
            m_Channel->SendMessage(kAccepted);
            ExecuteCommand(message);
            m_Channel->SendMessage(kCompleted);
            AfterCommand(message);
            std::string text = DescribeCommand(message);
            WriteUserLog(AuditLogKind::PlainText, "%s", text.c_str());
            WriteSessionLog(ServiceLogKind::Requested, "%s", text.c_str());
            if (IEngineServices* engine = GetEngineServices())
                engine->Broadcast(EngineEvent::SessionDescription, GetClientAddress(),
                                  std::to_string(GetSessionNumber()), GetDescription());
        } else {
            m_Channel->SendMessage(kRefused);
            std::string text = DescribeCommand(message);
            WriteUserLog(AuditLogKind::FailedAuthorisation, "%s", text.c_str());
            WriteSessionLog(ServiceLogKind::FailedAuthorisation, "%s", text.c_str());
        }
    } catch (const px::Exception&) {
        CommandFailed();
    }
    if (m_LinkBroken) {
        EndAfterSocketException("CRemoteControlSession::OnRead()", "Communications Failure");
        return false;
    }
    if (m_ShutdownRequested) {
        m_ShutdownRequested = false;
        Engine().ShutDownFromAdministration();
        return false;
    }
    return true;
}

void CRemoteControlSession::CommandFailed()
{
    // The client and the log get the same fixed text; the cause carried by the exception goes to
    // neither.
    m_Channel->SendMessage(kFailed, "Internal server error");
    WriteSessionLog(ServiceLogKind::Error, "%s", "Internal server error - ignoring");
}

// Reads the object frame that follows an upload command, under its own size limit. The flag
// outlives the exception: the throw makes the command fail, and HandleCommand() then sees the flag
// and ends the session.
std::vector<std::uint8_t> CRemoteControlSession::ReceiveUpload()
{
    try {
        return m_Channel->ReadPayload(kMaxUploadPayload);
    } catch (const X1SocketException&) {
        m_LinkBroken = true;
        throw;
    }
}

// Insists that the object uses up the payload: if Serialize() reads 8 of 10 bytes, this throws.
// The object has been overwritten by then, so a caller that needs the old values must load into a
// separate one.
void CRemoteControlSession::LoadWhole(px::Object& object, const std::vector<std::uint8_t>& payload)
{
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    object.Serialize(ar);
    if (!ar.AtEnd())
        throw px::ArchiveException(px::ArchiveException::badIndex, "bytes left after the object");
}

// ---- after a command ---------------------------------------------------------------------

void CRemoteControlSession::AfterCommand(const CPXRCPMessage& message)
{
    const std::uint16_t code = message.m_MessageType;
    if (code == kStartStopService) {
        long action = NumberOf(message.m_Param2);
        std::uint32_t state = 0;
        bool exists = false;
        {
            // The lock covers only the lookup and the copy of the state; the description is put
            // together after its release.
            CServiceManager::Guard lock(Engine().Services());
            if (CService* service = Engine().Services().FindService(message.m_Param1)) {
                exists = true;
                state = service->GetState();
            }
        }
        // For a service called Web, action 0 with state kStopped gives "Pontrix Login: Stop
        // service Web"; any other state at this moment adds " - Failed". An unknown service or
        // another action leaves the description alone.
        if (exists && (action == 0 || action == 1)) {
            const std::string& name = message.m_Param1;
            if (action == 0)
                SetDescription("Pontrix Login: Stop service " + name + (state == CService::kStopped ? "" : " - Failed"));
            else
                SetDescription("Pontrix Login: Start service " + name +
                               (state == CService::kRunning ? "" : " - Failed"));
        }
    } else {
        // A command without an activity text (the do-nothing commands a
        // client sends to find the end of a listing) leaves the description.
        std::string text = DescribeCommand(message);
        if (!text.empty())
            SetDescription("Pontrix Login: " + text);
    }

    // Changes to the configuration are broadcast under the command's own code. Only the three text
    // parameters travel; a session that queues them looks up the object itself when it sends.
    switch (code) {
    case kAddUser:
    case kDeleteUser:
    case kModifyUser:
    case kAddGroup:
    case kDeleteGroup:
    case kModifyGroup:
    case kAddService:
    case kDeleteService:
    case kModifyService:
    case kUploadPolicies:
    case kModifyPolicies:
    case kAddLocation:
    case kDeleteLocation:
    case kModifyLocation:
    case kPromoteLocation:
    case kDemoteLocation:
    case kUploadDialer:
    case kModifyDialer:
    case kUpdateCache:
        Engine().Broadcast(code, message.m_Param1, message.m_Param2, message.m_Param3);
        break;
    default:
        break;
    }
    // A service that was added or modified is followed by its state as well, sent under
    // kStartStopService.
    if (code == kAddService || code == kModifyService || code == kStartStopService) {
        std::string state;
        {
            CServiceManager::Guard lock(Engine().Services());
            if (CService* service = Engine().Services().FindService(message.m_Param1))
                state = std::to_string(static_cast<std::int32_t>(service->GetState()));
        }
        // Empty means the service was not found, for example because it was deleted in the
        // meantime; a state of 0 still gives "0" and is sent.
        if (!state.empty())
            Engine().Broadcast(kStartStopService, message.m_Param1, state, "");
    }
}

// ---- closing -----------------------------------------------------------------------------

void CRemoteControlSession::OnClose(px::SOCKET, px::LPARAM)
{
    // First, so that the engine stops queuing notices for a session that is closing. OnExit()
    // repeats it for sessions that end without passing through here.
    Engine().Unsubscribe(this);
    {
        // The machine falls back to kLevelLocation only if this session's login had raised it; a
        // session refused at login leaves the level as it found it.
        CMachineMap::Guard lock(Engine().Machines());
        if (CMachine* machine = Engine().Machines().FindMachine(GetClientAddress()))
            if (m_MachineLoggedIn)
                machine->SetAuthenticationLevel(CMachine::kLevelLocation);
    }
    EndSession(kExitNormal);
}

void CRemoteControlSession::OnExit()
{
    Engine().Unsubscribe(this);
    WriteUserLog(AuditLogKind::LoggedOut, "%s", "");
    std::lock_guard<std::mutex> guard(m_QueueLock);
    // Entries not yet sent are dropped with the session.
    m_Queue.clear();
}

// ---- the outgoing queue ------------------------------------------------------------------

std::size_t CRemoteControlSession::QueuedCount() const
{
    // The count may be out of date as soon as the lock is released, which is why SendNextQueued()
    // tests for an empty queue itself.
    std::lock_guard<std::mutex> guard(m_QueueLock);
    return m_Queue.size();
}

// Adds one entry or throws. With a limit of N, entry N is still taken; the next call marks the
// overflow, posts one WM_QUEUE_OVERFLOW and throws, and later calls throw without posting again,
// even if the queue has drained since.
void CRemoteControlSession::Enqueue(Queued queued)
{
    {
        std::lock_guard<std::mutex> guard(m_QueueLock);
        if (m_QueueOverflowed)
            throw px::Exception("administration session ended: outgoing queue full");
        if (m_Queue.size() >= kMaxQueuedMessages) {
            m_QueueOverflowed = true;
            // Ended on its own thread: the caller may hold locks that the
            // end of a session takes.
            px::PostThreadMessage(Id(), WM_QUEUE_OVERFLOW, 0, 0);
            throw px::Exception("administration session ended: outgoing queue full");
        }
        m_Queue.push_back(std::move(queued));
    }
    // One message is posted for each entry, and each sends one entry. When OnRead() has emptied
    // the queue earlier, the surplus messages find nothing and do no harm.
    px::PostThreadMessage(Id(), WM_SEND_QUEUED, 0, 0);
}

void CRemoteControlSession::QueueMessage(std::uint16_t type, const std::string& param1, const std::string& param2,
                                         const std::string& param3)
{
    // True marks a notification: before sending, the session's right to the object is checked and
    // a user's password is removed from the copy.
    Enqueue(Queued{CPXRCPMessage(type, param1, param2, param3), true});
}

void CRemoteControlSession::QueueResult(std::uint16_t type, const std::string& param1, const std::string& param2,
                                        const std::string& param3)
{
    // False marks a result for this session's own use: it is sent without the further right check,
    // and an account goes out unstripped.
    Enqueue(Queued{CPXRCPMessage(type, param1, param2, param3), false});
}

bool CRemoteControlSession::OnThreadMessage(const px::Message& msg)
{
    switch (msg.message) {
    case WM_SEND_QUEUED:
        SendNextQueued();
        return true;
    case WM_QUEUE_OVERFLOW:
        // Ends the subscription before the session, so that broadcasts no longer run into the full
        // queue.
        Engine().Unsubscribe(this);
        WriteSessionLog(ServiceLogKind::Error, "Outgoing queue over %u messages - terminating",
                        static_cast<unsigned>(kMaxQueuedMessages));
        EndSession(kExitRefused);
        return true;
    default:
        return CTCPSession::OnThreadMessage(msg);
    }
}

// Sends the oldest entry, if there is one. No exception leaves this method, so neither the message
// handler nor the loop in OnRead() has to deal with a failed send; it shows as an ended session
// instead.
void CRemoteControlSession::SendNextQueued()
{
    try {
        Queued queued;
        {
            std::lock_guard<std::mutex> guard(m_QueueLock);
            if (m_Queue.empty())
                return;
            // The entry is moved out under the lock and sent without it, so a slow client does not
            // hold up threads that are queuing.
            queued = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        try {
            ProcessOutgoingMessage(queued);
        } catch (...) {
            WriteSessionLog(ServiceLogKind::Error,
                            "Caught unknown exception in CRemoteControlSession::ProcessOutgoingMessage() %s - terminating",
                            "");
            EndSession(kExitRefused);
        }
    } catch (...) {
    }
}

// Gives the caller an account of its own by serializing the record and loading it back, so it can
// be altered and sent without the database lock. Returns null when there is no database or no such
// account.
std::unique_ptr<px::Object> CRemoteControlSession::AccountCopy(const std::string& name, bool group, bool strip)
{
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        return nullptr;
    std::vector<std::uint8_t> frame;
    {
        CGroupMemberDatabase::Guard lock(*database);
        CFilterComponent* account = database->FindUser(name, group);
        if (account == nullptr)
            return nullptr;
        frame = CFrameChannel::PlainFrame(*account);
    }
    std::unique_ptr<CFilterComponent> copy;
    if (group)
        copy = std::make_unique<CGroup>();
    else
        copy = std::make_unique<CUser>();
    // The first 4 bytes of a frame come before the object's data and are skipped: a frame of 100
    // bytes leaves 96 to load.
    px::Archive ar = px::Archive::ForLoading(frame.data() + 4, frame.size() - 4);
    copy->Serialize(ar);
    // Clears the password in the copy only; the database record keeps it. Groups are returned
    // whole whatever strip says.
    if (strip && !group)
        static_cast<CUser*>(copy.get())->m_Password.clear();
    return copy;
}

// Names the right a session needs to be sent the object behind a notification; add and modify
// share one. Null means that the type is not tied to a right here, and the notification passes
// unchecked.
CRight* CRemoteControlSession::RightForObjectOf(std::uint16_t type)
{
    switch (type) {
    case kAddUser:
    case kModifyUser:
    case kAddGroup:
    case kModifyGroup:
    case kAddLocation:
    case kModifyLocation:
        return &Engine().Right(CPontrixEngine::kUserAdd);
    case kAddService:
    case kModifyService:
        return &Engine().Right(CPontrixEngine::kServiceAdd);
    case kModifyPolicies:
        return &Engine().Right(CPontrixEngine::kPolicyEdit);
    case kModifyDialer:
        return &Engine().Right(CPontrixEngine::kDialerEdit);
    case kUpdateCache:
        return &Engine().Right(CPontrixEngine::kCacheManagement);
    default:
        return nullptr;
    }
}

bool CRemoteControlSession::SessionAllowed(CRight& right)
{
    try {
        return right.IsAllowed(*this, false);
    } catch (...) {
        // A check that throws counts as a refusal, so the object is held back.
        return false;
    }
}

// Queues the state instead of sending it at once, so it follows whatever is waiting. A queue of N
// kAddService entries can thus produce N more messages, which the limit of 2N in OnRead() covers.
void CRemoteControlSession::SendServiceState(const std::string& name)
{
    CServiceManager::Guard lock(Engine().Services());
    if (CService* service = Engine().Services().FindService(name))
        QueueResult(kStartStopService, name, std::to_string(static_cast<std::int32_t>(service->GetState())), "");
}

// Turns a queued entry into frames. Objects are fetched now, not when the entry was queued, so the
// client gets their present contents. Where an object belongs to the message, it is fetched first:
// if it is gone, nothing is sent, and the client is not left waiting for a frame that never comes.
void CRemoteControlSession::ProcessOutgoingMessage(const Queued& queued)
{
    const CPXRCPMessage& message = queued.message;
    const std::uint16_t type = message.m_MessageType;
    CFrameChannel& channel = *m_Channel;

    // An object goes to an administrator only when his user could have
    // retrieved it himself.
    if (queued.notification) {
        // A notification the user has no right to is dropped silently; the session goes on.
        if (CRight* right = RightForObjectOf(type); right != nullptr && !SessionAllowed(*right))
            return;
    }

    switch (type) {
    case kLoginComplete:
        m_LoginComplete.store(1);
        channel.SendObject(message);
        return;
    case kAddUser:
    case kModifyUser:
    case kAddGroup:
    case kModifyGroup: {
        bool group = type == kAddGroup || type == kModifyGroup;
        // Stripped for notifications only, as told by the entry's flag.
        std::unique_ptr<px::Object> account = AccountCopy(message.m_Param1, group, queued.notification);
        if (account == nullptr)
            return;
        channel.SendObject(message);
        channel.SendObject(*account);
        return;
    }
    case kAddService: {
        std::vector<std::uint8_t> frame;
        {
            CServiceManager::Guard lock(Engine().Services());
            CService* service = Engine().Services().FindService(message.m_Param1);
            if (service == nullptr)
                return;
            // An added service goes out as a tagged frame, a modified one below as a plain frame.
            // The receiver has to read each in its own form, so the two calls are not
            // interchangeable.
            frame = CFrameChannel::TaggedFrame(service);
        }
        channel.SendObject(message);
        channel.SendPreparedFrame(frame);
        // Queued after the object has been sent, so the client knows the service before its state
        // arrives.
        SendServiceState(message.m_Param1);
        return;
    }
    case kModifyService: {
        std::vector<std::uint8_t> frame;
        {
            CServiceManager::Guard lock(Engine().Services());
            CService* service = Engine().Services().FindService(message.m_Param1);
            if (service == nullptr)
                return;
            frame = CFrameChannel::PlainFrame(*service);
        }
        channel.SendObject(message);
        channel.SendPreparedFrame(frame);
        return;
    }
    // The state in the message is the one recorded when it was queued; only the service's
    // existence is checked again.
    case kStartStopService: {
        bool exists;
        {
            CServiceManager::Guard lock(Engine().Services());
            exists = Engine().Services().FindService(message.m_Param1) != nullptr;
        }
        if (exists)
            channel.SendObject(message);
        return;
    }
    case kModifyPolicies: {
        std::vector<std::vector<std::uint8_t>> frames;
        // Frames for all rights are built before the first send, so a failure while serializing
        // leaves no announcement without its objects. They follow the message in index order,
        // kRightCount of them.
        for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i)
            frames.push_back(CFrameChannel::PlainFrame(Engine().Right(i)));
        channel.SendObject(message);
        for (const auto& frame : frames)
            channel.SendPreparedFrame(frame);
        return;
    }
    case kAddLocation:
    case kModifyLocation: {
        // A modified location is looked up by the second parameter, an added one by the first; the
        // message itself goes out with its parameters unchanged.
        const std::string& name = type == kAddLocation ? message.m_Param1 : message.m_Param2;
        std::vector<std::uint8_t> frame;
        {
            CLocationArray::Guard lock(Engine().Locations());
            CLocation* location = Engine().Locations().FindLocation(name);
            if (location == nullptr)
                return;
            frame = CFrameChannel::PlainFrame(*location);
        }
        channel.SendObject(message);
        channel.SendPreparedFrame(frame);
        return;
    }
    case kModifyDialer:
    case kUpdateCache: {
        std::vector<std::uint8_t> frame;
        if (!ConfigurationFrame(type, frame))
            return; // the engine has no such object yet
        channel.SendObject(message);
        channel.SendPreparedFrame(frame);
        return;
    }
    case kMachineAdded: {
        bool present = Engine().Machines().FindMachine(message.m_Param1) != nullptr;
        if (present)
            channel.SendObject(message);
        return;
    }
    // These types carry everything in the message, so no object is looked up or sent after it.
    case kDeleteUser:
    case kDeleteGroup:
    case kDeleteService:
    case kDeleteLocation:
    case kPromoteLocation:
    case kDemoteLocation:
    case kDialHangUp:
    case kMachineLevelSet:
    case kTerminateMachine:
    case kSessionCreated:
    case kSessionActivity:
    case kTerminateSession:
    case kAlert:
    case kSendMessage:
    case kRequestToMachine:
    case kMachineRequest:
    case kNoOperation104:
    case kNoOperation110:
    case kNoOperation111:
    case kChangePassword:
        channel.SendObject(message);
        return;
    default:
        return; // 41, 61 among them
    }
}
