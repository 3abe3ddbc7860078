/*
 * Runs each selected side once per round in a shifting order, each in a fresh scratch directory,
 * and writes the samples as Google Benchmark JSON. run_rounds parses flags and filters sides, then
 * hands every run a Run whose time() records samples. Those samples become one JSON entry each.
 * Run::time reads CPU time from getrusage, so a child's cost counts only once it has been reaped;
 * run_program's waitpid does that before returning. A Run stops timing after its first failed
 * sample, so a side's later steps become no-ops.
 */
#include "rounds.hh"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tavo_bench {
namespace {

// Whole seconds plus microseconds as a fraction: 2 s and 250,000 µs give 2.25.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU time, user and system, of every thread of this process and of the children waited for.
double cpu_seconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    // RUSAGE_CHILDREN grows only when a child is reaped, so a child still running when work()
    // returns adds nothing.
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

// A new directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place through the writable buffer of templ.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Options {
    int rounds;
    std::string filter;
    std::string out;
};

// Flags match by prefix; any argument that is neither one of the three values nor another
// --benchmark_ flag, positional ones included, rejects the whole command line.
bool parse_flags(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value_of = [&](const char* flag) -> const char* {
            const std::size_t n = std::strlen(flag);
            return arg.compare(0, n, flag) == 0 ? arg.c_str() + n : nullptr;
        };
        if (const char* rounds = value_of("--rounds=")) {
            // atoi gives 0 for text that is not a number, so --rounds=abc is rejected like
            // --rounds=0.
            options.rounds = std::atoi(rounds);
            if (options.rounds < 1) return false;
        } else if (const char* filter = value_of("--benchmark_filter=")) {
            options.filter = filter;
        } else if (const char* out = value_of("--benchmark_out=")) {
            options.out = out;
        } else if (arg.compare(0, 12, "--benchmark_") != 0) {
            return false;
        }
    }
    return true;
}

std::string now_text() {
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%FT%T%z", std::localtime(&now));
    return text;
}

}  // namespace

bool Run::time(const std::string& row, const std::function<void()>& work,
               const std::function<std::string()>& check) {
    // After a failed sample, work and check are not run and nothing is recorded.
    if (failed_) return false;
    Sample sample;
    sample.row = row;
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    try {
        work();
    } catch (const std::exception& e) {
        // Only std::exception is caught; anything else leaves time() with no sample stored.
        sample.error = std::string("failed: ") + e.what();
    }
    sample.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    sample.cpu_seconds = cpu_seconds() - cpu_before;
    if (sample.error.empty()) {
        try {
            // check runs after both clocks are read, so its cost stays out of the sample.
            sample.error = check();
        } catch (const std::exception& e) {
            sample.error = std::string("check failed: ") + e.what();
        }
    }
    failed_ = !sample.error.empty();
    samples_.push_back(std::move(sample));
    return !failed_;
}

int run_rounds(int argc, char** argv, const std::vector<Side>& all_sides, int rounds) {
    Options options{rounds, "", ""};
    if (!parse_flags(argc, argv, options)) {
        std::cerr << "usage: " << argv[0]
                  << " [--rounds=N] [--benchmark_filter=REGEX] [--benchmark_out=FILE]\n";
        return 2;
    }
    std::vector<const Side*> sides;
    // With no filter, "." matches every side, since each tested name contains at least the "/".
    const std::regex filter(options.filter.empty() ? "." : options.filter);
    for (const Side& side : all_sides) {
        if (std::regex_search(side.name + "/" + side.label, filter)) sides.push_back(&side);
    }

    nlohmann::json samples = nlohmann::json::array();
    std::vector<int> repetition(sides.size(), 0);
    for (int round = 0; round < options.rounds; ++round) {
        // Rotation then reversal: with 3 sides, rounds 0 to 3 run 0,1,2 / 0,2,1 / 2,0,1 / 2,1,0.
        // With no sides the loop body never runs, so the modulo by zero is never evaluated.
        std::vector<std::size_t> order(sides.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i + round) % order.size();
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::size_t i : order) {
            const Side& side = *sides[i];
            ::sync();
            // dir is declared before run, so run is destroyed first and the directory is removed
            // after the samples are read.
            ScratchDir dir;
            Run run(dir.path());
            side.run(run);
            for (const Run::Sample& s : run.samples()) {
                std::fprintf(stderr, "round %d/%d  %-10s %-45s %9.3f s wall %9.3f s CPU%s%s\n",
                             round + 1, options.rounds, side.name.c_str(), s.row.c_str(),
                             s.wall_seconds, s.cpu_seconds, s.error.empty() ? "" : "  ",
                             s.error.c_str());
                // "/real_time", as Google Benchmark marks UseRealTime: the figure is wall time.
                const std::string name = side.name + "/" + s.row + "/real_time";
                // repetition_index counts the runs of side i, so every step of one run shares it.
                // Seconds become milliseconds to match time_unit.
                nlohmann::json sample = {
                    {"name", name},
                    {"run_name", name},
                    {"run_type", "iteration"},
                    {"repetitions", options.rounds},
                    {"repetition_index", repetition[i]},
                    {"threads", 1},
                    {"iterations", 1},
                    {"real_time", s.wall_seconds * 1e3},
                    {"cpu_time", s.cpu_seconds * 1e3},
                    {"time_unit", "ms"},
                };
                if (!s.error.empty()) {
                    sample["error_occurred"] = true;
                    sample["error_message"] = s.error;
                }
                samples.push_back(std::move(sample));
            }
            ++repetition[i];
        }
    }

    char host[256] = "";
    // Passing one less than the buffer size keeps the last zero byte, so a truncated name is still
    // terminated.
    gethostname(host, sizeof host - 1);
    const nlohmann::json report = {
        {"context",
         {{"date", now_text()},
          {"host_name", host},
          {"executable", argv[0]},
          {"num_cpus", sysconf(_SC_NPROCESSORS_ONLN)},
          {"note", "whole-process rounds; cpu_time covers all threads and waited-for children"}}},
        {"benchmarks", samples},
    };
    if (options.out.empty()) {
        std::cout << report.dump(2) << '\n';
    } else {
        // The temporary stream is flushed and closed at the end of the statement.
        std::ofstream(options.out) << report.dump(2) << '\n';
    }
    return 0;
}

int run_program(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    // posix_spawn takes char* const[], hence the cast. The pointers stay valid only while args
    // lives, which covers the spawn call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so stderr is duplicated from stdout after stdout is opened on the
    // log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value, not errno.
    if (spawned != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried; any other error gives up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit status and yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string thousands(unsigned long long n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before every digit with a multiple of three digits after it: 1234567 gets
        // commas before positions 1 and 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace tavo_bench
