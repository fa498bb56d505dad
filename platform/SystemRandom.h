// Random numbers from the operating system's random source, for values an
// outsider must not be able to predict (login challenges).
#pragma once

#include <cstddef>
#include <cstdint>

namespace px {

// Fills buffer with size random bytes. Waits only while the system's pool
// is not yet initialised (early boot); a source that fails for good raises
// px::Exception rather than handing out predictable bytes.
void SystemRandomBytes(void* buffer, std::size_t size);

// A uniformly random unsigned 32-bit number.
std::uint32_t SystemRandom32();

} // namespace px
