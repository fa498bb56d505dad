/*
 * Finds a content type by cutting the extension from the path and asking the registry, then a
 * fixed table, then the registry's default. A path without an extension leaves early and does not
 * reach the table. Nothing is cached, so each call that needs a registry value reads it again.
 */
#include "www/MimeTypes.h"

#include "config/RegistryAccess.h"
#include "www/HTTPHeaderList.h"

const char* const kMimeTypesKey = "MimeTypes";

namespace {

struct MimeEntry {
    const char* extension;
    const char* type;
};

// First match wins; compared ignoring case except "Z".
const MimeEntry kMimeTable[] = {
    {"htm", "text/html"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"ief", "image/ief"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"png", "image/x-png"},
    {"pcd", "image/x-photo-cd"},
    {"bmp", "image/x-MS-bmp"},
    {"rle", "image/x-MS-bmp"},
    {"rgb", "image/x-rgb"},
    {"xbm", "image/x-xbitmap"},
    {"exe", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"gz", "application/x-gzip"},
    {"Z", "application/x-compress"},
    {"zip", "application/x-zip-compressed"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"ai", "application/postscript"},
    {"hqx", "application/mac-binhex40"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"mp2", "audio/x-mpeg"},
    {"mpa", "audio/x-mpeg"},
    {"abs", "audio/x-mpeg"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"wav", "audio/x-wav"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"mpv2", "video/x-mpeg2"},
    {"mp2v", "video/x-mpeg2"},
    {"avi", "video/x-msvideo"},
    {"vdo", "video/vdo"},
};

} // namespace

std::string GetMimeType(const std::string& path)
{
    // Only the last segment has the extension: a dot in a directory name is none.
    std::size_t dot = path.rfind('.');
    // In "/a.b/file" the last dot is at 2 and the last separator at 4, so the file has no
    // extension.
    std::size_t separator = path.find_last_of("/\\");
    if (dot != std::string::npos && separator != std::string::npos && dot < separator)
        dot = std::string::npos;
    if (dot == std::string::npos) {
        // The bare root path is answered before the registry is asked, so "NoExtension" does not
        // affect it.
        if (path == "/")
            return "text/html";
        return ReadText(kMimeTypesKey, "NoExtension", "text/plain");
    }
    std::string extension = path.substr(dot + 1);
    // A path that ends in a dot has an empty extension. It matches no table entry and gets the
    // default type.
    if (!extension.empty()) {
        std::string configured = ReadText(kMimeTypesKey, extension, "");
        if (!configured.empty())
            return configured;
    }
    for (const MimeEntry& entry : kMimeTable) {
        // "Z" must match exactly, so "file.z" does not become a compress file and falls through to
        // the default type.
        bool exactCase = entry.extension[0] == 'Z' && entry.extension[1] == '\0';
        if (exactCase ? extension == entry.extension : EqualsNoCase(extension, entry.extension))
            return entry.type;
    }
    return ReadText(kMimeTypesKey, "DefaultMimeType", "application/unknown");
}
