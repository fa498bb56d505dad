#include "config/LockableArray.h"

#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CLockableArray, px::ObArray, 1)

CLockableArray::CLockableArray() = default;

CLockableArray::CLockableArray(const px::RuntimeClass* elementClass) : px::ObArray(elementClass) {}

CLockableArray::~CLockableArray() = default;

void CLockableArray::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsLoading()) {
        if (OwnsElements())
            DeleteAll();
        else
            RemoveAll();
    }
    px::ObArray::Serialize(ar);
}

void CLockableArray::SaveToRegistry(const std::string& keyPath) {}

void CLockableArray::LoadFromRegistry(const std::string& keyPath) {}
