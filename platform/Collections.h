// Collections of objects and texts, with their archive forms.
//
//   ObList            ordered list of objects
//   ObArray           indexed array of objects, null slots allowed
//   MapStringToOb     text key -> object, keys exact (case-sensitive)
//   StringList        ordered list of texts
//   MapStringToUInt32 text key -> 32-bit number, keys exact
//
// Ownership: the object collections own their elements by default (the
// system's convention): the destructor and DeleteAll delete what is still
// in them. Remove... operations only unlink; the caller then has the
// element. A collection that merely refers to objects owned elsewhere calls
// SetOwnsElements(false) and its destructor deletes nothing.
//
// Maps iterate in key order (byte-wise), so what they store is the same for
// the same content.
//
// Archive forms: a count (Archive::WriteCount), then the elements; objects
// with their class identity (Archive::WriteObject); maps write each key
// (text) followed by its value. Loading ADDS to the present content (clear
// or DeleteAll first for a replacement; derived collections decide). While
// loading, an element whose class is not the element class
// (SetElementClass; default: any serialisable class) fails with
// ArchiveException badClass, a null element in a list or an object map with
// badIndex, and a key an object map already holds with generic. Elements
// loaded before a failure stay in the collection.
//
// The collections are not synchronised; the lockable collections derived
// from them add the locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Object.h"

namespace px {

// Base of the object collections: ownership and the accepted element class.
class ObCollectionBase {
public:
    void SetOwnsElements(bool owns) { ownsElements_ = owns; }
    bool OwnsElements() const { return ownsElements_; }
    // Elements loaded from an archive must be of this class (or derived);
    // nullptr accepts any class.
    void SetElementClass(const RuntimeClass* cls) { elementClass_ = cls; }
    const RuntimeClass* ElementClass() const { return elementClass_; }

protected:
    ObCollectionBase() = default;
    explicit ObCollectionBase(const RuntimeClass* elementClass) : elementClass_(elementClass) {}

private:
    bool ownsElements_ = true;
    const RuntimeClass* elementClass_ = nullptr;
};

class ObList : public Object, public ObCollectionBase {
    PX_DECLARE_SERIAL(ObList)
public:
    using Container = std::list<Object*>;
    using iterator = Container::iterator;
    using const_iterator = Container::const_iterator;

    ObList() = default;
    explicit ObList(const RuntimeClass* elementClass) : ObCollectionBase(elementClass) {}
    ObList(const ObList&) = delete;
    ObList& operator=(const ObList&) = delete;
    ~ObList() override;

    std::size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }

    // nullptr when empty.
    Object* GetHead() const { return items_.empty() ? nullptr : items_.front(); }
    Object* GetTail() const { return items_.empty() ? nullptr : items_.back(); }
    // The element at a position counted from 0; nullptr beyond the end.
    Object* GetAt(std::size_t index) const;

    iterator AddHead(Object* obj);
    iterator AddTail(Object* obj);
    iterator InsertBefore(iterator pos, Object* obj) { return items_.insert(pos, obj); }
    iterator InsertAfter(iterator pos, Object* obj);

    // Unlink and return the element; nullptr when empty.
    Object* RemoveHead();
    Object* RemoveTail();
    // Unlinks the element at pos; returns the position after it.
    iterator RemoveAt(iterator pos) { return items_.erase(pos); }
    // Unlinks the first occurrence; false when absent.
    bool Remove(const Object* obj);
    // Unlinks every element.
    void RemoveAll() { items_.clear(); }
    // Deletes every element (each object once) and empties the list.
    void DeleteAll();

    iterator Find(const Object* obj);
    const_iterator Find(const Object* obj) const;
    // The position of index, or end().
    iterator FindIndex(std::size_t index);

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    void Serialize(Archive& ar) override;

private:
    Container items_;
};

class ObArray : public Object, public ObCollectionBase {
    PX_DECLARE_SERIAL(ObArray)
public:
    using Container = std::vector<Object*>;
    using iterator = Container::iterator;
    using const_iterator = Container::const_iterator;

    // Growing beyond this many slots raises MemoryException (an index from
    // outside must not be able to claim gigabytes).
    static constexpr std::size_t kMaxSize = std::size_t(1) << 22;

    ObArray() = default;
    explicit ObArray(const RuntimeClass* elementClass) : ObCollectionBase(elementClass) {}
    ObArray(const ObArray&) = delete;
    ObArray& operator=(const ObArray&) = delete;
    ~ObArray() override;

    std::size_t GetSize() const { return items_.size(); }
    std::size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }
    // The highest index, -1 when empty.
    std::ptrdiff_t GetUpperBound() const { return static_cast<std::ptrdiff_t>(items_.size()) - 1; }

    // nullptr for an empty slot and beyond the end.
    Object* GetAt(std::size_t index) const { return index < items_.size() ? items_[index] : nullptr; }
    Object* operator[](std::size_t index) const { return GetAt(index); }
    // The slot itself; std::out_of_range beyond the end.
    Object*& ElementAt(std::size_t index) { return items_.at(index); }
    // Replaces the slot (the old element is not deleted); std::out_of_range
    // beyond the end.
    void SetAt(std::size_t index, Object* obj) { items_.at(index) = obj; }
    // As SetAt, growing the array with empty slots as needed.
    void SetAtGrow(std::size_t index, Object* obj);
    // Appends; returns the new element's index.
    std::size_t Add(Object* obj);
    // Inserts before index, moving the later elements up (grows with empty
    // slots when index is beyond the end).
    void InsertAt(std::size_t index, Object* obj);
    // Unlinks count elements from index on; std::out_of_range when they are
    // not all there.
    void RemoveAt(std::size_t index, std::size_t count = 1);
    // New size; slots beyond it are unlinked (not deleted), new ones empty.
    void SetSize(std::size_t size);
    void RemoveAll() { items_.clear(); }
    void DeleteAll();

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    void Serialize(Archive& ar) override;

private:
    static void CheckSize(std::size_t size);
    Container items_;
};

class MapStringToOb : public Object, public ObCollectionBase {
    PX_DECLARE_SERIAL(MapStringToOb)
public:
    using Container = std::map<std::string, Object*, std::less<>>;
    using iterator = Container::iterator;
    using const_iterator = Container::const_iterator;

    MapStringToOb() = default;
    explicit MapStringToOb(const RuntimeClass* elementClass) : ObCollectionBase(elementClass) {}
    MapStringToOb(const MapStringToOb&) = delete;
    MapStringToOb& operator=(const MapStringToOb&) = delete;
    ~MapStringToOb() override;

    std::size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }

    // The value of key, or nullptr when absent.
    Object* Lookup(std::string_view key) const;
    // True when present; value receives it.
    bool Lookup(std::string_view key, Object*& value) const;
    bool Contains(std::string_view key) const { return items_.find(key) != items_.end(); }
    // Stores value under key and returns the value it replaces (nullptr if
    // none), which is not deleted: the caller decides.
    Object* SetAt(std::string_view key, Object* value);
    // Unlinks the entry; false when absent.
    bool RemoveKey(std::string_view key);
    // Deletes the entry's object and unlinks it; false when absent.
    bool DeleteKey(std::string_view key);
    void RemoveAll() { items_.clear(); }
    void DeleteAll();

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    void Serialize(Archive& ar) override;

private:
    Container items_;
};

class StringList : public Object {
    PX_DECLARE_SERIAL(StringList)
public:
    using Container = std::list<std::string>;
    using iterator = Container::iterator;
    using const_iterator = Container::const_iterator;

    StringList() = default;
    StringList(std::initializer_list<std::string> texts) : items_(texts) {}
    StringList(const StringList& other) : Object(other), items_(other.items_) {}
    StringList& operator=(const StringList& other);
    ~StringList() override;

    std::size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }

    // The empty text when empty / beyond the end.
    const std::string& GetHead() const;
    const std::string& GetTail() const;
    const std::string& GetAt(std::size_t index) const;

    iterator AddHead(std::string text);
    iterator AddTail(std::string text);
    iterator InsertBefore(iterator pos, std::string text) { return items_.insert(pos, std::move(text)); }
    iterator InsertAfter(iterator pos, std::string text);
    // The empty text when empty.
    std::string RemoveHead();
    std::string RemoveTail();
    iterator RemoveAt(iterator pos) { return items_.erase(pos); }
    // Removes the first occurrence (exact comparison); false when absent.
    bool Remove(std::string_view text);
    void RemoveAll() { items_.clear(); }

    // Exact (case-sensitive) search.
    iterator Find(std::string_view text);
    const_iterator Find(std::string_view text) const;
    bool Contains(std::string_view text) const { return Find(text) != items_.end(); }
    iterator FindIndex(std::size_t index);

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    bool operator==(const StringList& other) const { return items_ == other.items_; }

    void Serialize(Archive& ar) override;

private:
    Container items_;
};

class MapStringToUInt32 : public Object {
    PX_DECLARE_SERIAL(MapStringToUInt32)
public:
    using Container = std::map<std::string, std::uint32_t, std::less<>>;
    using iterator = Container::iterator;
    using const_iterator = Container::const_iterator;

    MapStringToUInt32() = default;
    MapStringToUInt32(const MapStringToUInt32& other) : Object(other), items_(other.items_) {}
    MapStringToUInt32& operator=(const MapStringToUInt32& other);
    ~MapStringToUInt32() override;

    std::size_t GetCount() const { return items_.size(); }
    bool IsEmpty() const { return items_.empty(); }

    std::optional<std::uint32_t> Lookup(std::string_view key) const;
    bool Lookup(std::string_view key, std::uint32_t& value) const;
    bool Contains(std::string_view key) const { return items_.find(key) != items_.end(); }
    void SetAt(std::string_view key, std::uint32_t value);
    bool RemoveKey(std::string_view key);
    void RemoveAll() { items_.clear(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    bool operator==(const MapStringToUInt32& other) const { return items_ == other.items_; }

    // Loading: a key that appears again takes the later value.
    void Serialize(Archive& ar) override;

private:
    Container items_;
};

} // namespace px
