// What pgp_verify_text spends on one detached signature of 1 MiB, by the key that made its
// signatures: CPU time per call. Only the first 100 signatures are checked, so 1 MiB of
// signatures by a stored key costs 100 checks with that key, the validation of its certificate,
// and reading the rest. In every row, side "ours" is the reference: 1 MiB of Ed25519 signatures
// by one stored key; side "signer" is 1 MiB of signatures by the row's key, stored too. So
// ours/signer says how many times the row's key costs more than Ed25519.
//
// The rows are the largest keys the backend accepts, beside keys of ordinary sizes: RSA moduli
// and a DSA p as long as an MPI may be (16,384 bits), an RSA exponent of 64 bits with every bit
// set (each costs a multiplication), a DSA q of 512 bits, the largest curves. They are made here
// with Botan (tests/pgp-backend/cert_builder): an RSA modulus of many primes and a DSA p that is
// not prime check signatures as any other and take no search for large primes. Every signature
// is good, and distinct from the others among the 100 checked ones: a sample counts only if the
// call returns Verified with the row's certificate as the only signer.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/dl_group.h>

#include "cert_builder.hh"
#include "engine_harness.hh"
#include "exports.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/packet.hh"

namespace {

using Tavo::Pgp::StringListItem;
using tavo_test::BuiltKey;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDistinct = 100;  // the signatures checked
constexpr std::int32_t kVerified = 0x401;
const std::string kText = "The text under every signature.\n";
const auto kCreated = static_cast<std::uint32_t>(std::time(nullptr)) - 86400;

struct Signer {
    const char* row;
    std::function<BuiltKey()> make;
    int repetitions;  // of the row's side; 0: as given on the command line
};

const Signer kSigners[] = {
    {"RSA-4096, e = 65,537", [] { return tavo_test::multi_prime_rsa_key(4096, 4, 65537, kCreated); }, 0},
    {"RSA-16,384, e = 65,537", [] { return tavo_test::multi_prime_rsa_key(16384, 16, 65537, kCreated); }, 0},
    {"RSA-16,384, e = 2^64 - 1",
     [] { return tavo_test::multi_prime_rsa_key(16384, 16, Botan::BigInt::power_of_2(64) - 1, kCreated); }, 0},
    {"DSA, p of 3,072 bits, q of 256 bits",
     [] { return tavo_test::dsa_key(kCreated, Botan::DL_Group("dsa/botan/3072")); }, 0},
    {"DSA, p of 16,384 bits, q of 512 bits",
     [] { return tavo_test::dsa_key(kCreated, tavo_test::composite_dsa_group(16384, 512)); }, 5},
    {"ECDSA, NIST P-521", [] { return tavo_test::ecdsa_key("secp521r1", kCreated); }, 0},
    {"ECDSA, brainpoolP512r1", [] { return tavo_test::ecdsa_key("brainpool512r1", kCreated); }, 0},
};

// A key store of its own that holds the certificate of one key, and 1 MiB of signatures by it.
struct SignedText {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::string fpr;
    std::string signatures;

    explicit SignedText(const BuiltKey& key) : fpr(key.key.fingerprint.hex()) {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        tavo_test::SigSpec self;
        self.created = kCreated;
        self.flags = 0x03;
        tavo_test::CertBuilder cert(key);
        cert.user_id("Signer <signer@example.org>", {self});
        const std::string armored =
            openpgp::armor_encode(openpgp::armor_label::kPublicKeyBlock, {}, openpgp::serialize(cert.cert()));
        StringListItem* imported = nullptr;
        if (pgp_import_keydata(session.handle(), armored.data(), armored.size(), nullptr, &imported, nullptr) !=
            0x220) {
            std::abort();
        }
        tavo_test::free_string_list(imported);

        std::vector<std::string> distinct;
        for (std::size_t i = 0; i < kDistinct; ++i) {
            tavo_test::SigSpec binary;
            binary.type = 0x00;
            binary.created = kCreated + static_cast<std::uint32_t>(i);
            const openpgp::Signature sig =
                tavo_test::sign(key, std::vector<std::uint8_t>(kText.begin(), kText.end()), binary);
            std::vector<std::uint8_t> packet;
            openpgp::write_packet(packet, openpgp::tag::kSignature, sig.body);
            distinct.emplace_back(packet.begin(), packet.end());
        }
        // Those after the first 100 are only read: repeats serve as well as any.
        for (std::size_t i = 0; signatures.size() + distinct[i % kDistinct].size() <= kMiB; ++i) {
            signatures += distinct[i % kDistinct];
        }
    }
    ~SignedText() { pgp_release(session.handle()); }
    SignedText(const SignedText&) = delete;
    SignedText& operator=(const SignedText&) = delete;
};

SignedText& reference() {
    static SignedText text(tavo_test::ed25519_key(kCreated));
    return text;
}

SignedText& signed_by(const Signer& signer) {
    static std::map<const Signer*, std::unique_ptr<SignedText>> texts;
    std::unique_ptr<SignedText>& text = texts[&signer];
    if (!text) text = std::make_unique<SignedText>(signer.make());
    return *text;
}

void verify(benchmark::State& state, SignedText& text) {
    for (auto _ : state) {
        StringListItem* keylist = nullptr;
        const auto status = pgp_verify_text(text.session.handle(), kText.data(), kText.size(), text.signatures.data(),
                                            text.signatures.size(), &keylist);
        const bool whole = status == kVerified && keylist != nullptr && keylist->value == text.fpr &&
                           keylist->next == nullptr;
        tavo_test::free_string_list(keylist);
        if (!whole) {
            state.SkipWithError(("pgp_verify_text returned " + std::to_string(status) + " or other signers").c_str());
            break;
        }
    }
}

void register_all() {
    for (const Signer& signer : kSigners) {
        const std::string row = std::string("1 MiB of signatures/") + signer.row;
        auto* ours = benchmark::RegisterBenchmark(("ours/" + row).c_str(),
                                                  [](benchmark::State& s) { verify(s, reference()); });
        auto* theirs = benchmark::RegisterBenchmark(("signer/" + row).c_str(), [&signer](benchmark::State& s) {
            verify(s, signed_by(signer));
        });
        ours->Unit(benchmark::kMillisecond);
        theirs->Unit(benchmark::kMillisecond);
        if (signer.repetitions != 0) theirs->Repetitions(signer.repetitions)->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
