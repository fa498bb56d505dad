#include "engine/ServiceManager.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"
#include "framework/Service.h"
#include "platform/Archive.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/Right.h"
#include "remote/RemoteControlService.h"

#include <algorithm>
#include <array>
#include <memory>

PX_IMPLEMENT_SERIAL(CServiceManager, CLockableMap, 1)

const char* const CServiceManager::kRemoteControlServiceName = "Remote Control Service";

namespace {

// The class names a service key's "ServiceType" may hold, compared exactly.
constexpr std::array<std::string_view, 11> kServiceTypes = {
    "CWWWService",        "CSOCKSService",      "CTelnetService",    "CFTPService",
    "CPOP3Service",       "CTCPMappingService", "CUDPMappingService", "CDNSService",
    "CRealAudioService",  "CVDOLiveService",    "CRemoteControlService",
};

} // namespace

CServiceManager::CServiceManager() : CLockableMap(PX_RUNTIME_CLASS(CService)) {}

CServiceManager::~CServiceManager()
{
    // Every service leaves through its Retire, also here.
    try {
        RetireAll();
    } catch (...) {
    }
}

bool CServiceManager::IsServiceType(std::string_view className)
{
    return std::find(kServiceTypes.begin(), kServiceTypes.end(), className) != kServiceTypes.end();
}

void CServiceManager::AddService(CService* service)
{
    if (service == nullptr)
        return;
    Guard lock(*this);
    SetAt(service->GetName(), service);
}

void CServiceManager::RemoveService(const std::string& name)
{
    Guard lock(*this);
    RemoveKey(name);
}

CService* CServiceManager::FindService(const std::string& name) const
{
    Guard lock(*this);
    return static_cast<CService*>(Lookup(name));
}

std::vector<CService*> CServiceManager::Services() const
{
    Guard lock(*this);
    std::vector<CService*> services;
    services.reserve(GetCount());
    for (const auto& [name, service] : *this)
        services.push_back(static_cast<CService*>(service));
    return services;
}

void CServiceManager::LoadFromRegistry(const std::string& keyPath)
{
    Guard lock(*this);
    std::vector<CService*> replaced;
    LoadMapFromRegistry(*this, keyPath, ElementsByClassName<CService>("ServiceType", &IsServiceType),
                        [this, &replaced](const std::string&, std::unique_ptr<px::Object> element) {
                            auto* service = static_cast<CService*>(element.release());
                            // Stored under the name it loaded, not its key's name.
                            px::Object* previous = SetAt(service->GetName(), service);
                            // Two keys naming the same service: the one replaced goes.
                            if (previous != nullptr && previous != service)
                                replaced.push_back(static_cast<CService*>(previous));
                        });
    RetireServices(replaced);
}

bool CServiceManager::LoadsAsService(const std::string& path)
{
    const std::string className = ReadText(path, "ServiceType", std::string());
    if (!IsServiceType(className))
        return false;
    const px::RuntimeClass* cls = px::RuntimeClass::FromName(className);
    return cls != nullptr && cls->IsDerivedFrom(PX_RUNTIME_CLASS(CService));
}

void CServiceManager::SaveToRegistry(const std::string& keyPath)
{
    Guard lock(*this);
    try {
        // A key that names no service goes only when this program would have
        // loaded it: what it cannot load it keeps for a program that can.
        for (const std::string& child : EnumerateSubKeys(keyPath)) {
            const std::string path = ChildPath(keyPath, child);
            if (!Contains(child) && LoadsAsService(path))
                DeleteKeyTree(path);
        }
        for (const auto& [name, service] : *this)
            SaveElementToRegistry(service, ChildPath(keyPath, name));
    } catch (...) {
        // A failure ends the save silently.
    }
}

void CServiceManager::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsStoring() || IsEmpty()) {
        CLockableMap::Serialize(ar);
        return;
    }
    // The whole new set is read before anything of the running one changes.
    CServiceManager incoming;
    try {
        incoming.CLockableMap::Serialize(ar);
    } catch (...) {
        // The running set stays, and the administrator keeps a way in.
        EnsureRemoteControlServiceRunning();
        throw;
    }
    ReplaceWith(incoming);
}

void CServiceManager::EnsureRemoteControlService()
{
    Guard lock(*this);
    CService* service = FindService(kRemoteControlServiceName);
    if (service == nullptr) {
        auto created = std::make_unique<CRemoteControlService>();
        created->m_Port = kRemoteControlPort;
        created->SetName(kRemoteControlServiceName);
        created->SetDescription(kRemoteControlServiceName);
        created->GetAccessRights().SetIncludeDefaultRights(1);
        created->GetStartStopRights().SetIncludeDefaultRights(1);
        created->GetEditRights().SetIncludeDefaultRights(1);
        service = created.release();
        AddService(service);
    }

    // An engine whose administrator has no password can be administered
    // from this machine only.
    bool emptyPassword = false;
    if (CGroupMemberDatabase* users = GetUserDatabase()) {
        CGroupMemberDatabase::Guard usersLock(*users);
        if (CUser* administrator = users->GetUser("Administrator"))
            emptyPassword = administrator->m_Password.empty();
    }
    if (emptyPassword)
        service->SetInterface(true, "127.0.0.1");

    // The administrator's way in cannot be switched off.
    service->m_Enabled = 1;
}

void CServiceManager::EnsureRemoteControlServiceRunning()
{
    Guard lock(*this);
    EnsureRemoteControlService();
    CService* remote = FindService(kRemoteControlServiceName);
    if (remote == nullptr || remote->GetState() == CService::kRunning)
        return;
    if (!remote->GetLogFile())
        remote->OpenLogFile();
    remote->Activate();
}

std::vector<CService*> CServiceManager::TakeAll()
{
    Guard lock(*this);
    std::vector<CService*> services = Services();
    RemoveAll();
    return services;
}

bool CServiceManager::RetireServices(const std::vector<CService*>& services, std::uint32_t waitMs)
{
    std::vector<CService::EndSignalPtr> ends;
    ends.reserve(services.size());
    for (CService* service : services) {
        if (service == nullptr)
            continue;
        // Taken first: after Retire the object may be gone.
        ends.push_back(service->EndSignal());
        try {
            service->Retire();
        } catch (...) {
            // A service that fails to retire is left to itself.
        }
    }
    return CService::WaitForEnds(ends, waitMs);
}

bool CServiceManager::RetireService(const std::string& name)
{
    Guard lock(*this);
    CService* service = FindService(name);
    if (service == nullptr)
        return false;
    RemoveKey(name);
    RetireServices({service});
    return true;
}

void CServiceManager::RetireAll()
{
    Guard lock(*this);
    RetireServices(TakeAll());
}

void CServiceManager::ReplaceWith(CServiceManager& incoming)
{
    Guard lock(*this);
    std::vector<CService*> arriving = incoming.TakeAll();
    // The old listeners close before the new ones bind the same ports.
    RetireServices(TakeAll());
    for (CService* service : arriving) {
        // Two services of one name in the arriving set cannot happen (it
        // is a map); one already here would have been retired above.
        AddService(service);
    }
    EnsureRemoteControlService();
    for (CService* service : Services()) {
        service->OpenLogFile();
        service->Activate();
    }
}
