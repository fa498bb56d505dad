// HKEY_LOCAL_MACHINE on one SQLite database file.
//
// The machine's registry is px::MachineDirectory() + "/registry.db", created
// with mode 0600 (it holds credentials). Every write is one atomic, durable
// transaction (WAL, synchronous=FULL): a write that has returned survives a
// crash of the process. Several processes (the engine, pontrix-reg, tests)
// may use the file at once; a writer waits up to 30 s for another one.
//
// Usage:
//
//     px::RegKey settings;
//     if (px::RegKey::Root().Create("SOFTWARE\\Orlo\\Settings", settings) == px::ERROR_SUCCESS)
//         settings.SetDWORD("Port", 8080);
//
// A RegKey is a handle to one key. Operations return Windows error numbers
// (ERROR_SUCCESS and the ERROR_* constants below) and never throw. Paths are
// relative to the handle's key, with "\" between levels; empty components
// (doubled, leading or trailing "\") are skipped, so the empty path names the
// key itself.
//
// Names:
// - Key and value names are case-insensitive and case-preserving: the case of
//   the first creation is kept. Case folding is ASCII only; bytes >= 0x80 are
//   compared as they are ("\xC9" and "\xE9" are two names).
// - Enumeration is in case-insensitive name order: names compare byte by byte
//   after folding a-z to A-Z, as the Windows registry does ("Filter10" comes
//   before "Filter2", "_x" after "Ax"). The empty value name (the default
//   value) comes first.
// - Key names are 1 to 255 bytes of printable characters (no control bytes
//   0x00-0x1F or 0x7F; "\" is the separator). Value names are 0 to 16383 bytes
//   without a zero byte. A key is at most 512 levels below the root. Value data
//   is at most 16 MiB. Anything beyond is refused with ERROR_INVALID_PARAMETER.
//
// Handles:
// - A handle names its key, not its path: deleting the key (through any
//   handle or any process) makes every operation through a handle to it fail
//   with ERROR_KEY_DELETED, even if a key of the same name is created again.
// - A handle belongs to the database open when it was made; after
//   Registry::Reopen() old handles fail with ERROR_INVALID_HANDLE.
// - Handles hold no resource of their own and may be used from any thread;
//   the registry serialises its work internally.
#pragma once

#include "platform/Messages.h" // ERROR_SUCCESS

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace px {

// Value types (Windows numbers). Other numbers are stored and returned as
// they are.
constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;

// Results (Windows numbers).
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;      // no such key or value
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;       // key still has sub-keys; the root
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;      // closed handle, or from before Reopen
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;  // bad or over-long name, data too big
constexpr std::uint32_t ERROR_BUSY = 170;              // another process held the file too long
constexpr std::uint32_t ERROR_MORE_DATA = 234;         // buffer too small; size tells what is needed
constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;     // enumeration index past the end
constexpr std::uint32_t ERROR_REGISTRY_CORRUPT = 1015; // the file is not a registry database
constexpr std::uint32_t ERROR_REGISTRY_IO_FAILED = 1016; // the file cannot be opened or written
constexpr std::uint32_t ERROR_KEY_DELETED = 1018;      // the handle's key has been deleted

// Limits (bytes).
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxValueDataLength = 16u * 1024 * 1024;

// The size of a key's contents, as RegQueryInfoKey reports it.
struct RegKeyInfo {
    std::uint32_t subKeys = 0;
    std::uint32_t maxSubKeyNameLength = 0;  // bytes, without terminator
    std::uint32_t values = 0;
    std::uint32_t maxValueNameLength = 0;   // bytes, without terminator
    std::uint32_t maxValueDataLength = 0;   // bytes
};

// Counts the changes this process has made to the registry (values or keys
// written or deleted, another registry file opened). A reader may keep a
// value it read while the count stays the same; changes made by other
// processes are not counted.
std::uint64_t RegistryChangeCount();

class RegKey {
public:
    // A closed handle; every operation on it gives ERROR_INVALID_HANDLE.
    RegKey() = default;
    RegKey(const RegKey&) = default;
    RegKey& operator=(const RegKey&) = default;
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    ~RegKey() = default;

    // HKEY_LOCAL_MACHINE itself. It cannot be deleted.
    static RegKey Root();

    bool IsOpen() const { return id_ != 0; }
    explicit operator bool() const { return IsOpen(); }
    void Close();

    // Creates every missing level of path below this key, or opens it.
    // created (if given) tells whether the last level was new.
    std::uint32_t Create(const std::string& path, RegKey& result, bool* created = nullptr) const;
    // Opens an existing key; ERROR_FILE_NOT_FOUND when a level is missing.
    std::uint32_t Open(const std::string& path, RegKey& result) const;

    // The type and the whole data of a value (REG_SZ with its terminator).
    std::uint32_t QueryValue(const std::string& name, std::uint32_t* type,
                             std::vector<std::uint8_t>* data) const;
    // Buffer form: with data null, only *type and *size are filled in (the size
    // query). With a buffer of *size bytes that is too small, ERROR_MORE_DATA
    // and *size is the size needed; nothing is written beyond *size bytes.
    std::uint32_t QueryValue(const std::string& name, std::uint32_t* type, void* data,
                             std::uint32_t* size) const;
    // Stores the data as given; the type is not checked against it.
    std::uint32_t SetValue(const std::string& name, std::uint32_t type, const void* data,
                           std::size_t size);
    std::uint32_t SetValue(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data);
    std::uint32_t DeleteValue(const std::string& name);

    // Conveniences over the above.
    std::uint32_t SetDWORD(const std::string& name, std::uint32_t value);
    // REG_SZ (or REG_EXPAND_SZ) with the terminating zero appended.
    std::uint32_t SetString(const std::string& name, const std::string& text,
                            std::uint32_t type = REG_SZ);
    // Any type of exactly 4 bytes; ERROR_INVALID_PARAMETER for another size.
    std::uint32_t QueryDWORD(const std::string& name, std::uint32_t* value) const;
    // The data up to its first zero byte (the terminator is not part of the text).
    std::uint32_t QueryString(const std::string& name, std::string* text) const;

    // Deletes the key at path (the empty path: this key), which must have no
    // sub-keys (ERROR_ACCESS_DENIED otherwise). Its values go with it.
    std::uint32_t DeleteKey(const std::string& path);
    // Deletes the key at path with everything below it, in one transaction
    // (ERROR_FILE_NOT_FOUND when it does not exist; the root cannot go).
    std::uint32_t DeleteTree(const std::string& path);

    // The index-th sub-key name / value in enumeration order;
    // ERROR_NO_MORE_ITEMS past the end.
    std::uint32_t EnumKey(std::uint32_t index, std::string* name) const;
    std::uint32_t EnumValue(std::uint32_t index, std::string* name, std::uint32_t* type = nullptr,
                            std::vector<std::uint8_t>* data = nullptr) const;
    // All sub-key names at once, in enumeration order (one consistent view).
    std::uint32_t SubKeyNames(std::vector<std::string>* names) const;
    std::uint32_t QueryInfo(RegKeyInfo* info) const;

    // The key's own name as stored ("" for the root).
    std::uint32_t QueryName(std::string* name) const;

private:
    friend class Registry;
    RegKey(std::int64_t id, std::uint64_t generation) : id_(id), generation_(generation) {}
    std::int64_t id_ = 0;
    std::uint64_t generation_ = 0;
};

class Registry {
public:
    // Closes the database; the next operation opens the file of the current
    // machine directory (PONTRIX_MACHINE may have changed). Handles made before
    // fail with ERROR_INVALID_HANDLE afterwards. Test fixtures use this.
    static void Reopen();
    // Closes the database; the next operation opens it again. Handles stay
    // valid while that is the same file. Call before fork() when the child
    // will use the registry: an open database must not be carried into a child
    // process. Not to be called inside RunTransaction.
    static void Close();
    // The file the registry uses (or will use on its next operation).
    static std::string DatabasePath();

    // "ok" when SQLite finds the file sound, else its findings (one per line)
    // or the error that kept the file from being opened.
    static std::string CheckIntegrity();
    // The same with SQLite's quicker check (every page and b-tree, without
    // comparing indexes with their tables), for a program that starts.
    static std::string QuickCheck();
    // The file of the open database existed with 0 bytes when it was opened:
    // it is used as a new, empty registry (SQLite's reading of such a file),
    // and the opening process wrote a warning with the source "Registry" to
    // the event log.
    static bool OpenedEmptyFile();

    // Runs work as one transaction: everything work does through the registry
    // (from this thread) is committed together when it returns ERROR_SUCCESS,
    // and nothing of it when it returns anything else or throws. Other threads'
    // registry operations wait meanwhile. Transactions nest (an inner one is
    // rolled back on its own). Returns work's result, or the error that
    // prevented the commit.
    static std::uint32_t RunTransaction(const std::function<std::uint32_t()>& work);

private:
    static std::string RunCheck(const char* pragma);
};

// A short English text for a registry result ("The system cannot find the
// file specified.").
std::string RegistryErrorText(std::uint32_t error);

// ASCII case folding of a name as the registry compares it.
std::string FoldRegistryName(const std::string& name);

} // namespace px
