// export-config and import-config: every retrievable setting of the engine
// (accounts with their scrambled passwords, services, the eleven engine
// rights, locations, cache settings) in one JSON file of mode 0600, each
// object as its archive bytes in hexadecimal beside its name.
//
// Import compares the file with the running engine and lists what differs;
// only with apply does it upload the sections that differ (each with its
// whole-set upload command).
#pragma once

#include "AdminLink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

void ExportConfiguration(Link& link, const std::string& path);
// The exit code: 0 when nothing differs or everything was applied.
int ImportConfiguration(Link& link, const std::string& path, bool apply);

std::vector<std::uint8_t> ReadBinaryFile(const std::string& path);
// Sends bytes as one frame (an object's archive made elsewhere).
void SendPayload(CAdminClient& client, const std::vector<std::uint8_t>& payload);

} // namespace admin
