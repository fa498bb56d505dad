/*
 * Keeps one process-wide pointer without owning it; release store and acquire load let readers see
 * a built object.
 */
#include "framework/EngineServices.h"

#include <atomic>

namespace {
std::atomic<IEngineServices*> g_engineServices{nullptr};
}

IEngineServices* GetEngineServices() { return g_engineServices.load(std::memory_order_acquire); }

void SetEngineServices(IEngineServices* services) { g_engineServices.store(services, std::memory_order_release); }
