/*
 * Fills a caller's buffer from getrandom, looping until no bytes remain, and makes the 32-bit
 * number through the same loop.
 */
#include "platform/SystemRandom.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace px {

void SystemRandomBytes(void* buffer, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(std::string("system random source failed: ") + std::strerror(errno));
        }
        // A call may deliver less than asked: 256 of 1000 bytes leaves 744 for the next pass.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint32_t SystemRandom32()
{
    std::uint32_t value = 0;
    SystemRandomBytes(&value, sizeof value);
    return value;
}

} // namespace px
