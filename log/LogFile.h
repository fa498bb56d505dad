// An open log or audit file: the target a log line is handed over with.
//
// Owners (a service for its log, a user record for its audit file, the dialer)
// hold a LogFilePtr; "no file" is a null pointer. Every line posted to the log
// manager holds a reference too, so a file an owner closes or reopens stays
// open until the lines already posted for it are written: they land in the
// file they were meant for, never in whatever file later reuses a descriptor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class CLogFile {
public:
    // Creates `directory` (the last level only; failure ignored) and opens or
    // creates "<directory>/<name>.log" for appending, readable by others. An
    // empty directory means the working directory. Null when the file cannot
    // be opened, when it is not a regular file, or when the name could leave
    // the directory (empty, ".", "..", or containing '/' or a NUL byte).
    static std::shared_ptr<CLogFile> Open(const std::string& directory, const std::string& name);

    // Opens or creates the file at `path` for appending. Null on failure.
    static std::shared_ptr<CLogFile> OpenPath(const std::string& path);

    virtual ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Appends the bytes at the end of the file. Errors are ignored (the line
    // is lost). Called by the log manager's thread only.
    virtual void Append(std::string_view bytes);

    const std::string& Path() const { return path_; }

protected:
    // For other append targets (tests): no file behind it.
    CLogFile() = default;

private:
    CLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

using LogFilePtr = std::shared_ptr<CLogFile>;
