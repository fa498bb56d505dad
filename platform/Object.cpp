/*
 * Keeps a process-wide map from class name to run-time class, which static registration objects
 * fill during start-up, and answers lookups, listings and creation by name from it. Creation by
 * name runs the lookup and then the class's own factory. Readers share the registry lock while
 * registration takes it exclusively. The map holds bare pointers, so a registered class must
 * outlive its use.
 */
#include "platform/Object.h"

#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "platform/Exceptions.h"

namespace px {

namespace {

struct ClassRegistry {
    std::shared_mutex mutex;
    // The transparent comparator lets find take a string_view without building a std::string.
    std::map<std::string, const RuntimeClass*, std::less<>> byName;
};

// Created on first use, so registration from any static initialiser finds
// it ready; never destroyed, so lookups from static destructors stay valid.
ClassRegistry& Registry()
{
    static ClassRegistry* registry = new ClassRegistry;
    return *registry;
}

} // namespace

bool RuntimeClass::IsDerivedFrom(const RuntimeClass* base) const
{
    if (base == nullptr)
        return false;
    // Classes match by address, not by name; the walk ends at the class whose base is null.
    for (const RuntimeClass* cls = this; cls != nullptr; cls = cls->base_) {
        if (cls == base)
            return true;
    }
    return false;
}

std::unique_ptr<Object> RuntimeClass::CreateObject() const
{
    if (factory_ == nullptr)
        return nullptr;
    try {
        return std::unique_ptr<Object>(factory_());
    } catch (const std::bad_alloc&) {
        // Only allocation failure is translated; other exceptions from a constructor pass through
        // unchanged.
        throw MemoryException(name_);
    }
}

const RuntimeClass* RuntimeClass::FromName(std::string_view name)
{
    ClassRegistry& registry = Registry();
    std::shared_lock lock(registry.mutex);
    auto it = registry.byName.find(name);
    return it == registry.byName.end() ? nullptr : it->second;
}

std::unique_ptr<Object> RuntimeClass::CreateObject(std::string_view name)
{
    const RuntimeClass* cls = FromName(name);
    return cls == nullptr ? nullptr : cls->CreateObject();
}

std::vector<const RuntimeClass*> RuntimeClass::RegisteredClasses()
{
    ClassRegistry& registry = Registry();
    std::shared_lock lock(registry.mutex);
    std::vector<const RuntimeClass*> classes;
    classes.reserve(registry.byName.size());
    for (const auto& entry : registry.byName)
        classes.push_back(entry.second);
    return classes;
}

bool RuntimeClass::Register(const RuntimeClass* cls)
{
    if (cls == nullptr || cls->name_ == nullptr)
        return false;
    ClassRegistry& registry = Registry();
    std::unique_lock lock(registry.mutex);
    // emplace leaves an existing entry alone, so a later class of the same name works through its
    // own pointer but is not found by name.
    return registry.byName.emplace(cls->name_, cls).second;
}

// ---------------------------------------------------------------------------

constinit const RuntimeClass Object::kRuntimeClass{"Object", RuntimeClass::kNoSchema, nullptr,
                                                   nullptr};

namespace {
// Object has no IMPLEMENT macro, so it registers here; with its null factory it can be found but
// not created.
const detail::ClassRegistration objectRegistration{&Object::kRuntimeClass};
}

Object::~Object() = default;

const RuntimeClass* Object::GetRuntimeClass() const { return &kRuntimeClass; }

void Object::Serialize(Archive&) {}

} // namespace px
