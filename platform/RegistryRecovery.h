// Reading what is still readable of a damaged registry file.
//
// The file is opened read-only, beside the registry the process uses, and
// never written. Keys are read one by one in id order, so a damaged page
// loses the keys stored on it, not the rest; a key whose parent is lost is
// lost too (its place in the tree is unknown). Values are read per key from
// both ends, so a damaged page loses only the values stored on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace px {

struct RecoveredValue {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct RecoveredKey {
    std::string path; // below HKEY_LOCAL_MACHINE, levels separated by "\"; "" for the root
    std::vector<RecoveredValue> values;
};

struct RegistryRecovery {
    std::vector<RecoveredKey> keys;   // a key before its sub-keys
    std::size_t lostKeys = 0;         // keys known to exist that could not be placed or read
    std::size_t keysWithLostValues = 0;
    std::string error;                // why nothing at all could be read
};

// False (with recovery->error) when the file cannot be opened as a registry
// at all.
bool RecoverRegistryFile(const std::string& databasePath, RegistryRecovery* recovery);

} // namespace px
