// Helpers shared by the account tests: expected archive bytes built by hand,
// and archive round trips.
#pragma once

#include "platform/Archive.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace accounts_test {

// Little-endian bytes as the archive lays them out.
class Bytes {
public:
    Bytes& U16(std::uint16_t v)
    {
        b_.push_back(static_cast<std::uint8_t>(v));
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    Bytes& U32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A short text (< 255 bytes): one length byte, then the bytes.
    Bytes& Text(std::string_view s)
    {
        b_.push_back(static_cast<std::uint8_t>(s.size()));
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& Raw(std::string_view s)
    {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    // A currency: status, high half, low half.
    Bytes& Amount(std::int64_t count, std::uint32_t status = 0)
    {
        const auto u = static_cast<std::uint64_t>(count);
        return U32(status).U32(static_cast<std::uint32_t>(u >> 32)).U32(static_cast<std::uint32_t>(u));
    }
    const std::vector<std::uint8_t>& Get() const { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

// The plain Serialize output of an object.
template <class T>
std::vector<std::uint8_t> Store(const T& object)
{
    px::Archive ar = px::Archive::ForStoring();
    const_cast<T&>(object).Serialize(ar);
    return ar.TakeBytes();
}

// Loads bytes into object with its Serialize.
template <class T>
void Load(T& object, const std::vector<std::uint8_t>& bytes)
{
    px::Archive ar = px::Archive::ForLoading(bytes.data(), bytes.size());
    object.Serialize(ar);
}

inline std::string AsText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace accounts_test
