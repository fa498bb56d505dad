/*
 * Keeps the live sessions of one client address and settles each as it leaves. A session comes in
 * through AddSession and goes out by its own end or by a sweep over all of them: it is taken from
 * the map and detached, its traffic is added to the user's account (DeleteAllSessions leaves this
 * out), and its quit is posted. Two scope classes hold the locks, the table's declared first so
 * that it is released last. Ending the last session can delete the record, so the code after that
 * point works from local copies.
 */
#include "framework/Machine.h"

#include "framework/EngineServices.h"
#include "framework/MachineMap.h"
#include "framework/Session.h"
#include "platform/Archive.h"
#include "policy/GroupMemberDatabase.h"

#include <algorithm>
#include <cstdio>

PX_IMPLEMENT_SERIAL(CMachine, CLockableObject, 1)

namespace {

void Raise(std::uint32_t event, const std::string& text1, const std::string& text2, const std::string& text3)
{
    if (IEngineServices* engine = GetEngineServices())
        engine->Broadcast(event, text1, text2, text3);
}

// Holds a record's lock for a scope.
class RecordLock {
public:
    explicit RecordLock(const CMachine& machine) : machine_(&machine) { machine_->LockRecord(); }
    ~RecordLock() { Unlock(); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    // Clears the pointer so that the destructor does not release a second time. SessionEnded
    // depends on this: it unlocks early, and the record may be gone when the scope ends.
    void Unlock()
    {
        if (machine_ != nullptr)
            machine_->UnlockRecord();
        machine_ = nullptr;
    }

private:
    const CMachine* machine_;
};

// Holds the table's lock for a scope, when the record belongs to one.
class TableLock {
public:
    explicit TableLock(CMachineMap* table) : table_(table)
    {
        if (table_ != nullptr)
            table_->Lock();
    }
    ~TableLock()
    {
        if (table_ != nullptr)
            table_->Unlock();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    CMachineMap* table_;
};

} // namespace

CMachine::CMachine() : m_Created(px::Time::GetCurrentTime()) {}

CMachine::CMachine(std::string address, CMachineMap* table)
    : m_Address(std::move(address)), m_Created(px::Time::GetCurrentTime()), m_Table(table)
{
}

CMachine::~CMachine()
{
    if (m_Table == nullptr)
        return;
    try {
        // When CMachineMap::DeleteAll has emptied the map beforehand, this finds no sessions and
        // books no traffic; the connected time below is still booked.
        EndAllSessions(-1);
        std::uint32_t seconds = ConnectedSeconds();
        if (CGroupMemberDatabase* database = GetUserDatabase()) {
            CGroupMemberDatabase::Guard lock(*database);
            if (CUser* user = database->GetUser(m_UserName))
                user->m_TimeOnLine += seconds;
        }
        Raise(EngineEvent::MachineRemoved, m_Address, std::to_string(seconds), "");
    } catch (...) {
        // A destructor lets nothing out; what could not be booked is lost.
    }
}

void CMachine::AddSession(CSession& session)
{
    RecordLock lock(*this);
    // A session already held keeps its old order number although the counter moves on. Only the
    // relative order counts, so gaps do no harm.
    m_Sessions.emplace(&session, ++m_AddCount);
    if (session.IdleTimeoutOn()) {
        std::uint32_t deadline = session.IdleDeadline();
        // The signed difference keeps the comparison right when the tick count wraps: deadline 5
        // against earliest 0xFFFFFFF0 gives +21, so 5 counts as later and the mark stays.
        if (!m_IdleAnyOn || static_cast<std::int32_t>(deadline - m_IdleEarliest) < 0)
            m_IdleEarliest = deadline;
        m_IdleAnyOn = true;
    }
}

void CMachine::BookTraffic(CSession& session, std::uint32_t booked[4])
{
    // Zeroed first because SessionEnded reports these values even when there is no database or no
    // such user. The caller must hold the record's lock, as m_UserName is read here without taking
    // it.
    booked[0] = booked[1] = booked[2] = booked[3] = 0;
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        return;
    CGroupMemberDatabase::Guard lock(*database);
    CUser* user = database->GetUser(m_UserName);
    if (user == nullptr)
        return;
    booked[0] = session.ClientBytesSent();
    booked[1] = session.ClientBytesReceived();
    if (session.HasServerSide()) {
        booked[2] = session.ServerBytesSent();
        booked[3] = session.ServerBytesReceived();
    }
    user->m_ClientSendTraffic += booked[0];
    user->m_ClientRecvTraffic += booked[1];
    user->m_NonClientSendTraffic += booked[2];
    user->m_NonClientRecvTraffic += booked[3];
}

bool CMachine::SessionEnded(CSession& session, int exitCode)
{
    // Copied now, since the member cannot be read once the record is deleted.
    CMachineMap* table = m_Table;
    // The table's lock first: the check for the last session and the removal
    // of the record are then one step, which no new session can come between.
    TableLock tableLock(table);
    RecordLock lock(*this);
    // A session that a sweep or an earlier end took out is not found, so its traffic is not booked
    // twice.
    auto found = m_Sessions.find(&session);
    if (found == m_Sessions.end())
        return false;
    m_Sessions.erase(found);
    session.DetachFromMachine();

    std::uint32_t number = session.GetSessionNumber();
    std::uint32_t booked[4];
    BookTraffic(session, booked);
    // Four 32-bit values need at most 4 x 10 digits, 3 spaces and the closing null: 44 characters.
    char values[64];
    std::snprintf(values, sizeof values, "%u %u %u %u", booked[0], booked[1], booked[2], booked[3]);
    Raise(EngineEvent::SessionEnded, m_Address, std::to_string(number), values);
    session.PostQuit(exitCode);

    bool last = m_Sessions.empty();
    // RemoveMachine takes its key by reference; m_Address itself would die with the record while
    // still in use there.
    std::string address = m_Address;
    // The record's mutex must be free before the record can be deleted. The table's lock is still
    // held, so no session can register in between.
    lock.Unlock();
    if (last && table != nullptr)
        table->RemoveMachine(address); // may delete this record
    return true;
}

void CMachine::SessionEnded(std::uint32_t number, int exitCode)
{
    // Under the table's lock the sessions found stay valid until they have
    // left the record (their own end takes this lock to do so). No record
    // lock is kept here: the last end may delete this record.
    TableLock tableLock(m_Table);
    // The list is complete before the first end, so the loop does not touch the record again, even
    // if an end deletes it.
    for (CSession* session : FindSessions(number))
        session->EndSession(exitCode);
}

void CMachine::EndAllSessions(int exitCode)
{
    TableLock tableLock(m_Table);
    RecordLock lock(*this);
    std::unordered_map<CSession*, std::uint64_t> sessions;
    // Emptying the map first means that a SessionEnded call for one of these sessions finds
    // nothing and returns false.
    sessions.swap(m_Sessions);
    for (auto& [session, order] : sessions) {
        session->DetachFromMachine();
        session->MarkEndedByMachine();
        std::uint32_t booked[4];
        BookTraffic(*session, booked);
        session->PostQuit(exitCode);
    }
}

void CMachine::DeleteAllSessions()
{
    TableLock tableLock(m_Table);
    RecordLock lock(*this);
    std::unordered_map<CSession*, std::uint64_t> sessions;
    sessions.swap(m_Sessions);
    for (auto& [session, order] : sessions) {
        session->DetachFromMachine();
        session->MarkEndedByMachine();
        session->PostQuit(-1);
    }
}

void CMachine::SetAuthenticationLevel(std::int32_t level)
{
    // Name and level are taken together under the lock, and the event is sent after its release,
    // so receivers do not run under this record lock.
    std::string user;
    {
        RecordLock lock(*this);
        m_AuthenticationLevel = level;
        user = m_UserName;
    }
    Raise(EngineEvent::MachineLevelSet, m_Address, user, std::to_string(static_cast<std::uint32_t>(level)));
}

std::uint32_t CMachine::ConnectedSeconds() const
{
    std::int64_t seconds = px::Time::GetCurrentTime() - m_Created;
    // A clock set back since creation counts as 0; a difference of -5 would otherwise become
    // 4294967291 seconds.
    return seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

std::string CMachine::GetUserName() const
{
    RecordLock lock(*this);
    return m_UserName;
}

void CMachine::SetUserName(const std::string& userName)
{
    RecordLock lock(*this);
    m_UserName = userName;
}

std::int32_t CMachine::GetAuthenticationLevel() const
{
    RecordLock lock(*this);
    return m_AuthenticationLevel;
}

std::size_t CMachine::SessionCount() const
{
    RecordLock lock(*this);
    return m_Sessions.size();
}

CSession* CMachine::FindSession(std::uint32_t number) const
{
    std::vector<CSession*> found = FindSessions(number);
    return found.empty() ? nullptr : found.back();
}

std::vector<CSession*> CMachine::FindSessions(std::uint32_t number) const
{
    std::vector<CSession*> found;
    for (CSession* session : Sessions())
        if (session->GetSessionNumber() == number)
            found.push_back(session);
    return found;
}

std::vector<CSession*> CMachine::Sessions() const
{
    RecordLock lock(*this);
    // Numbers are read once before sorting, so the comparison works on fixed values. Number/order
    // pairs 4/9, 2/3 and 4/1 come out as 2/3, 4/1, 4/9, which is why FindSession can take the last
    // match as the latest added.
    struct Entry {
        std::uint32_t number;
        std::uint64_t order;
        CSession* session;
    };
    std::vector<Entry> sorted;
    sorted.reserve(m_Sessions.size());
    for (const auto& [session, order] : m_Sessions)
        sorted.push_back({session->GetSessionNumber(), order, session});
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
        return a.number != b.number ? a.number < b.number : a.order < b.order;
    });
    std::vector<CSession*> sessions;
    sessions.reserve(sorted.size());
    for (const Entry& entry : sorted)
        sessions.push_back(entry.session);
    return sessions;
}

void CMachine::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        RecordLock lock(*this);
        ar << m_Address << m_UserName << m_AuthenticationLevel << m_Created.Seconds32();
    } else {
        std::uint32_t created = 0;
        ar >> m_Address >> m_UserName >> m_AuthenticationLevel >> created;
        m_Created = px::Time::FromSeconds32(created);
    }
}
