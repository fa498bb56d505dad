// The platform's exception family.
//
// Every failure the layer reports by exception derives from px::Exception,
// so a handler that catches px::Exception& catches the whole family
// (the socket layer's exception joins it by deriving from it too).
//
// Exceptions are thrown by value and caught by reference:
//
//     throw px::ArchiveException(px::ArchiveException::endOfFile);
//     ...
//     catch (const px::Exception& e) { log(e.GetErrorMessage()); }
//
// There is nothing to release after catching; the exception object ends
// with the handler.
#pragma once

#include <exception>
#include <string>

namespace px {

class Exception : public std::exception {
public:
    Exception();
    explicit Exception(std::string message);
    ~Exception() override;

    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    // The display text of the failure.
    virtual std::string GetErrorMessage() const;
    const char* what() const noexcept override;

protected:
    void SetMessage(std::string message) { message_ = std::move(message); }

private:
    std::string message_;
};

// A failure while storing into or loading from an archive.
class ArchiveException : public Exception {
public:
    // The first eight keep the class library's numbering.
    enum Cause : int {
        none = 0,
        generic = 1,    // malformed data of another kind (duplicate key, null element ...)
        readOnly = 2,   // wrote to an archive that is loading
        endOfFile = 3,  // the data ended before the item (also: a length or count the rest cannot hold)
        writeOnly = 4,  // read from an archive that is storing
        badIndex = 5,   // a class or object index that names nothing (or the wrong kind)
        badClass = 6,   // unknown class name, class not creatable or not serialisable, wrong base
        badSchema = 7,  // the schema in the data differs from the class's schema
        tooDeep = 8,    // objects nested deeper than the archive allows
    };

    explicit ArchiveException(Cause cause, std::string detail = {});

    Cause GetCause() const { return cause_; }
    // The cause's short text, for instance "unexpected end of archive".
    static const char* CauseText(Cause cause);

private:
    Cause cause_;
};

// Memory could not be obtained (also for a size beyond a container's bound).
class MemoryException : public Exception {
public:
    MemoryException();
    explicit MemoryException(std::string detail);
};

// A file operation failed.
class FileException : public Exception {
public:
    // The class library's numbering.
    enum Cause : int {
        none = 0,
        generic = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14,
    };

    FileException(Cause cause, int osError, std::string fileName);
    // The cause that fits an errno value (ENOENT -> fileNotFound ...).
    static Cause CauseFromErrno(int err);
    // Cause from errno, the errno itself and the file name.
    static FileException FromErrno(int err, std::string fileName);

    Cause GetCause() const { return cause_; }
    int GetOsError() const { return osError_; }
    const std::string& GetFileName() const { return fileName_; }

private:
    Cause cause_;
    int osError_;
    std::string fileName_;
};

} // namespace px
