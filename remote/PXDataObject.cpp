/*
 * Holds one value of four possible kinds and compares, archives and persists it. The setters
 * record a kind and fill the field belonging to it; the three comparisons first demand equal kinds
 * and then look at that one field. Storage works differently: the archive and registry forms move
 * all five fields whatever the kind, so leftovers of earlier kinds survive a round trip and count
 * in SameFields, though not in Equals.
 */
#include "remote/PXDataObject.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"

#include <cstring>

PX_IMPLEMENT_SERIAL(CPXDataObject, px::Object, 1)

CPXDataObject::CPXDataObject() = default;

CPXDataObject::~CPXDataObject() = default;

void CPXDataObject::SetInteger(std::int32_t value)
{
    m_DataType = kSigned;
    m_nData = value;
}

void CPXDataObject::SetUnsigned(std::uint32_t value)
{
    m_DataType = kUnsigned;
    m_dwData = value;
}

void CPXDataObject::SetText(std::string value)
{
    m_DataType = kText;
    m_strData = std::move(value);
}

void CPXDataObject::SetDouble(double value)
{
    m_DataType = kDouble;
    m_dData = value;
}

bool CPXDataObject::Equals(const CPXDataObject& other) const
{
    // No conversion is tried, so for two values of different kinds Equals, Greater and Less are
    // all false, and a caller cannot infer one result from the others.
    if (m_DataType != other.m_DataType)
        return false;
    switch (m_DataType) {
    case kSigned:
        return m_nData == other.m_nData;
    case kUnsigned:
        return m_dwData == other.m_dwData;
    case kText:
        return m_strData == other.m_strData;
    case kDouble:
        return m_dData == other.m_dData;
    default:
        return false;
    }
}

bool CPXDataObject::Greater(const CPXDataObject& other) const
{
    if (m_DataType != other.m_DataType)
        return false;
    switch (m_DataType) {
    case kSigned:
        return m_nData > other.m_nData;
    case kUnsigned:
        return m_dwData > other.m_dwData;
    case kText:
        // std::string compares as unsigned bytes, the exact comparison.
        return m_strData.compare(other.m_strData) > 0;
    case kDouble:
        // Written so that a NaN on either side gives true.
        return !(m_dData <= other.m_dData);
    default:
        return false;
    }
}

bool CPXDataObject::Less(const CPXDataObject& other) const
{
    if (m_DataType != other.m_DataType)
        return false;
    switch (m_DataType) {
    case kSigned:
        return m_nData < other.m_nData;
    case kUnsigned:
        return m_dwData < other.m_dwData;
    case kText:
        return m_strData.compare(other.m_strData) < 0;
    case kDouble:
        return !(m_dData >= other.m_dData);
    default:
        return false;
    }
}

bool CPXDataObject::SameFields(const CPXDataObject& other) const
{
    // Comparing the bytes of the doubles also tells 0.0 from -0.0, which Equals takes as the same
    // value.
    return m_DataType == other.m_DataType && m_dwData == other.m_dwData &&
           m_nData == other.m_nData && std::memcmp(&m_dData, &other.m_dData, sizeof m_dData) == 0 &&
           m_strData == other.m_strData;
}

void CPXDataObject::Serialize(px::Archive& ar)
{
    if (ar.IsStoring()) {
        // The order of the fields is the archive format; the loading branch must name them in the
        // same order.
        ar << m_DataType << m_dwData << m_nData << m_dData << m_strData;
    } else {
        // Read whole before taking any of it: a short archive leaves the value as it was.
        CPXDataObject read;
        ar >> read.m_DataType >> read.m_dwData >> read.m_nData >> read.m_dData >> read.m_strData;
        *this = std::move(read);
    }
}

void CPXDataObject::SaveToRegistry(const std::string& keyPath)
{
    WriteDWORD(keyPath, "DataType", m_DataType);
    WriteDWORD(keyPath, "dwData", m_dwData);
    // The cast keeps the bits: -1 is stored as 4294967295 and becomes -1 again in
    // LoadFromRegistry.
    WriteDWORD(keyPath, "nData", static_cast<std::uint32_t>(m_nData));
    WriteDouble(keyPath, "dData", m_dData);
    WriteText(keyPath, std::string("strData"), m_strData);
}

void CPXDataObject::LoadFromRegistry(const std::string& keyPath)
{
    // A key without this value loads as kind 0, signed, whereas a newly constructed object is of
    // kind 2, text.
    m_DataType = ReadDWORD(keyPath, "DataType", 0);
    m_dwData = ReadDWORD(keyPath, "dwData", 0);
    m_nData = static_cast<std::int32_t>(ReadDWORD(keyPath, "nData", 0));
    m_dData = ReadDouble(keyPath, "dData", 0.0);
    m_strData = ReadText(keyPath, "strData", "");
}
