// CSession: one client's use of one service - what every session has: its
// number, the client's address, the user the client is known as, the
// settings copied from its service, the idle time-out, the byte counts and
// the two logs (the service log and the audit log of the session's user).
//
// CTCPSession adds the client socket and the session's own thread; UDP
// sessions derive from CSession directly and live on their service's thread.
//
// Ending. EndSession acts once, whichever thread calls it first (the
// session's own, or the engine's idle walk): it writes the traffic and
// terminated lines, then the client machine removes the session, books its
// traffic and posts its quit. The session object stays valid while any
// EndSession call on it is still running: a session thread that ends waits
// for those calls before its object goes.
//
// Links to the client machine record are made and cut only under the lock of
// the client machine table, which is what keeps the table's walks from ever
// meeting a session that has gone.
#pragma once

#include "log/LogFile.h"
#include "platform/MessageThread.h"
#include "platform/Object.h"
#include "platform/Time.h"
#include "policy/PolicySession.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class CMachine;
class CMachineMap;
class CPXDataObject;
class CRight;
class CService;
struct SessionLogFields;

class CSession : public px::MessageThread, public px::Object, public IPolicySession {
    PX_DECLARE_SERIAL(CSession)
public:
    // Exit codes of EndSession.
    static constexpr int kExitNormal = 0;
    static constexpr int kExitRefused = 1; // refusal or error
    static constexpr int kExitIdle = 2;    // idle time-out

    // Thread message: check the idle time-out on the session's own thread.
    static constexpr std::uint32_t WM_SESSION_CHECK_IDLE = px::WM_USER + 10; // 1034

    // Idle times beyond this many seconds are taken as this many (the
    // deadline must stay within half the range of the millisecond tick).
    static constexpr std::uint32_t kMaxIdleSeconds = 2000000;

    CSession();
    ~CSession() override;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // ---- overridables, in the family's order -----------------------------
    // Resets the idle timer (TCP sessions also start their thread). False
    // when the session could not be started; the caller then deletes it.
    virtual bool StartThread();
    // Ends the session with an exit code (0 normal, 1 refusal or error, 2
    // idle). Only the first call acts.
    virtual void EndSession(int exitCode);
    // Posts WM_QUIT with the code to the session's thread.
    virtual void PostQuit(int exitCode);
    // Is address this host's address on one of the session's connections?
    virtual bool UsesLocalAddress(const std::string& address);
    virtual std::uint32_t ClientBytesSent() const;
    virtual std::uint32_t ClientBytesReceived() const;
    virtual std::uint32_t ClientBytesTotal() const;
    virtual std::uint32_t ServerBytesSent() const;
    virtual std::uint32_t ServerBytesReceived() const;
    virtual std::uint32_t ServerBytesTotal() const;
    virtual std::uint32_t AllBytesTotal() const;
    virtual void TakeNonProxySettings(const CService& service);
    virtual void SetAccessRights(std::shared_ptr<CRight> rights);
    virtual void TakeAccessRights(const CService& service);
    virtual void SetLogTarget(std::uint32_t logOptions, LogFilePtr logFile);
    virtual void TakeLogTarget(const CService& service);
    // The protocol's refusal text to the client; nothing here.
    virtual void SendAccessDenied();
    virtual std::string GetDescription() const;
    virtual void SetDescription(const std::string& description);
    // IPolicySession: nothing here (WWW sessions give the request header).
    void GetHeaderValue(const std::string& headerName, CPXDataObject& value) const override;
    // Properties 0 to 11 (client, user and the user's counters); two-end
    // sessions add 2 and 3, protocol sessions their own.
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override;
    // The protocol's first step once access is granted (a greeting ...).
    virtual void Initialize();
    // Called when the session's thread ends.
    virtual void OnExit();

    // ---- IPolicySession ---------------------------------------------------
    std::string GetUserName() const override;
    std::int32_t GetAuthenticationLevel() const override;
    std::string GetClientAddress() const override;

    // ---- the user after a log-in -------------------------------------------
    // The session is from now on known as userName with that authentication
    // level (0 "Guest", 1 by location, 2 logged in). Any thread.
    void SetUser(const std::string& userName, std::int32_t level);
    // A log-in on the session's client machine (the remote control
    // session's start): the machine record becomes known as userName with
    // that level (event 72), and this session takes the record's user name
    // and level. The machine's later sessions are known so too; its other
    // sessions keep what they had. False when the session is held by no
    // machine (not registered, or already ended); nothing changes then.
    bool SetMachineUser(const std::string& userName, std::int32_t level);

    // ---- idle time-out --------------------------------------------------
    void SetIdleTimeout(bool on, std::uint32_t seconds);
    // Deadline := now + the idle seconds. Called on every piece of traffic.
    void ResetIdleTimer();
    // Ends the session with code 2 when the time-out is on and the deadline
    // has passed. Safe on any thread.
    void CheckIdleTimeout();
    // True when the time-out is on and the deadline lies before now (a tick
    // count): the idle walk's test, with the tick read once per walk.
    bool IdleDeadlinePassed(std::uint32_t now) const
    {
        return m_IdleTimeoutOn.load(std::memory_order_relaxed) != 0 &&
               static_cast<std::int32_t>(now - m_IdleDeadline.load(std::memory_order_relaxed)) > 0;
    }
    bool IdleTimeoutOn() const { return m_IdleTimeoutOn.load(); }
    std::uint32_t IdleDeadline() const { return m_IdleDeadline.load(); }
    // Changes whenever a registered session's time-out settings change (its
    // deadline may then move earlier): the idle walk's cached earliest
    // deadlines hold only while it stays the same. Traffic only ever moves
    // a deadline later, so it does not count.
    static std::uint32_t IdleSettingsEpoch();
    std::uint32_t IdleSeconds() const { return m_IdleSeconds.load(); }

    std::uint32_t ElapsedSeconds() const;

    // Asks the access rights (skipRequest true at thread start: request
    // filters are not applied). Refused: SendAccessDenied, the failed-
    // authorisation lines with the description, EndSession(1), false.
    bool CheckAccess(bool skipRequest);

    // Before connecting out: asks the engine to bring the outside link up
    // (dial on demand). Raises X1SocketException when that fails.
    void CheckDialFirst();

    // A line of the service log (session kinds 2, 4, 8, 16, 32, 128, 512) and
    // of the user's audit log (8, 16, 32, 64, 256, 4). The message is cut at
    // 2047 characters.
    void WriteSessionLog(std::uint32_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void WriteUserLog(std::uint32_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // A handler (where: "CClass::Method()") met a fault it cannot go on
    // from: the error line "Caught socket exception in <where> <text> -
    // terminating" (or "Caught unknown exception in <where> - terminating")
    // and EndSession(1).
    void EndAfterSocketException(const char* where, const std::string& text);
    void EndAfterUnknownException(const char* where);

    // Archive form: number, start time, description, client address, port.
    void Serialize(px::Archive& ar) override;

    // ---- fields -------------------------------------------------------------
    std::uint32_t GetSessionNumber() const { return m_SessionNumber.load(); }
    // Before registration only: a session handed over with a number keeps it.
    void SetSessionNumber(std::uint32_t number) { m_SessionNumber.store(number); }
    px::Time GetStartTime() const { return m_StartTime; }
    std::uint32_t GetClientPort() const { return m_ClientPort.load(); }
    void SetClient(const std::string& address, std::uint32_t port);
    CMachine* GetMachine() const { return m_Machine.load(); }
    std::uint32_t GetEndCount() const { return m_EndCount.load(); }
    bool HasServerSide() const { return m_HasServerSide; }
    std::uint32_t GetLogOptions() const { return m_LogOptions; }
    LogFilePtr GetLogFile() const { return m_LogFile; }
    std::shared_ptr<CRight> GetAccessRights() const { return m_AccessRights; }

    std::uint32_t m_ProtocolFlag = 0;
    std::uint32_t m_NonProxyRequestAction = 0;
    std::string m_NonProxyRequestHost;
    std::uint32_t m_NonProxyRequestPort = 0;

    // Sessions of one TCP service count themselves here while they exist, so
    // the service can keep its session limit; the count outlives the service.
    void SetLiveCounter(std::shared_ptr<std::atomic<std::uint32_t>> counter);

protected:
    // The fields of a session line.
    void FillLogFields(SessionLogFields& fields, std::string& client, std::string& user,
                       std::string& description) const;
    // Waits until no EndSession call on this session is running any more
    // (the thread's last step before the object goes).
    void WaitForEndCalls() const;

    std::uint32_t m_HasServerSide = 0;

private:
    friend class CMachine;
    friend class CMachineMap;

    // Under the machine table's lock (CMachineMap).
    void AttachToMachine(CMachine* machine, CMachineMap* table, const std::string& userName,
                         std::int32_t level, std::uint32_t number);
    void DetachFromMachine() { m_Machine.store(nullptr); }
    // Counts an end that the machine did for the session (no lines).
    void MarkEndedByMachine();

    std::atomic<std::uint32_t> m_SessionNumber{0};
    px::Time m_StartTime;
    mutable std::mutex m_TextLock; // description, client address, user name
    std::string m_Description;
    std::string m_ClientAddress;
    std::atomic<std::uint32_t> m_ClientPort{0};
    std::string m_UserName = "Guest";
    std::atomic<std::int32_t> m_AuthenticationLevel{0};
    std::atomic<CMachine*> m_Machine{nullptr};
    std::atomic<CMachineMap*> m_MachineTable{nullptr};
    std::atomic<std::uint32_t> m_IdleTimeoutOn{0};
    std::atomic<std::uint32_t> m_IdleDeadline{0};
    std::atomic<std::uint32_t> m_IdleSeconds{0};
    std::atomic<std::uint32_t> m_EndCount{0};
    // EndSession calls running now (shared, so a call can leave safely).
    std::shared_ptr<std::atomic<int>> m_EndCalls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<CRight> m_AccessRights;
    std::uint32_t m_LogOptions = 0;
    LogFilePtr m_LogFile;
    std::shared_ptr<std::atomic<std::uint32_t>> m_LiveCounter;
};
