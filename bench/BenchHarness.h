// Small benchmark driver: times a piece of work and its baseline in the same
// run and prints both rates with their ratio, so figures compare across
// machines.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace bench {

// Runs `work` once and returns the elapsed seconds.
inline double TimeSeconds(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// Prints "<name>: <rate> <unit>/s (baseline <rate> <unit>/s, ratio <r>)".
// `units` is the amount of work both runs did (operations, bytes ...).
inline void Report(const std::string& name, double units, const std::string& unit,
                   double seconds, double baselineSeconds)
{
    double rate = seconds > 0 ? units / seconds : 0;
    double baseRate = baselineSeconds > 0 ? units / baselineSeconds : 0;
    double ratio = baseRate > 0 ? rate / baseRate : 0;
    std::printf("%-48s %14.1f %s/s  baseline %14.1f %s/s  ratio %.4f\n", name.c_str(), rate,
                unit.c_str(), baseRate, unit.c_str(), ratio);
    std::fflush(stdout);
}

// Prints a plain figure that has no baseline (memory per session, ...).
inline void ReportValue(const std::string& name, double value, const std::string& unit)
{
    std::printf("%-48s %14.1f %s\n", name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

} // namespace bench
