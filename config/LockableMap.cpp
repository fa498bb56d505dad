#include "config/LockableMap.h"

#include "platform/Archive.h"

PX_IMPLEMENT_SERIAL(CLockableMap, px::MapStringToOb, 1)

CLockableMap::CLockableMap() = default;

CLockableMap::CLockableMap(const px::RuntimeClass* elementClass) : px::MapStringToOb(elementClass) {}

CLockableMap::~CLockableMap() = default;

void CLockableMap::Serialize(px::Archive& ar)
{
    Guard lock(*this);
    if (ar.IsLoading()) {
        if (OwnsElements())
            DeleteAll();
        else
            RemoveAll();
    }
    px::MapStringToOb::Serialize(ar);
}

void CLockableMap::SaveToRegistry(const std::string& keyPath) {}

void CLockableMap::LoadFromRegistry(const std::string& keyPath) {}
