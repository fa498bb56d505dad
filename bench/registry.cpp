// Registry value writes and reads per second, against the same values in a
// plain in-memory std::map, on a temporary machine directory.
#include "BenchHarness.h"
#include "BenchMachine.h"

#include "platform/Registry.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 2000;      // every registry write is one durable commit
constexpr int kReadRounds = 50;    // reads are cheap: more of them for a stable figure
constexpr int kBaselineRounds = 200;

volatile std::uint32_t g_sink;

} // namespace

int main()
{
    const std::string dir = bench::MakeMachineDirectory();
    if (dir.empty())
        return 1;
    setenv("PONTRIX_MACHINE", dir.c_str(), 1);
    px::Registry::Reopen();

    std::vector<std::string> names;
    for (int i = 0; i < kValues; ++i)
        names.push_back("Value" + std::to_string(i));

    px::RegKey key;
    if (px::RegKey::Root().Create("SOFTWARE\\Orlo Software\\Pontrix 2\\Bench", key) != px::ERROR_SUCCESS)
        return 1;

    // Baseline: the same names and numbers in a map, repeated for a measurable
    // time and scaled back to one round.
    std::map<std::string, std::uint32_t> map;
    double mapWrite = bench::TimeSeconds([&] {
                          for (int r = 0; r < kBaselineRounds; ++r)
                              for (int i = 0; i < kValues; ++i)
                                  map[names[static_cast<size_t>(i)]] = static_cast<std::uint32_t>(i + r);
                      }) / kBaselineRounds;
    double mapRead = bench::TimeSeconds([&] {
                         for (int r = 0; r < kBaselineRounds; ++r)
                             for (int i = 0; i < kValues; ++i)
                                 g_sink = map.find(names[static_cast<size_t>(i)])->second;
                     }) / kBaselineRounds * kReadRounds;

    int failures = 0;
    double regWrite = bench::TimeSeconds([&] {
        for (int i = 0; i < kValues; ++i)
            if (key.SetDWORD(names[static_cast<size_t>(i)], static_cast<std::uint32_t>(i)) != px::ERROR_SUCCESS)
                ++failures;
    });
    double regBatch = bench::TimeSeconds([&] {
        px::Registry::RunTransaction([&] {
            for (int i = 0; i < kValues; ++i)
                if (key.SetDWORD(names[static_cast<size_t>(i)], static_cast<std::uint32_t>(i + 1)) != px::ERROR_SUCCESS)
                    ++failures;
            return px::ERROR_SUCCESS;
        });
    });
    double regRead = bench::TimeSeconds([&] {
        for (int r = 0; r < kReadRounds; ++r)
            for (int i = 0; i < kValues; ++i) {
                std::uint32_t v = 0;
                if (key.QueryDWORD(names[static_cast<size_t>(i)], &v) != px::ERROR_SUCCESS)
                    ++failures;
                g_sink = v;
            }
    });

    bench::Report("registry value writes (one commit each)", kValues, "writes", regWrite, mapWrite);
    bench::Report("registry value writes (one transaction)", kValues, "writes", regBatch, mapWrite);
    bench::Report("registry value reads", double(kValues) * kReadRounds, "reads", regRead, mapRead);

    px::Registry::Reopen();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failures == 0 ? 0 : 1;
}
