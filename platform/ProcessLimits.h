// Limits of the process.
#pragma once

#include <cstdint>

namespace px {

struct DescriptorLimit {
    std::uint64_t before = 0; // the soft limit found
    std::uint64_t now = 0;    // the soft limit in force afterwards
    std::uint64_t hard = 0;
};

// Raises the soft limit of open descriptors to the hard limit, as servers
// commonly do: every connection takes one (a relayed one two), and the soft
// limit a service starts with is often far below what the system allows.
DescriptorLimit RaiseDescriptorLimit();

} // namespace px
