#include "platform/RegistryRecovery.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

namespace px {
namespace {

struct KeyRow {
    std::int64_t parent = 0;
    std::string name;
};

class Query {
public:
    Query(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Query() { sqlite3_finalize(stmt_); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    bool Ok() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string Bytes(sqlite3_stmt* s, int column)
{
    const void* p = sqlite3_column_blob(s, column);
    int n = sqlite3_column_bytes(s, column);
    return p != nullptr && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
                                 : std::string();
}

// The highest key id ever handed out, or 0 when it cannot be read.
std::int64_t HighestKeyId(sqlite3* db)
{
    std::int64_t highest = 0;
    for (const char* sql : {"SELECT seq FROM sqlite_sequence WHERE name = 'reg_keys'", "SELECT max(id) FROM reg_keys"}) {
        Query q(db, sql);
        if (q.Ok() && sqlite3_step(q.get()) == SQLITE_ROW)
            highest = std::max<std::int64_t>(highest, sqlite3_column_int64(q.get(), 0));
    }
    return highest;
}

// Every key row that can be read. A seek into a damaged page fails; the next
// id is tried then, up to the highest id.
std::map<std::int64_t, KeyRow> ReadKeys(sqlite3* db, std::size_t* unreadable)
{
    std::map<std::int64_t, KeyRow> keys;
    const std::int64_t highest = HighestKeyId(db);
    Query q(db, "SELECT id, parent, name FROM reg_keys WHERE id >= ?1 ORDER BY id");
    if (!q.Ok())
        return keys;
    std::int64_t next = 1;
    bool failedBefore = false;
    while (next <= highest || highest == 0) {
        sqlite3_reset(q.get());
        sqlite3_bind_int64(q.get(), 1, next);
        int rc;
        while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(q.get(), 0);
            keys[id] = KeyRow{sqlite3_column_int64(q.get(), 1), Bytes(q.get(), 2)};
            next = id + 1;
            failedBefore = false;
        }
        if (rc == SQLITE_DONE)
            break;
        // Damaged: skip this id. Runs of ids that fail count as one gap.
        if (!failedBefore)
            ++*unreadable;
        failedBefore = true;
        ++next;
        if (highest == 0)
            break;
    }
    return keys;
}

// The values of one key, read from the front and, after a failure, from the
// back. False when some could not be read.
bool ReadValues(sqlite3* db, std::int64_t key, std::vector<RecoveredValue>* values)
{
    bool complete = true;
    std::set<std::string> seen;
    for (const char* sql : {"SELECT name, type, data, fold FROM reg_values WHERE key = ?1 ORDER BY fold",
                            "SELECT name, type, data, fold FROM reg_values WHERE key = ?1 ORDER BY fold DESC"}) {
        Query q(db, sql);
        if (!q.Ok())
            return false;
        sqlite3_bind_int64(q.get(), 1, key);
        int rc;
        while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
            std::string fold = Bytes(q.get(), 3);
            if (!seen.insert(fold).second)
                continue;
            RecoveredValue v;
            v.name = Bytes(q.get(), 0);
            v.type = static_cast<std::uint32_t>(sqlite3_column_int64(q.get(), 1));
            std::string data = Bytes(q.get(), 2);
            v.data.assign(data.begin(), data.end());
            values->push_back(std::move(v));
        }
        if (rc == SQLITE_DONE)
            break; // the front read got them all
        complete = false;
    }
    return complete;
}

} // namespace

bool RecoverRegistryFile(const std::string& databasePath, RegistryRecovery* recovery)
{
    *recovery = RegistryRecovery{};
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        recovery->error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return false;
    }
    std::size_t unreadable = 0;
    std::map<std::int64_t, KeyRow> rows = ReadKeys(db, &unreadable);
    if (rows.empty()) {
        recovery->error = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return false;
    }

    // Paths from the parent chains; a chain that leaves the rows read (or
    // loops) cannot be placed.
    std::map<std::int64_t, std::string> paths;
    for (const auto& [id, row] : rows) {
        std::vector<std::string> names;
        std::int64_t at = id;
        bool placed = false;
        for (std::size_t depth = 0; depth <= rows.size(); ++depth) {
            if (at == 1) {
                placed = true;
                break;
            }
            auto it = rows.find(at);
            if (it == rows.end())
                break;
            names.push_back(it->second.name);
            at = it->second.parent;
        }
        if (!placed) {
            ++recovery->lostKeys;
            continue;
        }
        std::string path;
        for (auto n = names.rbegin(); n != names.rend(); ++n)
            path += (path.empty() ? "" : "\\") + *n;
        paths[id] = path;
    }
    recovery->lostKeys += unreadable;

    // A key before its sub-keys: order by path depth, then by path.
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& [id, path] : paths)
        order.emplace_back(path, id);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        auto depth = [](const std::string& p) { return p.empty() ? 0 : std::count(p.begin(), p.end(), '\\') + 1; };
        return depth(a.first) != depth(b.first) ? depth(a.first) < depth(b.first) : a.first < b.first;
    });
    for (const auto& [path, id] : order) {
        RecoveredKey key;
        key.path = path;
        if (!ReadValues(db, id, &key.values))
            ++recovery->keysWithLostValues;
        recovery->keys.push_back(std::move(key));
    }
    sqlite3_close_v2(db);
    return true;
}

} // namespace px
