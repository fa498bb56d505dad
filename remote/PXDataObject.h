// CPXDataObject: one typed value, the currency in which sessions and cache
// entries report their properties and request filters compare them.
//
// All five fields always exist; DataType says which one holds the value:
//
//   DataType  0 signed (nData), 1 unsigned (dwData), 2 text (strData),
//             3 floating point (dData)
//
// The setters set the kind along with the value and leave the other fields
// alone, so the registry and archive forms carry all five fields unchanged.
//
// Comparisons never mix kinds: Equals, Greater and Less are false when the
// kinds differ (an integer 5 and an unsigned 5 are not equal). Texts compare
// exactly, byte by byte. For floating point, Greater and Less count an
// unordered comparison (a NaN on either side) as true. A DataType outside
// 0..3 (from a hand-edited registry or a hostile archive) holds no value:
// every comparison with it is false.
#pragma once

#include "config/RegistryPersistent.h"
#include "platform/Object.h"

#include <cstdint>
#include <string>

class CPXDataObject : public px::Object, public CRegistryPersistent {
    PX_DECLARE_SERIAL(CPXDataObject)
public:
    enum Kind : std::uint32_t {
        kSigned = 0,
        kUnsigned = 1,
        kText = 2,
        kDouble = 3,
    };

    // Kind 2 with an empty text, the other fields 0.
    CPXDataObject();
    CPXDataObject(const CPXDataObject& other) = default;
    CPXDataObject& operator=(const CPXDataObject& other) = default;
    ~CPXDataObject() override;

    std::uint32_t GetDataType() const { return m_DataType; }
    std::int32_t GetInteger() const { return m_nData; }
    std::uint32_t GetUnsigned() const { return m_dwData; }
    double GetDouble() const { return m_dData; }
    const std::string& GetText() const { return m_strData; }

    void SetInteger(std::int32_t value);
    void SetUnsigned(std::uint32_t value);
    void SetText(std::string value);
    void SetDouble(double value);
    // Sets the kind alone (the fields stay as they are).
    void SetDataType(std::uint32_t kind) { m_DataType = kind; }

    bool Equals(const CPXDataObject& other) const;
    // this > other / this < other.
    bool Greater(const CPXDataObject& other) const;
    bool Less(const CPXDataObject& other) const;

    // Field by field, the kind included (unlike Equals, two NaNs are the same
    // here when their bits are). For tests and change detection.
    bool SameFields(const CPXDataObject& other) const;

    // Archive: DataType, dwData, nData (32-bit each), dData (8 bytes),
    // strData (text), whatever the kind.
    void Serialize(px::Archive& ar) override;
    // "DataType", "dwData", "nData" (REG_DWORD), "dData" (8-byte REG_BINARY),
    // "strData" (REG_SZ) in the given key; defaults 0, 0, 0, 0.0, empty.
    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;

private:
    std::uint32_t m_DataType = kText;
    std::uint32_t m_dwData = 0;
    std::int32_t m_nData = 0;
    double m_dData = 0.0;
    std::string m_strData;
};
