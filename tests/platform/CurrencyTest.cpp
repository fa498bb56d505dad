/*
 * Checks fixed-point money held as a signed 64-bit count of ten-thousandths, together with a
 * valid, invalid or null status. The tests cover truncating arithmetic, overflow, the split into
 * two 32-bit halves, text conversion and comparison. Errors travel in the value's status instead
 * of being thrown, so a test looks at the status or validity where a calculation may fail. A local
 * helper combines the operators into a usage charge.
 */
#include "platform/Currency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using px::Currency;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The charge of one counter as the account balance computes it: usage in
// ten-thousandths (floating point, truncated), then rate x usage / 10000 on
// the count.
Currency Charge(Currency rate, std::uint32_t counter, double unit)
{
    // Multiplying by 10000.0 makes the product a double, so a large counter does not wrap at 32
    // bits. For 1800 with unit 3600 the usage is 5000.
    auto usage = static_cast<std::int64_t>(counter * 10000.0 / unit);
    // The multiplication must come first: -12345 * 2 is -24690, and dividing by 10000 gives -2.
    // Dividing the rate first would lose its fraction.
    return rate * usage / 10000;
}

} // namespace

TEST(Currency, ChargesTruncateTowardZero)
{
    struct Case {
        std::int64_t rate;
        std::uint32_t counter;
        double unit;
        std::int64_t charge;
    } cases[] = {
        {25000, 1048576, 1048576.0, 25000},  // 1 MB at 2.5000 per MB
        {10000, 1800, 3600.0, 5000},         // half an hour at 1.0000 per hour
        {10000, 1, 3600.0, 2},               // 2.77.. ten-thousandths of an hour
        {12345, 100, 3600.0, 341},           // 12345 * 277 / 10000 = 341.9..
        {-10000, 1800, 3600.0, -5000},       // a negative rate gives a credit
        {-12345, 1, 3600.0, -2},             // -12345 * 2 / 10000 = -2.469 (not -3)
        {0, 0xFFFFFFFFu, 1048576.0, 0},
        {10000, 0xFFFFFFFFu, 3600.0, 11930464708}, // usage beyond 32 bits
    };
    for (const Case& c : cases) {
        Currency charge = Charge(Currency::FromCount(c.rate), c.counter, c.unit);
        ASSERT_TRUE(charge.IsValid());
        EXPECT_EQ(charge.GetCount(), c.charge) << c.rate << " " << c.counter;
    }
    EXPECT_EQ(Charge(Currency::FromCount(25000), 1048576, 1048576.0).Format(), "2.5000");
    EXPECT_EQ(Charge(Currency::FromCount(10000), 1800, 3600.0).Format(), "0.5000");
    // Truncation is toward zero, not down.
    EXPECT_EQ((Currency::FromCount(-7) / 2).GetCount(), -3);
    EXPECT_EQ((Currency::FromCount(7) / -2).GetCount(), -3);
    // The product is -37035, and a tenth of it, -3703.5, loses its fraction toward zero.
    EXPECT_EQ((Currency::FromCount(-12345) * 3 / 10).GetCount(), -3703);
    EXPECT_EQ(Currency::FromCount(-15000).Units(), -1);
    EXPECT_EQ(Currency::FromCount(-9999).Units(), 0);
}

TEST(Currency, BalanceAfterChargesIsTheOpeningBalanceLessThem)
{
    Currency opening = Currency::FromUnits(10);
    Currency charges = Charge(Currency::FromCount(25000), 1048576, 1048576.0) +
                       Charge(Currency::FromCount(10000), 1800, 3600.0);
    // In whole amounts, 10 less the sum of 2.5 and 0.5.
    EXPECT_EQ((opening - charges).Format(), "7.0000");
}

TEST(Currency, OverflowAndDivisionByZeroGiveInvalid)
{
    const Currency max = Currency::FromCount(kMax);
    const Currency min = Currency::FromCount(kMin);
    const Currency one = Currency::FromCount(1);
    // Each expression leaves the 64-bit range or divides by zero. Negating the minimum fails
    // because its magnitude is one more than the maximum. The last FromUnits fits before its
    // fraction is added: 922337203685477 units leave room for 5807 ten-thousandths, not 10000.
    const Currency results[] = {
        max + one,
        min - one,
        min + Currency::FromCount(-1),
        max - Currency::FromCount(-1),
        -min,
        min / -1,
        one / 0,
        max * 2,
        min * -1,
        Currency::FromCount(kMax / 3 + 1) * 3,
        Currency::FromUnits(kMax / 10000 + 1),
        Currency::FromUnits(kMax / 10000, 10000),
    };
    for (const Currency& r : results) {
        EXPECT_EQ(r.GetStatus(), Currency::invalid);
        EXPECT_EQ(r.Format(), "Invalid Currency");
    }
    // The edges themselves are fine.
    EXPECT_TRUE((max - one + one).IsValid());
    EXPECT_EQ((min / 1).GetCount(), kMin);
    EXPECT_EQ((-max).GetCount(), -kMax);
    // The two extremes differ in magnitude by one, so their sum is representable even though
    // neither can be moved further outward.
    EXPECT_EQ((min + max).GetCount(), -1);
}

TEST(Currency, NullBeatsInvalidInArithmetic)
{
    Currency null;
    null.SetStatus(Currency::null);
    Currency bad = Currency::FromCount(1) / 0;
    Currency good = Currency::FromCount(5);
    // Both operand orders are tested, since null has to win whichever side it is on.
    EXPECT_EQ((null + bad).GetStatus(), Currency::null);
    EXPECT_EQ((bad + null).GetStatus(), Currency::null);
    EXPECT_EQ((bad + good).GetStatus(), Currency::invalid);
    EXPECT_EQ((good - bad).GetStatus(), Currency::invalid);
    EXPECT_EQ((null * 3).GetStatus(), Currency::null);
    EXPECT_EQ((bad / 3).GetStatus(), Currency::invalid);
    EXPECT_EQ((-null).GetStatus(), Currency::null);
    EXPECT_EQ(null.Format(), "");
    // Invalid stays invalid: a later valid operation does not repair it.
    Currency sum = bad;
    sum += good;
    EXPECT_FALSE(sum.IsValid());
}

TEST(Currency, HalvesAreTheTwosComplementOfTheCount)
{
    // The high half is signed and the low half is not. For -15000 the 64-bit pattern is FFFFFFFF
    // FFFFC568, so hi is -1 and lo is 0xFFFFC568. The row 0x100000000 is the first count that
    // needs the high half.
    struct Case {
        std::int64_t count;
        std::int32_t hi;
        std::uint32_t lo;
    } cases[] = {
        {0, 0, 0},
        {25000, 0, 25000},
        {-15000, -1, 0xFFFFC568u},
        {-1, -1, 0xFFFFFFFFu},
        {0x100000000LL, 1, 0},
        {kMax, 0x7FFFFFFF, 0xFFFFFFFFu},
        {kMin, std::numeric_limits<std::int32_t>::min(), 0},
    };
    for (const Case& c : cases) {
        Currency v = Currency::FromCount(c.count);
        EXPECT_EQ(v.Hi(), c.hi) << c.count;
        EXPECT_EQ(v.Lo(), c.lo) << c.count;
        // The registry stores both as unsigned DWORDs.
        EXPECT_EQ(Currency::FromHalves(static_cast<std::uint32_t>(v.Hi()), v.Lo()).GetCount(), c.count);
        // A leading 0 marks a valid value, so status and halves together must rebuild an equal
        // Currency.
        EXPECT_EQ(Currency::FromParts(0, v.Hi(), v.Lo()), v);
    }
    EXPECT_EQ(Currency::FromHalves(0xFFFFFFFFu, 0xFFFFC568u).Format(), "-1.5000");
    // Status 2 means null. Status 1 and the unlisted 9 both come back as invalid, so an unknown
    // status is not taken for a usable amount.
    EXPECT_EQ(Currency::FromParts(2, 0, 5).GetStatus(), Currency::null);
    EXPECT_EQ(Currency::FromParts(1, 0, 5).GetStatus(), Currency::invalid);
    EXPECT_EQ(Currency::FromParts(9, 0, 5).GetStatus(), Currency::invalid);
}

TEST(Currency, TextFormHasFourDecimals)
{
    // -1 and -5000 have a whole part of zero, where the minus sign has to be kept separately. The
    // last row has no positive counterpart in 64 bits. Each text is also parsed back to the same
    // count.
    struct Case {
        std::int64_t count;
        const char* text;
    } cases[] = {
        {0, "0.0000"},
        {25000, "2.5000"},
        {-15000, "-1.5000"},
        {-1, "-0.0001"},
        {-5000, "-0.5000"},
        {123456789, "12345.6789"},
        {kMax, "922337203685477.5807"},
        {kMin, "-922337203685477.5808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Currency::FromCount(c.count).Format(), c.text);
        auto parsed = Currency::Parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->GetCount(), c.count) << c.text;
    }
}

TEST(Currency, ParseAcceptsShortFormsAndRejectsTheRest)
{
    // Blanks around the number, a sign, leading zeros and a missing whole or fractional part are
    // accepted; .0001 is a count of 1.
    struct Good {
        const char* text;
        std::int64_t count;
    } good[] = {
        {"2.5", 25000}, {"2", 20000},   {" +3 ", 30000}, {"-.5", -5000},
        {".0001", 1},   {"7.", 70000},  {"\t-0\t", 0},  {"00012.30", 123000},
    };
    for (const Good& g : good) {
        auto parsed = Currency::Parse(g.text);
        ASSERT_TRUE(parsed.has_value()) << g.text;
        EXPECT_EQ(parsed->GetCount(), g.count) << g.text;
    }
    // A fifth decimal is refused, not rounded. The two long decimals are one ten-thousandth beyond
    // the positive and negative limits.
    const char* bad[] = {
        "", " ", "-", "+", ".", "1.23456", "1,5", "1.2.3", "abc", "1e3", "--1", "1 2",
        "0x10", "922337203685477.5808", "-922337203685477.5809", "99999999999999999999",
    };
    for (const char* b : bad)
        EXPECT_FALSE(Currency::Parse(b).has_value()) << b;
}

TEST(Currency, ComparisonNeedsValidValues)
{
    Currency a = Currency::FromCount(-15000);
    Currency b = Currency::FromCount(25000);
    Currency bad = b / 0;
    EXPECT_LT(a, b);
    // The fraction carries its own sign: -1 * 10000 + -5000 is -15000.
    EXPECT_EQ(a, Currency::FromUnits(-1, -5000));
    // Both orderings are false when one side is invalid, so !(x < y) must not be read as x >= y.
    EXPECT_FALSE(bad < b);
    EXPECT_FALSE(bad >= b);
    EXPECT_NE(bad, b);
}
