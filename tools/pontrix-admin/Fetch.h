// What pontrix-admin fetches from the engine before it shows or changes it:
// the accounts, services, engine rights, locations and cache settings, each
// through its retrieval command.
#pragma once

#include "AdminLink.h"

#include "framework/Service.h"
#include "policy/FilterComponent.h"
#include "policy/Location.h"
#include "policy/Right.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace admin {

struct FetchedService {
    std::unique_ptr<CService> service;
    std::string state; // "0" stopped, "1" running, "2" start failed
};

std::vector<std::unique_ptr<CFilterComponent>> FetchAccounts(Link& link);
std::vector<FetchedService> FetchServices(Link& link);
std::vector<std::unique_ptr<CRight>> FetchRights(Link& link);
std::vector<std::unique_ptr<CLocation>> FetchLocations(Link& link);
// The cache settings' archive bytes.
std::vector<std::uint8_t> FetchCacheSettings(Link& link);

// The archive bytes of an object (its plain form).
std::vector<std::uint8_t> PlainBytes(const px::Object& object);
std::vector<std::uint8_t> TaggedBytes(const px::Object* object);

// The engine rights' registry keys, in the order they travel.
extern const std::array<const char*, 11> kRightNames;

} // namespace admin
