// CLocation: a client address pattern and the user that machines matching it
// are known as. The pattern's text (its Filter) is also the location's name.
//
// Registry form: the filter's "Filter" and "InternalFilter", then
// "Username"; a location loaded without "Username" belongs to "Guest".
// Archive form: the filter (InternalFilter, Filter), then Username.
#pragma once

#include "config/LockableObject.h"
#include "policy/IPFilter.h"

#include <string>
#include <string_view>

class CLocation : public CLockableObject {
    PX_DECLARE_SERIAL(CLocation)
public:
    CLocation();
    // Sets the pattern (compiled) and the user.
    CLocation(std::string pattern, std::string userName);
    ~CLocation() override;

    // The pattern text, the location's name.
    const std::string& GetName() const { return m_Filter.GetFilter(); }
    bool Matches(std::string_view address) const { return m_Filter.Matches(address); }

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

    CIPFilter m_Filter;
    std::string m_Username;
};
