// How the accepting end of a link login finds the account a client names
// (when the user name is not fixed by configuration): the account's clear
// password, or nothing when there is no such user.
//
// The handshake asks only whether the user exists and what its password is;
// whether the account is enabled is the business of whoever grants rights
// afterwards (a disabled user passes the login and is refused later).
#pragma once

#include <functional>
#include <optional>
#include <string>

using LinkAccountLookup = std::function<std::optional<std::string>(const std::string& userName)>;

// The user of that name (exact, case-sensitive) in the process's account
// database (GetUserDatabase), looked up and read under the database's lock.
// Nothing when no database is registered or no user has that name (a group
// of that name is not a user).
std::optional<std::string> LookUpUserDatabaseAccount(const std::string& userName);

// The lookup X1Socket::ServerHandshake uses; LookUpUserDatabaseAccount
// unless replaced. An empty function restores that default. Thread-safe.
void SetLinkAccountLookup(LinkAccountLookup lookup);
LinkAccountLookup GetLinkAccountLookup();
