#pragma once

// Console reporter that also keeps each benchmark's time, so a program can print its ratios
// against the reference benchmarks after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    /// `cpu_time` compares CPU time instead of wall time.
    explicit RatioReporter(bool cpu_time_ = false) : cpu_time{cpu_time_} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            times[run.benchmark_name()] =
                cpu_time ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
        }
    }

    /// Time of the benchmark `name`, or of the first run named `name/...` (its arguments and
    /// time unit); 0 when it did not run.
    double Time(const std::string& name) const {
        if (const auto it = times.find(name); it != times.end()) {
            return it->second;
        }
        const std::string prefix = name + "/";
        for (const auto& [run, time] : times) {
            if (run.starts_with(prefix)) {
                return time;
            }
        }
        return 0;
    }

    /// Time of `a` over time of `b`; 0 when either did not run.
    double Ratio(const std::string& a, const std::string& b) const {
        const double x = Time(a);
        const double y = Time(b);
        return x > 0 && y > 0 ? x / y : 0;
    }

    std::map<std::string, double> times;

private:
    bool cpu_time;
};

} // namespace Bench
