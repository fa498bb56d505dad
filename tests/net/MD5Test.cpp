/*
 * Checks CMD5 digests against known values, then checks that a message fed in pieces through
 * Update and Final gives the digest that Of gives in one call. The last tests pin the text form
 * made by DigestText, which writes a byte below 0x10 as one digit. Hex writes two digits for each
 * byte, so the two forms differ whenever such a byte occurs.
 */
#include "net/MD5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const CMD5::Digest& digest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

} // namespace

// The test suite of RFC 1321, appendix A.5.
TEST(MD5, Rfc1321TestSuite)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(CMD5::Of(c.message)), c.digest) << '"' << c.message << '"';
}

// Lengths around the padding boundaries (55/56/63/64 bytes) and a long
// message, against digests from an independent implementation.
TEST(MD5, PaddingBoundaries)
{
    struct Case {
        std::size_t length;
        const char* digest;
    };
    // MD5 padding adds one byte and an eight-byte length. 55 + 1 + 8 = 64 still fits one block,
    // while 56 bytes need a second one.
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
        {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(CMD5::Of(std::string(c.length, 'a'))), c.digest) << c.length;
}

TEST(MD5, UpdateInOddPiecesEqualsOneShot)
{
    std::string message;
    // 131 is odd, so all 256 byte values occur before the sequence repeats. 5000 bytes are 78
    // blocks of 64 and 8 bytes over.
    for (int n = 0; n < 5000; ++n)
        message += static_cast<char>((n * 131 + 7) & 0xFF);
    const CMD5::Digest expected = CMD5::Of(message);

    for (std::size_t piece : {1u, 3u, 7u, 63u, 65u, 129u, 1000u}) {
        CMD5 md5;
        for (std::size_t at = 0; at < message.size(); at += piece)
            md5.Update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(md5.Final(), expected) << "pieces of " << piece;
    }
    // Irregular piece sizes, and reuse of the object after Final.
    CMD5 md5;
    // Bytes or state left over from this digest would change the one computed next.
    md5.Update("xyz");
    (void)md5.Final();
    std::size_t at = 0;
    // The sizes run 0, 5, 40, 91, 60, 37 and so on, so an empty Update comes first.
    for (std::size_t piece = 0; at < message.size(); piece = (piece * 7 + 5) % 97) {
        std::size_t take = std::min(piece, message.size() - at);
        md5.Update(message.data() + at, take);
        at += take;
    }
    EXPECT_EQ(md5.Final(), expected);
}

TEST(MD5, DigestTextDropsLeadingZeros)
{
    CMD5::Digest digest{};
    // These five bytes give "a", "ff", "0", "10" and "1".
    digest[0] = 0x0A;
    digest[1] = 0xFF;
    digest[2] = 0x00;
    digest[3] = 0x10;
    digest[4] = 0x01;
    // Bytes 5..15 are zero and give "0" each.
    EXPECT_EQ(CMD5::DigestText(digest), "aff0101" + std::string(11, '0'));
}

TEST(MD5, DigestTextOfString)
{
    // d4 1d 8c d9 8f 00 b2 04 e9 80 09 98 ec f8 42 7e
    EXPECT_EQ(CMD5::DigestTextOf(""), "d41d8cd98f0b24e980998ecf8427e");
    // 90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72
    EXPECT_EQ(CMD5::DigestTextOf("abc"), "90150983cd24fb0d6963f7d28e17f72");
}
