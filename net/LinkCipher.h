// Stream cipher of the authenticated link between two programs of this
// system: the RC4 key schedule and output function, started from a fixed
// permutation of our own instead of the identity. Each direction of a link
// has its own state, keyed from the login by both ends in mirror image.
#pragma once

#include "net/MD5.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// One direction: a 256-byte permutation and the two indices.
class CLinkCipherStream {
public:
    static constexpr std::size_t kKeySize = 16;

    // Keys the state from the link's starting permutation.
    void Key(const std::uint8_t key[kKeySize]);
    // Keys the state from the given starting permutation (the identity gives
    // plain RC4, which is how the schedule is checked against published vectors).
    void Key(const std::uint8_t key[kKeySize], const std::uint8_t startingPermutation[256]);

    // XORs the next keystream bytes into the data; in and out may be the
    // same buffer. Consecutive calls continue one stream, whatever the chunking.
    void Apply(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
    void Apply(std::uint8_t* data, std::size_t length) { Apply(data, data, length); }

private:
    std::uint8_t m_state[256] = {};
    std::uint8_t m_i = 0;
    std::uint8_t m_j = 0;
};

// Both directions of one link.
class CLinkCipher {
public:
    // Which end of the login this side was: the connecting end (client) or
    // the accepting end (server). The keys are mirrored, so one end's send
    // stream is the other end's receive stream.
    enum class Role { Client, Server };

    // The fixed starting permutation of every state (LinkCipherTable.cpp).
    // Both ends of a link must use the same one; it never changes.
    static const std::uint8_t kStartingPermutation[256];

    // Keys of a side after a successful login with this challenge text and
    // credentials:
    //   client send = server receive = MD5(challenge + userName + password)
    //   client receive = server send = MD5(challenge + password + userName)
    static CMD5::Digest SendKey(Role role, std::string_view challenge, std::string_view userName,
                                std::string_view password);
    static CMD5::Digest ReceiveKey(Role role, std::string_view challenge,
                                   std::string_view userName, std::string_view password);

    // Keys both directions from the login and switches the cipher on.
    void Start(Role role, std::string_view challenge, std::string_view userName,
               std::string_view password);
    // Keys both directions from explicit keys and switches the cipher on.
    void Start(const CMD5::Digest& sendKey, const CMD5::Digest& receiveKey);

    // Back to clear text (a fresh Start is needed to encipher again).
    void Stop() { m_on = false; }
    bool IsOn() const { return m_on; }

    // Enciphers bytes about to be sent / deciphers bytes just received, in
    // place or buffer to buffer (in and out may alias exactly). Only bytes
    // that really go out or came in may pass through: the streams advance by
    // every byte given. While the cipher is off the bytes pass unchanged.
    void EncipherSend(void* data, std::size_t length) { EncipherSend(data, data, length); }
    void EncipherSend(const void* in, void* out, std::size_t length);
    void DecipherReceive(void* data, std::size_t length) { DecipherReceive(data, data, length); }
    void DecipherReceive(const void* in, void* out, std::size_t length);

private:
    CLinkCipherStream m_send;
    CLinkCipherStream m_receive;
    bool m_on = false;
};
