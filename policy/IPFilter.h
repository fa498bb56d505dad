// CIPFilter: an IPv4 address pattern with wildcards, and its compiled form.
//
// Filter is the pattern as entered: four dot-separated parts, each a decimal
// number or a part with "*" ("192.168.1.*", "10.*5.1*.7"). Compile turns it
// into InternalFilter, three characters per part, digits or "?":
//
//   part without "*"   "7" -> "007", "42" -> "042", "192" -> "192"
//   "*"                "???"
//   "*" and a digit    "*5" -> "??5"
//   two characters     otherwise the first character and "??" ("1*" -> "1??")
//   three characters   each "*" becomes "?" ("1*5" -> "1?5")
//   any other length   contributes nothing
//
// Matches normalises the dotted address the same way (parts padded with "0"
// to three digits, parts of other lengths dropped) and compares position by
// position, "?" matching any character. A position of InternalFilter beyond
// the end of the normalised address is a mismatch: nothing is read past the
// address. An empty InternalFilter matches every address.
#pragma once

#include "config/RegistryPersistent.h"
#include "platform/Object.h"

#include <string>
#include <string_view>

class CIPFilter : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CIPFilter)
public:
    CIPFilter();
    // Sets Filter and compiles it.
    explicit CIPFilter(std::string pattern);
    CIPFilter(const CIPFilter& other) = default;
    CIPFilter& operator=(const CIPFilter& other) = default;
    ~CIPFilter() override;

    const std::string& GetFilter() const { return m_Filter; }
    const std::string& GetInternalFilter() const { return m_InternalFilter; }
    // Sets Filter alone; call Compile to bring InternalFilter up to date.
    void SetFilter(std::string pattern) { m_Filter = std::move(pattern); }
    void SetInternalFilter(std::string compiled) { m_InternalFilter = std::move(compiled); }

    // InternalFilter from Filter.
    void Compile();
    bool Matches(std::string_view address) const;

    // The compiled form of a pattern, and the normalised form of an address.
    static std::string CompilePattern(std::string_view pattern);
    static std::string NormaliseAddress(std::string_view address);

    // Archive: InternalFilter, then Filter.
    void Serialize(px::Archive& ar) override;
    // "InternalFilter" and "Filter" (REG_SZ), default empty. Loading takes the
    // stored InternalFilter as it is (no recompiling).
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

private:
    std::string m_Filter;
    std::string m_InternalFilter;
};
