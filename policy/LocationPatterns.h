// Lists of location patterns (address patterns of CIPFilter) as rights'
// recipients and port mappings keep them to limit who a rule applies to.
//
// Registry form below a key: one value per pattern, named by the pattern,
// each the 32-bit number 0. Patterns are compiled when they are matched.
#pragma once

#include "platform/Collections.h"

#include <string>

// Does the address match at least one of the patterns?
bool AnyLocationPatternMatches(const px::StringList& patterns, const std::string& address);

// Replaces the key's content with the patterns.
void SaveLocationPatterns(const std::string& keyPath, const px::StringList& patterns);
// The patterns are the key's value names (names longer than any child key
// name a loader takes are skipped).
void LoadLocationPatterns(const std::string& keyPath, px::StringList& patterns);
