// Small benchmark driver: times a piece of work and its baseline in the same
// run and prints both rates with their ratio, so figures compare across
// machines.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// The shortest of runs timings (each from one(), 0 for a failed run): other
// work on the machine only ever slows a run down. 0 when every run failed.
inline double Best(int runs, const std::function<double()>& one)
{
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        double t = one();
        if (t > 0 && (best == 0 || t < best))
            best = t;
    }
    return best;
}

inline double Rate(double units, double seconds) { return seconds > 0 ? units / seconds : 0; }

// Prints "<name> <value> <unit>  <baseline> <value> <unit>  ratio <r>" for
// figures already worked out (rates, bytes, CPU shares).
inline void PrintRatio(const std::string& name, double value, const std::string& unit, const std::string& baseline,
                       double baseValue)
{
    double ratio = baseValue > 0 ? value / baseValue : 0;
    std::printf("%-56s %12.1f %s  %-10s %12.1f %s  ratio %.2f\n", name.c_str(), value, unit.c_str(),
                baseline.c_str(), baseValue, unit.c_str(), ratio);
    std::fflush(stdout);
}

// The resident memory of a process ("self" or a process id), in KiB.
inline long ResidentKiB(const std::string& process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

} // namespace bench
