// Lookups in keys.db by fingerprint and by address, cold (certificate not in the cache, so it
// is parsed) and warm (served by the cache), at 10,000 and 100,000 stored certificates.
// Figures: time per lookup. Names follow bench/CMakeLists.txt (side/row); no peer here.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "keystore/keystore.hh"
#include "synthetic_certs.hh"

namespace {

using namespace Tavo::Pgp;

std::string address_of(std::uint32_t i) { return "user" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".org"; }

// A keys.db with `n` certificates, built once per size and kept for the whole run.
struct FilledStore {
    std::filesystem::path dir;
    std::optional<Keystore> store;
    std::vector<openpgp::Fingerprint> fprs;

    explicit FilledStore(std::uint32_t n) {
        std::string templ = (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        dir = templ;
        auto opened = keystore_open(dir.string());
        if (!opened.ok()) std::abort();
        store.emplace(std::move(opened).value());
        sqlite3* db = store->connection().handle();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto bytes = tavo_test::synthetic_cert({.seed = i + 1, .user_ids = {"User <" + address_of(i) + ">"}, .subkeys = 1});
            if (!tavo_test::store_cert_rows(db, bytes)) std::abort();
            fprs.push_back(tavo_test::parse_or_die(bytes).fingerprint());
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~FilledStore() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

FilledStore& filled(std::uint32_t n) {
    static std::map<std::uint32_t, std::unique_ptr<FilledStore>> stores;
    auto& slot = stores[n];
    if (!slot) slot = std::make_unique<FilledStore>(n);
    return *slot;
}

// Cold lookups walk a stride through the store, so no certificate is met again while still
// cached; warm lookups ask for one certificate over and over.
constexpr std::uint32_t kStride = 7919;

void find_by_fingerprint(benchmark::State& state, std::uint32_t stored, bool warm) {
    FilledStore& f = filled(stored);
    const std::size_t n = f.fprs.size();
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = f.store->cert_find(f.fprs[warm ? 0 : i], false);
        if (!found.ok()) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(found);
        i = (i + kStride) % n;
    }
}

void find_by_address(benchmark::State& state, std::uint32_t stored, bool warm) {
    FilledStore& f = filled(stored);
    const std::uint32_t n = static_cast<std::uint32_t>(f.fprs.size());
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto found = f.store->cert_find_by_email(address_of(warm ? 0 : i), false);
        if (!found.ok() || found.value().size() != 1) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(found);
        i = (i + kStride) % n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using Lookup = void (*)(benchmark::State&, std::uint32_t, bool);
    const std::pair<const char*, Lookup> lookups[] = {{"find by fingerprint", find_by_fingerprint},
                                                      {"find by address", find_by_address}};
    for (const auto& [what, lookup] : lookups) {
        for (const bool warm : {false, true}) {
            for (const std::uint32_t n : {10'000u, 100'000u}) {
                const std::string name = std::string("ours/") + what + (warm ? ", warm" : ", cold") +
                                         ", " + std::to_string(n / 1000) + ",000 certificates";
                benchmark::RegisterBenchmark(name.c_str(), lookup, n, warm)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
