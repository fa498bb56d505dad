/*
 * Registers the lockable list for serialization and passes its element class to the base.
 */
#include "config/LockableList.h"

PX_IMPLEMENT_SERIAL(CLockableList, px::ObList, 1)

CLockableList::CLockableList() = default;

CLockableList::CLockableList(const px::RuntimeClass* elementClass) : CLockableCollection(elementClass) {}

CLockableList::~CLockableList() = default;
