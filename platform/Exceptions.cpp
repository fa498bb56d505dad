/*
 * Builds the display text of an exception once, at construction, so GetErrorMessage and what only
 * hand back the stored string. An archive failure joins the fixed text of its cause with an
 * optional detail. A file failure joins the file name with the system's error text, and its cause
 * is kept beside the text rather than in it. FromErrno is the route that derives cause and text
 * from one errno value, while the public constructor takes them as given.
 */
#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>

namespace px {

Exception::Exception() : message_("Unknown error") {}

Exception::Exception(std::string message) : message_(std::move(message)) {}

Exception::~Exception() = default;

std::string Exception::GetErrorMessage() const { return message_; }

// The pointer stays valid only while this object lives and its message is not replaced.
const char* Exception::what() const noexcept { return message_.c_str(); }

// ---------------------------------------------------------------------------

const char* ArchiveException::CauseText(Cause cause)
{
    switch (cause) {
    case none: return "no error";
    case generic: return "invalid archive data";
    case readOnly: return "write to an archive opened for loading";
    case endOfFile: return "unexpected end of archive";
    case writeOnly: return "read from an archive opened for storing";
    case badIndex: return "invalid object or class index in archive";
    case badClass: return "unexpected class in archive";
    case badSchema: return "archive schema does not match the class";
    case tooDeep: return "objects nested too deeply in archive";
    }
    // Reached only by a value outside the enumerators, which then reads like generic.
    return "invalid archive data";
}

namespace {
std::string ArchiveMessage(ArchiveException::Cause cause, const std::string& detail)
{
    // endOfFile with the detail "count" gives "Archive error: unexpected end of archive (count)";
    // without a detail the parentheses are left out.
    std::string text = "Archive error: ";
    text += ArchiveException::CauseText(cause);
    if (!detail.empty()) {
        text += " (";
        text += detail;
        text += ")";
    }
    return text;
}
} // namespace

ArchiveException::ArchiveException(Cause cause, std::string detail)
    : Exception(ArchiveMessage(cause, detail)), cause_(cause)
{
}

// ---------------------------------------------------------------------------

MemoryException::MemoryException() : Exception("Out of memory") {}

MemoryException::MemoryException(std::string detail) : Exception("Out of memory (" + detail + ")") {}

// ---------------------------------------------------------------------------

FileException::Cause FileException::CauseFromErrno(int err)
{
    // removeCurrentDir, directoryFull and endOfFile come from no errno here; they occur only when
    // passed to the constructor directly.
    switch (err) {
    case 0: return none;
    case ENOENT: return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return badPath;
    case EMFILE:
    case ENFILE: return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return accessDenied;
    case EBADF: return invalidFile;
    case EBUSY: return sharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return diskFull;
    case ESPIPE:
    case EOVERFLOW: return badSeek;
    case EIO: return hardIO;
    case EDEADLK:
    case ENOLCK: return lockViolation;
    default: return generic;
    }
}

namespace {
// strerror_r comes in two shapes (GNU returns the text, POSIX fills the buffer).
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }
// Overload resolution on the return type of strerror_r picks the matching form, so FileMessage
// compiles with either library.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "unknown error";
}

std::string FileMessage(int osError, const std::string& fileName)
{
    std::string text = fileName.empty() ? std::string("File error") : "File error on " + fileName;
    // An osError of 0 adds no system text, so a failure without an errno does not end in a
    // misleading "Success".
    if (osError != 0) {
        text += ": ";
        char buffer[256] = {};
        text += ErrorText(strerror_r(osError, buffer, sizeof buffer), buffer);
    }
    return text;
}
} // namespace

// The base is initialised before the members, so FileMessage reads fileName before it is moved
// into fileName_.
FileException::FileException(Cause cause, int osError, std::string fileName)
    : Exception(FileMessage(osError, fileName)), cause_(cause), osError_(osError),
      fileName_(std::move(fileName))
{
}

FileException FileException::FromErrno(int err, std::string fileName)
{
    return FileException(CauseFromErrno(err), err, std::move(fileName));
}

} // namespace px
