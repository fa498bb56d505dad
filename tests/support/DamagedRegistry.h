// A registry file with one damaged b-tree page, as a failing disk leaves it.
#pragma once

#include <string>

// Writes `values` REG_SZ values of 150 bytes under HKLM\<keyPath> (so that
// they fill several pages), closes the registry (which writes everything into
// the database file) and spoils the cell pointers of the file's last leaf
// page. The page number, or 0 when the file had no leaf page to damage.
int DamageRegistryPage(const std::string& keyPath, int values = 300);
