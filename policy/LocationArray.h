// CLocationArray: the engine's ordered list of locations. A machine seen for
// the first time takes the user of the first location, in array order, whose
// pattern matches its address; so the order matters and the administration
// can move locations up and down.
//
// Positions may be empty (a registry that holds Location0 and Location3
// loads into four positions); every operation skips them. Every operation
// takes the array's (recursive) lock.
//
// Registry form below K: each location at "K\Location<index>" with its
// position. A save also removes the child keys that no longer hold a
// location (a deleted one, or one moved away), so a location deleted before
// a commit does not come back at the next start; a load replaces the whole
// array with what the key holds, positions kept.
// Archive form: the count, then each position's location with its class
// identity. Loading replaces the array; a malformed archive leaves what was
// read before the fault.
#pragma once

#include "config/LockableArray.h"
#include "policy/Location.h"

#include <string>
#include <string_view>

class CLocationArray : public CLockableArray {
    PX_DECLARE_SERIAL(CLocationArray)
public:
    using Guard = CCollectionLock<CLocationArray>;

    CLocationArray();
    CLocationArray(const CLocationArray&) = delete;
    CLocationArray& operator=(const CLocationArray&) = delete;
    ~CLocationArray() override;

    // Appends (the array then owns it); null is ignored.
    void AddLocation(CLocation* location);
    // The first location whose pattern text equals name exactly, or nullptr.
    CLocation* FindLocation(const std::string& name) const;
    // Removes and deletes that location (the later ones move up); false when
    // there is none.
    bool DeleteLocation(const std::string& name);
    // One place towards the front / the end, past empty positions; nothing
    // for the first / the last. False when nothing moved.
    bool Promote(const std::string& name);
    bool Demote(const std::string& name);
    // The user of the first location whose pattern matches address, or "".
    std::string UserForAddress(std::string_view address) const;
    // Deletes every location and empties the array.
    void DeleteAll();

    void SaveToRegistry(const std::string& keyPath) override;
    void LoadFromRegistry(const std::string& keyPath) override;
    void Serialize(px::Archive& ar) override;

private:
    // The position of the location called name, or -1. Under the lock.
    std::ptrdiff_t IndexOf(const std::string& name) const;
};
