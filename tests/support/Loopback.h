// Plain blocking loopback sockets for tests that play client or server.
#pragma once

#include "platform/Sockets.h"

#include <cstdint>
#include <string>

// A connection to 127.0.0.1:port, from bindAddress (another loopback
// address makes another client machine) when given. INVALID_SOCKET on failure.
px::SOCKET ConnectLoopback(std::uint16_t port, const char* bindAddress = nullptr);
// A listening socket on 127.0.0.1 with an ephemeral port.
px::SOCKET ListenLoopback(std::uint16_t& port);
bool SendText(px::SOCKET s, const std::string& text);
// Whatever arrives within timeoutMs (at most size bytes); "" at the end or on time-out.
std::string RecvSome(px::SOCKET s, std::uint32_t timeoutMs, std::size_t size = 65536);
// Reads until the text holds at least count bytes, the peer closes or the time runs out.
std::string RecvAtLeast(px::SOCKET s, std::size_t count, std::uint32_t timeoutMs);
// Reads until the peer closes (or the time runs out); closed tells which.
std::string RecvUntilClosed(px::SOCKET s, std::uint32_t timeoutMs, bool* closed = nullptr);
