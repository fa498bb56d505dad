/*
 * Saves and loads lockable maps, lists and arrays as one registry sub-key per element. Loading
 * enumerates the sub-keys, has a CElementFactory create each object, checks it against the
 * collection's element class, lets it load itself and only then inserts it. Saving lets each
 * persistent element write itself below a key named after its map key, or after a prefix and a
 * number. The collection functions hold the collection's lock throughout and turn an exception
 * into false; what was done before it stays done.
 */
#include "config/RegistryCollections.h"

#include "config/RegistryAccess.h"

#include <algorithm>
#include <cctype>

namespace {

// A created element that may become part of the collection: persistent and of
// the collection's element class.
CRegistryPersistent* Loadable(px::Object* element, const px::ObCollectionBase& collection)
{
    // Ownership stays with the caller: the result is the same object seen through its persistence
    // interface, and a refused object is destroyed by the caller's unique_ptr.
    if (element == nullptr)
        return nullptr;
    if (collection.ElementClass() != nullptr && !element->IsKindOf(collection.ElementClass()))
        return nullptr;
    return dynamic_cast<CRegistryPersistent*>(element);
}

// The new element for one child key, loaded; nullptr when the child is skipped.
std::unique_ptr<px::Object> LoadElement(const std::string& keyPath, const std::string& childName,
                                        const CElementFactory& create, const px::ObCollectionBase& collection)
{
    // Checked before the factory runs, so nothing is read or created for a name over the limit.
    if (childName.size() > kMaxChildKeyName)
        return nullptr;
    const std::string path = ChildPath(keyPath, childName);
    std::unique_ptr<px::Object> element = create(path, childName);
    CRegistryPersistent* persistent = Loadable(element.get(), collection);
    if (persistent == nullptr)
        return nullptr;
    // Loads before the element joins the collection: if this throws, the unique_ptr destroys the
    // element and the collection never sees it half loaded.
    persistent->LoadFromRegistry(path);
    return element;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can
    // be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// --- element creation -------------------------------------------------------------

CElementFactory ElementsByClassName(std::string valueName, const px::RuntimeClass* base,
                                    std::function<bool(std::string_view className)> accept)
{
    // The factory keeps its own copies of the value name and the filter, so it may outlive the
    // caller's arguments; base is kept as a bare pointer.
    return [valueName = std::move(valueName), base, accept = std::move(accept)](
               const std::string& elementPath, const std::string&) -> std::unique_ptr<px::Object> {
        const std::string className = ReadText(elementPath, valueName, std::string());
        // A missing value reads as empty text and skips the child. The filter sees the name before
        // the class is looked up.
        if (className.empty() || (accept && !accept(className)))
            return nullptr;
        const px::RuntimeClass* cls = px::RuntimeClass::FromName(className);
        // The base is checked on the class, before an object exists, so no constructor of an
        // unsuitable class runs.
        if (cls == nullptr || (base != nullptr && !cls->IsDerivedFrom(base)))
            return nullptr;
        return cls->CreateObject();
    };
}

CElementFactory ElementsByTypeName(std::string valueName, std::vector<CElementType> types)
{
    return [valueName = std::move(valueName), types = std::move(types)](
               const std::string& elementPath, const std::string&) -> std::unique_ptr<px::Object> {
        const std::string typeName = ReadText(elementPath, valueName, std::string());
        // Names must match exactly, including case, and the first match wins. An entry without a
        // class is passed over, so a later one of the same name can still serve.
        for (const CElementType& type : types)
            if (type.cls != nullptr && type.typeName == typeName)
                return type.cls->CreateObject();
        return nullptr;
    };
}

// --- maps -------------------------------------------------------------------------

bool SaveMapToRegistry(CLockableMap& map, const std::string& keyPath)
{
    CLockableMap::Guard lock(map);
    try {
        // Removes the sub-keys of elements no longer in the map; the others are written over in
        // place. With sub-keys A and B and a map of A and C, B is deleted, then A and C are saved.
        // The names are a copy, so deleting does not disturb the loop.
        for (const std::string& child : EnumerateSubKeys(keyPath))
            if (!map.Contains(child))
                DeleteKeyTree(ChildPath(keyPath, child));
        for (const auto& [key, element] : map)
            SaveElementToRegistry(element, ChildPath(keyPath, key));
        return true;
    } catch (...) {
        return false;
    }
}

bool LoadMapFromRegistry(CLockableMap& map, const std::string& keyPath, const CElementFactory& create,
                         const CMapElementAdder& add)
{
    // The map is not emptied first: an element under a loaded name is replaced, the others stay.
    CLockableMap::Guard lock(map);
    try {
        for (const std::string& child : EnumerateSubKeys(keyPath)) {
            std::unique_ptr<px::Object> element = LoadElement(keyPath, child, create, map);
            if (element == nullptr)
                continue;
            if (add) {
                // The adder takes ownership and also decides what happens to an element already
                // stored under this name.
                add(child, std::move(element));
                continue;
            }
            px::Object* added = element.get();
            px::Object* replaced = map.SetAt(child, added);
            // Released only after SetAt has returned, so the element is still freed if the
            // insertion throws.
            element.release();
            if (replaced != nullptr && replaced != added && map.OwnsElements())
                delete replaced;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// --- lists ------------------------------------------------------------------------

bool SaveListToRegistry(CLockableList& list, const std::string& keyPath, std::string_view prefix,
                        ListSaveMode mode)
{
    CLockableList::Guard lock(list);
    try {
        if (mode == ListSaveMode::ReplaceKey)
            DeleteKeyTree(keyPath);
        // Counts saved elements, not list positions, so the numbers have no gaps: of three
        // elements with a non-persistent one in the middle, the first gets 0 and the last 1.
        std::size_t position = 0;
        for (px::Object* element : list)
            if (SaveElementToRegistry(element, NumberedChildPath(keyPath, prefix, position)))
                ++position;
        return true;
    } catch (...) {
        return false;
    }
}

bool LoadListFromRegistry(CLockableList& list, const std::string& keyPath, const CElementFactory& create)
{
    CLockableList::Guard lock(list);
    try {
        // Children are appended behind the present elements in enumeration order; their names are
        // not parsed, so no prefix is needed here.
        for (const std::string& child : EnumerateSubKeys(keyPath)) {
            std::unique_ptr<px::Object> element = LoadElement(keyPath, child, create, list);
            if (element == nullptr)
                continue;
            list.AddTail(element.get());
            // The list holds the element from here on; until AddTail returns, the unique_ptr still
            // frees it on an exception.
            element.release();
        }
        return true;
    } catch (...) {
        return false;
    }
}

// --- arrays -----------------------------------------------------------------------

bool SaveArrayToRegistry(CLockableArray& array, const std::string& keyPath, std::string_view prefix)
{
    CLockableArray::Guard lock(array);
    try {
        // The number is the slot itself, so empty slots leave gaps: elements in slots 0 and 2 are
        // saved as 0 and 2 and return to the same slots on loading.
        for (std::size_t index = 0; index < array.GetSize(); ++index)
            if (px::Object* element = array.GetAt(index))
                SaveElementToRegistry(element, NumberedChildPath(keyPath, prefix, index));
        return true;
    } catch (...) {
        return false;
    }
}

bool LoadArrayFromRegistry(CLockableArray& array, const std::string& keyPath, std::string_view prefix,
                           const CElementFactory& create)
{
    CLockableArray::Guard lock(array);
    try {
        for (const std::string& child : EnumerateSubKeys(keyPath)) {
            // The index first: a child that cannot be placed is not loaded at all.
            const long long index = IndexFromChildName(child, prefix);
            if (index < 0)
                continue;
            std::unique_ptr<px::Object> element = LoadElement(keyPath, child, create, array);
            if (element == nullptr)
                continue;
            const auto slot = static_cast<std::size_t>(index);
            px::Object* replaced = array.GetAt(slot);
            px::Object* added = element.get();
            array.SetAtGrow(slot, added);
            element.release();
            // Two children can name one slot, as "Item1" and "Item01" do with the prefix "Item";
            // the later one wins and the earlier is deleted if the array owns its elements.
            if (replaced != nullptr && replaced != added && array.OwnsElements())
                delete replaced;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// --- pieces -----------------------------------------------------------------------

std::string NumberedChildPath(const std::string& parent, std::string_view prefix, std::size_t index)
{
    // The number has no leading zeros: prefix "Item" and index 3 give "Item3", which
    // IndexFromChildName turns back into 3.
    std::string child(prefix);
    child += std::to_string(index);
    return ChildPath(parent, child);
}

long long IndexFromChildName(std::string_view childName, std::string_view prefix)
{
    // A name no longer than the prefix has no digits and is refused. The prefix matches in any
    // case, so "ITEM12" fits "Item" and yields 1, then 1 * 10 + 2 = 12.
    if (childName.size() <= prefix.size() || !EqualNoCase(childName.substr(0, prefix.size()), prefix))
        return -1;
    std::string_view digits = childName.substr(prefix.size());
    unsigned long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long run of digits is refused at the first excess and a
        // result is always below kMaxSize.
        if (value >= px::ObArray::kMaxSize)
            return -1;
    }
    return static_cast<long long>(value);
}

bool SaveElementToRegistry(px::Object* element, const std::string& path)
{
    // A null element also gives a null cast and so false. True means SaveToRegistry was called,
    // which itself reports no result; the list numbering relies on this.
    auto* persistent = dynamic_cast<CRegistryPersistent*>(element);
    if (persistent == nullptr)
        return false;
    persistent->SaveToRegistry(path);
    return true;
}
