// An open log or audit file: the target a log line is handed over with.
//
// Owners (a service for its log, a user record for its audit file, the dialer)
// hold a LogFilePtr; "no file" is a null pointer. Every line posted to the log
// manager holds a reference too, so a file an owner closes or reopens stays
// open until the lines already posted for it are written: they land in the
// file they were meant for, never in whatever file later reuses a descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

    // Appends one line at the end of the file, whole or not at all: a short
    // write is continued, and a write that fails (a full disk) is cut back to
    // where the line began, so a lost line never leaves a fragment for the
    // next one to be glued to. False when the line was not written. Called
    // by the log manager's thread only.
    virtual bool Append(std::string_view bytes);

    const std::string& Path() const { return path_; }

    // Lines that could not be written since the log manager last reported a
    // gap in this file (CLogManager counts and reports them).
    std::uint64_t LostLines() const { return lostLines_.load(); }
    void CountLostLine() { lostLines_.fetch_add(1); }
    void ForgetLostLines(std::uint64_t reported) { lostLines_.fetch_sub(reported); }

protected:
    // For other append targets (tests): no file behind it.
    CLogFile() = default;
    // Takes over an open descriptor.
    CLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // One write(2) of the descriptor: the byte count written, or -1 with errno.
    virtual long WriteSome(const char* data, std::size_t size);

private:
    int fd_ = -1;
    std::string path_;
    std::atomic<std::uint64_t> lostLines_{0};
    // A cut-back that failed left a fragment: the next line starts on a line
    // of its own.
    bool fragmentLeft_ = false;
};

using LogFilePtr = std::shared_ptr<CLogFile>;
