// CRight: may this session do this thing?
//
// A right is an ordered list of recipients (CRecipient). It grants when the
// session's user is an enabled user of the account database and either the
// engine's default right of the same RightType grants (IncludeDefaultRights,
// types 0 to 2 only; see DefaultRights.h) or one of its own recipients does,
// asked in list order. A default right consulted this way loses its own
// IncludeDefaultRights (a default right never consults a default right);
// the flag stays 0, also in the registry after the next save.
//
// RightType: 0 access, 1 start/stop, 2 edit (inheriting from the engine's
// default rights), 3 to 10 the engine's system rights.
//
// Locks: the recipient list's lock is held while recipients are asked, and
// the account database's lock inside it around each account lookup, never
// the other way round. Loading (registry or archive) holds the list's lock
// too, so a check never sees a half-loaded right.
//
// Registry form below K: "RightType", "Description", "IncludeDefaultRights",
// then each recipient at "K\Recipient<n>", numbered from 0 in list order. A
// save replaces the key's contents; a load replaces the recipients (a right
// reloaded from the same key holds each recipient once).
// Archive form: RightType (32-bit), Description (text), IncludeDefaultRights
// (32-bit), then the count and each recipient with its class identity.
// Loading replaces the recipients.
#pragma once

#include "config/LockableList.h"
#include "platform/OleDateTime.h"
#include "policy/PolicySession.h"
#include "policy/Recipient.h"

#include <atomic>
#include <cstdint>
#include <string>

class CRight : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CRight)
public:
    CRight();
    CRight(const CRight&) = delete;
    CRight& operator=(const CRight&) = delete;
    ~CRight() override; // deletes the recipients

    bool IsAllowed(const IPolicySession& session, bool skipRequest);
    // The same with now as the local date and time (for time restrictions).
    bool IsAllowedAt(const IPolicySession& session, bool skipRequest, const px::OleDateTime& now);

    // Appends (the right then owns it); null is ignored.
    void AddRecipient(CRecipient* recipient);
    // Appends a new recipient for the account name (SpecifyUser 1) and
    // returns it.
    CRecipient* AddRecipient(const std::string& name);
    // The first recipient whose UserName equals name exactly, or nullptr.
    CRecipient* FindRecipient(const std::string& name) const;
    // Removes and deletes the first recipient of that name; false if none.
    bool RemoveRecipient(const std::string& name);

    std::uint32_t GetRightType() const { return m_RightType.load(); }
    void SetRightType(std::uint32_t type) { m_RightType.store(type); }
    std::uint32_t GetIncludeDefaultRights() const { return m_IncludeDefaultRights.load(); }
    void SetIncludeDefaultRights(std::uint32_t include) { m_IncludeDefaultRights.store(include); }
    // Copies, taken under the list's lock.
    std::string GetDescription() const;
    void SetDescription(std::string description);

    // Iterate under its Lock / Guard.
    CLockableList& Recipients() { return m_Recipients; }
    const CLockableList& Recipients() const { return m_Recipients; }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

private:
    // now: nullptr for the current local date and time, read when needed.
    bool Check(const IPolicySession& session, bool skipRequest, const px::OleDateTime* now);

    std::atomic<std::uint32_t> m_RightType{0};
    std::string m_Description;
    std::atomic<std::uint32_t> m_IncludeDefaultRights{1};
    CLockableList m_Recipients;
};
