/*
 * Implements a list, an array and a string-keyed map of Object pointers, plus a list of texts and
 * a string-keyed map of 32-bit values. Shared work sits in the templates at the top, and the class
 * methods forward to them or add their own rules. Removing an object element only unlinks its
 * pointer; DeleteAll, DeleteKey and the destructor of a collection whose OwnsElements() holds also
 * delete. Serialize writes a count and then the elements, and loading adds to what is already
 * there. A load that fails midway leaves the elements added so far in the collection.
 */
#include "platform/Collections.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "platform/Archive.h"

namespace px {

PX_IMPLEMENT_SERIAL(ObList, Object, 1)
PX_IMPLEMENT_SERIAL(ObArray, Object, 1)
PX_IMPLEMENT_SERIAL(MapStringToOb, Object, 1)
PX_IMPLEMENT_SERIAL(StringList, Object, 1)
PX_IMPLEMENT_SERIAL(MapStringToUInt32, Object, 1)

namespace {

// Smallest archive form of one element: an object tag is 2 bytes, a text
// at least 1 byte, a 32-bit value 4.
constexpr std::size_t kMinObjectBytes = 2;
// ReadCount gets these minimums so that a false count fails before the loop starts: with 10 bytes
// left, at most 5 objects of 2 bytes can be announced.
constexpr std::size_t kMinTextBytes = 1;

// The text getters return a reference, so a missing element needs a string that outlives the call.
const std::string kEmptyText;

// Empties the container, then deletes each distinct object once (a list may
// hold the same pointer twice when it was loaded with shared references).
template <class Container, class Get>
void DeleteAllOf(Container& items, Get get)
{
    // The swap comes before any delete, so an object whose destructor looks back at this
    // collection finds it empty instead of meeting pointers already deleted.
    Container doomed;
    doomed.swap(items);
    std::unordered_set<Object*> seen;
    for (auto& item : doomed) {
        Object* obj = get(item);
        if (obj != nullptr && seen.insert(obj).second)
            delete obj;
    }
}

Object* Itself(Object* obj) { return obj; }

// What the two lists (ObList, StringList) and the two maps (MapStringToOb,
// MapStringToUInt32) do alike.

// The position of the index-th element, or end().
template <class List>
auto PositionOf(List& items, std::size_t index)
{
    // Checked before advancing, because stepping past end() is undefined. With 3 elements, index 2
    // gives the last one and index 3 gives end().
    if (index >= items.size())
        return items.end();
    auto it = items.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return it;
}

// Inserts after pos; at end() the element goes last.
template <class List, class Value>
typename List::iterator InsertBehind(List& items, typename List::iterator pos, Value&& value)
{
    // std::next(end()) is undefined, so end() itself is used as the insertion point, which
    // appends.
    return items.insert(pos == items.end() ? pos : std::next(pos), std::forward<Value>(value));
}

// Unlinks and returns the first / last element; an empty value (nullptr, "")
// when there is none.
template <class List>
typename List::value_type TakeFront(List& items)
{
    if (items.empty())
        return {};
    // The value is moved out before the pop, which destroys the element.
    typename List::value_type value = std::move(items.front());
    items.pop_front();
    return value;
}

template <class List>
typename List::value_type TakeBack(List& items)
{
    if (items.empty())
        return {};
    typename List::value_type value = std::move(items.back());
    items.pop_back();
    return value;
}

// Unlinks the first element equal to value; false when there is none.
template <class List, class Value>
bool EraseFirst(List& items, const Value& value)
{
    // Compares by value for texts and by address for objects. Later equal elements stay.
    auto it = std::find(items.begin(), items.end(), value);
    if (it == items.end())
        return false;
    items.erase(it);
    return true;
}

// Writes value only when the key is found, so a default set by the caller survives a miss.
template <class Map, class Value>
bool LookupKey(const Map& items, std::string_view key, Value& value)
{
    auto it = items.find(key);
    if (it == items.end())
        return false;
    value = it->second;
    return true;
}

template <class Map>
bool EraseKey(Map& items, std::string_view key)
{
    auto it = items.find(key);
    if (it == items.end())
        return false;
    items.erase(it);
    return true;
}

// The stored form of an object list or array: the count, then each object.
template <class Objects>
void WriteObjects(Archive& ar, const Objects& items)
{
    // A pointer that occurs twice is written as an object and then as an index, so such a
    // collection loads back only with shared references allowed.
    ar.WriteCount(items.size());
    for (const Object* obj : items)
        ar.WriteObject(obj);
}

// An element just read, deleted again unless it is handed on. Elements
// that are references to earlier objects (shared references) belong to
// their first holder and are never deleted here.
class PendingElement {
public:
    // obj_ is what the destructor deletes and raw_ is what callers see. With shared references
    // allowed obj_ starts as nullptr, because a new object and a repeated one cannot be told apart
    // here.
    PendingElement(Archive& ar, Object* obj) : obj_(ar.AllowsSharedReferences() ? nullptr : obj), raw_(obj) {}
    ~PendingElement() { delete obj_; }
    PendingElement(const PendingElement&) = delete;
    PendingElement& operator=(const PendingElement&) = delete;
    Object* get() const { return raw_; }
    // Call this only once a container holds the pointer. get() still works afterwards, since raw_
    // is kept.
    Object* release()
    {
        obj_ = nullptr;
        return raw_;
    }

private:
    Object* obj_;
    Object* raw_;
};

} // namespace

// --- ObList ------------------------------------------------------------------

ObList::~ObList()
{
    // Without ownership the pointers are simply dropped and the objects live on.
    if (OwnsElements())
        DeleteAll();
}

Object* ObList::GetAt(std::size_t index) const
{
    auto it = PositionOf(items_, index);
    return it == items_.end() ? nullptr : *it;
}

ObList::iterator ObList::AddHead(Object* obj) { return items_.insert(items_.begin(), obj); }

ObList::iterator ObList::AddTail(Object* obj) { return items_.insert(items_.end(), obj); }

ObList::iterator ObList::InsertAfter(iterator pos, Object* obj) { return InsertBehind(items_, pos, obj); }

// Ownership passes to the caller of an owning list. nullptr means the list was empty or held a
// nullptr there.
Object* ObList::RemoveHead() { return TakeFront(items_); }

Object* ObList::RemoveTail() { return TakeBack(items_); }

bool ObList::Remove(const Object* obj) { return EraseFirst(items_, obj); }

// Deletes whatever OwnsElements() says; only the destructor asks it.
void ObList::DeleteAll() { DeleteAllOf(items_, Itself); }

ObList::iterator ObList::Find(const Object* obj) { return std::find(items_.begin(), items_.end(), obj); }

ObList::const_iterator ObList::Find(const Object* obj) const
{
    return std::find(items_.begin(), items_.end(), obj);
}

ObList::iterator ObList::FindIndex(std::size_t index) { return PositionOf(items_, index); }

void ObList::Serialize(Archive& ar)
{
    if (ar.IsStoring()) {
        WriteObjects(ar, items_);
        return;
    }
    std::size_t count = ar.ReadCount(kMinObjectBytes);
    while (count-- > 0) {
        PendingElement element(ar, ar.ReadObject(ElementClass()));
        // A list refuses the null tag when loading, whereas ObArray keeps it as an empty slot.
        if (element.get() == nullptr)
            throw ArchiveException(ArchiveException::badIndex, "null list element");
        // Adding comes before release: if push_back throws, element still deletes the object it is
        // responsible for.
        items_.push_back(element.get());
        element.release();
    }
}

// --- ObArray -----------------------------------------------------------------

ObArray::~ObArray()
{
    if (OwnsElements())
        DeleteAll();
}

// The growing methods call this before they touch items_, so a refused size leaves the array as it
// was. Exactly kMaxSize elements are allowed.
void ObArray::CheckSize(std::size_t size)
{
    if (size > kMaxSize)
        throw MemoryException("array of " + std::to_string(size) + " elements");
}

void ObArray::SetAtGrow(std::size_t index, Object* obj)
{
    // Writing to index 5 of a 3-element array resizes it to 6, with slots 3 and 4 set to nullptr.
    // An overwritten pointer is not deleted.
    if (index >= items_.size()) {
        CheckSize(index + 1);
        items_.resize(index + 1, nullptr);
    }
    items_[index] = obj;
}

std::size_t ObArray::Add(Object* obj)
{
    CheckSize(items_.size() + 1);
    items_.push_back(obj);
    return items_.size() - 1;
}

void ObArray::InsertAt(std::size_t index, Object* obj)
{
    // At or past the end there is nothing to shift, so this becomes a growing store. Index equal
    // to the size is a plain append.
    if (index >= items_.size()) {
        SetAtGrow(index, obj);
        return;
    }
    CheckSize(items_.size() + 1);
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), obj);
}

void ObArray::RemoveAt(std::size_t index, std::size_t count)
{
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // index + count. With 5 elements, index 3 accepts a count up to 2, and index 5 only 0.
    if (index > items_.size() || count > items_.size() - index)
        throw std::out_of_range("ObArray::RemoveAt");
    auto first = items_.begin() + static_cast<std::ptrdiff_t>(index);
    items_.erase(first, first + static_cast<std::ptrdiff_t>(count));
}

void ObArray::SetSize(std::size_t size)
{
    CheckSize(size);
    // Shrinking drops the pointers past the new end without deleting their objects; growing adds
    // nullptr slots.
    items_.resize(size, nullptr);
}

void ObArray::DeleteAll() { DeleteAllOf(items_, Itself); }

void ObArray::Serialize(Archive& ar)
{
    if (ar.IsStoring()) {
        WriteObjects(ar, items_);
        return;
    }
    std::size_t count = ar.ReadCount(kMinObjectBytes);
    // Checks the final total, including elements held before the load, so an oversized array fails
    // before any object is created.
    CheckSize(items_.size() + count);
    while (count-- > 0) {
        PendingElement element(ar, ar.ReadObject(ElementClass()));
        items_.push_back(element.get());
        element.release();
    }
}

// --- MapStringToOb -----------------------------------------------------------

MapStringToOb::~MapStringToOb()
{
    if (OwnsElements())
        DeleteAll();
}

// Returns nullptr for a missing key and for a stored nullptr alike; the overload with an output
// value tells them apart.
Object* MapStringToOb::Lookup(std::string_view key) const
{
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
}

bool MapStringToOb::Lookup(std::string_view key, Object*& value) const
{
    return LookupKey(items_, key, value);
}

// Hands back the replaced pointer without deleting it, so the caller must deal with it. Setting
// the same pointer again returns it while the map still holds it.
Object* MapStringToOb::SetAt(std::string_view key, Object* value)
{
    auto it = items_.find(key);
    if (it == items_.end()) {
        items_.emplace(std::string(key), value);
        return nullptr;
    }
    Object* previous = it->second;
    it->second = value;
    return previous;
}

bool MapStringToOb::RemoveKey(std::string_view key) { return EraseKey(items_, key); }

bool MapStringToOb::DeleteKey(std::string_view key)
{
    auto it = items_.find(key);
    if (it == items_.end())
        return false;
    Object* obj = it->second;
    // The entry goes first, so the map never holds a deleted pointer while the object's destructor
    // runs.
    items_.erase(it);
    delete obj;
    return true;
}

void MapStringToOb::DeleteAll()
{
    DeleteAllOf(items_, [](const Container::value_type& entry) { return entry.second; });
}

void MapStringToOb::Serialize(Archive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteCount(items_.size());
        for (const auto& [key, obj] : items_) {
            ar.WriteString(key);
            ar.WriteObject(obj);
        }
        return;
    }
    // An entry takes at least 3 bytes: 1 for the key and 2 for the object tag.
    std::size_t count = ar.ReadCount(kMinTextBytes + kMinObjectBytes);
    while (count-- > 0) {
        std::string key = ar.ReadString();
        PendingElement element(ar, ar.ReadObject(ElementClass()));
        if (element.get() == nullptr)
            throw ArchiveException(ArchiveException::badIndex, "null map value");
        auto [it, inserted] = items_.try_emplace(std::move(key), element.get());
        // Also catches a key that was in the map before loading. The stored value stays, and the
        // rejected object is still in element's care when the exception leaves.
        if (!inserted)
            throw ArchiveException(ArchiveException::generic, "duplicate map key");
        element.release();
    }
}

// --- StringList --------------------------------------------------------------

StringList::~StringList() = default;

StringList& StringList::operator=(const StringList& other)
{
    // Only the texts are copied; the Object base is not assigned. Assigning a list to itself does
    // nothing.
    if (this != &other)
        items_ = other.items_;
    return *this;
}

const std::string& StringList::GetHead() const { return items_.empty() ? kEmptyText : items_.front(); }

const std::string& StringList::GetTail() const { return items_.empty() ? kEmptyText : items_.back(); }

// The result may refer to a list element, so it must not be used after that element is removed.
const std::string& StringList::GetAt(std::size_t index) const
{
    auto it = PositionOf(items_, index);
    return it == items_.end() ? kEmptyText : *it;
}

StringList::iterator StringList::AddHead(std::string text)
{
    return items_.insert(items_.begin(), std::move(text));
}

StringList::iterator StringList::AddTail(std::string text)
{
    return items_.insert(items_.end(), std::move(text));
}

StringList::iterator StringList::InsertAfter(iterator pos, std::string text)
{
    return InsertBehind(items_, pos, std::move(text));
}

std::string StringList::RemoveHead() { return TakeFront(items_); }

std::string StringList::RemoveTail() { return TakeBack(items_); }

bool StringList::Remove(std::string_view text) { return EraseFirst(items_, text); }

StringList::iterator StringList::Find(std::string_view text)
{
    return std::find(items_.begin(), items_.end(), text);
}

StringList::const_iterator StringList::Find(std::string_view text) const
{
    return std::find(items_.begin(), items_.end(), text);
}

StringList::iterator StringList::FindIndex(std::size_t index) { return PositionOf(items_, index); }

void StringList::Serialize(Archive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteCount(items_.size());
        for (const std::string& text : items_)
            ar.WriteString(text);
        return;
    }
    // Even an empty text has its length byte, so the count can never exceed the bytes left.
    std::size_t count = ar.ReadCount(kMinTextBytes);
    while (count-- > 0)
        items_.push_back(ar.ReadString());
}

// --- MapStringToUInt32 -------------------------------------------------------

MapStringToUInt32::~MapStringToUInt32() = default;

MapStringToUInt32& MapStringToUInt32::operator=(const MapStringToUInt32& other)
{
    if (this != &other)
        items_ = other.items_;
    return *this;
}

// Returns an optional because 0 is a valid stored value and could not signal a missing key.
std::optional<std::uint32_t> MapStringToUInt32::Lookup(std::string_view key) const
{
    auto it = items_.find(key);
    if (it == items_.end())
        return std::nullopt;
    return it->second;
}

bool MapStringToUInt32::Lookup(std::string_view key, std::uint32_t& value) const
{
    return LookupKey(items_, key, value);
}

void MapStringToUInt32::SetAt(std::string_view key, std::uint32_t value)
{
    // The key is copied into a std::string only when it is new; an existing entry just gets the
    // new value.
    auto it = items_.find(key);
    if (it == items_.end())
        items_.emplace(std::string(key), value);
    else
        it->second = value;
}

bool MapStringToUInt32::RemoveKey(std::string_view key) { return EraseKey(items_, key); }

void MapStringToUInt32::Serialize(Archive& ar)
{
    if (ar.IsStoring()) {
        ar.WriteCount(items_.size());
        for (const auto& [key, value] : items_) {
            ar.WriteString(key);
            ar.WriteUInt32(value);
        }
        return;
    }
    // A 1-byte key and a 4-byte value make 5 bytes, so 12 remaining bytes allow a count of at most
    // 2.
    std::size_t count = ar.ReadCount(kMinTextBytes + 4);
    while (count-- > 0) {
        std::string key = ar.ReadString();
        const std::uint32_t value = ar.ReadUInt32();
        // A repeated key overwrites the earlier value and the last one wins, unlike MapStringToOb,
        // where it ends the load. No object is at stake here.
        SetAt(key, value);
    }
}

} // namespace px
