// The registry persistence pair shared by every persistent class.
//
// CLockableObject and the three lockable collections derive from this
// interface, so every configuration record and every collection of the
// engine has SaveToRegistry / LoadFromRegistry, and the collection algorithms
// (config/RegistryCollections.h) reach an element's pair through
// dynamic_cast<CRegistryPersistent*> of the element.
//
//     class CLocation : public CLockableObject {
//         PX_DECLARE_SERIAL(CLocation)
//     public:
//         void SaveToRegistry(const std::string& keyPath) override;
//         void LoadFromRegistry(const std::string& keyPath) override;
//     };
//
// SaveToRegistry writes every setting of the object below keyPath (relative
// to the product root) and saves member objects at child paths;
// LoadFromRegistry reads every setting with its default. Neither reports
// failure: a setting that cannot be read takes its default, a failed write
// is ignored.
#pragma once

#include <string>

class CRegistryPersistent {
public:
    virtual ~CRegistryPersistent() = default;

    virtual void SaveToRegistry(const std::string& keyPath) = 0;
    virtual void LoadFromRegistry(const std::string& keyPath) = 0;

protected:
    CRegistryPersistent() = default;
    CRegistryPersistent(const CRegistryPersistent&) = default;
    CRegistryPersistent& operator=(const CRegistryPersistent&) = default;
};
