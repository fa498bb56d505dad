// Small stand-ins for the sessions and cache entries that rights and request
// filters judge.
#pragma once

#include "policy/PolicySession.h"
#include "remote/PXDataObject.h"
#include "support/ScopedTimeZone.h" // ScopedTimeZone, for the tests that include this

#include <cstdint>
#include <map>
#include <string>

// A session that answers from public fields, so a test can change them between calls.
// GetSessionValue does not draw on user or level: a test that needs these as variables must also
// put them in values.
class FakeSession : public IPolicySession {
public:
    FakeSession() = default;
    FakeSession(std::string user, std::int32_t level, std::string address)
        : user(std::move(user)), level(level), address(std::move(address))
    {
    }

    std::string GetUserName() const override { return user; }
    std::int32_t GetAuthenticationLevel() const override { return level; }
    std::string GetClientAddress() const override { return address; }
    void GetSessionValue(std::uint32_t property, CPXDataObject& value) const override
    {
        // Counted before the lookup, so a query for a property without a value counts too.
        ++valueQueries;
        auto it = values.find(property);
        if (it != values.end())
            value = it->second;
    }
    void GetHeaderValue(const std::string& headerName, CPXDataObject& value) const override
    {
        // The name must be spelled as it was stored, case included. An absent header leaves the
        // caller's object as it was.
        auto it = headers.find(headerName);
        if (it != headers.end())
            value.SetText(it->second);
    }

    void SetText(std::uint32_t property, std::string text) { values[property].SetText(std::move(text)); }
    void SetUnsigned(std::uint32_t property, std::uint32_t v) { values[property].SetUnsigned(v); }
    void SetInteger(std::uint32_t property, std::int32_t v) { values[property].SetInteger(v); }

    std::string user = "Guest";
    std::int32_t level = 0;
    std::string address = "192.168.1.10";
    std::map<std::uint32_t, CPXDataObject> values;
    std::map<std::string, std::string> headers;
    // Mutable because GetSessionValue is const and still has to count.
    mutable int valueQueries = 0;
};

class FakeCacheEntry : public ICacheEntryValues {
public:
    void GetEntryValue(std::uint32_t index, CPXDataObject& value) const override
    {
        // An index without a value leaves the caller's object untouched, as with session
        // properties.
        auto it = values.find(index);
        if (it != values.end())
            value = it->second;
    }
    std::map<std::uint32_t, CPXDataObject> values;
};
