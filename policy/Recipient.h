// CRecipient: to whom a right is granted, and under which restrictions.
//
// A recipient grants to everybody, or (SpecifyUser) only to the account
// UserName: that user, or any member of that group at any depth. It can
// narrow the grant further:
//   MinimumSecurityLevel  the session's authentication level must be at
//                         least this (signed)
//   SpecifyLocation       the client address must match one of
//                         IncludedLocations and none of ExcludedLocations
//                         (address patterns; an empty inclusion list matches
//                         no address)
//   SpecifyTime           the time filter must allow the current local time
//                         (a filter without inclusions allows no time)
//   SpecifyRequest        the request filter collection must accept the
//                         session (an empty collection accepts nothing);
//                         not looked at when the caller has no request yet
//
// Registry form below K: "UserName", "Description" (REG_SZ), "SpecifyUser",
// "SpecifyLocation", "SpecifyTime", "SpecifyRequest", "MinimumSecurityLevel"
// (REG_DWORD); the keys "K\IncludedLocations" and "K\ExcludedLocations" with
// one REG_DWORD value (data 0) per pattern, named by the pattern; the time
// filter at "K\TimeFilter" and the request filters at "K\RequestFilter".
// Archive form: UserName, Description, the four flags and
// MinimumSecurityLevel (32-bit each), the two pattern lists (count, texts),
// then the time filter's and the request filter collection's own forms.
#pragma once

#include "config/RegistryPersistent.h"
#include "platform/Collections.h"
#include "platform/OleDateTime.h"
#include "policy/PolicySession.h"
#include "policy/RequestFilter.h"
#include "policy/TimeFilter.h"

#include <cstdint>
#include <string>

class CRecipient : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CRecipient)
public:
    // "Everyone", "Unrestricted Rights", no restriction.
    CRecipient();
    // Only the account name (SpecifyUser 1), otherwise as the default.
    explicit CRecipient(std::string name);
    CRecipient(const CRecipient&) = delete;
    CRecipient& operator=(const CRecipient&) = delete;
    ~CRecipient() override;

    // Does this recipient grant to the session now? Any exception refuses.
    bool IsAllowed(const IPolicySession& session, bool skipRequest) const;
    // The same with now as the local date and time; nullptr: the current
    // local date and time, read only if the time restriction is on.
    bool IsAllowedAt(const IPolicySession& session, bool skipRequest, const px::OleDateTime* now) const;
    bool IsAllowedAt(const IPolicySession& session, bool skipRequest, const px::OleDateTime& now) const
    {
        return IsAllowedAt(session, skipRequest, &now);
    }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    std::string m_UserName;
    std::string m_Description;
    std::uint32_t m_SpecifyUser = 0;
    std::uint32_t m_SpecifyLocation = 0;
    std::uint32_t m_SpecifyTime = 0;
    std::uint32_t m_SpecifyRequest = 0;
    px::StringList m_IncludedLocations;
    px::StringList m_ExcludedLocations;
    std::int32_t m_MinimumSecurityLevel = 0;
    CTimeFilter m_TimeFilter;
    CRequestFilterCollection m_RequestFilter;

private:
    bool Check(const IPolicySession& session, bool skipRequest, const px::OleDateTime* now) const;
};
