/*
 * Supplies the function that finds an account's password by user name. A replacement, if set, is
 * held under a mutex; otherwise the user database is asked.
 */
#include "net/LinkAccountLookup.h"

#include "policy/GroupMemberDatabase.h"

#include <mutex>

namespace {

std::mutex g_lookupMutex;
LinkAccountLookup g_lookup; // empty: the user database

} // namespace

std::optional<std::string> LookUpUserDatabaseAccount(const std::string& userName)
{
    CGroupMemberDatabase* database = GetUserDatabase();
    if (database == nullptr)
        return std::nullopt;
    // Held until the password has been copied into the result, because the user record belongs to
    // the database.
    CGroupMemberDatabase::Guard lock(*database);
    CUser* user = database->GetUser(userName);
    if (user == nullptr)
        return std::nullopt;
    return user->m_Password;
}

void SetLinkAccountLookup(LinkAccountLookup lookup)
{
    std::lock_guard<std::mutex> guard(g_lookupMutex);
    g_lookup = std::move(lookup);
}

LinkAccountLookup GetLinkAccountLookup()
{
    // Returns a copy, so the caller runs the lookup without this mutex held, and a later
    // replacement does not affect it.
    std::lock_guard<std::mutex> guard(g_lookupMutex);
    if (g_lookup)
        return g_lookup;
    return &LookUpUserDatabaseAccount;
}
