// Certificate parse throughput, in certificates per second, on a realistic mix: RSA-3072 and
// Ed25519/Cv25519 certificates made by GnuPG, each with 2 user IDs and 2 subkeys.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The path is the fixture directory macro joined with `name`; the whole file is read into bytes
// unchanged.
Bytes read_file(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return Bytes(s.begin(), s.end());
}

// The two certificates of the mix, armored as exported and as binary packets.
struct Mix {
    std::vector<Bytes> armored;
    std::vector<Bytes> binary;
    Mix() {
        for (const char* name : {"rsa3072.asc", "ed25519.asc"}) {
            armored.push_back(read_file(name));
            // Decoding the armor gives the binary packets, so both inputs hold the same
            // certificate at the same index.
            openpgp::Result<openpgp::Armored> decoded = openpgp::armor_decode(armored.back());
            binary.push_back(decoded ? decoded->data : Bytes{});
        }
    }
};

// A function-local static builds the mix once, on first use, and all benchmarks share it.
const Mix& mix() {
    static const Mix m;
    return m;
}

void parse_each(benchmark::State& state, const std::vector<Bytes>& inputs) {
    for (auto _ : state) {
        for (const Bytes& input : inputs) {
            openpgp::Result<openpgp::Cert> cert = openpgp::parse_cert(input);
            if (!cert) state.SkipWithError(cert.error().to_string().c_str());
            benchmark::DoNotOptimize(cert);
        }
    }
    // Items count certificates: each iteration parses every input once.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
}

void BM_ParseCertBinary(benchmark::State& state) { parse_each(state, mix().binary); }
void BM_ParseCertArmored(benchmark::State& state) { parse_each(state, mix().armored); }

// A keyring of 100 certificates (the mix, alternating) read as one stream.
void BM_ParseKeyring(benchmark::State& state) {
    Bytes keyring;
    // 50 rounds of the two binary certificates give 100 certificates back to back in one buffer.
    for (int i = 0; i < 50; ++i) {
        for (const Bytes& one : mix().binary) keyring.insert(keyring.end(), one.begin(), one.end());
    }
    for (auto _ : state) {
        openpgp::Result<std::vector<openpgp::Cert>> certs = openpgp::parse_certs(keyring);
        // The parse must return exactly 100 certificates, one per appended copy, or the sample is
        // skipped.
        if (!certs || certs->size() != 100) state.SkipWithError("keyring did not parse");
        benchmark::DoNotOptimize(certs);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
}

void BM_SerializeCert(benchmark::State& state) {
    std::vector<openpgp::Cert> certs;
    // Certificates are parsed before timing, so the loop below measures serialising alone.
    for (const Bytes& input : mix().binary) certs.push_back(*openpgp::parse_cert(input));
    for (auto _ : state) {
        for (const openpgp::Cert& cert : certs) benchmark::DoNotOptimize(openpgp::serialize(cert));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * certs.size()));
}

}  // namespace

// Names follow bench/CMakeLists.txt (side/row); no peer here.
BENCHMARK(BM_ParseCertBinary)->Name("ours/parse certificates, binary");
BENCHMARK(BM_ParseCertArmored)->Name("ours/parse certificates, ASCII armor");
BENCHMARK(BM_ParseKeyring)->Name("ours/parse certificates in a keyring of 100");
BENCHMARK(BM_SerializeCert)->Name("ours/serialise certificates");
// BENCHMARK_MAIN supplies main, which runs the four registered benchmarks.
BENCHMARK_MAIN();
