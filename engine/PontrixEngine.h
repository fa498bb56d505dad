// CPontrixEngine: the one object that owns the engine's whole state - the
// configuration (accounts, services, locations, the eleven engine rights),
// the runtime tables (client machines, subscribed administrators) and the
// log manager - and the engine thread that builds, runs and tears it down.
//
// One instance exists for the life of the process (Instance); it is never
// deleted. The service shell calls Initialize when the service runs and
// ShutDown(0) when it stops; the remote administration calls the save
// operations and ShutDown(1), which ends the process.
//
// The engine thread loads the configuration, starts the log manager and
// every enabled service, and then runs a message loop with a 2-second timer
// that ends idle sessions and saves the account database every 60th tick
// (the first tick included). It owns the socket notification window, so
// every accept of every TCP service is handled on it.
//
// Registry layout below "SOFTWARE\Orlo Software\Pontrix 2": "UserDatabase",
// "Services", "Locations", "Cache" and the rights' keys "DefaultRights\Access",
// "DefaultRights\StartStop", "DefaultRights\Edit" and "SystemRights\..."
// (see kEngineRights). Nothing is written at start or at shutdown: the
// configuration is written by SaveConfiguration, the accounts also by the
// timer.
//
// The web cache loads its settings with the configuration, reads its index
// after the log manager has started and is registered for the WWW sessions
// (SetWebCache) before any service starts; at shutdown, once the services
// are gone, it is unregistered and then writes its index. The dialer
// ("Dialer") loads and saves with the configuration, starts after the web
// cache and stops after it.
//
// Threads: Initialize runs on the service main thread, ShutDown and the save
// operations on the caller's thread (the main thread, or a remote control
// session's); the timer and the accept handling on the engine thread. The
// services are retired on the engine thread too (ShutDown hands that step
// over and waits for it), so no accept callback can run into a service that
// has been deleted.
// Lock order: the machine table, a machine record, the account database; the
// subscriber list is held while a notification is queued to every
// subscriber.
#pragma once

#include "config/LockableList.h"
#include "dialer/Dialer.h"
#include "dialer/DialerHost.h"
#include "engine/ServiceManager.h"
#include "framework/EngineServices.h"
#include "framework/MachineMap.h"
#include "log/LogManager.h"
#include "platform/MessageThread.h"
#include "platform/Object.h"
#include "policy/DefaultRights.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/LocationArray.h"
#include "policy/Right.h"
#include "platform/Sync.h"
#include "www/WWWCache.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CFilterComponent;
class CSession;
class IEventSubscriber;

class CPontrixEngine : public px::MessageThread,
                       public px::Object,
                       public IEngineServices,
                       public IDefaultRights,
                       public IDialerHost {
    PX_DECLARE_SERIAL(CPontrixEngine)
public:
    // Engine events besides those the framework raises (EngineEvent).
    static constexpr std::uint32_t kEventDialer = 63;
    static constexpr std::uint32_t kEventInternalError = 90;
    static constexpr std::uint32_t kEventCacheOverLimit = 131;

    static constexpr std::uint32_t kTimerElapseMs = 2000;
    // The account database is saved on every this many timer ticks.
    static constexpr std::uint32_t kUserDatabaseSaveTicks = 60;

    // The eleven engine rights, in the order of their registry keys (and of
    // the block the remote administration transfers).
    enum RightIndex : std::size_t {
        kAccess = 0,
        kStartStop,
        kEdit,
        kUserAdd,
        kServiceAdd,
        kActivityMonitor,
        kActivityControl,
        kPolicyEdit,
        kDialerEdit,
        kCacheManagement,
        kShutdown,
        kRightCount
    };
    struct RightDefault {
        const char* key;         // below the product root
        std::uint32_t rightType; // equals its index
        const char* description;
        const char* recipient;   // the group of the default recipient; null: everybody
    };
    static const std::array<RightDefault, kRightCount> kEngineRights;

    // A private engine (tests); the process's engine is Instance().
    CPontrixEngine();
    // Only for engines that are not the process's: stops the engine thread
    // if it runs, and lets go of the process-wide registrations.
    ~CPontrixEngine() override;

    // The process-wide engine, created with the first call and never deleted.
    static CPontrixEngine& Instance();

    // Registers this engine's account database, default rights and engine
    // services process-wide (Initialize does it).
    void MakeProcessWide();

    // ---- lifecycle ------------------------------------------------------------
    // Starts the engine thread and returns at once (true).
    bool Initialize();
    // Tears everything down in order; exitProcess 1 then ends the process
    // with exit code 0, also when a step failed.
    void ShutDown(int exitProcess);

    // The remote administration's "Shutdown": the service's own stop path
    // (the controller sees the service stop, the process ends with 0), or
    // ShutDown(1) when the engine runs without a service shell. Returns at
    // once; the stop runs on a thread of its own.
    void ShutDownFromAdministration();

    // ---- configuration -----------------------------------------------------
    // Loads accounts, services, locations and the eleven rights from the
    // registry, in that order; a failure ends the loading silently, keeping
    // what was read.
    //
    // On a running engine (the remote command "Reload configuration from
    // disk") the loaded services replace the running set on the engine
    // thread: the old services are retired (their listeners closed) before
    // the new ones start, the remote control service is made sure of, every
    // service gets its log file opened and is activated, rights never saved
    // get their defaults, and every audited user's audit file is reopened.
    // Call it on any thread, without the service manager's, the machine
    // table's or a machine's lock held (the engine thread may need them).
    void LoadConfiguration();
    // The remote command "Upload service configurations": the archive holds
    // a whole service set (the service manager's archive form). It is read
    // whole first; only a set read without error replaces the running one
    // (on the engine thread, as LoadConfiguration does). A failure leaves
    // the running set as it was, makes sure the remote control service is
    // there and running, and raises the archive's px::Exception (the
    // command's "Internal server error"). Locks: as LoadConfiguration.
    void UploadServices(px::Archive& ar);
    // The remote command "Delete service": on the engine thread, where no
    // accept callback can be under way, takes the service of that name out
    // of the service manager and retires it (a TCP service is stopped and
    // deleted). False when there is no such service. Locks: as
    // LoadConfiguration.
    bool RetireService(const std::string& name);
    // The remote command "Modify service": the archive holds the service
    // (its class's archive form, no class identity). It is read whole into a
    // new object of the service's class first, so a bad archive changes
    // nothing (its px::Exception is raised); then the service is loaded in
    // place under its settings lock (the accept handler copies settings
    // under the same lock), re-filed under its new name if it was renamed
    // (a px::Exception, and nothing changed, when another service has that
    // name), its log file reopened, restarted if its restart-required flag
    // is set, and the service log line kind 1 written. False when there is
    // no service of that name. Runs on the caller's thread, under the
    // service manager's lock.
    bool ModifyService(const std::string& name, px::Archive& ar);
    // The remote command "Terminate session": ends the sessions of that
    // number on the machine of that address with exitCode (2 from the
    // command), each through its own end, so the terminated lines show that
    // code. False when there is no such machine. Call it without a machine's
    // lock held.
    bool TerminateSession(const std::string& address, std::uint32_t number, int exitCode);
    // Writes the whole configuration; failures are announced as event 90.
    void SaveConfiguration();
    // Writes the account database; a failure is announced as event 90.
    void SaveUserDatabase();
    // Gives every right that was never saved (empty description) its type,
    // description and default recipient.
    void EnsureDefaultRights();

    // ---- for sessions and the remote administration ----------------------------
    // The user (group false) or group (group true) of that name, or null.
    // Use it under the account database's lock.
    CFilterComponent* FindUser(const std::string& name, bool group);
    // Deletes the user of that name, then removes the client machines known
    // as that user (which ends their sessions).
    void DeleteUser(const std::string& name);
    // Restarts the dialer's thread on the engine thread (the dialer asks
    // from its own thread).
    void RestartDialer() override;

    // Subscribed administrators. Subscribe takes a session that can receive
    // notifications (a remote control session), once; false otherwise.
    bool Subscribe(CSession* session);
    void Unsubscribe(CSession* session);
    bool IsSubscribed(const CSession* session) const;
    // Queues the notification to every subscriber in order, under the
    // list's lock; a subscriber that raises is dropped from the list and
    // the walk goes on.
    void Broadcast(std::uint32_t event, const std::string& text1, const std::string& text2,
                   const std::string& text3) override;
    // The same, only to subscribers whose client machine has this address.
    void BroadcastToMachine(const std::string& address, std::uint32_t event, const std::string& text1,
                            const std::string& text2, const std::string& text3);

    // ---- IEngineServices ------------------------------------------------------------
    void RegisterSession(CSession& session) override;
    void RemoveMachine(const std::string& address) override;
    bool UserForAddress(const std::string& address, std::string& userName) override;
    // Asks the dialer to bring the outside link up. A dialer failure is
    // raised again as an X1SocketException with the same code and text;
    // anything else is swallowed.
    void CheckDialFirst(CSession& session) override;
    CLogManager* GetLogManager() override { return &m_LogManager; }

    // ---- IDialerHost ------------------------------------------------------------------
    bool AnySessionUsesLocalAddress(const std::string& address) override;
    bool AnyServiceExists() override;

    // ---- IDefaultRights -----------------------------------------------------------
    CRight* GetDefaultRight(std::uint32_t rightType) override;

    // ---- members ---------------------------------------------------------------------
    CMachineMap& Machines() { return m_Machines; }
    CGroupMemberDatabase& UserDatabase() { return m_UserDatabase; }
    CLocationArray& Locations() { return m_Locations; }
    CServiceManager& Services() { return m_Services; }
    CWWWCache& WebCache() { return m_WebCache; }
    CRight& Right(std::size_t index) { return m_Rights.at(index); }
    CDialer& Dialer() { return m_Dialer; }

    // The 2-second timer (0 when none) and the ticks seen so far.
    std::uint32_t GetTimerId() const { return m_TimerId.load(); }
    std::uint32_t GetTickCount() const { return m_Ticks.load(); }

    // ---- engine thread -------------------------------------------------------
    bool InitInstance() override;
    int Run() override;
    bool OnThreadMessage(const px::Message& msg) override;
    int ExitInstance() override;
    void OnTimer(std::uint32_t timerId);

private:
    struct EngineTask;

    // Takes the services, accounts and locations whose names could not be
    // file or key names out of the loaded configuration; what went, for
    // ReportUnusableNames (which writes it to the remote control service's
    // log once the log files are open).
    std::vector<std::string> DropUnusableNames(CServiceManager& services);
    void ReportUnusableNames(const std::vector<std::string>& dropped);
    // Broadcast to every subscriber, or to those of one machine address.
    void BroadcastWhere(const std::string* address, std::uint32_t event, const std::string& text1,
                        const std::string& text2, const std::string& text3);
    // The start-up steps after the registry root (inside InitInstance's handler).
    void StartEngine();
    // The registry load; services go into services (the running manager at
    // start, a set of its own for a reload).
    void LoadFromRegistry(CServiceManager& services);
    // Runs work on the engine thread and waits for it (at once when called
    // there, or when there is no engine thread). An engine thread that does
    // not take the work up in time leaves it to the caller's thread. What
    // the work raises is raised here again.
    void RunOnEngineThread(const std::function<void()>& work);

    CMachineMap m_Machines;
    CLockableList m_Subscribers; // not owning
    CGroupMemberDatabase m_UserDatabase;
    CLocationArray m_Locations;
    CServiceManager m_Services;
    CWWWCache m_WebCache;
    CLogManager m_LogManager;
    // After the log manager: it writes Dialer.log until it has stopped.
    CDialer m_Dialer;
    std::atomic<std::uint32_t> m_TimerId{0};
    std::array<CRight, kRightCount> m_Rights;

    // Held by OnTimer while it works, so ShutDown's clearing of the timer id
    // means no timer work runs any more.
    std::mutex m_TimerLock;
    bool m_ShuttingDown = false; // under m_TimerLock
    std::atomic<std::uint32_t> m_Ticks{0}; // changed on the engine thread only
    // Set once the engine's start has activated the services: a
    // LoadConfiguration from then on is a reload.
    std::atomic<bool> m_Started{false};
    // Set when the engine thread's start is over (or no thread was made).
    px::Event m_StartDone{true, true};
};
