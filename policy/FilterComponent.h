// CFilterComponent: the base of the named configuration records of the rights
// and policy model (users, groups, time filters and slices, request filters
// and criteria, dial-up profiles).
//
// A record has a Name (for accounts: its key in the account database) and a
// free Description. Derived classes add their settings and override the
// virtual operations below; the order of these virtuals is part of the family
// (Includes, GetDescription, then the registry pair of CRegistryPersistent).
//
// Archive form: Name, then Description, as archive texts.
// Registry form: the REG_SZ values "Name" and "Description" below the key.
#pragma once

#include "config/LockableObject.h"
#include "platform/Archive.h"

#include <string>

class CFilterComponent : public CLockableObject {
    PX_DECLARE_SERIAL(CFilterComponent)
public:
    CFilterComponent();
    CFilterComponent(std::string name, std::string description);
    ~CFilterComponent() override;

    // Does this record stand for the record called name? False here; an
    // account answers for itself (users) or its members (groups).
    virtual bool Includes(const std::string& name);
    // The text shown to administrators: the Description here; some records
    // build it from their settings.
    virtual std::string GetDescription();

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    std::string m_Name;
    std::string m_Description;
};
