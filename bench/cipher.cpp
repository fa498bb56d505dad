// Link cipher and MD5 throughput against a plain memcpy of the same data.
#include "BenchHarness.h"
#include "net/LinkCipher.h"
#include "net/MD5.h"

#include <cstdint>
#include <cstring>
#include <vector>

int main()
{
    const std::size_t size = std::size_t(256) << 20;
    std::vector<std::uint8_t> source(size);
    for (std::size_t n = 0; n < size; ++n)
        source[n] = std::uint8_t(n * 2654435761u >> 13);
    std::vector<std::uint8_t> target(size);

    // Touch the target once so the first timed run does not pay for page faults.
    std::memcpy(target.data(), source.data(), size);
    double copy = bench::TimeSeconds([&] { std::memcpy(target.data(), source.data(), size); });

    CLinkCipher cipher;
    cipher.Start(CLinkCipher::Role::Client, "2718281828", "operator", "secret");
    double whole =
        bench::TimeSeconds([&] { cipher.EncipherSend(source.data(), target.data(), size); });
    bench::Report("link cipher, 256 MiB buffer to buffer", double(size), "B", whole, copy);

    // The socket wrapper stages sends through an 8192-byte buffer.
    const std::size_t chunk = 8192;
    double chunked = bench::TimeSeconds([&] {
        for (std::size_t at = 0; at < size; at += chunk)
            cipher.EncipherSend(source.data() + at, target.data() + at, chunk);
    });
    bench::Report("link cipher, 8192-byte pieces", double(size), "B", chunked, copy);

    double inPlace = bench::TimeSeconds([&] { cipher.EncipherSend(target.data(), size); });
    bench::Report("link cipher, in place", double(size), "B", inPlace, copy);

    volatile std::uint8_t sink = 0;
    double md5 = bench::TimeSeconds([&] {
        CMD5 digest;
        digest.Update(source.data(), size);
        sink = digest.Final()[0];
    });
    (void)sink;
    bench::Report("MD5, 256 MiB", double(size), "B", md5, copy);
    return 0;
}
