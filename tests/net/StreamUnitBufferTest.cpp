// The unit buffer of stream parsers: bytes held until a unit is whole,
// capacity as a bound, and skips that span what is held and what is to come.
#include "net/StreamUnitBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Held(const CStreamUnitBuffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Size()); }

TEST(StreamUnitBuffer, HoldsWhatFitsAndDropsWhatIsConsumed)
{
    CStreamUnitBuffer b(8);
    EXPECT_TRUE(b.Append("abc", 3));
    EXPECT_TRUE(b.Has(3));
    EXPECT_FALSE(b.Has(4));
    EXPECT_TRUE(b.Append("defgh", 5));
    EXPECT_TRUE(b.Full());
    EXPECT_FALSE(b.Append("i", 1)); // the capacity is a bound
    EXPECT_EQ(Held(b), "abcdefgh");
    b.Consume(3);
    EXPECT_EQ(Held(b), "defgh");
    b.Consume(100);
    EXPECT_EQ(b.Size(), 0u);
}

TEST(StreamUnitBuffer, ASkipCoversHeldBytesAndThoseStillToCome)
{
    CStreamUnitBuffer b(16);
    b.Append("ab", 2);
    b.Skip(5); // two held, three to come
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.SkipPending(), 3u);
    b.Append("cd", 2);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.SkipPending(), 1u);
    b.Append("efgh", 4);
    EXPECT_EQ(b.SkipPending(), 0u);
    EXPECT_EQ(Held(b), "fgh");
}

} // namespace
