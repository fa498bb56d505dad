// Marks one of a dial-up library's entry points: exported under its C name
// (everything else in the libraries is hidden).
#pragma once

#define PX_RAS_EXPORT extern "C" __attribute__((visibility("default")))
