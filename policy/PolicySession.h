// What the rights and request filters ask of the thing they judge.
//
// IPolicySession is the session side of every access check (CRight::IsAllowed)
// and of request filters (CRequestCriterion::MatchesSession). The session
// base implements it; every protocol session inherits it from there, and the
// WWW session overrides GetHeaderValue.
//
//   GetUserName              the user the session's client machine acts as
//   GetAuthenticationLevel   0 "Guest", 1 user from the machine's location,
//                            2 logged in through the remote control service
//   GetClientAddress         the client's address as dotted IPv4 text
//   GetSessionValue          one numbered property into a data object (the
//                            table of numbers is in RequestCriterion.h); a
//                            property the session does not know leaves the
//                            object empty or gives the number 0
//   GetHeaderValue           the request header of that name (WWW sessions);
//                            others leave the object empty
//
// Rights are asked on session threads, remote control threads and the dialer
// thread at once: the implementation must be safe to call from a thread other
// than the session's own and must not hold locks of its own while it calls
// into the account database (lock order: a right's recipient list, then the
// account database).
//
// ICacheEntryValues is the cache entry side of the web cache's purge filter
// (CCachePurgeCriterion::MatchesEntry).
#pragma once

#include <cstdint>
#include <string>

class CPXDataObject;

class IPolicySession {
public:
    virtual ~IPolicySession() = default;

    virtual std::string GetUserName() const = 0;
    virtual std::int32_t GetAuthenticationLevel() const = 0;
    virtual std::string GetClientAddress() const = 0;
    virtual void GetSessionValue(std::uint32_t property, CPXDataObject& value) const = 0;
    // Leaves value as it is; WWW sessions override it.
    virtual void GetHeaderValue(const std::string& headerName, CPXDataObject& value) const {}

protected:
    IPolicySession() = default;
    IPolicySession(const IPolicySession&) = default;
    IPolicySession& operator=(const IPolicySession&) = default;
};

class ICacheEntryValues {
public:
    virtual ~ICacheEntryValues() = default;

    // One numbered property of the entry (the cache variable table in
    // RequestCriterion.h) into value.
    virtual void GetEntryValue(std::uint32_t index, CPXDataObject& value) const = 0;

protected:
    ICacheEntryValues() = default;
    ICacheEntryValues(const ICacheEntryValues&) = default;
    ICacheEntryValues& operator=(const ICacheEntryValues&) = default;
};
