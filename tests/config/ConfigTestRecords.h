// Small records for the container and registry-collection tests.
#pragma once

#include "config/LockableObject.h"
#include "platform/Object.h"

#include <cstdint>
#include <string>

// A named record with one number. Its key holds "Type" (its class name),
// "Name" and "Value". Counts live instances so tests see deletions.
class CTestRecord : public CLockableObject {
    PX_DECLARE_SERIAL(CTestRecord)
public:
    CTestRecord() { ++live; }
    CTestRecord(std::string n, std::uint32_t v) : name(std::move(n)), value(v) { ++live; }
    CTestRecord(const CTestRecord& other) : CLockableObject(other), name(other.name), value(other.value) { ++live; }
    ~CTestRecord() override { --live; }

    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

    std::string name;
    std::uint32_t value = 0;
    static inline int live = 0;
};

// A second class of the same family, with one more text ("Extra").
class CTestSpecialRecord : public CTestRecord {
    PX_DECLARE_SERIAL(CTestSpecialRecord)
public:
    void Serialize(px::Archive& ar) override;
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

    std::string extra;
};

// Fails its save when its name is "boom", and its load when the key's
// "Name" is "boom".
class CTestFailingRecord : public CTestRecord {
    PX_DECLARE_SERIAL(CTestFailingRecord)
public:
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
};

// A serialisable object without the registry pair.
class CTestPlainObject : public px::Object {
    PX_DECLARE_SERIAL(CTestPlainObject)
};
