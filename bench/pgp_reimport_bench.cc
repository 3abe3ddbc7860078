// Importing a clean key again costs no more in a key store that has taken damaged copies of it
// than in a clean one: nothing refused is stored, so nothing is checked again, and fails again,
// on every later save. Two stores hold the same three GnuPG-made keys (the test fixtures
// rsa3072, a public certificate; secret, protected secret material; unprotected, unprotected
// secret material); one has also taken every damaged copy that
// tests/pgp-backend/fixtures/make_damaged.py makes (460 bit flips and truncations of the three).
// A run imports one key 1,000 times, one call each, as the engine does for keys that come with
// mail; the keyring runs import the public certificate once, as a keyring of 1,000 copies.
//
// After the runs, the ratios damaged store / clean store (medians of real time). Target: at
// most 1.2x.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine_harness.hh"
#include "exports.hh"
#include "openpgp/armor.hh"

namespace {

using Tavo::Pgp::StringListItem;

const std::string kFixtures = TAVO_OPENPGP_FIXTURES;
const char* const kKeys[] = {"rsa3072", "secret", "unprotected"};
constexpr int kImports = 1000;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void free_keys(StringListItem* keys) {
    while (keys != nullptr) {
        StringListItem* next = keys->next;
        std::free(keys->value);
        std::free(keys);
        keys = next;
    }
}

// A session attached to a key store of its own.
class Store {
public:
    Store() {
        tavo_test::InitArgs args;
        args.session = session_.handle();
        const std::string directory = dir_.str();
        args.directory = directory.c_str();
        if (tavo_test::call_pgp_init(args) != 0) std::abort();
    }
    ~Store() { pgp_release(session_.handle()); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::int32_t import(const std::string& data) {
        StringListItem* keys = nullptr;
        std::uint64_t changed = 0;
        const std::int32_t status =
            pgp_import_keydata(session_.handle(), data.data(), data.size(), nullptr, &keys, &changed);
        free_keys(keys);
        return status;
    }

private:
    tavo_test::TempDir dir_;
    tavo_test::EngineSession session_;
};

const std::string& fixture(const std::string& name) {
    static std::map<std::string, std::string> texts;
    std::string& text = texts[name];
    if (text.empty()) text = read_file(kFixtures + "/" + name + ".asc");
    return text;
}

// The two stores, filled once for every run.
Store& store(bool damaged) {
    static Store clean, spoiled;
    static const bool filled = [] {
        for (const char* name : kKeys) {
            if (clean.import(fixture(name)) != 0x220 || spoiled.import(fixture(name)) != 0x220) std::abort();
        }
        const tavo_test::TempDir copies;
        const std::string make = "python3 " + kFixtures + "/make_damaged.py " + kFixtures + " " + copies.str();
        if (std::system((make + " >&2").c_str()) != 0) std::abort();
        // Unreadable copies write an error record each; nobody needs to read 60 of them here.
        std::fflush(stderr);
        const int saved_stderr = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(copies.path())) {
            spoiled.import(read_file(entry.path()));
            ++count;
        }
        ::dup2(saved_stderr, 2);
        ::close(null);
        ::close(saved_stderr);
        std::fprintf(stderr, "The damaged store took %d damaged copies.\n", count);
        return true;
    }();
    (void)filled;
    return damaged ? spoiled : clean;
}

// Arguments: the key (index into kKeys), and 1 for the damaged store.
void BM_ReimportKey(benchmark::State& state) {
    const std::string& key = fixture(kKeys[state.range(0)]);
    Store& target = store(state.range(1) != 0);
    for (auto _ : state) {
        for (int i = 0; i < kImports; ++i) {
            if (target.import(key) != 0x220) std::abort();
        }
    }
    state.SetLabel(std::string(kKeys[state.range(0)]) + (state.range(1) ? ", damaged store" : ", clean store"));
}

// Argument: 1 for the damaged store.
void BM_ReimportKeyring(benchmark::State& state) {
    static const std::string ring = [] {
        auto cert = openpgp::armor_decode(
            std::span(reinterpret_cast<const std::uint8_t*>(fixture("rsa3072").data()), fixture("rsa3072").size()));
        if (!cert.ok()) std::abort();
        std::vector<std::uint8_t> packets;
        for (int i = 0; i < kImports; ++i) packets.insert(packets.end(), cert->data.begin(), cert->data.end());
        return std::string(packets.begin(), packets.end());
    }();
    Store& target = store(state.range(0) != 0);
    for (auto _ : state) {
        if (target.import(ring) != 0x220) std::abort();
    }
    state.SetLabel(state.range(0) ? "damaged store" : "clean store");
}

BENCHMARK(BM_ReimportKey)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReimportKeyring)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median real time of every benchmark under its name with arguments.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime() / 1e3;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of the two stores take turns, so that both meet the same load on the machine.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    store(false);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& s = reporter.seconds;
    std::printf("\nDamaged store / clean store (median real time; target at most 1.2x):\n");
    auto ratio = [&](const std::string& what, const std::string& damaged, const std::string& clean) {
        if (s.count(damaged) && s.count(clean) && s[clean] > 0) {
            std::printf("  %-44s %6.2fx  (%.3f s / %.3f s)\n", what.c_str(), s[damaged] / s[clean], s[damaged],
                        s[clean]);
        }
    };
    for (int k = 0; k < 3; ++k) {
        const std::string base = "BM_ReimportKey/" + std::to_string(k) + "/";
        ratio(std::string(kKeys[k]) + ", 1,000 imports", base + "1", base + "0");
    }
    ratio("rsa3072, a keyring of 1,000 copies", "BM_ReimportKeyring/1", "BM_ReimportKeyring/0");
    benchmark::Shutdown();
    return 0;
}
