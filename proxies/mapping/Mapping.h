// CMapping and CMappings: the destination choice of the TCP and UDP port
// mappings.
//
// A CMapping is a destination with optional conditions: on the client's user
// (a user, or a group the user belongs to) and on the client's address
// (location patterns it must match at least one of, and none of the excluded
// ones). CMappings is the ordered list of them, with a default destination
// used when no mapping applies and the default is allowed. The first mapping
// that applies wins.
//
// Registry form below "<service key>\Mappings":
//   "AllowDefault" (missing reads as 1), "Host", "Port"   the default
//   "Mapping0", "Mapping1", ...  one key per mapping, in list order:
//       "Enabled" (missing reads as 1), "SpecifyUser", "SpecifyLocation",
//       "UserName", "Host", "Port", and the keys "IncludedLocations" and
//       "ExcludedLocations" whose value names are the patterns.
// A save replaces the whole tree. A load takes the keys whose names begin
// with "Mapping", numbered ones in the order of their numbers (the registry
// lists Mapping10 before Mapping2), then any others in the registry's order.
#pragma once

#include "config/LockableList.h"
#include "config/RegistryPersistent.h"
#include "net/HostPort.h"
#include "platform/Collections.h"
#include "platform/Object.h"

#include <cstdint>
#include <string>

class IPolicySession;

class CMapping : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CMapping)
public:
    CMapping();
    ~CMapping() override;

    // Does the mapping apply to the session? Disabled: never. With specify
    // user, the named account must include the session's user (under the
    // account database's lock); with specify location, the client address
    // must match an included pattern and no excluded one.
    bool Matches(const IPolicySession& session) const;

    // "Link to host:port by location and user", "... no dependencies",
    // with " (disabled)" after a disabled mapping. Stored and returned.
    std::string GetDescription();

    // Archive: enabled, specify user, specify location, user name, the
    // destination, included locations, excluded locations.
    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

    CHostPort m_Destination;
    std::uint32_t m_Enabled = 1;
    std::uint32_t m_SpecifyUser = 0;
    std::uint32_t m_SpecifyLocation = 0;
    std::string m_UserName;
    std::string m_Description;
    px::StringList m_IncludedLocations;
    px::StringList m_ExcludedLocations;
};

class CMappings : public CLockableList {
    PX_DECLARE_SERIAL(CMappings)
public:
    // The name of the list's key below the service's key.
    static const char* const kKeyName; // "Mappings"
    static const char* const kMappingPrefix; // "Mapping"

    CMappings();
    ~CMappings() override;

    // The destination of the first mapping that applies, else the default
    // when allowed; false when neither. Under the list's lock.
    bool Find(const IPolicySession& session, CHostPort& destination) const;

    // Appends a mapping (the list owns it).
    void AddMapping(CMapping* mapping);
    // The mapping at index (0 first), or null.
    CMapping* GetMapping(std::size_t index) const;

    // At "<keyPath>\Mappings" (keyPath is the service's key).
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    // Allow default, the default destination, then the mappings as objects
    // (a load replaces the present mappings).
    void Serialize(px::Archive& ar) override;

    std::uint32_t m_AllowDefault = 0;
    CHostPort m_Default;
};
