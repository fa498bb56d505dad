/*
 * Saves test records to an archive or a registry key and loads them back, with CTestSpecialRecord
 * calling its base first and then handling its own field. An archive holds fields by position, so
 * both branches of a Serialize must list them in the same order. Registry values are addressed by
 * name instead.
 */
#include "ConfigTestRecords.h"

#include "config/RegistryAccess.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"

PX_IMPLEMENT_SERIAL(CTestRecord, CLockableObject, 1)
PX_IMPLEMENT_SERIAL(CTestSpecialRecord, CTestRecord, 1)
PX_IMPLEMENT_SERIAL(CTestFailingRecord, CTestRecord, 1)
PX_IMPLEMENT_SERIAL(CTestPlainObject, px::Object, 1)

void CTestRecord::Serialize(px::Archive& ar)
{
    CLockableObject::Serialize(ar);
    if (ar.IsStoring())
        ar << name << value;
    else
        ar >> name >> value;
}

void CTestRecord::SaveToRegistry(const std::string& keyPath)
{
    // The runtime class is that of the actual object, so a CTestSpecialRecord saved through this
    // base code writes its own class name.
    WriteText(keyPath, std::string("Type"), std::string(GetRuntimeClass()->Name()));
    WriteText(keyPath, std::string("Name"), name);
    WriteDWORD(keyPath, "Value", value);
}

void CTestRecord::LoadFromRegistry(const std::string& keyPath)
{
    name = ReadText(keyPath, "Name", "");
    value = ReadDWORD(keyPath, "Value", 0);
}

void CTestSpecialRecord::Serialize(px::Archive& ar)
{
    CTestRecord::Serialize(ar);
    if (ar.IsStoring())
        ar << extra;
    else
        ar >> extra;
}

void CTestSpecialRecord::SaveToRegistry(const std::string& keyPath)
{
    CTestRecord::SaveToRegistry(keyPath);
    WriteText(keyPath, std::string("Extra"), extra);
}

void CTestSpecialRecord::LoadFromRegistry(const std::string& keyPath)
{
    CTestRecord::LoadFromRegistry(keyPath);
    extra = ReadText(keyPath, "Extra", "");
}

void CTestFailingRecord::SaveToRegistry(const std::string& keyPath)
{
    // Thrown ahead of the base save, so nothing has been written to the key yet.
    if (name == "boom")
        throw px::Exception("save failed");
    CTestRecord::SaveToRegistry(keyPath);
}

void CTestFailingRecord::LoadFromRegistry(const std::string& keyPath)
{
    CTestRecord::LoadFromRegistry(keyPath);
    // The name is known only after the base load, so the record is already filled when this
    // throws.
    if (name == "boom")
        throw px::Exception("load failed");
}
