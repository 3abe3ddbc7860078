// Importing a clean key again costs no more in a key store that has taken damaged or forged
// copies of it than in a clean one: nothing refused is stored, so nothing is checked again, and
// fails again, on every later save. Two stores hold the same four GnuPG-made keys (the test
// fixtures rsa3072, a public certificate; secret, protected secret material; unprotected,
// unprotected secret material; certified, a public certificate with a certification by another
// key); one has also taken every damaged copy that tests/pgp-backend/fixtures/make_damaged.py
// makes (460 bit flips and truncations of the first three) and the forged copies of
// make_forged.py (certificates with made-up secret material, and certified with 20,000
// fabricated certifications in front of the real one, of which the store keeps 100).
// A sample imports one key 1,000 times, one call each, as the engine does for keys that come with
// mail; the keyring rows import the public certificate once, as a keyring of 1,000 copies. The
// flooded row, without a peer, imports the flooded copy again, 10 times, into the store that
// took it: the flood is read, checked and thrown away each time, and nothing is stored.
//
// Sample names follow bench/CMakeLists.txt: side "ours" is the store that took the damaged
// copies, its peer "clean store" the one that did not, so ours/clean store is the clean store's
// time over the damaged store's (wall time; target: at least 0.83x, i.e. the damaged store at
// most 1.2 times as slow, but for the certified row: there the store holds the 100
// certifications it kept of the flood, and costs what a certificate with 100 certifications
// costs). Every import must report the key imported, else the sample fails.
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
const char* const kKeys[] = {"rsa3072", "secret", "unprotected", "certified"};
constexpr int kImports = 1000;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
        tavo_test::free_string_list(keys);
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

// make_forged.py's certified.asc with 20,000 fabricated certifications.
std::string& flooded() {
    static std::string data;
    return data;
}

// The two stores, filled once for every run.
Store& store(bool damaged) {
    static Store clean, spoiled;
    static const bool filled = [] {
        for (const char* name : kKeys) {
            if (clean.import(fixture(name)) != 0x220 || spoiled.import(fixture(name)) != 0x220) std::abort();
        }
        const tavo_test::TempDir copies;
        for (const char* script : {"make_damaged.py", "make_forged.py"}) {
            const std::string make = "python3 " + kFixtures + "/" + script + " " + kFixtures + " " + copies.str();
            if (std::system((make + " >&2").c_str()) != 0) std::abort();
        }
        flooded() = read_file(copies.path() / "flooded-20000.pgp");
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
        std::fprintf(stderr, "The damaged store took %d damaged and forged copies.\n", count);
        return true;
    }();
    (void)filled;
    return damaged ? spoiled : clean;
}

const char* const kRows[] = {"public RSA-3072 certificate, 1,000 imports",
                             "protected secret Ed25519 key, 1,000 imports",
                             "unprotected secret RSA-2048 key, 1,000 imports",
                             "certified Ed25519 certificate, 1,000 imports"};
constexpr int kFloodedImports = 10;

// Imports `data` into `target` `times` times per iteration.
void reimport(benchmark::State& state, Store& target, const std::string& data, int times) {
    for (auto _ : state) {
        for (int i = 0; i < times; ++i) {
            if (const std::int32_t status = target.import(data); status != 0x220) {
                state.SkipWithError(("import returned " + std::to_string(status)).c_str());
                return;
            }
        }
    }
}

// The public certificate as one keyring of kImports copies.
const std::string& keyring() {
    static const std::string ring = [] {
        auto cert = openpgp::armor_decode(
            std::span(reinterpret_cast<const std::uint8_t*>(fixture("rsa3072").data()), fixture("rsa3072").size()));
        if (!cert.ok()) std::abort();
        std::vector<std::uint8_t> packets;
        for (int i = 0; i < kImports; ++i) packets.insert(packets.end(), cert->data.begin(), cert->data.end());
        return std::string(packets.begin(), packets.end());
    }();
    return ring;
}

void register_all() {
    for (const bool damaged : {true, false}) {
        const std::string side = damaged ? "ours/" : "clean store/";
        for (std::size_t k = 0; k < std::size(kKeys); ++k) {
            benchmark::RegisterBenchmark((side + kRows[k]).c_str(), [damaged, k](benchmark::State& state) {
                reimport(state, store(damaged), fixture(kKeys[k]), kImports);
            })->UseRealTime()->Unit(benchmark::kMillisecond);
        }
        if (damaged) {
            benchmark::RegisterBenchmark((side + "flooded certificate (20,000 certifications), 10 imports").c_str(),
                                         [](benchmark::State& state) {
                                             reimport(state, store(true), flooded(), kFloodedImports);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((side + "keyring of 1,000 copies of the public certificate").c_str(),
                                     [damaged](benchmark::State& state) {
                                         reimport(state, store(damaged), keyring(), 1);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    store(false);  // fills both stores before any sample
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
