// Import of one armored keyring of 1,000 and of 10,000 certificates into an empty key store, and
// export of all of them, side by side with `gpg --import` and `gpg --export` of the same keyring
// in throw-away home directories. An import run is the whole job on both sides (for us: attach,
// import, release), starting with nothing left to write back from earlier runs. The keyrings
// hold the GnuPG-made fixtures (RSA, DSA/ElGamal, ECDSA, EdDSA) and Ed25519 certificates signed
// with Botan (a user ID, a signing subkey with its back-signature), made once at start-up.
//
// After the runs, the ratios: gpg's time over ours at each size, and each side's growth from
// 1,000 to 10,000 certificates. Targets: our import at least 6x faster than gpg's at 1,000;
// our import growing at most 12x from 1,000 to 10,000.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "cert_builder.hh"
#include "engine_harness.hh"
#include "exports.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "peer_ratios.hh"

namespace {

using Tavo::Pgp::StringListItem;

constexpr std::uint32_t kCreated = 1704067200;
const char* const kFixtures[] = {"rsa3072",     "ed25519",     "sha1",        "dsa-elg",   "rsa1024",
                                 "expired",     "revoked",     "auth-subkey", "ecdsa-nistp256",
                                 "dsa1024-elg", "rsa2048-rsa1024"};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Keyring {
    std::string armored;
    std::vector<std::string> fprs;
    std::string file;  // the same text on disk, for gpg
};

// The first `n` certificates of one fixed sequence, so that the smaller ring is a prefix.
const Keyring& keyring(std::size_t n) {
    static std::vector<openpgp::Cert> certs;
    static std::map<std::size_t, Keyring> rings;
    static tavo_test::TempDir files;
    if (auto it = rings.find(n); it != rings.end()) return it->second;

    if (certs.empty()) {
        for (const char* name : kFixtures) {
            auto cert = openpgp::parse_cert(
                [&] { std::string t = read_file(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc");
                      return std::vector<std::uint8_t>(t.begin(), t.end()); }());
            if (!cert.ok()) std::abort();
            certs.push_back(std::move(cert).value());
        }
    }
    tavo_test::SigSpec certification, binding;
    certification.created = binding.created = kCreated;
    certification.flags = 0x03;
    binding.flags = 0x02;
    while (certs.size() < n) {
        const std::string i = std::to_string(certs.size());
        tavo_test::CertBuilder builder(tavo_test::ed25519_key(kCreated));
        builder.user_id("Bench User " + i + " <bench" + i + "@example.org>", {certification})
            .subkey(tavo_test::ed25519_key(kCreated), {binding});
        certs.push_back(builder.cert());
    }

    Keyring ring;
    std::vector<std::uint8_t> packets;
    for (std::size_t i = 0; i < n; ++i) {
        const auto bytes = openpgp::serialize(certs[i], false);
        packets.insert(packets.end(), bytes.begin(), bytes.end());
        ring.fprs.push_back(certs[i].fingerprint_hex());
    }
    ring.armored = openpgp::armor_encode(openpgp::armor_label::kPublicKeyBlock, {}, packets);
    ring.file = (files.path() / ("ring-" + std::to_string(n) + ".asc")).string();
    std::ofstream(ring.file, std::ios::binary) << ring.armored;
    return rings.emplace(n, std::move(ring)).first->second;
}

// Frees the engine list that an import returns.
void free_keys(StringListItem* keys) {
    while (keys != nullptr) {
        StringListItem* next = keys->next;
        std::free(keys->value);
        std::free(keys);
        keys = next;
    }
}

// A session attached to the key store of `dir`.
struct AttachedStore {
    tavo_test::EngineSession session;
    explicit AttachedStore(const tavo_test::TempDir& dir) {
        tavo_test::InitArgs args;
        args.session = session.handle();
        const std::string directory = dir.str();
        args.directory = directory.c_str();
        if (tavo_test::call_pgp_init(args) != 0) std::abort();
    }
    ~AttachedStore() { pgp_release(session.handle()); }

    void import(const Keyring& ring) {
        StringListItem* keys = nullptr;
        std::uint64_t changed = 0;
        const auto status = pgp_import_keydata(session.handle(), ring.armored.data(), ring.armored.size(), nullptr,
                                               &keys, &changed);
        if (status != 0x220) std::abort();
        free_keys(keys);
    }
};

struct GpgHome {
    tavo_test::TempDir dir;
    GpgHome() { std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all); }
    ~GpgHome() { run("gpgconf --homedir " + dir.str() + " --kill gpg-agent"); }
    void gpg(const std::string& args) const {
        if (run("gpg --homedir " + dir.str() + " --batch --no-tty --quiet " + args) != 0) std::abort();
    }
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
};

// A home that holds the keyring of `n`, kept for the export runs: gpg takes minutes to import
// 10,000 certificates, so the import run hands its home over instead of importing again.
std::map<std::size_t, std::unique_ptr<GpgHome>>& filled_homes() {
    static std::map<std::size_t, std::unique_ptr<GpgHome>> homes;
    return homes;
}

// Writes back what earlier runs left dirty, so that no run pays for the one before it.
void quiet_disk() { ::sync(); }

// Like `gpg --import` into a new home, one run is the whole job: attach to an empty directory,
// import, and release, which leaves everything in keys.db.
void BM_OurImport(benchmark::State& state) {
    const Keyring& ring = keyring(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<tavo_test::TempDir>();
        quiet_disk();
        state.ResumeTiming();
        {
            AttachedStore store(*dir);
            store.import(ring);
        }
        state.PauseTiming();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["certs/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GpgImport(benchmark::State& state) {
    const Keyring& ring = keyring(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto home = std::make_unique<GpgHome>();
        quiet_disk();
        state.ResumeTiming();
        home->gpg("--import " + ring.file);
        state.PauseTiming();
        auto& kept = filled_homes()[ring.fprs.size()];
        if (!kept) kept = std::move(home);
        home.reset();
        state.ResumeTiming();
    }
    state.counters["certs/s"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

// The engine exports one certificate per call.
void BM_OurExport(benchmark::State& state) {
    const Keyring& ring = keyring(static_cast<std::size_t>(state.range(0)));
    tavo_test::TempDir dir;
    AttachedStore store(dir);
    store.import(ring);
    for (auto _ : state) {
        for (const std::string& fpr : ring.fprs) {
            char* data = nullptr;
            std::size_t size = 0;
            if (pgp_export_keydata(store.session.handle(), fpr.c_str(), &data, &size, false) != 0) std::abort();
            benchmark::DoNotOptimize(data);
            std::free(data);
        }
    }
}

void BM_GpgExport(benchmark::State& state) {
    const Keyring& ring = keyring(static_cast<std::size_t>(state.range(0)));
    auto& home = filled_homes()[ring.fprs.size()];
    if (!home) {
        home = std::make_unique<GpgHome>();
        home->gpg("--import " + ring.file);
    }
    for (auto _ : state) home->gpg("--armor --export -o /dev/null");
}

// Ours are medians of five runs; gpg takes minutes for 10,000 certificates, so one run each.
BENCHMARK(BM_OurImport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GpgImport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OurExport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GpgExport)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The disk's flush latency drifts over minutes on a shared machine; interleaving the
    // repetitions of both sizes lets each ratio compare runs made under the same conditions.
    tavo_bench::initialize_interleaved(argc, argv);
    keyring(10000);
    keyring(1000);
    tavo_bench::RatioReporter reporter;
    // Ours first and gpg's after, so that gpg's minutes of disk work fall between none of ours
    // (unless a filter on the command line picks the benchmarks).
    const std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "." || filter == "all") {
        for (const char* side : {"BM_Our", "BM_Gpg"}) benchmark::RunSpecifiedBenchmarks(&reporter, side);
    } else {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }

    auto& s = reporter.seconds;
    auto ratio = [&](const std::string& a, const std::string& b) {
        if (!s.count(a) || !s.count(b) || s[b] == 0) return;
        std::printf("%-40s %8.2fx\n", (a + " / " + b).c_str(), s[a] / s[b]);
    };
    std::printf("\nRatios (real time):\n");
    for (const char* n : {"/1000", "/10000"}) {
        ratio(std::string("BM_GpgImport") + n, std::string("BM_OurImport") + n);
        ratio(std::string("BM_GpgExport") + n, std::string("BM_OurExport") + n);
    }
    for (const char* name : {"BM_OurImport", "BM_GpgImport", "BM_OurExport", "BM_GpgExport"}) {
        ratio(std::string(name) + "/10000", std::string(name) + "/1000");
    }
    benchmark::Shutdown();
    return 0;
}
