// pontrix-admin watch: subscribes to the engine's notifications and keeps a
// table of client machines and sessions current from them (with each ended
// session's traffic), alerts and messages scrolling below. With --json each
// notification is printed as one JSON line instead.
#pragma once

#include "AdminLink.h"

namespace admin {

// Runs until seconds have passed (0: until the link ends); the exit code.
int Watch(Link& link, double seconds);

} // namespace admin
