/*
 * Enciphers a link with one keystream per direction. Start derives two keys from the login, sets
 * up both streams and switches the cipher on; after that each byte passed through advances its
 * stream. Both ends must therefore start at the same point in the data and process the same bytes
 * in the same order, or everything after the mismatch is garbled.
 */
#include "net/LinkCipher.h"

#include <cstring>
#include <string>

void CLinkCipherStream::Key(const std::uint8_t key[kKeySize])
{
    Key(key, CLinkCipher::kStartingPermutation);
}

void CLinkCipherStream::Key(const std::uint8_t key[kKeySize],
                            const std::uint8_t startingPermutation[256])
{
    std::memcpy(m_state, startingPermutation, sizeof m_state);
    // The 16-byte key repeated over 256 positions is the expanded key.
    std::uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        // The cast keeps j within 0 to 255, and the key index wraps every 16 positions, so n = 17
        // uses key[1].
        j = std::uint8_t(j + m_state[n] + key[n % kKeySize]);
        std::uint8_t t = m_state[n];
        m_state[n] = m_state[j];
        m_state[j] = t;
    }
    // Keying again restarts the keystream from its beginning, whatever was processed before.
    m_i = 0;
    m_j = 0;
}

void CLinkCipherStream::Apply(const std::uint8_t* in, std::uint8_t* out, std::size_t length)
{
    // Working on a local copy of the state lets the compiler see that the
    // output cannot overwrite it, which keeps the loop tight.
    std::uint8_t s[256];
    std::memcpy(s, m_state, sizeof s);
    std::uint8_t i = m_i;
    std::uint8_t j = m_j;
    for (std::size_t n = 0; n < length; ++n) {
        i = std::uint8_t(i + 1);
        std::uint8_t si = s[i];
        j = std::uint8_t(j + si);
        std::uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The byte sum wraps too: 200 + 100 selects s[44]. The lookup has to come after the swap,
        // and in[n] is read before out[n] is written, which is what allows working in place.
        out[n] = in[n] ^ s[std::uint8_t(si + sj)];
    }
    // Saving the state and indices lets the next call carry on: 10 bytes and then 6 give the same
    // result as 16 at once.
    std::memcpy(m_state, s, sizeof s);
    m_i = i;
    m_j = j;
}

namespace {

// Updating piece by piece gives the digest of the three texts joined in this order, without
// building the joined string.
CMD5::Digest DigestOfThree(std::string_view a, std::string_view b, std::string_view c)
{
    CMD5 md5;
    md5.Update(a);
    md5.Update(b);
    md5.Update(c);
    return md5.Final();
}

} // namespace

CMD5::Digest CLinkCipher::SendKey(Role role, std::string_view challenge,
                                  std::string_view userName, std::string_view password)
{
    // Swapping user name and password separates the two directions. The client's send order is the
    // server's receive order in ReceiveKey, so the two functions must change together.
    return role == Role::Client ? DigestOfThree(challenge, userName, password)
                                : DigestOfThree(challenge, password, userName);
}

CMD5::Digest CLinkCipher::ReceiveKey(Role role, std::string_view challenge,
                                     std::string_view userName, std::string_view password)
{
    return role == Role::Client ? DigestOfThree(challenge, password, userName)
                                : DigestOfThree(challenge, userName, password);
}

void CLinkCipher::Start(Role role, std::string_view challenge, std::string_view userName,
                        std::string_view password)
{
    Start(SendKey(role, challenge, userName, password),
          ReceiveKey(role, challenge, userName, password));
}

void CLinkCipher::Start(const CMD5::Digest& sendKey, const CMD5::Digest& receiveKey)
{
    m_send.Key(sendKey.data());
    m_receive.Key(receiveKey.data());
    m_on = true;
}

void CLinkCipher::EncipherSend(const void* in, void* out, std::size_t length)
{
    // With the cipher off the stream does not advance. The copy is skipped when working in place,
    // and memmove allows the buffers to overlap.
    if (m_on)
        m_send.Apply(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), length);
    else if (in != out && length > 0)
        std::memmove(out, in, length);
}

void CLinkCipher::DecipherReceive(const void* in, void* out, std::size_t length)
{
    if (m_on)
        m_receive.Apply(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out),
                        length);
    else if (in != out && length > 0)
        std::memmove(out, in, length);
}
