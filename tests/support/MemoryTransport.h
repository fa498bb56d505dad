// A link transport over memory for tests and fuzz targets: receives come
// from a byte string (a short result once it runs out, as when the peer
// has closed), sends are collected, and every time-out asked for is kept.
#pragma once

#include "net/LinkTransport.h"
#include "net/X1SocketException.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class MemoryTransport : public CLinkTransport {
public:
    MemoryTransport() = default;
    explicit MemoryTransport(std::vector<std::uint8_t> in) : input(std::move(in)) {}

    int ReceiveFixed(void* buffer, int count, std::uint32_t timeoutMs) override
    {
        timeouts.push_back(timeoutMs);
        if (count <= 0)
            return 0;
        std::size_t n = std::min(static_cast<std::size_t>(count), input.size() - position);
        if (n > 0)
            std::memcpy(buffer, input.data() + position, n);
        position += n;
        return static_cast<int>(n);
    }

    void Send(const void* data, int length) override
    {
        if (failSends)
            throw X1SocketException(10054);
        const auto* p = static_cast<const std::uint8_t*>(data);
        output.insert(output.end(), p, p + length);
        ++sends;
    }

    std::uint16_t LocalPort() override { return localPort; }
    std::uint16_t PeerPort() override { return peerPort; }

    void Append(const std::vector<std::uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void Append(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

    std::vector<std::uint8_t> input;
    std::size_t position = 0;
    std::vector<std::uint8_t> output;
    int sends = 0;
    std::vector<std::uint32_t> timeouts;
    std::uint16_t localPort = 4321;
    std::uint16_t peerPort = 4321;
    bool failSends = false;
};
