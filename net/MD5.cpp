/*
 * Computes MD5 over input that may arrive in pieces. Update cuts the stream into 64-byte blocks
 * and holds back an incomplete tail, Transform folds each block into the four state words, and
 * Final pads the tail, writes out the state and resets. Between calls m_buffered stays in 0 to 63,
 * which the padding arithmetic depends on. The constructor resets, so a new object can take Update
 * at once.
 */
#include "net/MD5.h"

#include <cstring>

namespace {

inline std::uint32_t RotateLeft(std::uint32_t x, int n)
{
    // n must lie in 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
    return (x << n) | (x >> (32 - n));
}

inline std::uint32_t LoadLE32(const std::uint8_t* p)
{
    // Assembling the word byte by byte gives the same result on any host byte order and needs no
    // alignment of p.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline void StoreLE32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// Per-step shift amounts and sine-derived constants of RFC 1321, section 3.4.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

} // namespace

void CMD5::Reset()
{
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_length = 0;
    m_buffered = 0;
}

void CMD5::Transform(const std::uint8_t block[64])
{
    std::uint32_t x[16];
    for (int n = 0; n < 16; ++n)
        x[n] = LoadLE32(block + 4 * n);

    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    // Four rounds of 16 steps. Masking with 15 takes the word index modulo 16, and the odd
    // multipliers 5, 3 and 7 make each round use every word once: steps 16, 17 and 18 read words
    // 1, 6 and 11.
    for (int n = 0; n < 64; ++n) {
        std::uint32_t f;
        int g;
        if (n < 16) {
            f = (b & c) | (~b & d);
            g = n;
        } else if (n < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * n + 1) & 15;
        } else if (n < 48) {
            f = b ^ c ^ d;
            g = (3 * n + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * n) & 15;
        }
        // The sums are meant to wrap modulo 2^32. This is computed before the shuffle below, which
        // overwrites a.
        std::uint32_t rotated = RotateLeft(a + f + kSine[n] + x[g], kShift[n]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding to the old state, rather than replacing it, chains each block to those before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

void CMD5::Update(const void* data, std::size_t length)
{
    const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
    m_length += length;

    // Tops up a held tail first, to keep the bytes in order. With 60 held and 10 added, 4 complete
    // the block and the other 6 are held below.
    if (m_buffered > 0) {
        std::size_t take = 64 - m_buffered;
        if (take > length)
            take = length;
        std::memcpy(m_buffer + m_buffered, in, take);
        m_buffered += take;
        in += take;
        length -= take;
        if (m_buffered < 64)
            return;
        Transform(m_buffer);
        m_buffered = 0;
    }
    // Whole blocks are digested straight from the input, without a copy.
    while (length >= 64) {
        Transform(in);
        in += 64;
        length -= 64;
    }
    if (length > 0) {
        // The buffer is empty by now and fewer than 64 bytes remain, so they fit at its start.
        std::memcpy(m_buffer, in, length);
        m_buffered = length;
    }
}

CMD5::Digest CMD5::Final()
{
    // Padding: a 1 bit, zeros up to 56 mod 64, then the bit length little-endian.
    std::uint64_t bits = m_length * 8;
    static const std::uint8_t kPad[64] = {0x80};
    // Leaves exactly 8 bytes free in the last block: 3 held take 53 (total 56), while 60 held take
    // 60 (total 120, one block more). The result is 1 to 64, so kPad is long enough.
    std::size_t padLength = (m_buffered < 56) ? 56 - m_buffered : 120 - m_buffered;
    // Update also counts the padding in m_length, which is why the bit count was taken beforehand.
    Update(kPad, padLength);
    std::uint8_t lengthBytes[8];
    StoreLE32(lengthBytes, std::uint32_t(bits));
    StoreLE32(lengthBytes + 4, std::uint32_t(bits >> 32));
    Update(lengthBytes, 8);

    Digest digest;
    for (int n = 0; n < 4; ++n)
        StoreLE32(digest.data() + 4 * n, m_state[n]);
    Reset();
    return digest;
}

CMD5::Digest CMD5::Of(std::string_view text)
{
    CMD5 md5;
    md5.Update(text);
    return md5.Final();
}

std::string CMD5::DigestText(const Digest& digest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // An upper bound: bytes below 16 give one character, so the text has 16 to 32.
    text.reserve(2 * kDigestSize);
    for (std::uint8_t byte : digest) {
        if (byte >= 16)
            text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string CMD5::DigestTextOf(std::string_view text)
{
    return DigestText(Of(text));
}
