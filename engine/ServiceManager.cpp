#include "engine/ServiceManager.h"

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
    // The map deletes the services it holds; those let go of by a load are
    // the manager's too.
    for (CService* service : m_Replaced)
        delete service;
    m_Replaced.clear();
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
    LoadMapFromRegistry(*this, keyPath, ElementsByClassName<CService>("ServiceType", &IsServiceType),
                        [this](const std::string&, std::unique_ptr<px::Object> element) {
                            auto* service = static_cast<CService*>(element.release());
                            // Stored under the name it loaded, not its key's name.
                            px::Object* replaced = SetAt(service->GetName(), service);
                            // Two keys naming the same service, or a reload over a
                            // running set: the one replaced is kept aside, not lost.
                            if (replaced != nullptr && replaced != service)
                                m_Replaced.push_back(static_cast<CService*>(replaced));
                        });
}

void CServiceManager::SaveToRegistry(const std::string& keyPath)
{
    // Removes every child key that names no service (however many), then
    // writes each service at its name; a failure ends the save silently.
    SaveMapToRegistry(*this, keyPath);
}

void CServiceManager::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsStoring() || IsEmpty()) {
        CLockableMap::Serialize(ar);
        return;
    }
    // A new set replaces a running one: the old services stop and are let
    // go of (not deleted: sessions still running may use their settings).
    for (CService* service : Services()) {
        if (service->GetState() == CService::kRunning)
            service->Stop();
        m_Replaced.push_back(service);
    }
    RemoveAll();
    CLockableMap::Serialize(ar);
    EnsureRemoteControlService();
    for (CService* service : Services())
        service->Start();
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

void CServiceManager::RetireAll()
{
    Guard lock(*this);
    std::vector<CService*> services = Services();
    RemoveAll();
    services.insert(services.end(), m_Replaced.begin(), m_Replaced.end());
    m_Replaced.clear();
    for (CService* service : services) {
        if (service->GetState() == CService::kRunning)
            service->Retire(); // stops and deletes
        else
            delete service;
    }
}
