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
// the name it loaded, which may differ from its key's name; a save deletes
// every child key that names no service of the manager, then writes each
// service at its name.
//
// Archive form: the map's form (count, then each name and the service with
// its class identity). Loading into a manager that holds services stops the
// running ones, lets go of all of them (sessions may still refer to their
// settings; the objects are kept aside and deleted with the manager's
// services at shutdown), reads the new set, makes sure the remote control
// service is there and starts every service.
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

    // The engine's shutdown: every running service is retired (stopped and
    // deleted), every other service deleted, and the manager emptied.
    void RetireAll();

private:
    // Services let go of by an archive load; deleted by RetireAll and the
    // destructor.
    std::vector<CService*> m_Replaced;
};
