// The registry layout of collections: the one implementation of saving and
// loading maps, lists and arrays of persistent objects. Every collection of
// the engine uses these instead of loops of its own.
//
// Layout below the collection's key K (relative to the product root):
//   map     one child key per element, named by its key in the map: "K\<key>"
//   list    numbered child keys "K\<prefix>0", "K\<prefix>1", ... in list order
//   array   numbered child keys "K\<prefix><index>" for the non-empty slots
// An element reaches the registry through its CRegistryPersistent pair
// (found by dynamic_cast); an element that has none is left out of a save,
// and a created object that has none is not loaded.
//
// Loading creates each element with a factory (CElementFactory below): one
// fixed class, the class named by a value in the element key (such as
// "Type" or "ServiceType"), a table of type names, or a function of the
// caller's own. A factory that gives nullptr skips that child key.
//
// Every operation runs under the collection's lock, which is released
// however it ends. An exception from an element (or from memory) ends the
// operation: what was loaded until then stays in the collection, the
// exception goes no further, and the result is false. Otherwise the result
// is true, including when elements were skipped.
//
// Example: a map of accounts whose keys hold "Type" = "User" or "Group", and
// a list of criteria saved as "K\Criterion0", "K\Criterion1", ...
//
//     void CGroupMemberDatabase::LoadFromRegistry(const std::string& key)
//     {
//         LoadMapFromRegistry(*this, key,
//                             ElementsByTypeName("Type", {{"User", PX_RUNTIME_CLASS(CUser)},
//                                                         {"Group", PX_RUNTIME_CLASS(CGroup)}}),
//                             [this](const std::string&, std::unique_ptr<px::Object> account) {
//                                 Add(static_cast<CFilterComponent*>(account.release()));
//                             });
//     }
//     void CGroupMemberDatabase::SaveToRegistry(const std::string& key) { SaveMapToRegistry(*this, key); }
//
//     void CRequestFilter::SaveToRegistry(const std::string& key)
//     {
//         DeleteKeyTree(key);
//         WriteText(key, std::string("Name"), m_Name);
//         SaveListToRegistry(m_Criteria, key, "Criterion", ListSaveMode::AddToKey);
//     }
//     void CRequestFilter::LoadFromRegistry(const std::string& key)
//     {
//         m_Name = ReadText(key, "Name", "");
//         LoadListFromRegistry(m_Criteria, key,
//                              ElementsByClassName<CFilterComponent>("Type", [](std::string_view cls) {
//                                  return cls == "CRequestCriterion" || cls == "CCachePurgeCriterion";
//                              }));
//     }
#pragma once

#include "config/LockableArray.h"
#include "config/LockableList.h"
#include "config/LockableMap.h"
#include "config/RegistryPersistent.h"
#include "platform/Object.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Child key names longer than this are not loaded (the registry's name
// buffer of the loading algorithms).
constexpr std::size_t kMaxChildKeyName = 512;

// --- element creation ---------------------------------------------------------

// Makes a new, empty element for the child key at elementPath (whose name is
// childName), or nullptr to skip that child. The loader then calls the
// element's LoadFromRegistry(elementPath).
using CElementFactory = std::function<std::unique_ptr<px::Object>(const std::string& elementPath,
                                                                  const std::string& childName)>;

// Every element is a new T.
template <class T>
CElementFactory ElementsOfClass()
{
    static_assert(std::is_base_of_v<px::Object, T> && std::is_base_of_v<CRegistryPersistent, T>,
                  "collection elements must be objects with SaveToRegistry / LoadFromRegistry");
    return [](const std::string&, const std::string&) -> std::unique_ptr<px::Object> {
        return std::make_unique<T>();
    };
}

// Polymorphic: the REG_SZ value valueName of each element key names the
// element's class (exactly, letter case matters). The class must be known to
// the run-time class registry, creatable, and base or derived from base;
// when accept is given it must also approve the name. Anything else skips
// the child (a missing or empty value too).
CElementFactory ElementsByClassName(std::string valueName, const px::RuntimeClass* base,
                                    std::function<bool(std::string_view className)> accept = {});

template <class T>
CElementFactory ElementsByClassName(std::string valueName,
                                    std::function<bool(std::string_view className)> accept = {})
{
    return ElementsByClassName(std::move(valueName), px::RuntimeClassOf<T>(), std::move(accept));
}

// Polymorphic by a type word of the layout's own ("User", "Group"): the value
// valueName is looked up (exactly) in the table; other words skip the child.
struct CElementType {
    std::string typeName;
    const px::RuntimeClass* cls;
};
CElementFactory ElementsByTypeName(std::string valueName, std::vector<CElementType> types);

// --- maps -----------------------------------------------------------------------

// Deletes (with DeleteKeyTree) every child key of keyPath whose name is not a
// key of the map (exact comparison), then saves each element at
// "keyPath\<key>".
bool SaveMapToRegistry(CLockableMap& map, const std::string& keyPath);

// Stores a loaded element; childName is the name of the key it came from.
using CMapElementAdder =
    std::function<void(const std::string& childName, std::unique_ptr<px::Object> element)>;

// For each child key of keyPath: create, LoadFromRegistry, then add. Without
// an adder the element goes under the child key's name, and an element that
// it replaces is deleted (when the map owns its elements). The map is not
// emptied first. When the map has an element class (SetElementClass), a
// created object of another class is skipped.
bool LoadMapFromRegistry(CLockableMap& map, const std::string& keyPath, const CElementFactory& create,
                         const CMapElementAdder& add = {});

// --- lists ----------------------------------------------------------------------

enum class ListSaveMode {
    ReplaceKey,  // DeleteKeyTree(keyPath) first: the key then holds exactly the list
    AddToKey,    // the owner has cleared the key itself and keeps values of its own there
};

// Saves the elements in list order at "keyPath\<prefix>0", "\<prefix>1", ...
// (an element that is not persistent is left out and takes no number).
bool SaveListToRegistry(CLockableList& list, const std::string& keyPath, std::string_view prefix,
                        ListSaveMode mode = ListSaveMode::ReplaceKey);

// Appends one element per child key of keyPath, in the registry's enumeration
// order whatever the names (case-insensitive name order: Filter10 comes
// before Filter2). The list is not emptied first. When the list has an
// element class, a created object of another class is skipped.
bool LoadListFromRegistry(CLockableList& list, const std::string& keyPath, const CElementFactory& create);

// --- arrays ---------------------------------------------------------------------

// Saves each element at "keyPath\<prefix><index>"; empty slots are skipped.
// Keys of higher numbers already there stay (they load again).
bool SaveArrayToRegistry(CLockableArray& array, const std::string& keyPath, std::string_view prefix);

// For each child key named prefix (any letter case) followed by a decimal
// index: create, load and place the element at that index, growing the array
// with empty slots; an element already at that index is replaced (and deleted
// when the array owns its elements). Other names, and indexes the array
// cannot hold (ObArray::kMaxSize), are skipped. When the array has an element
// class, a created object of another class is skipped.
bool LoadArrayFromRegistry(CLockableArray& array, const std::string& keyPath, std::string_view prefix,
                           const CElementFactory& create);

// --- pieces ---------------------------------------------------------------------

// "parent\<prefix><index>".
std::string NumberedChildPath(const std::string& parent, std::string_view prefix, std::size_t index);

// The index in a child key name "<prefix><decimal>" (prefix in any letter
// case), or -1 when the name has another form or the number is too large
// for an array.
long long IndexFromChildName(std::string_view childName, std::string_view prefix);

// Saves one element at path through its CRegistryPersistent pair; false (and
// nothing written) when it has none.
bool SaveElementToRegistry(px::Object* element, const std::string& path);
