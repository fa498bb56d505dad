// The command table of CRemoteControlSession: the right of each command,
// its activity text and what it does.
#include "remote/RemoteControlSession.h"

#include "engine/PontrixEngine.h"
#include "engine/ServiceManager.h"
#include "framework/Machine.h"
#include "framework/MachineMap.h"
#include "framework/Service.h"
#include "net/X1SocketException.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "policy/GroupMemberDatabase.h"
#include "policy/LocationArray.h"
#include "policy/Right.h"
#include "remote/RemoteCommand.h"
#include "www/WWWCache.h"

#include <array>
#include <set>

using namespace RemoteCommand;

namespace {

CPontrixEngine& Engine() { return CPontrixEngine::Instance(); }

const char kAdministrator[] = "Administrator";
const char kGuest[] = "Guest";
const char kAdministrators[] = "Administrators";
const char kUsers[] = "Users";

// Ends the current command by an exception. Locks and owned objects in the callers are released by
// unwinding, so a check may be placed anywhere before the engine's state is changed.
[[noreturn]] void Refuse(const std::string& why) { throw px::Exception(why); }

void RequireSafeName(const std::string& name)
{
    if (!CRemoteControlSession::IsSafeName(name))
        Refuse("name not allowed: " + name);
}

// A command of the table whose object the engine does not have yet: the
// failure reply, nothing done.
[[noreturn]] void NotAvailable(const char* what) { Refuse(std::string(what) + " not available in this engine"); }

// The service set's archive form, checked before the engine takes it:
// every service of a service class, under its own usable name, once.
void CheckServiceSet(const std::vector<std::uint8_t>& payload)
{
    // Reads the set as a count followed by pairs of key and tagged object. Each object lives for
    // one turn of the loop: this pass only judges the bytes, and the engine later reads them again
    // from a new archive.
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    std::size_t count = ar.ReadCount();
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = ar.ReadString();
        std::unique_ptr<px::Object> object(ar.ReadObject(px::RuntimeClassOf<CService>()));
        auto* service = dynamic_cast<CService*>(object.get());
        // The cast gives null for a null object as well as for a foreign class, so the class name
        // is asked for only when there is a service.
        if (service == nullptr || !CServiceManager::IsServiceType(service->GetRuntimeClass()->Name()))
            Refuse("not a service");
        RequireSafeName(service->GetName());
        // The insert reports false for a name already seen, which catches a repeated key. With
        // keys "A", "B", "A" the third turn refuses the whole set.
        if (service->GetName() != key || !names.insert(key).second)
            Refuse("service name does not match its key or repeats");
    }
    // Leftover bytes mean that the count and the contents disagree, so the set is refused even
    // though each service read was good.
    if (!ar.AtEnd())
        Refuse("bytes left after the services");
}

} // namespace

std::string CRemoteControlSession::DescribeCommand(const CPXRCPMessage& message) const
{
    return Describe(message);
}

// ---- rights -------------------------------------------------------------------------------

bool CRemoteControlSession::CheckChangePasswordRight(const CPXRCPMessage& message)
{
    // A session may change the password of its own user and of nobody else, whatever rights it
    // holds.
    if (message.m_Param1 != GetUserName())
        return false;
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        return false;
    CGroupMemberDatabase::Guard lock(*database);
    CUser* user = database->GetUser(message.m_Param1);
    // The name is compared again after the lookup, so the account must match exactly by whatever
    // rule GetUser searches. Param2 carries the old password.
    return user != nullptr && user->m_Name == message.m_Param1 && user->m_Password == message.m_Param2;
}

bool CRemoteControlSession::CheckCommandRight(const CPXRCPMessage& message)
{
    // The session's own authenticated user, not whoever its machine is
    // known as by now (a later login from the same address changes that).
    {
        // The account is looked up afresh for each command, so deleting or disabling a user takes
        // effect on sessions already logged in. The block ends the database lock before the checks
        // below, which may take the service manager's lock or this one again.
        CGroupMemberDatabase* database = GetUserDatabase();
        if (database == nullptr)
            return false;
        CGroupMemberDatabase::Guard lock(*database);
        CUser* user = database->GetUser(GetUserName());
        if (user == nullptr || !user->m_AccountEnabled)
            return false;
    }
    const std::uint16_t code = message.m_MessageType;
    // A user who must first change the password has no completed login yet. That one command has
    // to pass here, because carrying it out is what completes the login.
    if (!LoginComplete() && code != kChangePassword)
        return false;

    auto right = [this](std::size_t index) { return SessionAllowed(Engine().Right(index)); };
    // Services carry their own edit and start/stop rights, so the decision depends on the service
    // named in Param1. An unknown name is refused. The lock covers both the lookup and the reading
    // of the rights, so the service cannot be removed between them.
    auto serviceRight = [this, &message](bool edit) {
        CServiceManager::Guard lock(Engine().Services());
        CService* service = Engine().Services().FindService(message.m_Param1);
        if (service == nullptr)
            return false;
        return SessionAllowed(edit ? service->GetEditRights() : service->GetStartStopRights());
    };

    switch (code) {
    // Saving needs no particular right: a completed login of an enabled account is enough.
    case kCommit:
        return true;
    case kReload:
        // Reloading undoes every administrator's uncommitted work.
        return right(CPontrixEngine::kUserAdd) || right(CPontrixEngine::kServiceAdd) ||
               right(CPontrixEngine::kPolicyEdit) || right(CPontrixEngine::kDialerEdit) ||
               right(CPontrixEngine::kCacheManagement);
    case kShutdown:
        return right(CPontrixEngine::kShutdown);
    case kRetrieveUsers:
    case kUploadUsers:
    case kAddUser:
    case kModifyUser:
    case kAddGroup:
    case kModifyGroup:
        return right(CPontrixEngine::kUserAdd);
    case kDeleteUser:
        // The two built-in users stay undeletable even for a session with the user right; the
        // built-in groups get the same treatment below.
        return message.m_Param1 != kAdministrator && message.m_Param1 != kGuest && right(CPontrixEngine::kUserAdd);
    case kDeleteGroup:
        return message.m_Param1 != kAdministrators && message.m_Param1 != kUsers && right(CPontrixEngine::kUserAdd);
    case kChangePassword:
        return CheckChangePasswordRight(message);
    case kRetrieveServices:
    case kUploadServices:
    case kAddService:
        return right(CPontrixEngine::kServiceAdd);
    case kDeleteService:
        // The service of this name is refused before the right is even considered, so no session
        // can delete it by command.
        return message.m_Param1 != CServiceManager::kRemoteControlServiceName && right(CPontrixEngine::kServiceAdd);
    case kModifyService:
        return serviceRight(true);
    case kStartStopService:
        return serviceRight(false);
    case kRetrievePolicies:
    case kUploadPolicies:
    case kModifyPolicies:
        return right(CPontrixEngine::kPolicyEdit);
    case kRetrieveLocations:
    case kUploadLocations:
    case kAddLocation:
    case kDeleteLocation:
    case kModifyLocation:
    case kPromoteLocation:
    case kDemoteLocation:
        return right(CPontrixEngine::kUserAdd);
    case kRetrieveDialer:
    case kUploadDialer:
    case kModifyDialer:
    case kDialHangUp:
        return right(CPontrixEngine::kDialerEdit);
    case kRetrieveActivity:
    case kRegisterEverything:
    case kRegisterAlerts:
    case kRegisterMessages:
    case kRegisterActivity:
    case kRegisterDialler:
        return right(CPontrixEngine::kActivityMonitor);
    case kTerminateMachine:
    case kTerminateSession:
        return right(CPontrixEngine::kActivityControl);
    case kAlert:
    case kSendMessage:
    case kRequestToMachine:
    case kMachineRequest:
    case kNoOperation102:
    case kNoOperation103:
    case kNoOperation104:
    case kNoOperation110:
    case kNoOperation111:
        // These either do nothing or pass a message to a machine, so they ask for no right beyond
        // the checks at the top.
        return true;
    case kRetrieveCache:
    case kUpdateCache:
    case kPurgeCache:
    case kRemoveCacheEntry:
    case kRebuildCacheIndex:
        return right(CPontrixEngine::kCacheManagement);
    default:
        // 10, 11, 71, 72, 74, 75 and every number not in the table.
        return false;
    }
}

// ---- dispatch -----------------------------------------------------------------------------

void CRemoteControlSession::ExecuteCommand(CPXRCPMessage& message)
{
    // No right is checked here, so CheckCommandRight must have approved the message before.
    // Failures leave as exceptions; a normal return means the command was carried out or had
    // nothing to do.
    const std::uint16_t code = message.m_MessageType;
    switch (code) {
    case kCommit:
        Engine().SaveConfiguration();
        return;
    case kReload:
        Engine().LoadConfiguration();
        return;
    case kShutdown:
        // After the replies: the shutdown ends this session too.
        m_ShutdownRequested = true;
        return;
    case kChangePassword:
        ChangePassword(message);
        return;
    default:
        break;
    }
    // Groups are recognised by number range, so a new code placed inside a range reaches that
    // group's method and needs a case there. For example, 24 goes to UserCommand. The activity
    // range runs from 70 to 100 and so includes 90, which ends in the default of ActivityCommand,
    // while 101 matches no range.
    if (code >= kRetrieveUsers && code <= kModifyGroup)
        UserCommand(message);
    else if (code >= kRetrieveServices && code <= kStartStopService)
        ServiceCommand(message);
    else if (code >= kRetrievePolicies && code <= kModifyPolicies)
        PolicyCommand(message);
    else if (code >= kRetrieveLocations && code <= kDemoteLocation)
        LocationCommand(message);
    else if (code >= kRetrieveDialer && code <= kDialHangUp)
        DialerCommand(message);
    else if (code >= kRetrieveActivity && code <= kRequestToMachine)
        ActivityCommand(message);
    else if (code >= kRetrieveCache && code <= kRebuildCacheIndex)
        CacheCommand(message);
    // 90, 101 to 104, 110, 111: nothing.
}

// ---- users and groups ----------------------------------------------------------------------

namespace {

// The account database's archive form, read strictly: every account whole,
// of the right class, under its own (usable) name, once; every byte used.
void LoadAccountsWhole(const std::vector<std::uint8_t>& payload, CGroupMemberDatabase& fresh)
{
    // Fills a separate database from the upload, so that a bad account halfway through leaves the
    // engine's own accounts untouched. The form is a count followed by pairs of key and tagged
    // object.
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    std::size_t count = ar.ReadCount();
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = ar.ReadString();
        std::unique_ptr<px::Object> object(ar.ReadObject(px::RuntimeClassOf<CFilterComponent>()));
        auto* account = dynamic_cast<CFilterComponent*>(object.get());
        // Other filter components share the base class and would pass the archive's class check,
        // so the object must also prove to be a user or a group.
        if (account == nullptr || (dynamic_cast<CUser*>(account) == nullptr && dynamic_cast<CGroup*>(account) == nullptr))
            Refuse("not an account");
        RequireSafeName(account->m_Name);
        // The accounts accepted so far are already in the database being filled, so looking up the
        // key there finds repeats.
        if (account->m_Name != key || fresh.Find(key) != nullptr)
            Refuse("account name does not match its key or repeats");
        // Both pointers refer to the same object. The first owner lets go before the second takes
        // over, or the account would be deleted twice.
        object.release();
        fresh.Add(std::unique_ptr<CFilterComponent>(account));
    }
    if (!ar.AtEnd())
        Refuse("bytes left after the account database");
}

} // namespace

void CRemoteControlSession::UserCommand(CPXRCPMessage& message)
{
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        NotAvailable("account database");
    const std::uint16_t code = message.m_MessageType;
    const std::string& name = message.m_Param1;

    switch (code) {
    case kRetrieveUsers: {
        // The lock keeps the map from changing during the walk. Only names are queued: the result
        // type is the one of the matching add command, for which ObjectFramesAfter promises one
        // object frame when the result is sent. Components that are neither user nor group are
        // passed over.
        CGroupMemberDatabase::Guard lock(*database);
        for (const auto& [key, object] : *database) {
            if (dynamic_cast<CUser*>(object) != nullptr)
                QueueResult(kAddUser, key);
            else if (dynamic_cast<CGroup*>(object) != nullptr)
                QueueResult(kAddGroup, key);
        }
        return;
    }
    case kUploadUsers: {
        // The upload is received before the database is locked, so a slow connection does not keep
        // other threads from the accounts.
        std::vector<std::uint8_t> payload = ReceiveUpload();
        CGroupMemberDatabase fresh;
        LoadAccountsWhole(payload, fresh);
        // Whole: now the same bytes replace the engine's accounts, and the
        // built-in accounts come back if the upload lacked them.
        CGroupMemberDatabase::Guard lock(*database);
        LoadWhole(*database, payload);
        // The built-in accounts are restored before the audit files are opened, so that accounts
        // added here are covered by that step too.
        database->EnsureBuiltInAccounts();
        database->OpenAuditFiles();
        return;
    }
    case kAddUser:
    case kAddGroup: {
        // The frame is taken off the stream before anything can be refused. Otherwise a refused
        // add would leave its object to be read as the next command.
        std::vector<std::uint8_t> payload = ReceiveUpload();
        std::unique_ptr<CFilterComponent> account;
        // The upload is in plain form and does not name its class, so the command's number decides
        // which kind of account to create.
        if (code == kAddUser)
            account = std::make_unique<CUser>();
        else
            account = std::make_unique<CGroup>();
        LoadWhole(*account, payload);
        RequireSafeName(name);
        if (account->m_Name != name)
            Refuse("the account's name differs from the command's");
        // The lock spans the search and the insertion, so two sessions cannot both find the name
        // free and add it.
        CGroupMemberDatabase::Guard lock(*database);
        if (database->Find(name) != nullptr)
            Refuse("an account of that name exists");
        // Ownership moves into the database and the local pointer becomes empty, so the audit file
        // is opened through the returned pointer.
        CFilterComponent* stored = database->Add(std::move(account));
        if (auto* user = dynamic_cast<CUser*>(stored))
            user->OpenAuditFile();
        return;
    }
    case kModifyUser:
    case kModifyGroup: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        std::unique_ptr<CFilterComponent> account;
        if (code == kModifyUser)
            account = std::make_unique<CUser>();
        else
            account = std::make_unique<CGroup>();
        LoadWhole(*account, payload);
        CGroupMemberDatabase::Guard lock(*database);
        // The flag selects between groups and users, so a command for one kind is not meant to
        // change an account of the other. The upload has been read by now, which keeps the stream
        // in step when the account is gone.
        CFilterComponent* existing = database->FindUser(name, code == kModifyGroup);
        if (existing == nullptr)
            return; // read and discarded
        // The database's key is the account's name: a rename is an add and a delete.
        if (account->m_Name != name)
            Refuse("the account's name differs from the command's");
        // The trial object above has shown that the bytes load. They are now loaded into the
        // existing account, which stays the same object for those that hold a pointer to it.
        LoadWhole(*existing, payload);
        if (auto* user = dynamic_cast<CUser*>(existing))
            user->OpenAuditFile();
        return;
    }
    case kDeleteUser:
        Engine().DeleteUser(name);
        return;
    case kDeleteGroup: {
        CGroupMemberDatabase::Guard lock(*database);
        // The group lookup guards the removal: Remove is given a bare name, and without this test
        // a user's name sent with the group command could reach it.
        if (database->GetGroup(name) != nullptr)
            database->Remove(name);
        return;
    }
    default:
        return;
    }
}

void CRemoteControlSession::ChangePassword(const CPXRCPMessage& message)
{
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        return;
    // Remembers across the end of the lock that this change completed the login, so that the
    // message is queued once the database is free.
    bool loginNowComplete = false;
    {
        CGroupMemberDatabase::Guard lock(*database);
        CUser* user = database->GetUser(message.m_Param1);
        if (user == nullptr)
            return;
        // The two refusals below are told to the client as alerts and return normally, so they do
        // not count as a failure of the command.
        if (user->m_UserCannotChangePassword) {
            QueueResult(kAlert, "Password change denied", "You do not have permission to\nchange your password");
            return;
        }
        if (user->m_Password != message.m_Param2) {
            QueueResult(kAlert, "Invalid Password", "You have specified an invalid old password");
            return;
        }
        user->m_Password = message.m_Param3;
        // Just a forced change completes the login. A user who changes the password voluntarily is
        // already logged in and gets no second kLoginComplete.
        if (user->m_UserMustChangePassword) {
            user->m_UserMustChangePassword = false;
            loginNowComplete = true;
        }
    }
    if (loginNowComplete)
        QueueResult(kLoginComplete);
}

// ---- services -----------------------------------------------------------------------------

void CRemoteControlSession::ServiceCommand(CPXRCPMessage& message)
{
    CServiceManager& services = Engine().Services();
    const std::string& name = message.m_Param1;
    switch (message.m_MessageType) {
    case kRetrieveServices: {
        // As with the accounts, names are queued under the add command's number while the lock
        // keeps the list stable.
        CServiceManager::Guard lock(services);
        for (CService* service : services.Services())
            QueueResult(kAddService, service->GetName());
        return;
    }
    case kUploadServices: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        CheckServiceSet(payload);
        // Checking has used up its own archive, so the engine gets a new one that starts at the
        // first byte of the same payload.
        px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
        Engine().UploadServices(ar);
        return;
    }
    case kAddService: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
        // Unlike an account, an added service arrives in tagged form: the archive names the class,
        // and the object is created accordingly.
        std::unique_ptr<px::Object> object(ar.ReadObject(px::RuntimeClassOf<CService>()));
        if (!ar.AtEnd())
            Refuse("bytes left after the service");
        auto* service = dynamic_cast<CService*>(object.get());
        if (service == nullptr || !CServiceManager::IsServiceType(service->GetRuntimeClass()->Name()))
            Refuse("not a service");
        RequireSafeName(name);
        if (service->GetName() != name)
            Refuse("the service's name differs from the command's");
        // Held from the search for the name until the service is added and started, so that no
        // other thread can take the name or stop the service in between.
        CServiceManager::Guard lock(services);
        // Replacing the entry would leave the old service listening with
        // nobody to stop it.
        if (services.FindService(name) != nullptr)
            Refuse("a service of that name exists");
        // The manager takes a plain pointer, so the local owner must let go, or it would delete
        // the service at the end of this block.
        object.release();
        services.AddService(service);
        // A disabled service is added but not started. For an enabled one the log file is opened
        // first, so that it is ready when the service begins to work.
        if (service->m_Enabled) {
            service->OpenLogFile();
            service->Activate();
        }
        return;
    }
    case kDeleteService:
        Engine().RetireService(name);
        return;
    case kModifyService: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        // A rename must give a usable name too: the object is read aside
        // first, in the service's own class.
        std::unique_ptr<px::Object> fresh;
        {
            // The lock is needed just to learn the service's class. It is given up before the
            // trial load, and ModifyService is later given the name rather than this pointer,
            // which may be stale by then.
            CServiceManager::Guard lock(services);
            CService* service = services.FindService(name);
            if (service == nullptr)
                return; // read and discarded
            fresh = service->GetRuntimeClass()->CreateObject();
        }
        LoadWhole(*fresh, payload);
        // The cast holds because the object was created from the class of an existing CService.
        RequireSafeName(static_cast<CService&>(*fresh).GetName());
        px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
        Engine().ModifyService(name, ar);
        return;
    }
    case kStartStopService: {
        long action = NumberOf(message.m_Param2);
        CServiceManager::Guard lock(services);
        CService* service = services.FindService(name);
        if (service == nullptr)
            return;
        // 0 stops and 1 starts, the same meaning Describe gives the numbers; other numbers, 2 for
        // instance, change nothing.
        if (action == 0)
            service->Stop();
        else if (action == 1)
            service->Start();
        return;
    }
    default:
        return;
    }
}

// ---- system policies -----------------------------------------------------------------------

void CRemoteControlSession::PolicyCommand(CPXRCPMessage& message)
{
    if (message.m_MessageType == kRetrievePolicies) {
        // All the rights are put into frames before the first is sent, so a failure while building
        // them leaves the client without a partial set. They go out directly rather than through
        // QueueResult.
        std::vector<std::vector<std::uint8_t>> frames;
        for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i)
            frames.push_back(CFrameChannel::PlainFrame(Engine().Right(i)));
        for (const auto& frame : frames)
            m_Channel->SendPreparedFrame(frame);
        return;
    }
    // 41 and 42: eleven rights, all read before any is judged so that the
    // stream stays in step, all judged before any is applied.
    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i)
        payloads.push_back(ReceiveUpload());
    for (const auto& payload : payloads) {
        // A throwaway right tests each payload. If the fifth of eleven is bad, the exception
        // leaves all the engine's rights as they were.
        CRight fresh;
        LoadWhole(fresh, payload);
    }
    for (std::size_t i = 0; i < CPontrixEngine::kRightCount; ++i) {
        CRight& right = Engine().Right(i);
        // The payload's position decides which right it replaces, so the client must send them in
        // the engine's index order.
        LoadWhole(right, payloads[i]);
        // A right's type is its identity here: uploaded as 0, Shutdown would
        // inherit the access right everybody holds.
        right.SetRightType(CPontrixEngine::kEngineRights[i].rightType);
    }
}

// ---- locations ----------------------------------------------------------------------------

namespace {

void LoadLocationsWhole(const std::vector<std::uint8_t>& payload)
{
    px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
    std::size_t count = ar.ReadCount();
    // Keeps the objects until the whole upload has been judged, then discards them all; the caller
    // loads the same bytes into the real array.
    std::vector<std::unique_ptr<px::Object>> read;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_ptr<px::Object> object(ar.ReadObject(px::RuntimeClassOf<CLocation>()));
        // An entry without a location object has no name to check and is let through;
        // kRetrieveLocations likewise skips such entries.
        if (auto* location = dynamic_cast<CLocation*>(object.get()))
            RequireSafeName(location->GetName());
        read.push_back(std::move(object));
    }
    if (!ar.AtEnd())
        Refuse("bytes left after the locations");
}

} // namespace

void CRemoteControlSession::LocationCommand(CPXRCPMessage& message)
{
    CLocationArray& locations = Engine().Locations();
    const std::string& name = message.m_Param1;
    switch (message.m_MessageType) {
    case kRetrieveLocations: {
        CLocationArray::Guard lock(locations);
        // Positions are walked in order, so the client receives the names in the array's order,
        // the one that promoting and demoting alter.
        for (std::size_t i = 0; i < locations.GetSize(); ++i)
            if (auto* location = dynamic_cast<CLocation*>(locations.GetAt(i)))
                QueueResult(kAddLocation, location->GetName());
        return;
    }
    case kUploadLocations: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        LoadLocationsWhole(payload);
        // Receiving and checking are finished before the lock is taken, so other users of the
        // locations wait only for the actual replacement.
        CLocationArray::Guard lock(locations);
        LoadWhole(locations, payload);
        return;
    }
    case kAddLocation: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        auto location = std::make_unique<CLocation>();
        LoadWhole(*location, payload);
        RequireSafeName(location->GetName());
        CLocationArray::Guard lock(locations);
        // The array receives a plain pointer, so the local owner gives the location up in the same
        // call.
        locations.AddLocation(location.release());
        return;
    }
    case kModifyLocation: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        CLocation fresh;
        LoadWhole(fresh, payload);
        CLocationArray::Guard lock(locations);
        CLocation* existing = locations.FindLocation(name);
        if (existing == nullptr)
            return;
        // Unlike an account, a location may get a new name by this command, so its name is checked
        // for being usable and not compared with Param1.
        RequireSafeName(fresh.GetName());
        LoadWhole(*existing, payload);
        return;
    }
    case kDeleteLocation:
        locations.DeleteLocation(name);
        return;
    case kPromoteLocation:
        locations.Promote(name);
        return;
    case kDemoteLocation:
        locations.Demote(name);
        return;
    default:
        return;
    }
}

// ---- dialer -------------------------------------------------------------------------------

// The dialer's side of these commands is the dialer's: its archive form
// (60 sends it; 61 and 62 load a whole upload into it, checked first on a
// copy, then it reopens its log) and, for 63, the dial or hang-up handed to
// its thread with the profile's name, looked up when it is carried out. A
// 63 that is ignored because a dial is in progress is said in a status
// (event 63), also to this administrator when it has not registered.
void CRemoteControlSession::DialerCommand(CPXRCPMessage& message)
{
    CDialer& dialer = Engine().Dialer();
    switch (message.m_MessageType) {
    case kRetrieveDialer:
        m_Channel->SendPreparedFrame(CFrameChannel::PlainFrame(dialer));
        return;
    case kUploadDialer:
    case kModifyDialer: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        {
            // The copy lives in its own block and is gone before the dialer's settings are
            // touched; if it cannot be loaded, the exception skips LoadSettings.
            CDialer fresh;
            LoadWhole(fresh, payload);
        }
        px::Archive ar = px::Archive::ForLoading(payload.data(), payload.size());
        dialer.LoadSettings(ar);
        return;
    }
    case kDialHangUp: {
        const long action = NumberOf(message.m_Param2);
        // A negative number is replaced before the conversion to unsigned, where -1 would
        // otherwise turn into 4294967295.
        const CDialer::CommandResult result =
            dialer.DialCommand(message.m_Param1, action < 0 ? CDialer::kBadAction : static_cast<std::uint32_t>(action));
        // A subscribed session gets the status as an event anyway, so queuing it here as well
        // would tell that administrator twice.
        if (result == CDialer::CommandResult::kDialInProgress && !Engine().IsSubscribed(this))
            QueueResult(kDialHangUp, message.m_Param1, std::to_string(CDialerProfile::kOffLine),
                        CDialer::DialInProgressText(static_cast<std::uint32_t>(action)));
        return;
    }
    default:
        return;
    }
}

// ---- activity and messages ------------------------------------------------------------------

void CRemoteControlSession::ActivityCommand(CPXRCPMessage& message)
{
    CMachineMap& machines = Engine().Machines();
    switch (message.m_MessageType) {
    case kRetrieveActivity: {
        // The map stays locked for the whole walk, and each machine's record is locked inside it.
        // Code that takes both must keep this order, or two threads could block each other.
        CMachineMap::Guard lock(machines);
        for (const auto& entry : machines) {
            auto* machine = static_cast<CMachine*>(entry.second);
            // The machine is announced before its sessions, so the client knows the machine by the
            // time its sessions arrive.
            QueueResult(kMachineAdded, machine->GetAddress(), machine->GetUserName(),
                        std::to_string(static_cast<std::uint32_t>(machine->GetAuthenticationLevel())));
            machine->LockRecord();
            // The record has no guard object here, so the lock must be released by hand on both
            // paths. Queuing allocates memory and may throw; without the handler the record would
            // stay locked for good.
            try {
                for (CSession* session : machine->Sessions())
                    QueueResult(kSessionCreated, machine->GetAddress(), std::to_string(session->GetSessionNumber()),
                                session->GetDescription());
            } catch (...) {
                machine->UnlockRecord();
                throw;
            }
            machine->UnlockRecord();
        }
        return;
    }
    case kTerminateMachine:
        Engine().RemoveMachine(message.m_Param1);
        return;
    case kTerminateSession:
        // The session is addressed by machine and number together, and the session ends with the
        // idle exit code.
        Engine().TerminateSession(message.m_Param1, static_cast<std::uint32_t>(NumberOf(message.m_Param2)),
                                  CSession::kExitIdle);
        return;
    case kRegisterEverything:
    case kRegisterAlerts:
    case kRegisterMessages:
    case kRegisterActivity:
    case kRegisterDialler:
        // All five commands make the same subscription; the kind asked for is not passed on, so
        // registering for alerts alone brings no narrower choice.
        Engine().Subscribe(this);
        return;
    case kSendMessage:
        // The sender's address and user name are taken from this session and not from the message,
        // so a client cannot speak under another name. Param2 carries the text.
        Engine().BroadcastToMachine(message.m_Param1, kSendMessage, GetClientAddress(), GetUserName(),
                                    message.m_Param2);
        return;
    case kRequestToMachine:
        // The number changes on the way: the administrator sends 100, and the broadcast carries
        // 101.
        Engine().BroadcastToMachine(message.m_Param1, kMachineRequest, GetClientAddress(), GetUserName(), "");
        return;
    default:
        return;
    }
}

// ---- cache --------------------------------------------------------------------------------

void CRemoteControlSession::CacheCommand(CPXRCPMessage& message)
{
    CWWWCache& cache = Engine().WebCache();
    switch (message.m_MessageType) {
    case kRetrieveCache:
        m_Channel->SendPreparedFrame(CFrameChannel::PlainFrame(cache));
        return;
    case kUpdateCache: {
        std::vector<std::uint8_t> payload = ReceiveUpload();
        {
            // A spare cache object takes the bytes first, so a malformed upload raises before the
            // running cache is changed.
            CWWWCache fresh;
            LoadWhole(fresh, payload);
        }
        LoadWhole(cache, payload);
        return;
    }
    case kPurgeCache:
        cache.Purge();
        return;
    case kRemoveCacheEntry:
        cache.RemoveURL(message.m_Param1);
        return;
    case kRebuildCacheIndex:
        cache.VerifyFiles();
        return;
    default:
        return;
    }
}

bool CRemoteControlSession::ConfigurationFrame(std::uint16_t type, std::vector<std::uint8_t>& frame)
{
    // Builds the object frame for a configuration message from the engine's state at the time of
    // the call, so the receiver gets current settings. True means the frame was filled; for other
    // types the result is false and the caller's frame is left as it was.
    if (type == kUpdateCache) {
        frame = CFrameChannel::PlainFrame(Engine().WebCache());
        return true;
    }
    if (type == kModifyDialer || type == kUploadDialer) {
        frame = CFrameChannel::PlainFrame(Engine().Dialer());
        return true;
    }
    return false;
}
