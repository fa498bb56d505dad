// The content type of a path: the registry's "MimeTypes" values first (one
// per extension, plus "NoExtension" and "DefaultMimeType"), then the
// built-in table. The extension is what follows the last "." of the last
// path segment.
#pragma once

#include <string>

// The registry key below the product root.
extern const char* const kMimeTypesKey; // "MimeTypes"

std::string GetMimeType(const std::string& path);
