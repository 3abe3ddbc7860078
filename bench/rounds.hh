// Benchmarks whose peers are whole programs (gpg, rnpkeys, a load generator): every side runs
// once per round, in an order that changes from round to round, each run in a new empty
// directory, so that drift on a shared machine falls on all sides alike and no run inherits
// another's files or dirty pages. The samples come out as Google Benchmark JSON, which
// scripts/bench turns into the same table as for in-process benchmarks.
//
// A side is one program of work (say, "gpg imports 1,000 certificates, then exports them");
// within a run it times one or more steps, and each step names its table row. Sample names are
// "side/row", as bench/CMakeLists.txt asks.
//
// Thread-safety: none; everything runs on the calling thread (a side may start threads).

#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavo_bench {

// One run of one side.
class Run {
public:
    explicit Run(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // A new empty directory of this run's own; it is removed after the run.
    const std::filesystem::path& dir() const { return dir_; }

    // Times `work` (wall clock; CPU of every thread of this process and of the child processes
    // it waited for) as one sample of `row`, then calls `check` untimed: it returns "" when the
    // work was done whole, else what is missing. A sample that fails its check (or whose work
    // throws) is reported as an error, and the run's later steps are skipped. Returns whether
    // the sample counts.
    bool time(const std::string& row, const std::function<void()>& work,
              const std::function<std::string()>& check);

    // Samples so far, for the runner.
    struct Sample {
        std::string row;
        double wall_seconds = 0;
        double cpu_seconds = 0;
        std::string error;  // empty if the sample counts
    };
    const std::vector<Sample>& samples() const { return samples_; }

private:
    std::filesystem::path dir_;
    std::vector<Sample> samples_;
    bool failed_ = false;
};

struct Side {
    std::string name;   // "ours" or the peer's name, e.g. "gpg"
    std::string label;  // what the run does, for progress lines and --benchmark_filter
    std::function<void(Run&)> run;
};

// Runs every side `rounds` times. Round r takes the sides rotated by r places, reversed in odd
// rounds. Before each run it writes back dirty pages (sync), so no run pays for the one before.
// Flags: --rounds=N overrides `rounds`; --benchmark_filter=REGEX keeps the sides whose
// "name/label" it matches; --benchmark_out=FILE writes the JSON there instead of to stdout;
// other --benchmark_ flags (those scripts/bench gives every program) are ignored. Progress goes
// to stderr. Returns the exit status for main: 0 also when samples failed their checks (the
// JSON carries them as errors), 2 for a bad flag.
int run_rounds(int argc, char** argv, const std::vector<Side>& sides, int rounds);

// Runs the program `args[0]` (looked up on PATH) with the other arguments, standard input from
// /dev/null and its output appended to `log`, and waits for it. Returns its exit status, or -1
// if it could not start or died from a signal.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& log);

// The whole content of a file ("" if it cannot be read).
std::string read_file(const std::filesystem::path& path);

// `n` with a comma between groups of three digits, e.g. "10,000".
std::string thousands(unsigned long long n);

}  // namespace tavo_bench
