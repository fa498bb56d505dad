/*
 * Checks the stream cipher that protects a link after its login. CLinkCipherStream is RC4 with a
 * starting permutation of its own in place of the identity; CLinkCipher keys one stream for
 * sending and one for receiving from the challenge, user, password and role. The tests go from the
 * permutation through fixed keystreams and key derivation to two ends talking to each other. Both
 * ends need the same three values and opposite roles, and must handle the same bytes in the same
 * order, since each byte moves the stream on; how the bytes are cut into calls makes no
 * difference.
 */
#include "net/LinkCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Gives repeatable bytes: the same length and seed yield the same data. Bits 16 to 23 are taken
// because the lowest bits of such a generator repeat after very short cycles.
std::vector<std::uint8_t> Pattern(std::size_t length, unsigned seed)
{
    std::vector<std::uint8_t> data(length);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : data) {
        x = x * 1103515245u + 12345u;
        byte = std::uint8_t(x >> 16);
    }
    return data;
}

// Passes data through `apply` in pieces of irregular sizes.
template <typename Apply>
void InPieces(std::vector<std::uint8_t>& data, unsigned seed, Apply apply)
{
    std::size_t at = 0;
    std::size_t piece = seed;
    while (at < data.size()) {
        // Lengths run from 0 to 299; seed 0 gives 17, 244, 81. A length of 193 is followed by 0,
        // which takes nothing but leads on to 17, so the loop cannot stall.
        piece = (piece * 31 + 17) % 300;
        std::size_t take = std::min(piece, data.size() - at);
        apply(data.data() + at, take);
        at += take;
    }
}

// A client and a server after the same successful login.
struct LinkPair {
    CLinkCipher client;
    CLinkCipher server;
    // Same three values, opposite roles: the key one end sends with is then the key the other
    // receives with.
    LinkPair(const char* challenge, const char* user, const char* password)
    {
        client.Start(CLinkCipher::Role::Client, challenge, user, password);
        server.Start(CLinkCipher::Role::Server, challenge, user, password);
    }
};

} // namespace

TEST(LinkCipher, StartingPermutationIsAPermutation)
{
    // With all 256 counts equal to 1, no value is missing or doubled. RC4 only swaps entries, so a
    // doubled value would stay in the state for the whole stream.
    std::array<int, 256> seen{};
    for (std::uint8_t value : CLinkCipher::kStartingPermutation)
        ++seen[value];
    for (int count : seen)
        EXPECT_EQ(count, 1);
    // Not the identity, or the cipher would be plain RC4.
    EXPECT_FALSE(std::is_sorted(std::begin(CLinkCipher::kStartingPermutation),
                                std::end(CLinkCipher::kStartingPermutation)));
}

// From the identity the schedule must be plain RC4: RFC 6229, 128-bit key
// 0x0102..10, keystream offset 0.
TEST(LinkCipher, ScheduleFromIdentityIsRc4)
{
    std::uint8_t identity[256];
    for (int n = 0; n < 256; ++n)
        identity[n] = std::uint8_t(n);
    std::uint8_t key[16];
    for (int n = 0; n < 16; ++n)
        key[n] = std::uint8_t(n + 1);
    CLinkCipherStream stream;
    stream.Key(key, identity);
    std::uint8_t keystream[16] = {};
    // The cipher XORs, so zero bytes come out as the keystream itself.
    stream.Apply(keystream, sizeof keystream);
    const std::uint8_t expected[16] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                                       0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
    EXPECT_EQ(0, std::memcmp(keystream, expected, 16));
}

// Pins the link's own keystream, so a change of the starting permutation,
// the key schedule or the key derivation is caught: such a change would
// break every link with an unchanged peer.
TEST(LinkCipher, KnownAnswers)
{
    std::uint8_t key[16];
    for (int n = 0; n < 16; ++n)
        key[n] = std::uint8_t(n + 1);
    CLinkCipherStream stream;
    // Without a second argument the link's own starting permutation applies, which is why the same
    // key gives other bytes than in the RC4 test above.
    stream.Key(key);
    std::uint8_t keystream[16] = {};
    stream.Apply(keystream, sizeof keystream);
    const std::uint8_t expected[16] = {0xec, 0x83, 0xe2, 0x4f, 0x81, 0x82, 0xdb, 0xdd,
                                       0x27, 0x89, 0x51, 0x44, 0x78, 0xcd, 0x91, 0x88};
    EXPECT_EQ(0, std::memcmp(keystream, expected, 16));

    // Client send key = MD5("1234567" "admin" "secret") = 4e077678eba38347328124510c999197.
    const CMD5::Digest sendKey = CLinkCipher::SendKey(CLinkCipher::Role::Client, "1234567",
                                                      "admin", "secret");
    // DigestText writes a byte below 0x10 with one digit: 07 becomes "7" and 0c becomes "c", so
    // this text has 30 characters and not 32. Digest texts therefore vary in length, and code that
    // handles them cannot count on 32.
    EXPECT_EQ(CMD5::DigestText(sendKey), "4e77678eba3834732812451c999197");
    CLinkCipher client;
    client.Start(CLinkCipher::Role::Client, "1234567", "admin", "secret");
    std::uint8_t sent[16] = {};
    client.EncipherSend(sent, sizeof sent);
    const std::uint8_t expectedSent[16] = {0x54, 0x58, 0x66, 0x77, 0xb6, 0xc1, 0x24, 0xc5,
                                           0x89, 0x1d, 0x7c, 0x62, 0x47, 0xaa, 0x1d, 0x08};
    EXPECT_EQ(0, std::memcmp(sent, expectedSent, 16));
}

TEST(LinkCipher, KeysAreMirroredBetweenRoles)
{
    using Role = CLinkCipher::Role;
    EXPECT_EQ(CLinkCipher::SendKey(Role::Client, "42", "bob", "pw"),
              CLinkCipher::ReceiveKey(Role::Server, "42", "bob", "pw"));
    EXPECT_EQ(CLinkCipher::ReceiveKey(Role::Client, "42", "bob", "pw"),
              CLinkCipher::SendKey(Role::Server, "42", "bob", "pw"));
    // The server sends with challenge, password, user and receives with challenge, user, password.
    // The order of the last two is all that tells the keys apart.
    EXPECT_EQ(CLinkCipher::SendKey(Role::Server, "42", "bob", "pw"), CMD5::Of("42pwbob"));
    EXPECT_EQ(CLinkCipher::ReceiveKey(Role::Server, "42", "bob", "pw"), CMD5::Of("42bobpw"));
    // The two directions use different keys.
    EXPECT_NE(CLinkCipher::SendKey(Role::Client, "42", "bob", "pw"),
              CLinkCipher::ReceiveKey(Role::Client, "42", "bob", "pw"));
}

TEST(LinkCipher, BothDirectionsAcrossArbitraryChunks)
{
    // Both ends are started once and run through all four rounds, so a position lost in one round
    // spoils the following ones too.
    LinkPair link("3141592653", "operator", "p4ss");
    // Interleave the directions; sender and receiver chunk differently.
    for (unsigned round = 0; round < 4; ++round) {
        const std::vector<std::uint8_t> up = Pattern(10000 + round, round);
        std::vector<std::uint8_t> wire = up;
        InPieces(wire, round,
                 [&](std::uint8_t* p, std::size_t n) { link.client.EncipherSend(p, n); });
        EXPECT_NE(wire, up);
        InPieces(wire, round + 11,
                 [&](std::uint8_t* p, std::size_t n) { link.server.DecipherReceive(p, n); });
        EXPECT_EQ(wire, up) << "client to server, round " << round;

        const std::vector<std::uint8_t> down = Pattern(7777, round + 100);
        std::vector<std::uint8_t> out(down.size());
        std::size_t at = 0;
        // Steps of 1, 4, 13, 40, 121, 364, 71 stay between 1 and 511, so the loop moves on each
        // time. This direction uses the overload with separate source and destination, and the
        // client deciphers everything in a single call.
        for (std::size_t piece = 1; at < down.size(); piece = piece * 3 % 511 + 1) {
            std::size_t take = std::min(piece, down.size() - at);
            link.server.EncipherSend(down.data() + at, out.data() + at, take);
            at += take;
        }
        std::vector<std::uint8_t> back(out.size());
        link.client.DecipherReceive(out.data(), back.data(), out.size());
        EXPECT_EQ(back, down) << "server to client, round " << round;
    }
}

TEST(LinkCipher, DifferentLoginGivesGarbage)
{
    struct Case {
        const char* challenge;
        const char* user;
        const char* password;
    };
    // Each entry differs from the real login in one value: the password, the challenge, then the
    // case of one letter in the user name.
    const Case others[] = {
        {"1001", "alice", "wrong"}, {"1002", "alice", "secret"}, {"1001", "Alice", "secret"}};
    const std::vector<std::uint8_t> clear = Pattern(4096, 5);
    for (const Case& other : others) {
        CLinkCipher client;
        client.Start(CLinkCipher::Role::Client, "1001", "alice", "secret");
        CLinkCipher server;
        server.Start(CLinkCipher::Role::Server, other.challenge, other.user, other.password);
        std::vector<std::uint8_t> data = clear;
        client.EncipherSend(data.data(), data.size());
        server.DecipherReceive(data.data(), data.size());
        std::size_t same = 0;
        for (std::size_t n = 0; n < data.size(); ++n)
            same += data[n] == clear[n];
        // Unrelated bytes agree about once in 256, so some 16 times in 4096. The limit of 64
        // leaves room for chance and is still far from a match.
        EXPECT_LT(same, 64u) << other.challenge << ' ' << other.user << ' ' << other.password;
    }
}

TEST(LinkCipher, OffPassesBytesUnchangedAndStopReturnsToClear)
{
    CLinkCipher cipher;
    EXPECT_FALSE(cipher.IsOn());
    const std::vector<std::uint8_t> clear = Pattern(100, 9);
    std::vector<std::uint8_t> out(clear.size());
    // While off, the copying overload must still copy; out would otherwise keep its zeros.
    cipher.EncipherSend(clear.data(), out.data(), out.size());
    EXPECT_EQ(out, clear);
    cipher.DecipherReceive(out.data(), out.size());
    EXPECT_EQ(out, clear);

    cipher.Start(CLinkCipher::Role::Client, "7", "u", "p");
    EXPECT_TRUE(cipher.IsOn());
    cipher.EncipherSend(out.data(), out.size());
    EXPECT_NE(out, clear);
    cipher.Stop();
    EXPECT_FALSE(cipher.IsOn());
    // Loads clear bytes again, since out holds enciphered ones by now.
    out = clear;
    cipher.EncipherSend(out.data(), out.size());
    EXPECT_EQ(out, clear);
}

// A new login restarts both streams from the beginning.
TEST(LinkCipher, RestartResetsStreams)
{
    CLinkCipher a;
    a.Start(CLinkCipher::Role::Server, "99", "u", "p");
    std::uint8_t first[32] = {};
    // Moves the stream on by 32 bytes, so equal output after the second Start shows that it went
    // back to the beginning and did not simply continue.
    a.EncipherSend(first, sizeof first);
    a.Start(CLinkCipher::Role::Server, "99", "u", "p");
    std::uint8_t again[32] = {};
    a.EncipherSend(again, sizeof again);
    EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
}
