// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// Checks condition every 10 ms until it holds (true) or timeoutMs have
// passed (false); the time-out is only reached when something is wrong.
inline bool WaitUntil(const std::function<bool()>& condition, std::uint32_t timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
