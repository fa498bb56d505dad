// Currency: a signed 64-bit count of ten-thousandths of a unit (four
// decimal places) together with a status.
//
// Arithmetic is exact on the count. Quotients truncate toward zero. Any
// result that does not fit in 64 bits (including INT64_MIN / -1 and its
// negation) and any division by zero gives the status invalid. An operand
// that is null makes the result null; otherwise an invalid operand makes
// it invalid.
//
// Text form: an optional "-", the whole units in decimal, ".", and exactly
// four decimals: "2.5000", "-1.5000", "0.0000", "-0.0001". No thousands
// separators and no locale.
//
// The registry keeps a currency as two 32-bit values, the high and low
// halves of the two's-complement count.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace px {

class Currency {
public:
    // The status as archives carry it (32 bits).
    enum Status : std::int32_t { valid = 0, invalid = 1, null = 2 };

    static constexpr std::int64_t kScale = 10000;

    // 0.0000, valid.
    constexpr Currency() = default;

    // A count of ten-thousandths.
    static constexpr Currency FromCount(std::int64_t count) { return Currency(count, valid); }
    // units * 10000 + fraction (fraction in ten-thousandths, carrying the same
    // sign as units for negative amounts: -1, -5000 is -1.5000); invalid on
    // overflow.
    static Currency FromUnits(std::int64_t units, std::int64_t fraction = 0);
    // From the registry's two halves.
    static constexpr Currency FromHalves(std::uint32_t hi, std::uint32_t lo)
    {
        return FromCount(static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo));
    }
    // Rebuilds a value read from an archive; an unknown status gives invalid.
    static Currency FromParts(std::int32_t status, std::int32_t hi, std::uint32_t lo);
    // The text form above, with optional surrounding blanks and an optional
    // "+"; the decimals may be fewer than four or absent ("2", "2.5"). More
    // than four decimals, any other character, or an amount beyond 64 bits
    // give nullopt.
    static std::optional<Currency> Parse(const std::string& text);

    constexpr std::int64_t GetCount() const { return count_; }
    constexpr std::int32_t Hi() const
    {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count_) >> 32));
    }
    constexpr std::uint32_t Lo() const
    {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(count_) & 0xFFFFFFFFu);
    }
    // Whole units, truncated toward zero, the sign kept.
    constexpr std::int64_t Units() const { return count_ / kScale; }

    constexpr Status GetStatus() const { return status_; }
    void SetStatus(Status status) { status_ = status; }
    constexpr bool IsValid() const { return status_ == valid; }

    // The text form; "" for null, "Invalid Currency" for invalid.
    std::string Format() const;

    Currency operator+(const Currency& other) const;
    Currency operator-(const Currency& other) const;
    Currency operator-() const;
    // Count times an integer; count divided by an integer (toward zero).
    Currency operator*(std::int64_t factor) const;
    Currency operator/(std::int64_t divisor) const;
    Currency& operator+=(const Currency& other) { return *this = *this + other; }
    Currency& operator-=(const Currency& other) { return *this = *this - other; }
    Currency& operator*=(std::int64_t factor) { return *this = *this * factor; }
    Currency& operator/=(std::int64_t divisor) { return *this = *this / divisor; }

    // Same status and, when valid, the same count.
    bool operator==(const Currency& other) const;
    // By count when both are valid; unordered otherwise.
    std::partial_ordering operator<=>(const Currency& other) const;

private:
    constexpr Currency(std::int64_t count, Status status) : count_(count), status_(status) {}
    // Null wins over invalid; nullopt when both are valid.
    static std::optional<Currency> Propagate(const Currency& a, const Currency& b);
    static Currency Invalid() { return Currency(0, invalid); }

    std::int64_t count_ = 0;
    Status status_ = valid;
};

} // namespace px
