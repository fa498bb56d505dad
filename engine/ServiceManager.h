// CServiceManager: the engine's set of configured services, by name.
//
// Keys are service names (CService::GetName, the registry value "Name");
// values are the service objects, which the manager owns while they are in
// it. The engine holds the one instance and keeps it at the key "Services".
//
// Every operation takes the manager's recursive lock for its whole
// duration; callers that walk the services themselves (the engine's start
// and shutdown) do so under Lock / Unlock or the Guard.
//
// Registry form below K: one child key per service, named by the service's
// name, whose "ServiceType" is the class name of the service object. A load
// creates each service of an accepted class through the run-time class
// registry (other, missing or empty types are skipped) and stores it under
// the name it loaded, which may differ from its key's name. A save deletes
// the child keys that name no service of the manager and that this program
// would load (their "ServiceType" names a service class it has), then writes
// each service at its name. A key this program cannot load (a service class
// it does not have: a proxy not built in, or a newer program's) is never
// touched, so its configuration survives the program.
//
// Every service leaves the manager through its Retire (see the Retire
// contract in framework/Service.h): a whole set is retired by RetireAll and
// by ReplaceWith, one service by RetireService. They stop TCP services and
// delete them, so they must run on the socket notification window's thread
// (the engine thread): the engine offers them there (CPontrixEngine::
// RetireService, LoadConfiguration, UploadServices, ShutDown).
//
// Archive form: the map's form (count, then each name and the service with
// its class identity). Loading into an empty manager only reads. Loading
// into a manager that holds services first reads the whole archive into a
// set of its own; a failure there (a cut-short or malformed archive) leaves
// the running set as it was, makes sure the remote control service is there
// and running, and raises the archive's exception. Only a set read whole
// replaces the running one (ReplaceWith).
#pragma once

#include "config/LockableMap.h"

#include <string>
#include <string_view>
#include <vector>

class CService;

class CServiceManager : public CLockableMap {
    PX_DECLARE_SERIAL(CServiceManager)
public:
    using Guard = CCollectionLock<CServiceManager>;

    // The name and description of the remote control service.
    static const char* const kRemoteControlServiceName; // "Remote Control Service"
    static constexpr std::uint32_t kRemoteControlPort = 808;

    CServiceManager();
    ~CServiceManager() override;
    CServiceManager(const CServiceManager&) = delete;
    CServiceManager& operator=(const CServiceManager&) = delete;

    // Stores the service under its name. An entry of the same name is
    // replaced; the replaced object is not deleted (the caller has it).
    void AddService(CService* service);
    // Takes the entry of that name out; the object is not deleted.
    void RemoveService(const std::string& name);
    // The service of that name, or nullptr.
    CService* FindService(const std::string& name) const;
    // The services in name order (valid while the caller holds the lock).
    std::vector<CService*> Services() const;

    // Is className one of the "ServiceType" names a service may have?
    static bool IsServiceType(std::string_view className);

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    // Creates the remote control service when missing (port 808, inheriting
    // the default rights), ties it to 127.0.0.1 while "Administrator" has an
    // empty password, and enables it.
    void EnsureRemoteControlService();

    // ---- on the notification window's thread (the engine thread) ----------
    // How long a retirement waits for services with threads of their own.
    static constexpr std::uint32_t kRetireWaitMs = 10000;

    // Takes the service of that name out and retires it; false when there
    // is none.
    bool RetireService(const std::string& name);
    // Takes every service out and retires it, then waits (up to
    // kRetireWaitMs) until each has ended. The manager is empty afterwards.
    void RetireAll();
    // Replaces the whole set by the services of incoming (which is left
    // empty): the present services are retired and waited for, so their
    // ports are free again; then the remote control service is made sure of
    // and every service gets its log file opened and is activated.
    void ReplaceWith(CServiceManager& incoming);
    // Makes sure of the remote control service and starts it if it is not
    // running (its log file opened first when it has none).
    void EnsureRemoteControlServiceRunning();

    // Takes every service out of the manager; the caller has them now.
    std::vector<CService*> TakeAll();
    // Retires each (see the Retire contract) and waits up to waitMs in all
    // until they have ended; false when one had not ended in time.
    static bool RetireServices(const std::vector<CService*>& services, std::uint32_t waitMs = kRetireWaitMs);

private:
    // Would a load make a service of the key at path (its "ServiceType"
    // names a service class of this program)?
    static bool LoadsAsService(const std::string& path);
};
