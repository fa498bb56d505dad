// Registry operations relative to the product root
// (HKEY_LOCAL_MACHINE "SOFTWARE\<company>\<product>").
//
// Key paths are relative to the root and use "\" between levels. None of these
// throws. Reads never fail: a missing key or value gives the default (and the
// key is created, as every access creates the keys on its path). Writes return
// true on success.
#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Stores copies of both names. Until called, the root is
// "SOFTWARE\Orlo Software\Pontrix 2".
void SetRegistryRoot(const std::string& company, const std::string& product);

// "SOFTWARE\<company>\<product>", the root as a machine path.
std::string ProductRootPath();

// Creates or opens the product root key; a closed handle on failure.
px::RegKey OpenProductRoot();
// Creates or opens keyPath below the product root (also when the caller only
// reads); a closed handle on failure.
px::RegKey OpenSettingsKey(const std::string& keyPath);

std::uint32_t ReadDWORD(const std::string& keyPath, const std::string& valueName,
                        std::uint32_t defaultValue);
// ReadDWORD for a setting read on every connection: the value read is kept
// for up to a second, and read again at once after this process has changed
// the registry (a change made by another process takes effect within the
// second).
std::uint32_t ReadDWORDSoon(const std::string& keyPath, const std::string& valueName,
                            std::uint32_t defaultValue);
std::string ReadText(const std::string& keyPath, const std::string& valueName,
                     const std::string& defaultText);
double ReadDouble(const std::string& keyPath, const std::string& valueName, double defaultValue);

bool WriteDWORD(const std::string& keyPath, const std::string& valueName, std::uint32_t value);
// With a value name and a text: REG_SZ. With a value name and no text: deletes
// the value. With no value name: deletes the key at keyPath, which must have
// no sub-keys.
bool WriteText(const std::string& keyPath, const std::optional<std::string>& valueName,
               const std::optional<std::string>& text);
bool WriteDouble(const std::string& keyPath, const std::string& valueName, double value);

// Deletes the key with everything below it, in one transaction. For a key
// that does not exist nothing happens (nothing is created either).
void DeleteKeyTree(const std::string& keyPath);

// Sub-key names of keyPath in the registry's enumeration order
// (case-insensitive name order). Creates keyPath when missing.
std::vector<std::string> EnumerateSubKeys(const std::string& keyPath);

// "%s\%s": a child key path.
std::string ChildPath(const std::string& parent, const std::string& child);

// Can a configuration record's name become a key and a file name (services'
// log files, users' audit files, their registry keys)? Not when empty, "."
// or "..", or holding "/", "\" or a control character.
bool IsUsableRecordName(const std::string& name);
