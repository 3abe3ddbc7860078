// Messages through the backend's exports, side by side with gpg doing the same in a throw-away
// home: encrypt and sign 1 MiB and 10 MiB of text to 1 and to 3 recipients, armored; and decrypt
// and verify such messages (each side one made by itself). The repetitions of ours and gpg's are
// interleaved in random order, so both sides meet the same machine load; medians are reported,
// then our time over gpg's for each case.
//
// Keys (GnuPG-made fixtures, tests/pgp-backend/fixtures): the signer is tsk-signers.clear
// (Ed25519, its secret keys unprotected, so neither side pays for a passphrase), recipients its
// own Cv25519 subkey, then the public rsa3072 and ed25519 fixtures. gpg runs with its defaults
// (it compresses with ZLIB; we never compress). Our side is one pgp_encrypt_and_sign call on an
// attached session, the whole export as the engine sees it.
//
// Key generation is measured per suite the same way (BM_OurGenerateKey / BM_GpgGenerateKey).
//
// Each operation is one pair BM_Our<Op> / BM_Gpg<Op>; another operation adds its pair and its
// inputs, and the ratios below pick it up by name. Decryption: each side reads a message its own
// encryption wrote (so gpg's is compressed, ours not), as the signer, who is the first recipient;
// gpg also checks the signature.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_harness.hh"
#include "gpg_home.hh"
#include "exports.hh"
#include "peer_ratios.hh"

namespace {

using Tavo::Pgp::StringListItem;

constexpr std::size_t kMiB = 1024 * 1024;
const char* const kSigner = "tsk-signers.clear";
const char* const kPeers[] = {"rsa3072", "ed25519"};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture_path(const std::string& name) { return std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc"; }

// Text of `size` bytes: lines of words drawn from a small vocabulary, compressible about as
// well as mail.
const std::string& plaintext(std::size_t size) {
    static std::map<std::size_t, std::string> texts;
    if (auto it = texts.find(size); it != texts.end()) return it->second;
    static const char* const kWords[] = {"the",   "message", "key",    "of",   "and",  "to",     "engine",
                                         "mail",  "a",       "secret", "with", "sign", "for",    "in",
                                         "every", "peer",    "text",   "is",   "on",   "backend"};
    std::mt19937 random(42);
    std::string text;
    text.reserve(size + 16);
    std::size_t column = 0;
    while (text.size() < size) {
        const char* word = kWords[random() % std::size(kWords)];
        text += word;
        column += std::char_traits<char>::length(word) + 1;
        text += column > 72 ? '\n' : ' ';
        if (column > 72) column = 0;
    }
    text.resize(size);
    return texts.emplace(size, std::move(text)).first->second;
}

// Our side: a session attached to a key store holding the signer with its secret keys and the
// peers' certificates.
struct OurStore {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::vector<std::string> recipients;  // signer first
    std::string passphrase;

    // `signer` is a fixture with secret keys, protected with `signer_passphrase` (or none).
    explicit OurStore(const std::string& signer = kSigner, std::string signer_passphrase = {})
        : passphrase(std::move(signer_passphrase)) {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        if (!passphrase.empty()) session.curr_passphrase = passphrase.data();
        recipients.push_back(import(fixture_path(signer)));
        for (const char* peer : kPeers) recipients.push_back(import(fixture_path(peer)));
    }
    ~OurStore() { pgp_release(session.handle()); }

    // Imports one certificate; its fingerprint.
    std::string import(const std::string& path) {
        const std::string data = read_file(path);
        StringListItem* keys = nullptr;
        if (pgp_import_keydata(session.handle(), data.data(), data.size(), nullptr, &keys, nullptr) != 0x220) {
            std::abort();
        }
        std::string fpr = keys->value;
        tavo_test::free_string_list(keys);
        return fpr;
    }

    static OurStore& instance() {
        static OurStore store;
        return store;
    }
};

// gpg's side: a home holding the same keys, and the plaintexts as files.
struct GpgStore {
    tavo_test::TempDir home;
    std::vector<std::string> recipients;

    GpgStore() {
        std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
        gpg("--import " + fixture_path(kSigner));
        for (const char* peer : kPeers) gpg("--import " + fixture_path(peer));
        recipients = OurStore::instance().recipients;
    }
    ~GpgStore() { run("gpgconf --homedir " + home.str() + " --kill gpg-agent"); }

    void gpg(const std::string& args) const {
        if (run("gpg --homedir " + home.str() + " --batch --yes --no-tty --pinentry-mode loopback --quiet " + args) !=
            0) {
            std::abort();
        }
    }
    // gpg's standard output.
    std::string gpg_output(const std::string& args) const {
        const tavo_test::CommandResult result = tavo_test::run_command(
            "gpg --homedir " + home.str() + " --batch --yes --no-tty --pinentry-mode loopback --quiet " + args);
        if (result.exit_code != 0) std::abort();
        return result.out;
    }
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string input(std::size_t size) {
        const std::string path = (home.path() / ("plain-" + std::to_string(size))).string();
        if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << plaintext(size);
        return path;
    }
    std::string output() const { return (home.path() / "out.asc").string(); }

    static GpgStore& instance() {
        static GpgStore store;
        return store;
    }
};

// Arguments: plaintext size in MiB, number of recipients.
void our_encrypt_sign(benchmark::State& state, OurStore& store) {
    const std::string& text = plaintext(static_cast<std::size_t>(state.range(0)) * kMiB);
    std::vector<StringListItem> items(static_cast<std::size_t>(state.range(1)));
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].value = store.recipients[i].data();
        items[i].next = i + 1 < items.size() ? &items[i + 1] : nullptr;
    }
    for (auto _ : state) {
        char* ctext = nullptr;
        std::size_t csize = 0;
        if (pgp_encrypt_and_sign(store.session.handle(), items.data(), text.data(), text.size(), &ctext, &csize) != 0) {
            std::abort();
        }
        benchmark::DoNotOptimize(ctext);
        std::free(ctext);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OurEncryptSign(benchmark::State& state) { our_encrypt_sign(state, OurStore::instance()); }

// The same with a signing key protected by a passphrase, as keys of the engine's users are:
// every call decrypts the key again (gpg's agent keeps it unlocked between calls).
void BM_OurEncryptSignProtectedKey(benchmark::State& state) {
    static OurStore store("tsk-cv25519", "fixture-passphrase");
    our_encrypt_sign(state, store);
}

void BM_GpgEncryptSign(benchmark::State& state) {
    GpgStore& store = GpgStore::instance();
    const std::string input = store.input(static_cast<std::size_t>(state.range(0)) * kMiB);
    std::string args = "--trust-model always --armor --sign --encrypt -u " + store.recipients[0];
    for (std::int64_t i = 0; i < state.range(1); ++i) args += " -r " + store.recipients[static_cast<std::size_t>(i)];
    args += " --output " + store.output() + " " + input;
    for (auto _ : state) store.gpg(args);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)) *
                            static_cast<std::int64_t>(kMiB));
}

// The armored message `store`'s signer writes to the first `recipients` of its recipients.
const std::string& our_message(OurStore& store, std::size_t mib, std::size_t recipients) {
    static std::map<std::pair<std::size_t, std::size_t>, std::string> messages;
    const auto key = std::pair{mib, recipients};
    if (auto it = messages.find(key); it != messages.end()) return it->second;
    const std::string& text = plaintext(mib * kMiB);
    std::vector<StringListItem> items(recipients);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].value = store.recipients[i].data();
        items[i].next = i + 1 < items.size() ? &items[i + 1] : nullptr;
    }
    char* ctext = nullptr;
    std::size_t csize = 0;
    if (pgp_encrypt_and_sign(store.session.handle(), items.data(), text.data(), text.size(), &ctext, &csize) != 0) {
        std::abort();
    }
    std::string message(ctext, csize);
    std::free(ctext);
    return messages.emplace(key, std::move(message)).first->second;
}

// Arguments as above; the signer decrypts with its own key and checks its own signature.
void BM_OurDecryptVerify(benchmark::State& state) {
    OurStore& store = OurStore::instance();
    const std::size_t mib = static_cast<std::size_t>(state.range(0));
    const std::string& message = our_message(store, mib, static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        if (pgp_decrypt_and_verify(store.session.handle(), message.data(), message.size(), nullptr, 0, &ptext, &psize,
                                   &keylist, nullptr) != 0x403 ||
            psize != mib * kMiB) {
            std::abort();
        }
        benchmark::DoNotOptimize(ptext);
        std::free(ptext);
        tavo_test::free_string_list(keylist);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
}

void BM_GpgDecryptVerify(benchmark::State& state) {
    GpgStore& store = GpgStore::instance();
    const std::size_t mib = static_cast<std::size_t>(state.range(0));
    const std::string input = store.input(mib * kMiB);
    const std::string message =
        (store.home.path() / ("msg-" + std::to_string(mib) + "-" + std::to_string(state.range(1)) + ".asc")).string();
    if (!std::filesystem::exists(message)) {
        std::string args = "--trust-model always --armor --sign --encrypt -u " + store.recipients[0];
        for (std::int64_t i = 0; i < state.range(1); ++i) args += " -r " + store.recipients[static_cast<std::size_t>(i)];
        store.gpg(args + " --output " + message + " " + input);
    }
    const std::string args = "--decrypt --output " + store.output() + " " + message;
    for (auto _ : state) store.gpg(args);
    if (std::filesystem::file_size(store.output()) != mib * kMiB) std::abort();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
}

void message_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"MiB", "recipients"});
    for (int mib : {1, 10}) {
        for (int recipients : {1, 3}) b->Args({mib, recipients});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

// Key generation per suite: a certify-only primary key with a signing and an encryption
// subkey, without passphrase, stored in the key store. gpg does the same with three commands
// (--quick-gen-key, then --quick-add-key twice) in its home; it stores its keys too.
struct KeySuite {
    int suite;
    const char* primary;  // gpg's algorithm names
    const char* sign;
    const char* encrypt;
};
constexpr KeySuite kKeySuites[] = {
    {1, "ed25519", "ed25519", "cv25519"},
    {2, "nistp256/ecdsa", "nistp256/ecdsa", "nistp256/ecdh"},
    {3, "nistp384/ecdsa", "nistp384/ecdsa", "nistp384/ecdh"},
    {4, "nistp521/ecdsa", "nistp521/ecdsa", "nistp521/ecdh"},
    {5, "rsa2048", "rsa2048", "rsa2048"},
    {6, "rsa3072", "rsa3072", "rsa3072"},
    {7, "rsa4096", "rsa4096", "rsa4096"},
};

const KeySuite& key_suite(std::int64_t suite) {
    for (const KeySuite& s : kKeySuites) {
        if (s.suite == suite) return s;
    }
    std::abort();
}

void BM_OurGenerateKey(benchmark::State& state) {
    OurStore& store = OurStore::instance();
    store.session.cipher_suite = static_cast<std::int32_t>(state.range(0));
    int serial = 0;
    for (auto _ : state) {
        std::string address = "bench" + std::to_string(serial++) + "@example.org";
        Tavo::Pgp::TavoIdentity identity{};
        identity.address = address.data();
        if (pgp_generate_keypair(store.session.handle(), &identity) != 0) std::abort();
        std::free(identity.fpr);
    }
}

void BM_GpgGenerateKey(benchmark::State& state) {
    GpgStore& store = GpgStore::instance();
    const KeySuite& suite = key_suite(state.range(0));
    int serial = 0;
    for (auto _ : state) {
        const std::string user_id =
            "gpg" + std::to_string(serial++) + "-" + std::to_string(suite.suite) + "@example.org";
        const std::string created = store.gpg_output("--passphrase '' --status-fd 1 --expert --quick-gen-key " +
                                                     user_id + " " + suite.primary + " cert never");
        // "[GNUPG:] KEY_CREATED P <fingerprint>"
        const std::size_t at = created.find("KEY_CREATED P ");
        if (at == std::string::npos) std::abort();
        const std::string fpr = created.substr(at + 14, 40);
        store.gpg("--passphrase '' --expert --quick-add-key " + fpr + " " + suite.sign + " sign never");
        store.gpg("--passphrase '' --expert --quick-add-key " + fpr + " " + suite.encrypt + " encr never");
    }
}

void key_suites(benchmark::internal::Benchmark* b) {
    b->ArgNames({"suite"});
    for (const KeySuite& s : kKeySuites) b->Args({s.suite});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_OurGenerateKey)->Apply(key_suites);
BENCHMARK(BM_GpgGenerateKey)->Apply(key_suites);

BENCHMARK(BM_OurEncryptSign)->Apply(message_cases);
BENCHMARK(BM_OurEncryptSignProtectedKey)
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GpgEncryptSign)->Apply(message_cases);
BENCHMARK(BM_OurDecryptVerify)->Apply(message_cases);
BENCHMARK(BM_GpgDecryptVerify)->Apply(message_cases);

}  // namespace

int main(int argc, char** argv) {
    tavo_bench::initialize_interleaved(argc, argv);
    tavo_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Every BM_Our<X> with its BM_Gpg<X> counterpart: ours as a fraction of gpg's time.
    std::printf("\nOurs / gpg (median real time):\n");
    for (const auto& [name, ours] : reporter.seconds) {
        if (!name.starts_with("BM_Our")) continue;
        const std::string peer = "BM_Gpg" + name.substr(6);
        if (auto it = reporter.seconds.find(peer); it != reporter.seconds.end() && it->second > 0) {
            std::printf("%-50s %6.1f ms / %6.1f ms = %5.2fx\n", name.substr(3).c_str(), ours * 1e3, it->second * 1e3,
                        ours / it->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
