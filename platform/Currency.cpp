/*
 * Computes on a signed 64-bit count of ten-thousandths and turns arithmetic overflow into the
 * invalid status instead of a wrapped number. Sums and differences first let Propagate settle
 * operands that are not valid, then use the compiler's checked arithmetic; products and quotients
 * take a plain integer and test the one status themselves. Parse and Format work on integers
 * throughout, so no binary rounding enters.
 */
#include "platform/Currency.h"

#include <limits>

namespace px {

// A null or invalid result is built afresh with count 0, so no operand's count carries over into
// it.
std::optional<Currency> Currency::Propagate(const Currency& a, const Currency& b)
{
    if (a.status_ == null || b.status_ == null)
        return Currency(0, null);
    if (a.status_ != valid || b.status_ != valid)
        return Invalid();
    return std::nullopt;
}

Currency Currency::FromUnits(std::int64_t units, std::int64_t fraction)
{
    std::int64_t scaled;
    std::int64_t count;
    // Scaling and addition are checked separately. Units 2 and fraction 5000 give 20000, then
    // 25000, which is 2.5000.
    if (__builtin_mul_overflow(units, kScale, &scaled) ||
        __builtin_add_overflow(scaled, fraction, &count))
        return Invalid();
    return FromCount(count);
}

Currency Currency::FromParts(std::int32_t status, std::int32_t hi, std::uint32_t lo)
{
    // The halves are kept even when the status is not valid, so Hi and Lo still return what was
    // read.
    Currency result = FromHalves(static_cast<std::uint32_t>(hi), lo);
    if (status == null)
        result.status_ = null;
    else if (status != valid)
        result.status_ = invalid;
    return result;
}

std::optional<Currency> Currency::Parse(const std::string& text)
{
    std::size_t pos = 0;
    std::size_t end = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (pos < end && blank(text[pos]))
        ++pos;
    while (end > pos && blank(text[end - 1]))
        --end;

    bool negative = false;
    if (pos < end && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulate the magnitude as a negative number so that INT64_MIN
    // (-922337203685477.5808) parses.
    std::int64_t acc = 0;
    // One digit on either side of the point is enough: ".5" and "2." parse, "." and "-" do not.
    bool digits = false;
    for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        digits = true;
        if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, text[pos] - '0', &acc))
            return std::nullopt;
    }
    int decimals = 0;
    if (pos < end && text[pos] == '.') {
        ++pos;
        for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            if (++decimals > 4)
                return std::nullopt;
            digits = true;
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, text[pos] - '0', &acc))
                return std::nullopt;
        }
    }
    if (!digits || pos != end)
        return std::nullopt;
    // Supplies the decimals left out: "2.5" arrives as -25 with one decimal, and three more steps
    // make it -25000.
    for (; decimals < 4; ++decimals)
        if (__builtin_mul_overflow(acc, 10, &acc))
            return std::nullopt;
    if (!negative) {
        // The magnitude 2^63 exists only as a negative count, so without the minus sign it is out
        // of range.
        if (acc == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        acc = -acc;
    }
    return FromCount(acc);
}

std::string Currency::Format() const
{
    if (status_ == null)
        return {};
    if (status_ != valid)
        return "Invalid Currency";
    // Work on the magnitude as unsigned: -INT64_MIN does not fit in 64 signed bits.
    const bool negative = count_ < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(count_) : static_cast<std::uint64_t>(count_);
    std::string fraction = std::to_string(magnitude % kScale);
    // Keeps the leading zeros: count -5 has the remainder "5", padded to "0005", and prints as
    // "-0.0005".
    fraction.insert(0, 4 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / kScale) + "." + fraction;
}

Currency Currency::operator+(const Currency& other) const
{
    if (auto special = Propagate(*this, other))
        return *special;
    std::int64_t sum;
    if (__builtin_add_overflow(count_, other.count_, &sum))
        return Invalid();
    return FromCount(sum);
}

Currency Currency::operator-(const Currency& other) const
{
    if (auto special = Propagate(*this, other))
        return *special;
    std::int64_t difference;
    if (__builtin_sub_overflow(count_, other.count_, &difference))
        return Invalid();
    return FromCount(difference);
}

Currency Currency::operator-() const
{
    // Subtracting from zero brings the status rules and the overflow check along: null stays null,
    // INT64_MIN becomes invalid.
    return Currency() - *this;
}

Currency Currency::operator*(std::int64_t factor) const
{
    if (status_ != valid)
        return Currency(0, status_ == null ? null : invalid);
    std::int64_t product;
    if (__builtin_mul_overflow(count_, factor, &product))
        return Invalid();
    return FromCount(product);
}

Currency Currency::operator/(std::int64_t divisor) const
{
    if (status_ != valid)
        return Currency(0, status_ == null ? null : invalid);
    // Both cases are undefined for integer division in C++, so they must be caught before it.
    if (divisor == 0 || (divisor == -1 && count_ == std::numeric_limits<std::int64_t>::min()))
        return Invalid();
    return FromCount(count_ / divisor);
}

bool Currency::operator==(const Currency& other) const
{
    if (status_ != other.status_)
        return false;
    return status_ != valid || count_ == other.count_;
}

std::partial_ordering Currency::operator<=>(const Currency& other) const
{
    // Two null values are equal under == yet unordered here, so <= and >= between them are false.
    if (status_ != valid || other.status_ != valid)
        return std::partial_ordering::unordered;
    return count_ <=> other.count_;
}

} // namespace px
