/*
 * Registers the lockable array for serialization and passes its element class to the base.
 */
#include "config/LockableArray.h"

PX_IMPLEMENT_SERIAL(CLockableArray, px::ObArray, 1)

CLockableArray::CLockableArray() = default;

CLockableArray::CLockableArray(const px::RuntimeClass* elementClass) : CLockableCollection(elementClass) {}

CLockableArray::~CLockableArray() = default;
