// MD5 message digest (RFC 1321) and the digest text of the link login.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMD5 {
public:
    static constexpr std::size_t kDigestSize = 16;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    CMD5() { Reset(); }

    // Starts a new message.
    void Reset();

    // Adds bytes to the message; pieces of any size, in order.
    void Update(const void* data, std::size_t length);
    void Update(std::string_view text) { Update(text.data(), text.size()); }

    // Pads, returns the digest of everything added since the last Reset and
    // resets, so the object can digest the next message.
    Digest Final();

    // One-shot digest of a byte string.
    static Digest Of(std::string_view text);

    // The text form used on the wire: each byte in lower-case hexadecimal
    // without a leading zero (0x0A gives "a", 0x00 gives "0"), concatenated.
    // Not a fixed-width encoding; it only has to match what the peer computes.
    static std::string DigestText(const Digest& digest);

    // DigestText(Of(text)).
    static std::string DigestTextOf(std::string_view text);

private:
    void Transform(const std::uint8_t block[64]);

    std::uint32_t m_state[4];
    std::uint64_t m_length; // bytes added so far
    std::uint8_t m_buffer[64];
    std::size_t m_buffered;
};
