/*
 * Retrieves the engine's objects over an open Link and turns objects into archive bytes. Accounts,
 * services and locations arrive as queued notifications that are filtered by message type, while
 * rights and cache settings are read directly from the link during the command's exchange. A reply
 * other than completed, or an object that does not load, ends in a Failure, so callers do not get
 * a partial list.
 */
#include "Fetch.h"

#include "policy/Group.h"
#include "policy/User.h"
#include "remote/FrameChannel.h"
#include "remote/RemoteCommand.h"

using namespace RemoteCommand;

namespace admin {

// Rights arrive without these names; ToJson and the import table pair them by index. Reordering
// this list would label the wrong right.
const std::array<const char*, 11> kRightNames = {
    "DefaultRights\\Access",          "DefaultRights\\StartStop",     "DefaultRights\\Edit",
    "SystemRights\\UserAdd",          "SystemRights\\ServiceAdd",     "SystemRights\\ActivityMonitor",
    "SystemRights\\ActivityControl",  "SystemRights\\PolicyEdit",     "SystemRights\\DialerEdit",
    "SystemRights\\CacheManagement",  "SystemRights\\Shutdown"};

std::vector<std::uint8_t> PlainBytes(const px::Object& object)
{
    std::vector<std::uint8_t> frame = CFrameChannel::PlainFrame(object);
    // The first four bytes are the frame's length, not part of the object: a frame of 104 bytes
    // gives 100. SendPayload puts a length in front again.
    return {frame.begin() + 4, frame.end()};
}

std::vector<std::uint8_t> TaggedBytes(const px::Object* object)
{
    std::vector<std::uint8_t> frame = CFrameChannel::TaggedFrame(object);
    // The tagged form also carries the class, which lets ReadObject recreate a service without
    // being told its type.
    return {frame.begin() + 4, frame.end()};
}

std::vector<std::unique_ptr<CFilterComponent>> FetchAccounts(Link& link)
{
    std::vector<CAdminNotification> all;
    std::uint16_t reply = link.Client().RunListing(CPXRCPMessage(kRetrieveUsers), all);
    if (reply != kCompleted)
        throw Failure(reply == kRefused ? admin::kRefused : admin::kFailed, "Retrieve user database: refused or failed");
    std::vector<std::unique_ptr<CFilterComponent>> accounts;
    // The message type decides which class to load into, as the plain form does not say. Other
    // messages queued with the listing are passed over.
    for (const auto& n : all) {
        std::unique_ptr<CFilterComponent> account;
        if (n.message.m_MessageType == kAddUser)
            account = std::make_unique<CUser>();
        else if (n.message.m_MessageType == kAddGroup)
            account = std::make_unique<CGroup>();
        else
            continue;
        if (!n.LoadObject(0, *account))
            throw Failure(admin::kLinkError, "a malformed account from the engine: " + n.message.m_Param1);
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::vector<FetchedService> FetchServices(Link& link)
{
    std::vector<CAdminNotification> all;
    std::uint16_t reply = link.Client().RunListing(CPXRCPMessage(kRetrieveServices), all);
    if (reply != kCompleted)
        throw Failure(reply == kRefused ? admin::kRefused : admin::kFailed, "Retrieve service configurations: refused or failed");
    std::vector<FetchedService> services;
    for (const auto& n : all) {
        if (n.message.m_MessageType == kAddService) {
            std::unique_ptr<px::Object> object = n.LoadTaggedObject(0);
            auto* service = dynamic_cast<CService*>(object.get());
            if (service == nullptr)
                throw Failure(admin::kLinkError, "a malformed service from the engine: " + n.message.m_Param1);
            // Ownership moves only after the cast succeeded. Until then object still holds the
            // pointer and frees it when the Failure is thrown.
            object.release();
            services.push_back({std::unique_ptr<CService>(service), ""});
        } else if (n.message.m_MessageType == kStartStopService) {
            // A state message is matched by name against the services already collected, so it
            // takes effect only after the message that adds its service. A service without one
            // keeps an empty state.
            for (auto& s : services)
                if (s.service->GetName() == n.message.m_Param1)
                    s.state = n.message.m_Param2;
        }
    }
    return services;
}

std::vector<std::unique_ptr<CRight>> FetchRights(Link& link)
{
    std::vector<std::unique_ptr<CRight>> rights;
    link.Run(CPXRCPMessage(kRetrievePolicies), [&] {
        // The loop must read exactly as many objects as the engine sends, or the next read on the
        // link would start in the wrong place.
        for (unsigned i = 0; i < kEngineRightCount; ++i) {
            auto right = std::make_unique<CRight>();
            link.Client().ReceiveObject(*right);
            rights.push_back(std::move(right));
        }
    });
    return rights;
}

std::vector<std::unique_ptr<CLocation>> FetchLocations(Link& link)
{
    std::vector<std::unique_ptr<CLocation>> locations;
    // List has already checked the reply and kept only kAddLocation messages, in the order they
    // came.
    for (const auto& n : link.List(CPXRCPMessage(kRetrieveLocations), kAddLocation)) {
        auto location = std::make_unique<CLocation>();
        if (!n.LoadObject(0, *location))
            throw Failure(admin::kLinkError, "a malformed location from the engine: " + n.message.m_Param1);
        locations.push_back(std::move(location));
    }
    return locations;
}

std::vector<std::uint8_t> FetchCacheSettings(Link& link)
{
    std::vector<std::uint8_t> bytes;
    // The payload is returned undecoded; CacheSettings::FromBytes can take it apart.
    link.Run(CPXRCPMessage(kRetrieveCache), [&] { bytes = link.Client().ReceivePayload(); });
    return bytes;
}

} // namespace admin
