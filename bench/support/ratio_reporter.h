#pragma once

// Console reporter that also keeps each benchmark's time and counters, so a program can print
// its ratios against the reference benchmarks after the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    /// `cpu_time` compares CPU time instead of wall time.
    /// Colours only on a terminal, so piped output can be read by scripts.
    explicit RatioReporter(bool cpu_time_ = false)
        : benchmark::ConsoleReporter{isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular},
          cpu_time{cpu_time_} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const std::string name = run.benchmark_name();
            times[name] = cpu_time ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            for (const auto& [key, counter] : run.counters) {
                counters[name][key] = counter.value;
            }
        }
    }

    /// Time of the benchmark `name`, or of the first run named `name/...` (its arguments and
    /// time unit); 0 when it did not run. A trailing '/' in `name` is ignored.
    double Time(const std::string& name) const {
        const std::string* run = Find(name);
        return run != nullptr ? times.at(*run) : 0;
    }

    /// Counter `key` of the benchmark `name` (found as in Time); 0 when absent.
    double Counter(const std::string& name, const std::string& key) const {
        const std::string* run = Find(name);
        if (run == nullptr) {
            return 0;
        }
        const auto it = counters.find(*run);
        if (it == counters.end()) {
            return 0;
        }
        const auto value = it->second.find(key);
        return value != it->second.end() ? value->second : 0;
    }

    /// Time of `a` over time of `b`; 0 when either did not run.
    double Ratio(const std::string& a, const std::string& b) const {
        const double x = Time(a);
        const double y = Time(b);
        return x > 0 && y > 0 ? x / y : 0;
    }

    /// Counter `key` of `a` over the same counter of `b`; 0 when either is absent.
    double CounterRatio(const std::string& a, const std::string& b, const std::string& key) const {
        const double x = Counter(a, key);
        const double y = Counter(b, key);
        return x > 0 && y > 0 ? x / y : 0;
    }

    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> counters;

private:
    const std::string* Find(std::string name) const {
        while (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        if (const auto it = times.find(name); it != times.end()) {
            return &it->first;
        }
        const std::string prefix = name + "/";
        for (const auto& [run, time] : times) {
            if (run.starts_with(prefix)) {
                return &run;
            }
        }
        return nullptr;
    }

    bool cpu_time;
};

/// Printed beside the ratios of cross-thread round trips.
inline constexpr const char* kWakeUpRemark =
    "(a cross-thread round trip: mostly the machine's thread wake-up latency, which varies with "
    "its load)";

/// One printed ratio: time of `a` over time of `b` (or, with `counter`, that counter of `a`
/// over the same counter of `b`), with an optional remark after it.
struct RatioLine {
    std::string label;
    std::string a;
    std::string b;
    std::string remark{};
    std::string counter{};
};

/// Runs the benchmarks selected on the command line and prints `lines` after them.
inline int RunWithRatios(int argc, char** argv, const std::vector<RatioLine>& lines,
                         bool cpu_time = false) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter{cpu_time};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const RatioLine& line : lines) {
        const double ratio = line.counter.empty()
                                 ? reporter.Ratio(line.a, line.b)
                                 : reporter.CounterRatio(line.a, line.b, line.counter);
        std::printf("%s: %.2fx%s%s\n", line.label.c_str(), ratio, line.remark.empty() ? "" : "  ",
                    line.remark.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace Bench
