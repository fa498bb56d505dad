#include "platform/Registry.h"

#include "platform/EventLog.h"
#include "platform/ProgramPaths.h"

#include <atomic>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace px {
namespace {

// Must stay equal to the id that kSchema inserts for the root row. That row has parent 0, which is
// the id of no key, so the root is never found as somebody's child.
constexpr std::int64_t kRootId = 1;
// How long SQLite itself waits for a lock held by another connection before a statement gives
// SQLITE_BUSY: 30 seconds. Threads of this process wait on the mutex instead.
constexpr int kBusyTimeoutMs = 30000;
// Event-log source of the registry's own notes.
const char kEventSource[] = "Registry";

// Keys have an id that is never reused (AUTOINCREMENT), so a handle of a
// deleted key cannot come to name a newer key. Names are stored as blobs with
// their folded form beside them; the folded form orders and identifies.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES(1, 0, x'', x'');"
    "PRAGMA user_version = 1;";

// Turns a SQLite result into a registry error. ROW and DONE both count as success, so a caller
// that needs to tell "found" from "nothing there" must test rc before it comes here.
std::uint32_t MapSqlite(int rc)
{
    // The low byte is the primary code and the higher bits only add detail. For example 266
    // (0x10A, a read error) becomes 10, SQLITE_IOERR, and ends in the default case; 517 (0x205)
    // becomes 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// An empty file becomes a new, empty registry (that is how SQLite reads it):
// every setting is gone, which an administrator must be told.
void ReportEmptyFile(const std::string& path)
{
    EventSourceHandle source = RegisterEventSource(kEventSource);
    // Without an event source the warning is dropped and opening goes on; openedEmptyFile still
    // records the fact.
    if (source == 0)
        return;
    ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, 8,
                {"The registry " + path + " was an empty file (0 bytes) and is used as a new, empty registry"});
    DeregisterEventSource(source);
}

// The one connection of the process. Every operation holds the mutex for its
// whole run, which makes the registry thread-safe and lets a transaction of
// one thread keep the others out.
// Changes this process has made to the registry (or a switch to another
// file): readers that keep a value may keep it while this stays the same.
std::atomic<std::uint64_t> g_changes{0};

struct Database {
    // Recursive because RunTransaction holds it while its work calls RegKey methods, which lock it
    // again on the same thread.
    std::recursive_mutex mutex;
    sqlite3* db = nullptr;
    // Starts at 1 because 0 in a handle means "valid in any database", as RegKey::Root uses it. It
    // only grows, so a handle from an earlier file never matches again.
    std::uint64_t generation = 1;
    std::string lastPath; // file of the previous connection
    // Stays set across Registry::Close and is cleared by Registry::Reopen.
    bool openedEmptyFile = false; // the file existed with 0 bytes when opened
    // Zero means no transaction is open, so the next WriteScope or ReadScope must begin a real
    // one. It is guarded by the mutex and therefore describes the thread that holds it.
    int depth = 0;        // open transactions and savepoints of the holder
    // Keyed by the address of the SQL text, not by its characters. Pass string literals only: a
    // temporary buffer could later reuse an address and fetch the wrong statement.
    std::unordered_map<const char*, sqlite3_stmt*> statements;

    // A handle names a key of one file: when another file is opened (Reopen,
    // or a new machine directory), handles made before stop working.
    void CloseLocked(bool forgetHandles)
    {
        for (auto& entry : statements)
            sqlite3_finalize(entry.second);
        statements.clear();
        if (db != nullptr)
            sqlite3_close_v2(db);
        db = nullptr;
        depth = 0;
        if (forgetHandles) {
            openedEmptyFile = false;
            ++generation;
            lastPath.clear();
            g_changes.fetch_add(1, std::memory_order_release);
        }
    }

    std::uint32_t Exec(const char* sql)
    {
        return MapSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    }

    // Opens the database on first use and does nothing while a connection exists. The caller must
    // hold the mutex. On failure db stays null, so the next operation tries again from the start.
    std::uint32_t OpenLocked()
    {
        if (db != nullptr)
            return ERROR_SUCCESS;
        std::string path = MachineDirectory() + "/registry.db";
        // The path is compared only when a connection is about to be made. The very first open has
        // an empty lastPath and keeps generation 1; a later open of a different file raises it and
        // so invalidates the old handles.
        if (path != lastPath) {
            if (!lastPath.empty())
                ++generation;
            lastPath = path;
        }
        // Create the file ourselves so it never exists with a wider mode, even
        // for a moment; SQLite gives its -wal and -shm files the same mode.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // O_EXCL makes success mean that this call created the file; EEXIST is the ordinary case
        // of a registry that is already there.
        if (fd >= 0) {
            // The umask can take bits away from the mode given to open, so the exact mode is set
            // again on the descriptor.
            if (::fchmod(fd, 0600) != 0) {
                ::close(fd);
                return ERROR_REGISTRY_IO_FAILED;
            }
            ::close(fd);
        } else if (errno != EEXIST) {
            return ERROR_REGISTRY_IO_FAILED;
        } else {
            // SQLite takes an empty file for a new database; whoever runs on
            // it should be able to say so.
            struct stat st {};
            // This test must come before SQLite opens the file, because setting up the schema
            // gives it a size. A file created just above does not reach this branch and so is not
            // reported.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
                openedEmptyFile = true;
                ReportEmptyFile(path);
            }
        }
        sqlite3* handle = nullptr;
        // There is no SQLITE_OPEN_CREATE, so a file that vanished since the step above is an error
        // and is not recreated with another mode. NOMUTEX leaves out SQLite's own locking, which
        // the mutex of Database replaces.
        int rc = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a connection object even when opening fails, and it has to
            // be released; closing a null one does nothing.
            sqlite3_close_v2(handle);
            return MapSqlite(rc);
        }
        db = handle;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 0);
        // SetUp works through db, so db is assigned first and taken back if SetUp fails. Otherwise
        // the early return above would treat a half-prepared connection as open.
        std::uint32_t err = SetUp();
        if (err != ERROR_SUCCESS) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        return err;
    }

    // Brings a fresh connection to a usable state: journal mode, sync level, then the schema if
    // the file has none. Expects db to be set and no transaction to be open, since the journal
    // mode cannot be changed inside one.
    std::uint32_t SetUp()
    {
        // Switching to WAL needs a moment alone with the file; a second
        // process opening a new file at the same time may be told "busy"
        // without the busy handler being asked.
        std::uint32_t err = ERROR_BUSY;
        // At most 200 tries with 10 ms between them, so about 2 seconds of sleeping in addition to
        // any wait inside SQLite. Errors other than "busy" end the loop at once.
        for (int attempt = 0; attempt < 200 && err == ERROR_BUSY; ++attempt) {
            err = Exec("PRAGMA journal_mode=WAL");
            if (err == ERROR_BUSY)
                ::usleep(10000);
        }
        if (err != ERROR_SUCCESS)
            return err;
        // Applies to this connection only and is not stored in the file, so it is repeated at each
        // open. In WAL mode FULL syncs the log at each commit, so that a committed change survives
        // a power loss.
        if ((err = Exec("PRAGMA synchronous=FULL")) != ERROR_SUCCESS)
            return err;
        int version = 0;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
        // rc keeps the result of whichever call came last, so the single test after the finalize
        // covers a failed prepare as well as a failed step.
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
            version = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW)
            return MapSqlite(rc);
        // A new file has user_version 0. The schema sets it to 1 in the same transaction as the
        // tables, so a version of 1 is never seen without them.
        if (version >= 1)
            return ERROR_SUCCESS;
        // Two processes may both have read version 0. The write lock lets one go first; the other
        // then runs the same script, where IF NOT EXISTS and OR IGNORE leave the existing tables
        // and root row alone.
        if ((err = Exec("BEGIN IMMEDIATE")) != ERROR_SUCCESS)
            return err;
        err = Exec(kSchema);
        if (err == ERROR_SUCCESS)
            err = Exec("COMMIT");
        // A failed script or a failed COMMIT can leave the transaction open, and it must not stay
        // so on this connection.
        if (err != ERROR_SUCCESS)
            Exec("ROLLBACK");
        return err;
    }

    // Gives the cached statement for sql, compiling it on first use; null if it does not compile,
    // and a failure is not cached. There is one statement for each text, so two live Statement
    // objects with the same SQL would disturb each other.
    sqlite3_stmt* Prepare(const char* sql)
    {
        auto it = statements.find(sql);
        if (it != statements.end())
            return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            return nullptr;
        statements.emplace(sql, stmt);
        return stmt;
    }
};

Database& Db()
{
    // Never destroyed: handles may be used from static destructors of other
    // files, and an open WAL database needs no orderly close to stay sound.
    static Database* instance = new Database;
    return *instance;
}

// A prepared statement in use; reset when it goes out of scope.
class Statement {
public:
    // A failed Prepare leaves stmt_ null. Callers test Ok() before they bind or read, which lets
    // the binding calls return *this for chaining and not report errors.
    Statement(Database& d, const char* sql) : stmt_(d.Prepare(sql)) {}
    ~Statement()
    {
        if (stmt_ != nullptr) {
            // Reset ends the read that an unfinished SELECT keeps open. Clearing the bindings
            // drops pointers to the caller's buffers, which may be gone by the next use of the
            // cached statement.
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return stmt_ != nullptr; }
    Statement& Bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& bytes)
    {
        // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the string must live
        // until the last Step. That is why callers hold the folded name in a local variable and do
        // not bind a temporary. An empty string still has a non-null data() and is bound as an
        // empty blob.
        sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& Bind(int index, const void* data, std::size_t size)
    {
        // A zero-length blob must not be bound as NULL.
        static const char empty = 0;
        // An empty vector may give a null pointer here, and a null pointer would bind NULL, which
        // the NOT NULL data column refuses. The address of a dummy byte with length 0 stores an
        // empty blob.
        sqlite3_bind_blob(stmt_, index, size != 0 ? data : &empty, static_cast<int>(size),
                          SQLITE_STATIC);
        return *this;
    }
    int Step() { return sqlite3_step(stmt_); }
    std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
    bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Bytes(int column)
    {
        // The blob is fetched before its length, the order SQLite advises, so that the length
        // belongs to the form just fetched. A zero-length blob comes back as a null pointer and
        // gives an empty string.
        const void* p = sqlite3_column_blob(stmt_, column);
        int n = sqlite3_column_bytes(stmt_, column);
        return p != nullptr && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                                     : std::string();
    }
    // Gives SQLite's own memory without a copy. It is valid until the next Step or the end of this
    // Statement, and is null for an empty blob, so users must look at the size.
    const void* Blob(int column, std::size_t* size)
    {
        const void* p = sqlite3_column_blob(stmt_, column);
        *size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return p;
    }

private:
    sqlite3_stmt* stmt_;
};

// Runs a prepared statement to completion (no rows expected).
std::uint32_t Run(Statement& s)
{
    if (!s.Ok())
        return ERROR_REGISTRY_IO_FAILED;
    int rc = s.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

// The registry lock plus an open database for the length of one operation.
class Session {
public:
    Session() : lock_(Db().mutex), err_(Db().OpenLocked())
    {
        if (err_ == ERROR_SUCCESS)
            changesBefore_ = sqlite3_total_changes64(Db().db);
    }
    ~Session()
    {
        // Rows written (even by a transaction rolled back later) count as a
        // change: a reader that keeps a value reads once more, no harm done.
        if (err_ == ERROR_SUCCESS && Db().db != nullptr && sqlite3_total_changes64(Db().db) != changesBefore_)
            g_changes.fetch_add(1, std::memory_order_release);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    std::uint32_t Error() const { return err_; }
    Database& D() { return Db(); }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::uint32_t err_;
    sqlite3_int64 changesBefore_ = 0;
};

// A write transaction (outermost) or a savepoint inside one, so that every
// operation is atomic on its own and inside a caller's transaction.
class WriteScope {
public:
    explicit WriteScope(Database& d) : d_(d)
    {
        // IMMEDIATE takes the write lock at the start, so waiting for another process happens here
        // and not halfway through the changes. For example, RunTransaction begins at depth 0 and
        // makes it 1; a Create inside it sees 1, opens a savepoint and makes it 2.
        sqlite3_stmt* begin = d_.Prepare(d_.depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT px");
        int rc = begin != nullptr ? sqlite3_step(begin) : SQLITE_ERROR;
        if (begin != nullptr)
            sqlite3_reset(begin);
        err_ = rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
        if (err_ == ERROR_SUCCESS)
            ++d_.depth;
    }
    ~WriteScope()
    {
        // Covers early returns and exceptions: a scope that began but was neither committed nor
        // rolled back is undone.
        if (err_ == ERROR_SUCCESS && !done_)
            Rollback();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    std::uint32_t Error() const { return err_; }

    // Call at most once, and only after Error() gave success. Depth is lowered first because the
    // level left behind decides the statement: from 2 to 1 releases a savepoint, from 1 to 0
    // commits for good.
    std::uint32_t Commit()
    {
        done_ = true;
        --d_.depth;
        std::uint32_t err = Step(d_.depth == 0 ? "COMMIT" : "RELEASE px");
        if (err != ERROR_SUCCESS) {
            // The transaction is still open after a failed COMMIT, for example on "busy".
            // Restoring the depth lets Rollback count down again and choose the statement for the
            // same level.
            ++d_.depth;
            done_ = false;
            Rollback();
        }
        return err;
    }

    // Commits on success, rolls back otherwise; returns the final result.
    std::uint32_t Finish(std::uint32_t result)
    {
        if (result != ERROR_SUCCESS) {
            Rollback();
            return result;
        }
        return Commit();
    }

private:
    std::uint32_t Step(const char* sql)
    {
        sqlite3_stmt* stmt = d_.Prepare(sql);
        if (stmt == nullptr)
            return ERROR_REGISTRY_IO_FAILED;
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
    }
    // Does not report errors: after some failures, such as a full disk, SQLite has already rolled
    // back by itself and ROLLBACK then finds nothing to end.
    void Rollback()
    {
        done_ = true;
        --d_.depth;
        if (d_.depth == 0) {
            Step("ROLLBACK");
        } else {
            // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so it must be
            // released too. Nested savepoints can share the name px because SQLite takes the most
            // recent one.
            Step("ROLLBACK TO px");
            Step("RELEASE px");
        }
    }

    Database& d_;
    std::uint32_t err_;
    bool done_ = false;
};

// A read transaction, so that several statements see one state of the file.
// Inside a caller's transaction it does nothing.
class ReadScope {
public:
    explicit ReadScope(Database& d) : d_(d), outer_(d.depth == 0)
    {
        if (outer_)
            err_ = Step("BEGIN");
        // Counted inside a caller's transaction as well, so that the destructor can lower it in
        // both cases and a nested scope does not try a second BEGIN.
        if (err_ == ERROR_SUCCESS)
            ++d_.depth;
    }
    ~ReadScope()
    {
        if (err_ != ERROR_SUCCESS)
            return;
        --d_.depth;
        // The statements of the work have been reset by now, since they live in a scope inside
        // this one. If COMMIT fails, ROLLBACK ends the transaction, so the connection is not left
        // inside it.
        if (outer_ && Step("COMMIT") != ERROR_SUCCESS)
            Step("ROLLBACK");
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    std::uint32_t Error() const { return err_; }

private:
    std::uint32_t Step(const char* sql)
    {
        sqlite3_stmt* stmt = d_.Prepare(sql);
        if (stmt == nullptr)
            return ERROR_REGISTRY_IO_FAILED;
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
    }
    Database& d_;
    bool outer_;
    std::uint32_t err_ = ERROR_SUCCESS;
};

// Refuses control characters but lets bytes from 0x80 up pass. The loop variable is unsigned for
// that reason: as a signed char such a byte would be negative and fail the test against 0x20.
// Backslashes do not arrive here because SplitPath cuts at them.
bool ValidKeyName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxKeyNameLength)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Looser than for keys: an empty name is allowed, and so are backslashes and line breaks. Only a
// zero byte and too great a length are refused.
bool ValidValueName(const std::string& name)
{
    return name.size() <= kMaxValueNameLength && name.find('\0') == std::string::npos;
}

// Splits a path into its key names; false for an invalid name or depth.
bool SplitPath(const std::string& path, std::vector<std::string>* parts)
{
    parts->clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty pieces are skipped, so leading, doubled and trailing backslashes do no harm:
        // "\A\\B\" gives A and B. An empty path gives no parts and succeeds, which callers take as
        // the starting key itself.
        if (end > start) {
            std::string part = path.substr(start, end - start);
            if (!ValidKeyName(part) || parts->size() >= kMaxKeyDepth)
                return false;
            parts->push_back(std::move(part));
        }
        start = end + 1;
    }
    return true;
}

std::uint32_t KeyExists(Database& d, std::int64_t id)
{
    // The schema creates the root and ResolveDeletable protects it, so no lookup is needed.
    if (id == kRootId)
        return ERROR_SUCCESS;
    Statement s(d, "SELECT 1 FROM reg_keys WHERE id = ?1");
    if (!s.Ok())
        return ERROR_REGISTRY_IO_FAILED;
    int rc = s.Bind(1, id).Step();
    if (rc == SQLITE_ROW)
        return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapSqlite(rc);
}

// The child of parent with the given name; ERROR_FILE_NOT_FOUND if none.
std::uint32_t FindChild(Database& d, std::int64_t parent, const std::string& name, std::int64_t* id)
{
    Statement s(d, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    if (!s.Ok())
        return ERROR_REGISTRY_IO_FAILED;
    // The comparison uses the folded form, so "Settings" and "SETTINGS" find the same row. *id is
    // written only when a row is found; Resolve and Create rely on this when they pass the same
    // variable as parent and result.
    std::string fold = FoldRegistryName(name);
    int rc = s.Bind(1, parent).Bind(2, fold).Step();
    if (rc == SQLITE_ROW) {
        *id = s.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : MapSqlite(rc);
}

// Walks path below start, a key known to exist; every level must exist.
std::uint32_t Resolve(Database& d, std::int64_t start, const std::vector<std::string>& parts,
                      std::int64_t* id)
{
    // With no parts the result is start itself. When a level is missing, *id is left untouched.
    std::int64_t current = start;
    for (const std::string& part : parts) {
        if (std::uint32_t err = FindChild(d, current, part, &current); err != ERROR_SUCCESS)
            return err;
    }
    *id = current;
    return ERROR_SUCCESS;
}

// As Resolve, for a key about to be deleted: the root cannot go.
std::uint32_t ResolveDeletable(Database& d, std::int64_t start, const std::vector<std::string>& parts,
                               std::int64_t* id)
{
    std::uint32_t err = Resolve(d, start, parts, id);
    // The test is on the key reached, not on the path: an empty path through a root handle is
    // refused, while an empty path through another handle means that handle's own key.
    if (err == ERROR_SUCCESS && *id == kRootId)
        return ERROR_ACCESS_DENIED;
    return err;
}

// Runs a statement whose one parameter is a key id (no rows expected).
std::uint32_t RunForKey(Database& d, const char* sql, std::int64_t id)
{
    Statement s(d, sql);
    if (!s.Ok())
        return ERROR_REGISTRY_IO_FAILED;
    s.Bind(1, id);
    return Run(s);
}

std::uint32_t HasChildren(Database& d, std::int64_t id, bool* has)
{
    Statement s(d, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    if (!s.Ok())
        return ERROR_REGISTRY_IO_FAILED;
    int rc = s.Bind(1, id).Step();
    // Having no child is a normal answer, so DONE is not an error here, and *has is written only
    // for these two results.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return MapSqlite(rc);
    *has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

} // namespace

// Changes ASCII letters only and ignores the locale; bytes from 0x80 up stay as they are, so
// accented letters that differ in case remain different names. The result is stored in the fold
// columns, so with a changed rule existing rows would no longer be found.
std::string FoldRegistryName(const std::string& name)
{
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

std::string RegistryErrorText(std::uint32_t error)
{
    switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_REGISTRY_CORRUPT: return "The registry database is corrupt or not a registry database.";
    case ERROR_REGISTRY_IO_FAILED: return "The registry database could not be opened or written.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return "Registry error " + std::to_string(error) + ".";
    }
}

// ---- RegKey ----

RegKey::RegKey(RegKey&& other) noexcept : id_(other.id_), generation_(other.generation_)
{
    // The source becomes a closed handle, so one key id is not left in two objects after a move.
    other.Close();
}

RegKey& RegKey::operator=(RegKey&& other) noexcept
{
    // Without this test a move onto itself would end in Close() and lose the handle.
    if (this != &other) {
        id_ = other.id_;
        generation_ = other.generation_;
        other.Close();
    }
    return *this;
}

RegKey RegKey::Root()
{
    // Generation 0: the root is the same key in every database.
    return RegKey(kRootId, 0);
}

// Only forgets the key; nothing in the database is touched, so it needs no lock and may be
// repeated.
void RegKey::Close()
{
    id_ = 0;
    generation_ = 0;
}

namespace {

// The start every operation through a handle shares. Each takes the registry
// lock with an open database and checks the handle, then runs work(d):
// - WithHandle: as it is; work's own statement finds out a deleted key.
// - ReadKey: in one read transaction, once the key is found to exist.
// - WriteKey: likewise in a write transaction (or a savepoint inside the
//   caller's), committed when work returns ERROR_SUCCESS, else rolled back.
template <typename Work>
std::uint32_t WithHandle(std::int64_t id, std::uint64_t generation, Work work)
{
    Session session;
    // Tested before the session's error, so a closed handle gives ERROR_INVALID_HANDLE even when
    // the database cannot be opened.
    if (id == 0)
        return ERROR_INVALID_HANDLE;
    if (session.Error() != ERROR_SUCCESS)
        return session.Error();
    Database& d = session.D();
    // This has to follow the opening of the database, because opening a different file is what
    // raises d.generation.
    if (generation != 0 && generation != d.generation)
        return ERROR_INVALID_HANDLE;
    return work(d);
}

template <typename Work>
std::uint32_t ReadKey(std::int64_t id, std::uint64_t generation, Work work)
{
    return WithHandle(id, generation, [&](Database& d) {
        // The scope surrounds both the existence check and the work, so another process cannot
        // delete the key between the two.
        ReadScope scope(d);
        if (scope.Error() != ERROR_SUCCESS)
            return scope.Error();
        std::uint32_t err = KeyExists(d, id);
        return err != ERROR_SUCCESS ? err : work(d);
    });
}

template <typename Work>
std::uint32_t WriteKey(std::int64_t id, std::uint64_t generation, Work work)
{
    return WithHandle(id, generation, [&](Database& d) {
        WriteScope scope(d);
        if (scope.Error() != ERROR_SUCCESS)
            return scope.Error();
        std::uint32_t err = KeyExists(d, id);
        // When the key is gone, work is not called, and Finish rolls back and hands the error
        // through unchanged.
        return scope.Finish(err != ERROR_SUCCESS ? err : work(d));
    });
}

// Looks a value up in one statement: no row means the key is gone.
template <typename Found>
std::uint32_t WithValue(std::int64_t id, std::uint64_t generation, const std::string& name,
                        Found found)
{
    return WithHandle(id, generation, [&](Database& d) {
        // The LEFT JOIN separates two kinds of "missing". A deleted key gives no row at all; an
        // existing key without the value gives one row whose type is NULL, which a stored value
        // cannot have because the column is NOT NULL.
        Statement s(d,
                    "SELECT v.type, v.data FROM reg_keys k"
                    " LEFT JOIN reg_values v ON v.key = k.id AND v.fold = ?2 WHERE k.id = ?1");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        std::string fold = FoldRegistryName(name);
        int rc = s.Bind(1, id).Bind(2, fold).Step();
        if (rc == SQLITE_DONE)
            return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW)
            return MapSqlite(rc);
        if (s.IsNull(0))
            return ERROR_FILE_NOT_FOUND;
        std::size_t size = 0;
        const void* data = s.Blob(1, &size);
        // data points into the statement's memory, so found must copy what it needs before it
        // returns.
        return found(static_cast<std::uint32_t>(s.Int(0)), data, size);
    });
}

} // namespace

// Opens path below this key and creates the levels that are missing, all in one transaction, so a
// failure leaves no partial chain. *created tells about the last level only: with A present,
// "A\B\C" inserts B and C and reports true. An empty path gives a new handle to this same key and
// reports false.
std::uint32_t RegKey::Create(const std::string& path, RegKey& result, bool* created) const
{
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts))
        return ERROR_INVALID_PARAMETER;
    std::int64_t current = id_;
    std::uint64_t generation = 0;
    bool madeLast = false;
    std::uint32_t err = WriteKey(id_, generation_, [&](Database& d) {
        // Taken under the lock, so the new handle carries the generation of the file its key was
        // made in.
        generation = d.generation;
        for (const std::string& part : parts) {
            // On success current moves down one level; when the child is not found it still names
            // the parent, which the insert below needs.
            std::uint32_t found = FindChild(d, current, part, &current);
            if (found == ERROR_SUCCESS) {
                madeLast = false;
                continue;
            }
            if (found != ERROR_FILE_NOT_FOUND)
                return found;
            Statement ins(d, "INSERT INTO reg_keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            std::string fold = FoldRegistryName(part);
            if (!ins.Ok())
                return ERROR_REGISTRY_IO_FAILED;
            ins.Bind(1, current).Bind(2, part).Bind(3, fold);
            if (std::uint32_t inserted = Run(ins); inserted != ERROR_SUCCESS)
                return inserted;
            // Reliable because the registry lock keeps other threads from inserting on this
            // connection in between. The new id becomes the parent of the next level.
            current = sqlite3_last_insert_rowid(d.db);
            madeLast = true;
        }
        return ERROR_SUCCESS;
    });
    if (err != ERROR_SUCCESS)
        return err;
    // The caller's handle is replaced only after the commit, so it never names a key whose
    // creation was rolled back.
    result = RegKey(current, generation);
    if (created != nullptr)
        *created = madeLast;
    return ERROR_SUCCESS;
}

std::uint32_t RegKey::Open(const std::string& path, RegKey& result) const
{
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts))
        return ERROR_INVALID_PARAMETER;
    return ReadKey(id_, generation_, [&](Database& d) {
        std::int64_t id = 0;
        std::uint32_t err = Resolve(d, id_, parts, &id);
        // On an error result keeps its former handle.
        if (err == ERROR_SUCCESS)
            result = RegKey(id, d.generation);
        return err;
    });
}

// Either output may be null, so calling with both null just tests whether the value exists.
// Neither is changed when the lookup fails.
std::uint32_t RegKey::QueryValue(const std::string& name, std::uint32_t* type,
                                 std::vector<std::uint8_t>* data) const
{
    if (!ValidValueName(name))
        return ERROR_INVALID_PARAMETER;
    return WithValue(id_, generation_, name, [&](std::uint32_t t, const void* p, std::size_t n) {
        if (type != nullptr)
            *type = t;
        if (data != nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(p);
            data->assign(bytes, bytes + (p != nullptr ? n : 0));
        }
        return ERROR_SUCCESS;
    });
}

// Copies into a caller's buffer; *size is its capacity on entry and the value's length afterwards.
// For a 10-byte value and *size 4, *size becomes 10, the buffer is untouched and the result is
// ERROR_MORE_DATA. With data null it succeeds and gives just the length.
std::uint32_t RegKey::QueryValue(const std::string& name, std::uint32_t* type, void* data,
                                 std::uint32_t* size) const
{
    if (!ValidValueName(name) || (data != nullptr && size == nullptr))
        return ERROR_INVALID_PARAMETER;
    return WithValue(id_, generation_, name, [&](std::uint32_t t, const void* p, std::size_t n) {
        if (type != nullptr)
            *type = t;
        // The capacity must be read before *size is overwritten with the real length.
        std::uint32_t capacity = size != nullptr ? *size : 0;
        if (size != nullptr)
            *size = static_cast<std::uint32_t>(n);
        if (data == nullptr)
            return ERROR_SUCCESS;
        if (n > capacity)
            return ERROR_MORE_DATA;
        if (n > 0)
            std::memcpy(data, p, n);
        return ERROR_SUCCESS;
    });
}

std::uint32_t RegKey::SetValue(const std::string& name, std::uint32_t type, const void* data,
                               std::size_t size)
{
    if (!ValidValueName(name) || size > kMaxValueDataLength || (data == nullptr && size != 0))
        return ERROR_INVALID_PARAMETER;
    return WithHandle(id_, generation_, [&](Database& d) {
        // One statement: atomic by itself, and it names no key that is gone. An
        // existing value keeps the case of its name.
        Statement s(d,
                    "INSERT INTO reg_values(key, name, fold, type, data)"
                    " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS(SELECT 1 FROM reg_keys WHERE id = ?1)"
                    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        std::string fold = FoldRegistryName(name);
        s.Bind(1, id_).Bind(2, name).Bind(3, fold).Bind(4, static_cast<std::int64_t>(type));
        s.Bind(5, data, size);
        if (std::uint32_t err = Run(s); err != ERROR_SUCCESS)
            return err;
        // An insert and an update both count as one change. Zero means the EXISTS condition
        // failed, so the key was deleted and nothing was stored.
        return sqlite3_changes(d.db) > 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    });
}

std::uint32_t RegKey::SetValue(const std::string& name, std::uint32_t type,
                               const std::vector<std::uint8_t>& data)
{
    return SetValue(name, type, data.data(), data.size());
}

std::uint32_t RegKey::DeleteValue(const std::string& name)
{
    if (!ValidValueName(name))
        return ERROR_INVALID_PARAMETER;
    return WithHandle(id_, generation_, [&](Database& d) {
        Statement s(d, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        std::string fold = FoldRegistryName(name);
        s.Bind(1, id_).Bind(2, fold);
        if (std::uint32_t err = Run(s); err != ERROR_SUCCESS)
            return err;
        // No deleted row can mean a missing value or a missing key, so the key is looked up
        // afterwards to choose the error.
        if (sqlite3_changes(d.db) > 0)
            return ERROR_SUCCESS;
        std::uint32_t err = KeyExists(d, id_);
        return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
    });
}

std::uint32_t RegKey::SetDWORD(const std::string& name, std::uint32_t value)
{
    // The low byte is stored first whatever the machine's byte order: 8080 (0x1F90) becomes 90 1F
    // 00 00. QueryDWORD puts the bytes together in the same order.
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return SetValue(name, REG_DWORD, bytes, sizeof bytes);
}

std::uint32_t RegKey::SetString(const std::string& name, const std::string& text, std::uint32_t type)
{
    // The terminating zero is part of the stored data, so "abc" takes 4 bytes; c_str() guarantees
    // that the extra byte is there.
    return SetValue(name, type, text.c_str(), text.size() + 1);
}

std::uint32_t RegKey::QueryDWORD(const std::string& name, std::uint32_t* value) const
{
    std::vector<std::uint8_t> data;
    std::uint32_t err = QueryValue(name, nullptr, &data);
    if (err != ERROR_SUCCESS)
        return err;
    // Only the length is checked, not the type: 4 bytes stored as REG_BINARY are read as a number
    // too.
    if (data.size() != 4)
        return ERROR_INVALID_PARAMETER;
    // The bytes are widened before shifting. Without that they would be promoted to signed int,
    // where a last byte of 0x80 or more does not fit after a shift by 24.
    if (value != nullptr)
        *value = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                 static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return ERROR_SUCCESS;
}

std::uint32_t RegKey::QueryString(const std::string& name, std::string* text) const
{
    std::vector<std::uint8_t> data;
    std::uint32_t err = QueryValue(name, nullptr, &data);
    if (err != ERROR_SUCCESS)
        return err;
    if (text != nullptr) {
        std::size_t n = 0;
        // Stops at the first zero byte or at the end of the data, so text stored without a
        // terminator is read whole and of several strings only the first is returned. The type is
        // not checked.
        while (n < data.size() && data[n] != 0)
            ++n;
        text->assign(reinterpret_cast<const char*>(data.data()), n);
    }
    return ERROR_SUCCESS;
}

std::uint32_t RegKey::DeleteKey(const std::string& path)
{
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts))
        return ERROR_INVALID_PARAMETER;
    return WriteKey(id_, generation_, [&](Database& d) {
        std::int64_t id = 0;
        std::uint32_t err = ResolveDeletable(d, id_, parts, &id);
        if (err != ERROR_SUCCESS)
            return err;
        bool children = false;
        if ((err = HasChildren(d, id, &children)) != ERROR_SUCCESS)
            return err;
        // A key with sub-keys is refused, since removing it alone would leave rows whose parent no
        // longer exists; DeleteTree is the call for that case.
        if (children)
            return ERROR_ACCESS_DENIED;
        // The schema has no foreign key that would remove the values along with the key, so they
        // are deleted explicitly, in the same transaction.
        if ((err = RunForKey(d, "DELETE FROM reg_values WHERE key = ?1", id)) != ERROR_SUCCESS)
            return err;
        return RunForKey(d, "DELETE FROM reg_keys WHERE id = ?1", id);
    });
}

std::uint32_t RegKey::DeleteTree(const std::string& path)
{
    std::vector<std::string> parts;
    if (!SplitPath(path, &parts))
        return ERROR_INVALID_PARAMETER;
    return WriteKey(id_, generation_, [&](Database& d) {
        std::int64_t id = 0;
        std::uint32_t err = ResolveDeletable(d, id_, parts, &id);
        if (err != ERROR_SUCCESS)
            return err;
        // Values go first: the set of ids is found by walking the parent links in reg_keys, and
        // once those rows are deleted there would be nothing left to walk. The walk begins with
        // the key itself, so its own values are included.
        err = RunForKey(d,
                        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
                        " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
                        " DELETE FROM reg_values WHERE key IN (SELECT id FROM tree)",
                        id);
        if (err != ERROR_SUCCESS)
            return err;
        return RunForKey(d,
                         "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
                         " SELECT k.id FROM reg_keys k JOIN tree ON k.parent = tree.id)"
                         " DELETE FROM reg_keys WHERE id IN (SELECT id FROM tree)",
                         id);
    });
}

std::uint32_t RegKey::EnumKey(std::uint32_t index, std::string* name) const
{
    return ReadKey(id_, generation_, [&](Database& d) {
        // index is a position in folded-name order at the time of this call. With A, B and C,
        // deleting A after reading index 0 makes index 1 give C and skips B; a caller that changes
        // keys while enumerating must allow for this, or use SubKeyNames.
        Statement s(d, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        int rc = s.Bind(1, id_).Bind(2, static_cast<std::int64_t>(index)).Step();
        // ReadKey has already found the key to exist, so no row can only mean that the index is
        // past the end.
        if (rc == SQLITE_DONE)
            return ERROR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW)
            return MapSqlite(rc);
        if (name != nullptr)
            *name = s.Bytes(0);
        return ERROR_SUCCESS;
    });
}

std::uint32_t RegKey::EnumValue(std::uint32_t index, std::string* name, std::uint32_t* type,
                                std::vector<std::uint8_t>* data) const
{
    return ReadKey(id_, generation_, [&](Database& d) {
        Statement s(d,
                    "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        int rc = s.Bind(1, id_).Bind(2, static_cast<std::int64_t>(index)).Step();
        if (rc == SQLITE_DONE)
            return ERROR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW)
            return MapSqlite(rc);
        if (name != nullptr)
            *name = s.Bytes(0);
        if (type != nullptr)
            *type = static_cast<std::uint32_t>(s.Int(1));
        if (data != nullptr) {
            std::size_t n = 0;
            const auto* p = static_cast<const std::uint8_t*>(s.Blob(2, &n));
            // For an empty value p is null and the range is empty, so data left over from an
            // earlier call is cleared.
            data->assign(p, p + (p != nullptr ? n : 0));
        }
        return ERROR_SUCCESS;
    });
}

std::uint32_t RegKey::SubKeyNames(std::vector<std::string>* names) const
{
    return ReadKey(id_, generation_, [&](Database& d) {
        Statement s(d, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        s.Bind(1, id_);
        // Collected aside and moved at the end, so *names is unchanged if a later row fails. One
        // statement reads the whole list, so it shows a single state of the tree.
        std::vector<std::string> found;
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW)
            found.push_back(s.Bytes(0));
        if (rc != SQLITE_DONE)
            return MapSqlite(rc);
        if (names != nullptr)
            *names = std::move(found);
        return ERROR_SUCCESS;
    });
}

// Counts and greatest lengths come from two queries; the read transaction of ReadKey makes them
// agree with each other. The lengths are in bytes, because length() of a blob counts bytes, and
// the terminator of stored text is included in the data length.
std::uint32_t RegKey::QueryInfo(RegKeyInfo* info) const
{
    return ReadKey(id_, generation_, [&](Database& d) {
        RegKeyInfo result;
        {
            // max() over no rows is NULL, which coalesce turns into 0. An aggregate without GROUP
            // BY gives one row even for an empty set, so a result other than ROW is a real error.
            Statement s(d, "SELECT count(*), coalesce(max(length(name)), 0) FROM reg_keys WHERE parent = ?1");
            if (!s.Ok())
                return ERROR_REGISTRY_IO_FAILED;
            int rc = s.Bind(1, id_).Step();
            if (rc != SQLITE_ROW)
                return MapSqlite(rc);
            result.subKeys = static_cast<std::uint32_t>(s.Int(0));
            result.maxSubKeyNameLength = static_cast<std::uint32_t>(s.Int(1));
        }
        {
            Statement s(d,
                        "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                        " FROM reg_values WHERE key = ?1");
            if (!s.Ok())
                return ERROR_REGISTRY_IO_FAILED;
            int rc = s.Bind(1, id_).Step();
            if (rc != SQLITE_ROW)
                return MapSqlite(rc);
            result.values = static_cast<std::uint32_t>(s.Int(0));
            result.maxValueNameLength = static_cast<std::uint32_t>(s.Int(1));
            result.maxValueDataLength = static_cast<std::uint32_t>(s.Int(2));
        }
        if (info != nullptr)
            *info = result;
        return ERROR_SUCCESS;
    });
}

std::uint64_t RegistryChangeCount() { return g_changes.load(std::memory_order_acquire); }

// Gives the name of this one level, with the letter case it was created with, not a full path. The
// root's stored name is empty.
std::uint32_t RegKey::QueryName(std::string* name) const
{
    return WithHandle(id_, generation_, [&](Database& d) {
        Statement s(d, "SELECT name FROM reg_keys WHERE id = ?1");
        if (!s.Ok())
            return ERROR_REGISTRY_IO_FAILED;
        int rc = s.Bind(1, id_).Step();
        if (rc == SQLITE_DONE)
            return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW)
            return MapSqlite(rc);
        if (name != nullptr)
            *name = s.Bytes(0);
        return ERROR_SUCCESS;
    });
}

// ---- Registry ----

void Registry::Reopen()
{
    Database& d = Db();
    std::lock_guard<std::recursive_mutex> guard(d.mutex);
    // The lock is taken directly and not through a Session, which would open a database only to
    // close it again. The next operation opens the file.
    d.CloseLocked(true);
}

void Registry::Close()
{
    Database& d = Db();
    std::lock_guard<std::recursive_mutex> guard(d.mutex);
    // Handles stay usable: the next operation through one of them reopens the database, and they
    // keep working if the path is still the same.
    d.CloseLocked(false);
}

std::string Registry::DatabasePath()
{
    // Must be built the same way as the path in OpenLocked. It opens nothing, so the file need not
    // exist.
    return MachineDirectory() + "/registry.db";
}

std::string Registry::CheckIntegrity()
{
    return RunCheck("PRAGMA integrity_check");
}

std::string Registry::QuickCheck()
{
    return RunCheck("PRAGMA quick_check");
}

bool Registry::OpenedEmptyFile()
{
    // The session opens the database if needed, so the answer does not depend on an earlier
    // operation; a failed open gives false.
    Session session;
    return session.Error() == ERROR_SUCCESS && session.D().openedEmptyFile;
}

// Returns the check's report, one line for each row; SQLite answers with the single row "ok" when
// it finds no problem. Failures come back as text in the same string, so callers should compare
// with "ok" and not test for empty. The registry lock is held for the whole check, so other
// threads wait.
std::string Registry::RunCheck(const char* pragma)
{
    Session session;
    if (session.Error() != ERROR_SUCCESS)
        return RegistryErrorText(session.Error());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(session.D().db, pragma, -1, &stmt, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(session.D().db);
    std::string result;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (!result.empty())
            result += "\n";
        result += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    // A check that stops early replaces the lines gathered so far with the error. The message is
    // read before finalize, as a later call on the connection may change it.
    if (rc != SQLITE_DONE)
        result = sqlite3_errmsg(session.D().db);
    sqlite3_finalize(stmt);
    return result;
}

// Makes several registry calls one atomic change: work runs with the lock held and its result
// decides between commit and rollback. Calls may be nested, and an inner one that fails undoes
// only its own changes as long as the outer work still returns ERROR_SUCCESS. Other threads and
// other writing processes wait until it ends, so work should be short.
std::uint32_t Registry::RunTransaction(const std::function<std::uint32_t()>& work)
{
    Session session;
    if (session.Error() != ERROR_SUCCESS)
        return session.Error();
    WriteScope scope(session.D());
    if (scope.Error() != ERROR_SUCCESS)
        return scope.Error();
    std::uint32_t result = work(); // a throw rolls back in ~WriteScope
    return scope.Finish(result);
}

} // namespace px
