/*
 * Registers the lockable map for serialization and passes its element class to the base.
 */
#include "config/LockableMap.h"

PX_IMPLEMENT_SERIAL(CLockableMap, px::MapStringToOb, 1)

CLockableMap::CLockableMap() = default;

CLockableMap::CLockableMap(const px::RuntimeClass* elementClass) : CLockableCollection(elementClass) {}

CLockableMap::~CLockableMap() = default;
