/*
 * Holds the registered provider in one atomic pointer, which is replaced but never deleted here.
 */
#include "policy/DefaultRights.h"

#include <atomic>

namespace {

std::atomic<IDefaultRights*> g_defaultRights{nullptr};

} // namespace

IDefaultRights* GetDefaultRights()
{
    return g_defaultRights.load();
}

void SetDefaultRights(IDefaultRights* provider)
{
    g_defaultRights.store(provider);
}
