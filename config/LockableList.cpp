#include "config/LockableList.h"

#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CLockableList, px::ObList, 1)

CLockableList::CLockableList() = default;

CLockableList::CLockableList(const px::RuntimeClass* elementClass) : px::ObList(elementClass) {}

CLockableList::~CLockableList() = default;

void CLockableList::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsLoading()) {
        if (OwnsElements())
            DeleteAll();
        else
            RemoveAll();
    }
    px::ObList::Serialize(ar);
}

void CLockableList::SaveToRegistry(const std::string& keyPath) {}

void CLockableList::LoadFromRegistry(const std::string& keyPath) {}
