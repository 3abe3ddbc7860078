// For benchmark programs that measure us side by side with a peer program (gpg): the
// repetitions of all benchmarks run interleaved in random order, so that both sides meet the
// same machine load, and a reporter keeps each benchmark's time for the ratios printed after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavo_bench {

// benchmark::Initialize, with random interleaving switched on ahead of the command line.
inline void initialize_interleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
}

// Keeps the real time per iteration of every benchmark, the median where there are
// repetitions, in seconds under "name/args".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            seconds[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime() / 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace tavo_bench
