// CUDPService: the base of the UDP services (UDP port mappings, the DNS
// service). Unlike a TCP service it has a thread of its own, which owns the
// UDP socket, receives its read notifications and runs every session of the
// service; a protocol's OnRead decides from each datagram which session it
// belongs to.
//
// The thread. Activate starts it (it runs OnThreadStart, then Start when the
// service is enabled). Retire keeps the contract of framework/Service.h: it
// asks the thread to end (Stop, OnThreadExit; sessions still live are ended)
// and returns; the thread deletes the object as its last step (a service
// without a thread goes at once). Deleting the object otherwise ends the
// thread first and waits for it. Start and Stop always run
// on the service's thread, whoever calls them (the remote administration, a
// restart): the socket's notifications then belong to that thread. A Start
// without a thread starts the thread first.
//
//     Start   socket, re-use address when "CriticalService" is 1 (a refusal
//             is logged and the start goes on), bind (the interface address
//             or any), state 1, "Service started". A failure: the socket is
//             closed, state 2, "Service failed startup <text>".
//     Stop    socket closed, state 0, "Service stopped". Sessions stay (a
//             restarted service serves them on).
//
// Sessions (CUDPSession) are made by the protocol on the service's thread,
// kept under their key (AddSession replaces an entry of the same key; the
// replaced session lives on until it ends) and deleted only on the service's
// thread (see UDPSession.h).
#pragma once

#include "framework/Service.h"
#include "platform/Sockets.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CUDPSession;
class X1Socket;

class CUDPService : public CService {
    PX_DECLARE_SERIAL(CUDPService)
public:
    // Thread messages of the service's own (beside the socket notifications).
    static constexpr std::uint32_t WM_UDP_CALL = px::WM_USER + 60;    // run a task (lParam)
    static constexpr std::uint32_t WM_UDP_REAP = px::WM_USER + 61;    // delete ended sessions
    // How long Start or Stop from another thread waits for the service's thread.
    static constexpr std::uint32_t kCallWaitMs = 10000;

    CUDPService();
    CUDPService(std::uint32_t port, std::string name, std::string description);
    // Ends the thread (and waits for it) when it still runs.
    ~CUDPService() override;

    // Starts the thread, which starts the service when it is enabled.
    void Activate() override;
    // Ends the thread (Stop, OnThreadExit, sessions ended), which then
    // deletes the object. The caller must not use the object afterwards.
    void Retire() override;
    void Start() override;
    void Stop() override;


    // ---- sessions -----------------------------------------------------------
    // Stores the session under its key; an entry of the same key is replaced.
    virtual void AddSession(CUDPSession* session);
    // Takes the session out and deletes it. On the service's thread only.
    virtual void RemoveSession(CUDPSession* session);
    // The session of that key, or null. On the service's thread the result
    // stays valid until the handler returns.
    virtual CUDPSession* FindSession(std::uint32_t key) const;
    // Sessions this service holds now (ended ones not yet deleted included).
    std::size_t SessionCount() const;
    // A session has ended (its PostQuit), on any thread: out of the map now
    // (only the map's lock is taken), deleted on the service's thread.
    void SessionEnded(CUDPSession* session);

    // ---- protocol hooks, on the service's thread ------------------------------
    virtual void OnThreadStart();
    virtual void OnThreadExit();
    // A datagram waits on socket (the service's socket, or one of its
    // sessions'). Nothing here.
    virtual void OnRead(px::SOCKET socket, px::LPARAM lParam);
    // An ended session is about to be deleted, on the service's thread
    // (derived services remove their own keys of it here). Until then a
    // protocol that finds it in a map of its own sees it ended
    // (GetEndCount above 0) and treats it as gone.
    virtual void OnSessionRemoved(CUDPSession* session);

    // Thread overridables.
    bool InitInstance() override;
    int Run() override;
    bool OnThreadMessage(const px::Message& msg) override;
    int ExitInstance() override;

    bool OnServiceThread() const;

protected:
    // Ends the thread and waits for it (nothing when called on it). Derived
    // classes whose thread uses their members call it in their destructor.
    void EndThread();
    // The service's UDP socket (open while the state is 1).
    X1Socket& ServiceSocket() { return Socket(); }
    bool ServiceSocketOpen() const;
    // Runs fn on the service's thread and waits for it (directly when
    // called there). False when the thread did not run it in time.
    bool CallOnServiceThread(const std::function<void()>& fn);

private:
    struct Task;
    void StartHere();
    void StopHere();
    bool EnsureThread();
    void ReapEndedSessions();
    void EndAllSessions();

    mutable std::recursive_mutex m_SessionLock;
    std::unordered_map<std::uint32_t, CUDPSession*> m_Sessions;
    // Every session of the service, in the map or replaced there.
    std::unordered_set<CUDPSession*> m_Owned;
    std::vector<CUDPSession*> m_Ended;
    std::recursive_mutex m_ThreadLock; // thread start and end
};
