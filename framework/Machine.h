// CMachine: one client machine (one client IP address) that has sessions.
//
// The record says which user the machine is known as and how (the
// authentication level), holds the machine's live sessions, books
// each ended session's traffic to that user and, when it is deleted, the
// machine's connected time. Records live in the client machine table
// (CMachineMap), which deletes a record when its last session has ended.
//
// Sessions are held by identity, not by number: a session handed over to
// another (the SOCKS proxy's handover to a WWW session) gives the new one
// its number, so for a while two live sessions share a number. Each is
// removed, booked and quit on its own end.
//
// Locks, in this order and never the other way: the table's lock, the
// record's lock, the account database's lock. Every operation that changes
// which sessions a record holds runs under the table's lock too (it takes it
// itself when the record belongs to a table).
//
// Archive form: address, user name, authentication level (32-bit), created
// time (32-bit). A record read from an archive is a copy for display: it
// belongs to no table, holds no sessions and books nothing when deleted.
#pragma once

#include "config/LockableObject.h"
#include "platform/Sync.h"
#include "platform/Time.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class CMachineMap;
class CSession;

class CMachine : public CLockableObject {
    PX_DECLARE_SERIAL(CMachine)
public:
    // Authentication levels.
    static constexpr std::int32_t kLevelGuest = 0;
    static constexpr std::int32_t kLevelLocation = 1;
    static constexpr std::int32_t kLevelLoggedIn = 2;

    CMachine();
    // A live record of the table (user "Guest", level 0, created now).
    CMachine(std::string address, CMachineMap* table);
    // A live record ends all its sessions (code -1), books its connected
    // time to its user's "TimeOnLine" and sends event 73.
    ~CMachine() override;
    CMachine(const CMachine&) = delete;
    CMachine& operator=(const CMachine&) = delete;

    // Adds the session (once; a session already held stays as it is).
    void AddSession(CSession& session);
    // The end of this very session (called by CSession::EndSession after
    // its lines): removes it, books its traffic to the user, sends event 76
    // and posts the session's quit; the table deletes the record when it was
    // the last session. False (and nothing done) when the record does not
    // hold the session; the caller then posts the quit itself.
    bool SessionEnded(CSession& session, int exitCode);
    // Ends the sessions of that number from outside (the administrator's
    // "terminate session"; the idle walk): each goes through its own
    // EndSession (exitCode), so its traffic and terminated lines carry that
    // code. Nothing for a number the record does not hold. This record may
    // be deleted by the call (its last session ended): do not use it after.
    void SessionEnded(std::uint32_t number, int exitCode);
    // Takes every session out, books its traffic and posts its quit with the
    // code; no lines are written for them and no event 76 is sent.
    void EndAllSessions(int exitCode);
    // Lets every session go as EndAllSessions (-1) does, without booking:
    // the session objects belong to their threads (or UDP services), which
    // delete them when they have ended.
    void DeleteAllSessions();
    // Sets the level and sends event 72 (address, user, level).
    void SetAuthenticationLevel(std::int32_t level);
    std::uint32_t ConnectedSeconds() const;

    const std::string& GetAddress() const { return m_Address; }
    std::string GetUserName() const;
    // The user the machine's later sessions are known as (a log-in or log-out
    // through the remote control service). Sessions keep the name they got.
    void SetUserName(const std::string& userName);
    std::int32_t GetAuthenticationLevel() const;
    px::Time GetCreated() const { return m_Created; }

    std::size_t SessionCount() const;
    // The session of that number (the latest added when two share it), or
    // null. Valid while the caller holds the table's lock.
    CSession* FindSession(std::uint32_t number) const;
    // Every session of that number. Valid while the caller holds the
    // table's lock.
    std::vector<CSession*> FindSessions(std::uint32_t number) const;
    // The sessions, in number order (in the order added for one number).
    // Valid while the caller holds the table's lock.
    std::vector<CSession*> Sessions() const;

    void LockRecord() const { m_Lock.Wait(px::INFINITE); }
    void UnlockRecord() const { m_Lock.Release(); }

    void Serialize(px::Archive& ar) override;

private:
    friend class CMachineMap;

    // Books a session's traffic to the machine's user (under the account
    // database's lock) and gives the four values booked.
    void BookTraffic(CSession& session, std::uint32_t booked[4]);

    // The live sessions and the order they were added in (by session).
    std::unordered_map<CSession*, std::uint64_t> m_Sessions;
    std::uint64_t m_AddCount = 0;
    std::string m_Address;
    std::string m_UserName = "Guest";
    std::int32_t m_AuthenticationLevel = kLevelGuest;
    px::Time m_Created;
    mutable px::Mutex m_Lock;
    CMachineMap* m_Table = nullptr;
    // The idle walk's memory of this record (its lock held): the earliest
    // deadline among its sessions with the time-out on, as of the walk that
    // saw the settings epoch m_IdleEpoch. Until then no session can be due,
    // so the walk passes the record by. New sessions lower it as they come.
    bool m_IdleKnown = false;
    bool m_IdleAnyOn = false;
    std::uint32_t m_IdleEpoch = 0;
    std::uint32_t m_IdleEarliest = 0;
};
