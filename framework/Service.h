// CService: what every configured service of the engine has in common - its
// port and interface, the switches its sessions take, its log file and the
// three rights that say who may use, start/stop and change it.
//
// CTCPService and the UDP service base add the listening mechanics; each
// protocol adds its settings and its session class. The thread of the base
// class is used by UDP services only; a TCP service has no thread of its own.
//
// Defaults. The constructor and a registry load differ on purpose: a new
// service times sessions out after 60 s with a session limit of 5, a service
// loaded from a key without values after 180 s with a limit of 0.
//
// Threads. A service is changed on the engine thread and by the remote
// administration under the service manager's lock; its sessions copy what
// they need when they are created. The log file and the access rights are
// shared with the sessions, which hold them by shared pointer: a session
// keeps working with them after the service has reopened its log file or
// has been deleted.
//
// Settings lock. The settings (the public m_ fields and those of derived
// classes) are read and written under the service's own recursive lock
// (LockSettings / SettingsGuard): the accept handler copies them into each
// new session under it, and a change in place (an archive load by the
// remote administration) holds it for the whole load, so a session never
// gets half of an old and half of a new setting. Lock order: the service
// manager's lock, a TCP service's listening lock, the settings lock.
//
// Retire contract. Retire is how a service leaves the engine for good, and
// every service the service manager lets go of leaves through it, whatever
// its state (running, stopped, start failed, never activated):
//   - after Retire returns the caller must not use the object again;
//   - the service stops (nothing more is accepted or received) and deletes
//     itself once nothing of its own runs any more: a TCP service at once,
//     before Retire returns; a service with a thread of its own (UDP) asks
//     its thread to end and returns, and the object is deleted when that
//     thread has ended (its ExitInstance stops the service);
//   - the object's destruction sets the signal EndSignal() gave, which an
//     owner takes before calling Retire when it must wait for the end (the
//     engine's shutdown, a replacement of the whole set binding the same
//     ports again);
//   - a service's thread must be able to end without the service manager's
//     lock, the machine table's lock or the engine thread (the owner may
//     hold the first and be the last while it waits).
// A TCP service must be retired on the thread of the socket notification
// window (the engine thread), where its accept callbacks run: the engine's
// RetireService and RetireAll do that.
#pragma once

#include "config/LockableList.h"
#include "config/RegistryPersistent.h"
#include "log/LogFile.h"
#include "platform/MessageThread.h"
#include "platform/Object.h"
#include "platform/Sync.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRight;
class X1Socket;

class CService : public px::MessageThread, public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CService)
public:
    // State.
    static constexpr std::uint32_t kStopped = 0;
    static constexpr std::uint32_t kRunning = 1;
    static constexpr std::uint32_t kStartFailed = 2;

    // Kinds fixed by the service classes.
    static constexpr std::uint32_t kKindRemoteControl = 0;
    static constexpr std::uint32_t kKindMapping = 1;
    static constexpr std::uint32_t kKindWWW = 2;
    static constexpr std::uint32_t kKindPOP3 = 3;
    static constexpr std::uint32_t kKindTelnet = 4;
    static constexpr std::uint32_t kKindFTP = 5;
    static constexpr std::uint32_t kKindSOCKS = 7;
    static constexpr std::uint32_t kKindDNS = 9;
    static constexpr std::uint32_t kKindRealAudio = 10;
    static constexpr std::uint32_t kKindVDOLive = 11;

    // Right types and their fixed descriptions.
    static constexpr std::uint32_t kAccessRightType = 0;
    static constexpr std::uint32_t kStartStopRightType = 1;
    static constexpr std::uint32_t kEditRightType = 2;
    static const char* const kAccessRightsDescription;    // "Users can access this service"
    static const char* const kStartStopRightsDescription; // "Users can start/stop this service"
    static const char* const kEditRightsDescription;      // "Users can modify this service"

    CService();
    CService(std::uint32_t port, std::string name, std::string description, bool critical);
    ~CService() override;
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    // Life of a service; nothing at this level (see CTCPService), except
    // Retire, which keeps its contract here by deleting the object.
    virtual void Activate();
    // See the Retire contract above.
    virtual void Retire();
    virtual void Start();
    virtual void Stop();
    // Stop, Start, clears the restart-required flag, "Service restarted".
    virtual void Restart();

    virtual std::string GetName() const;
    virtual void SetName(const std::string& name);
    virtual std::string GetDescription() const;
    virtual void SetDescription(const std::string& description);

    // "ServiceType" (the run-time class name), the settings, then the three
    // rights at "<key>\AccessRights", "<key>\StartStopRights", "<key>\EditRights".
    void SaveToRegistry(const std::string& keyPath) override;
    // The same values with the registry defaults; the rights get their fixed
    // types and descriptions again afterwards.
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    void SetInterface(bool bindToInterface, const std::string& address);

    // (Re)opens "<LogFileDirectory>/<name>.log" when logging is enabled; a
    // file that cannot be opened switches logging off, silently.
    void OpenLogFile();
    // The open log file, or null.
    LogFilePtr GetLogFile() const;

    // One service line (kinds 1, 64, 128), gated by the open file and the
    // kind's bit in the log options; the message is cut at 2047 characters.
    void WriteServiceLog(std::uint32_t kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The signal set when this object has been destroyed (see Retire).
    using EndSignalPtr = std::shared_ptr<px::Event>;
    EndSignalPtr EndSignal() const { return m_EndSignal; }
    // Waits until every signal is set or timeoutMs has passed in all;
    // false on time-out.
    static bool WaitForEnds(const std::vector<EndSignalPtr>& signals, std::uint32_t timeoutMs);

    // The settings lock (recursive; see above).
    void LockSettings() const { m_SettingsLock.lock(); }
    void UnlockSettings() const { m_SettingsLock.unlock(); }
    using SettingsGuard = std::lock_guard<std::recursive_mutex>;
    std::recursive_mutex& SettingsMutex() const { return m_SettingsLock; }

    std::uint32_t GetState() const { return m_State.load(); }
    std::uint32_t GetKind() const { return m_Kind; }

    CRight& GetAccessRights() { return *m_AccessRights; }
    CRight& GetStartStopRights() { return *m_StartStopRights; }
    CRight& GetEditRights() { return *m_EditRights; }
    // The access rights as sessions hold them.
    std::shared_ptr<CRight> GetSharedAccessRights() const { return m_AccessRights; }
    // The three rights in the order access, start/stop, edit (not owning).
    CLockableList& GetRightsList() { return m_Rights; }

    // Settings. Changed under the service manager's lock and the settings
    // lock; read under the settings lock wherever a change may run at the
    // same time.
    std::uint32_t m_Port = 0;
    std::uint32_t m_BoundPort = 0;
    std::uint32_t m_SpecifiedInterfaceAddress = 0;
    std::string m_InterfaceAddress = "0.0.0.0";
    std::string m_Name;
    std::string m_Description;
    std::uint32_t m_Enabled = 1;
    std::uint32_t m_CriticalService = 0;
    std::uint32_t m_TimeOutSessions = 1;
    std::uint32_t m_SessionTimeout = 60;
    std::uint32_t m_LimitSessions = 0;
    std::uint32_t m_SessionLimit = 5;
    std::uint32_t m_NonProxyRequestAction = 0;
    std::string m_NonProxyRequestHost;
    std::uint32_t m_NonProxyRequestPort = 0;
    std::uint32_t m_LoggingEnabled = 1;
    std::uint32_t m_LogOptions = 219;
    std::uint32_t m_RestartRequired = 0;

protected:
    // The listening socket, made on first use (the UDP base uses it too).
    X1Socket& Socket();
    bool HasSocket() const { return m_Socket != nullptr; }
    void SetState(std::uint32_t state) { m_State.store(state); }

    std::uint32_t m_Kind = 0;

private:
    void BuildRights();
    void FixRights();

    std::unique_ptr<X1Socket> m_Socket;
    std::atomic<std::uint32_t> m_State{kStopped};
    mutable std::recursive_mutex m_SettingsLock;
    EndSignalPtr m_EndSignal = std::make_shared<px::Event>(true, false);
    mutable std::mutex m_LogFileLock;
    LogFilePtr m_LogFile;
    std::shared_ptr<CRight> m_AccessRights;
    std::shared_ptr<CRight> m_StartStopRights;
    std::shared_ptr<CRight> m_EditRights;
    CLockableList m_Rights;
};
