/*
 * Tests an address against a pattern list and keeps such lists as registry value names, so
 * repeated entries do not survive a save: two equal patterns share one value.
 */
#include "policy/LocationPatterns.h"

#include "config/RegistryAccess.h"
#include "config/RegistryCollections.h"
#include "platform/Registry.h"
#include "policy/IPFilter.h"

bool AnyLocationPatternMatches(const px::StringList& patterns, const std::string& address)
{
    for (const std::string& pattern : patterns)
        if (CIPFilter(pattern).Matches(address))
            return true;
    return false;
}

void SaveLocationPatterns(const std::string& keyPath, const px::StringList& patterns)
{
    // Clearing the key first drops patterns that are no longer in the list; an empty list leaves
    // no key behind.
    DeleteKeyTree(keyPath);
    if (patterns.IsEmpty())
        return;
    for (const std::string& pattern : patterns)
        WriteDWORD(keyPath, pattern, 0);
}

void LoadLocationPatterns(const std::string& keyPath, px::StringList& patterns)
{
    patterns.RemoveAll();
    px::RegKey key = OpenSettingsKey(keyPath);
    std::string name;
    for (std::uint32_t i = 0; key.EnumValue(i, &name) == px::ERROR_SUCCESS; ++i) {
        // The loaders' name buffer: longer names are not patterns anyway.
        if (name.size() <= kMaxChildKeyName)
            patterns.AddTail(name);
    }
}
