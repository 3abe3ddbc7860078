// Messages and keys through the backend's exports, side by side with gpg doing the same in a
// throw-away home: encrypt and sign 1 MiB and 10 MiB of text to 1 and to 3 recipients, armored;
// decrypt and verify such messages; generate a key of each suite. Sample names follow
// bench/CMakeLists.txt ("ours/ROW", "gpg/ROW"); the figure is wall time per operation, since
// gpg's side is a whole process (and its agent). scripts/bench interleaves the repetitions of
// both sides at random, so both meet the same machine load.
//
// Keys (GnuPG-made fixtures, tests/pgp-backend/fixtures): the signer is tsk-signers.clear
// (Ed25519, its secret keys unprotected, so neither side pays for a passphrase), recipients its
// own Cv25519 subkey, then the public rsa3072 and ed25519 fixtures. gpg runs with its defaults
// (it compresses with ZLIB; we never compress). Our side is one pgp_encrypt_and_sign call on an
// attached session, the whole export as the engine sees it. Decryption: each side reads a
// message its own encryption wrote (so gpg's is compressed, ours not), as the signer, who is the
// first recipient, and checks the signature.
//
// Key generation: a certify-only primary key with a signing and an encryption subkey, without
// passphrase, stored (ours in keys.db, gpg in its home; each side in a store of its own, apart
// from the message keys). gpg makes it with three commands: --quick-gen-key, then
// --quick-add-key twice. RSA key generation takes seconds per key on both sides, so those rows
// cap their own repetitions (RSA-2048 at 10, RSA-3072 and RSA-4096 at 5) to keep the program
// within a few minutes; the others take the repetitions given on the command line.
//
// A sample counts only if its side did the whole work: our calls return success with the
// expected output (an armored message; the whole plaintext, decrypted and verified; a new
// fingerprint), gpg exits with 0 and reports the same through its status lines and output file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_harness.hh"
#include "exports.hh"
#include "rounds.hh"

namespace {

using Tavo::Pgp::StringListItem;

constexpr std::size_t kMiB = 1024 * 1024;
const char* const kSigner = "tsk-signers.clear";
const char* const kPeers[] = {"rsa3072", "ed25519"};
const char* const kArmorHeader = "-----BEGIN PGP MESSAGE-----";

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

std::string case_name(std::size_t mib, std::size_t recipients) {
    return std::to_string(mib) + " MiB, " + std::to_string(recipients) +
           (recipients == 1 ? " recipient" : " recipients");
}

// Our side: a session attached to a key store of its own.
struct OurStore {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::vector<std::string> recipients;  // signer first
    std::string passphrase;

    // With a `signer` (a fixture with secret keys, protected with `signer_passphrase` or not),
    // the store holds it and the peers' certificates.
    explicit OurStore(const std::string& signer, std::string signer_passphrase = {})
        : passphrase(std::move(signer_passphrase)) {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        if (!passphrase.empty()) session.curr_passphrase = passphrase.data();
        if (signer.empty()) return;
        recipients.push_back(import(fixture_path(signer)));
        for (const char* peer : kPeers) recipients.push_back(import(fixture_path(peer)));
    }
    ~OurStore() { pgp_release(session.handle()); }
    OurStore(const OurStore&) = delete;
    OurStore& operator=(const OurStore&) = delete;

    // Imports one certificate; its fingerprint.
    std::string import(const std::string& path) {
        const std::string data = tavo_bench::read_file(path);
        StringListItem* keys = nullptr;
        if (pgp_import_keydata(session.handle(), data.data(), data.size(), nullptr, &keys, nullptr) != 0x220) {
            std::abort();
        }
        std::string fpr = keys->value;
        tavo_test::free_string_list(keys);
        return fpr;
    }

    // The list of the first `n` recipients, pointing into `recipients`.
    std::vector<StringListItem> recipient_list(std::size_t n) {
        std::vector<StringListItem> items(n);
        for (std::size_t i = 0; i < n; ++i) {
            items[i].value = recipients[i].data();
            items[i].next = i + 1 < n ? &items[i + 1] : nullptr;
        }
        return items;
    }

    static OurStore& messages() {
        static OurStore store(kSigner);
        return store;
    }
};

// gpg's side: a home of its own, and files in it.
struct GpgStore {
    tavo_test::TempDir home;
    std::filesystem::path log = home.path() / "gpg.log";
    std::filesystem::path status = home.path() / "status";

    // With `keys`, the home holds the signer and the peers' certificates.
    explicit GpgStore(bool keys) {
        std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
        if (!keys) return;
        for (const char* name : {kSigner, kPeers[0], kPeers[1]}) {
            if (gpg({"--import", fixture_path(name)}) != 0) std::abort();
        }
    }
    ~GpgStore() { tavo_bench::run_program({"gpgconf", "--homedir", home.str(), "--kill", "gpg-agent"}, log); }
    GpgStore(const GpgStore&) = delete;
    GpgStore& operator=(const GpgStore&) = delete;

    // Runs gpg in this home with `args`, its status lines to `status`; its exit status.
    int gpg(const std::vector<std::string>& args) const {
        std::vector<std::string> command = {"gpg",        "--homedir",  home.str(),       "--batch",
                                            "--yes",      "--no-tty",   "--pinentry-mode", "loopback",
                                            "--quiet",    "--status-file", status.string()};
        command.insert(command.end(), args.begin(), args.end());
        std::error_code ignored;
        std::filesystem::remove(status, ignored);  // no status line of an earlier run counts
        std::filesystem::resize_file(log, 0, ignored);  // only the last run's complaints stay
        return tavo_bench::run_program(command, log);
    }
    std::string status_lines() const { return tavo_bench::read_file(status); }

    // The plaintext of `size` bytes as a file.
    std::string input(std::size_t size) const {
        const std::filesystem::path path = home.path() / ("plain-" + std::to_string(size));
        if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary) << plaintext(size);
        return path.string();
    }
    std::string output() const { return (home.path() / "out").string(); }

    // gpg's arguments to encrypt and sign to the first `n` recipients.
    std::vector<std::string> encrypt_args(std::size_t n) const {
        const std::vector<std::string>& recipients = OurStore::messages().recipients;
        std::vector<std::string> args = {"--trust-model", "always", "--armor",    "--sign",
                                         "--encrypt",     "-u",     recipients[0]};
        for (std::size_t i = 0; i < n; ++i) {
            args.push_back("-r");
            args.push_back(recipients[i]);
        }
        return args;
    }

    static GpgStore& messages() {
        static GpgStore store(true);
        return store;
    }
};

// Whether the file begins as an armored message (read no further: the read is timed).
bool starts_with_armor(const std::string& path) {
    std::string head(std::char_traits<char>::length(kArmorHeader), '\0');
    std::ifstream in(path, std::ios::binary);
    return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == kArmorHeader;
}

void our_encrypt_sign(benchmark::State& state, OurStore& store, std::size_t mib, std::size_t recipients) {
    const std::string& text = plaintext(mib * kMiB);
    std::vector<StringListItem> items = store.recipient_list(recipients);
    for (auto _ : state) {
        char* ctext = nullptr;
        std::size_t csize = 0;
        const auto status =
            pgp_encrypt_and_sign(store.session.handle(), items.data(), text.data(), text.size(), &ctext, &csize);
        const bool whole = status == 0 && std::string_view(ctext, csize).starts_with(kArmorHeader);
        std::free(ctext);
        if (!whole) {
            state.SkipWithError(("pgp_encrypt_and_sign returned " + std::to_string(status)).c_str());
            break;
        }
    }
}

void gpg_encrypt_sign(benchmark::State& state, std::size_t mib, std::size_t recipients) {
    const GpgStore& store = GpgStore::messages();
    std::vector<std::string> args = store.encrypt_args(recipients);
    args.insert(args.end(), {"--output", store.output(), store.input(mib * kMiB)});
    for (auto _ : state) {
        const int exit_status = store.gpg(args);
        if (exit_status != 0 || !starts_with_armor(store.output())) {
            state.SkipWithError(("gpg exited with " + std::to_string(exit_status) + " or wrote no message").c_str());
            break;
        }
    }
}

// The armored message our signer writes to its first `recipients` recipients.
const std::string& our_message(std::size_t mib, std::size_t recipients) {
    static std::map<std::pair<std::size_t, std::size_t>, std::string> messages;
    const auto key = std::pair{mib, recipients};
    if (auto it = messages.find(key); it != messages.end()) return it->second;
    OurStore& store = OurStore::messages();
    const std::string& text = plaintext(mib * kMiB);
    std::vector<StringListItem> items = store.recipient_list(recipients);
    char* ctext = nullptr;
    std::size_t csize = 0;
    if (pgp_encrypt_and_sign(store.session.handle(), items.data(), text.data(), text.size(), &ctext, &csize) != 0) {
        std::abort();
    }
    std::string message(ctext, csize);
    std::free(ctext);
    return messages.emplace(key, std::move(message)).first->second;
}

void our_decrypt_verify(benchmark::State& state, std::size_t mib, std::size_t recipients) {
    OurStore& store = OurStore::messages();
    const std::string& message = our_message(mib, recipients);
    const std::string& text = plaintext(mib * kMiB);
    bool first = true;
    for (auto _ : state) {
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        const auto status = pgp_decrypt_and_verify(store.session.handle(), message.data(), message.size(), nullptr, 0,
                                                   &ptext, &psize, &keylist, nullptr);
        // 0x403: decrypted and verified. The whole text is compared once; later calls do the same.
        const bool whole = status == 0x403 && psize == text.size() &&
                           (!first || std::string_view(ptext, psize) == text);
        first = false;
        std::free(ptext);
        tavo_test::free_string_list(keylist);
        if (!whole) {
            state.SkipWithError(("pgp_decrypt_and_verify returned " + std::to_string(status) +
                                 " or another plaintext").c_str());
            break;
        }
    }
}

void gpg_decrypt_verify(benchmark::State& state, std::size_t mib, std::size_t recipients) {
    const GpgStore& store = GpgStore::messages();
    const std::string message =
        (store.home.path() / ("msg-" + std::to_string(mib) + "-" + std::to_string(recipients) + ".asc")).string();
    if (!std::filesystem::exists(message)) {
        std::vector<std::string> args = store.encrypt_args(recipients);
        args.insert(args.end(), {"--output", message, store.input(mib * kMiB)});
        if (store.gpg(args) != 0) {
            state.SkipWithError("gpg could not write the message to decrypt");
            return;
        }
    }
    const std::vector<std::string> args = {"--decrypt", "--output", store.output(), message};
    for (auto _ : state) {
        const int exit_status = store.gpg(args);
        const std::string status = store.status_lines();
        if (exit_status != 0 || status.find("[GNUPG:] DECRYPTION_OKAY") == std::string::npos ||
            status.find("[GNUPG:] GOODSIG ") == std::string::npos ||
            std::filesystem::file_size(store.output()) != mib * kMiB) {
            state.SkipWithError(("gpg exited with " + std::to_string(exit_status) +
                                 " without a good signature on the whole plaintext").c_str());
            break;
        }
    }
}

struct KeySuite {
    int suite;
    const char* name;
    const char* primary;  // gpg's algorithm names
    const char* sign;
    const char* encrypt;
    int repetitions;  // 0: as given on the command line
};
constexpr KeySuite kKeySuites[] = {
    {1, "Curve25519", "ed25519", "ed25519", "cv25519", 0},
    {2, "NIST P-256", "nistp256/ecdsa", "nistp256/ecdsa", "nistp256/ecdh", 0},
    {3, "NIST P-384", "nistp384/ecdsa", "nistp384/ecdsa", "nistp384/ecdh", 0},
    {4, "NIST P-521", "nistp521/ecdsa", "nistp521/ecdsa", "nistp521/ecdh", 0},
    {5, "RSA-2048", "rsa2048", "rsa2048", "rsa2048", 10},
    {6, "RSA-3072", "rsa3072", "rsa3072", "rsa3072", 5},
    {7, "RSA-4096", "rsa4096", "rsa4096", "rsa4096", 5},
};

void our_generate_key(benchmark::State& state, const KeySuite& suite) {
    static OurStore store("");
    store.session.cipher_suite = suite.suite;
    static int serial = 0;
    for (auto _ : state) {
        std::string address = "bench" + std::to_string(serial++) + "@example.org";
        Tavo::Pgp::TavoIdentity identity{};
        identity.address = address.data();
        const auto status = pgp_generate_keypair(store.session.handle(), &identity);
        const bool whole = status == 0 && identity.fpr != nullptr && std::string_view(identity.fpr).size() == 40;
        std::free(identity.fpr);
        if (!whole) {
            state.SkipWithError(("pgp_generate_keypair returned " + std::to_string(status)).c_str());
            break;
        }
    }
}

void gpg_generate_key(benchmark::State& state, const KeySuite& suite) {
    static const GpgStore store(false);
    static int serial = 0;
    for (auto _ : state) {
        const std::string user_id = "gpg" + std::to_string(serial++) + "@example.org";
        int exit_status =
            store.gpg({"--passphrase", "", "--expert", "--quick-gen-key", user_id, suite.primary, "cert", "never"});
        // "[GNUPG:] KEY_CREATED P <fingerprint>"
        const std::string created = store.status_lines();
        const std::size_t at = created.find("[GNUPG:] KEY_CREATED P ");
        if (exit_status == 0 && at != std::string::npos) {
            const std::string fpr = created.substr(at + 23, 40);
            exit_status =
                store.gpg({"--passphrase", "", "--expert", "--quick-add-key", fpr, suite.sign, "sign", "never"});
            if (exit_status == 0) {
                exit_status =
                    store.gpg({"--passphrase", "", "--expert", "--quick-add-key", fpr, suite.encrypt, "encr", "never"});
            }
            if (exit_status == 0 && store.status_lines().find("[GNUPG:] KEY_CREATED S ") == std::string::npos) {
                exit_status = -2;
            }
        } else if (exit_status == 0) {
            exit_status = -2;
        }
        if (exit_status != 0) {
            state.SkipWithError(("gpg made no whole key (" + std::to_string(exit_status) + ")").c_str());
            break;
        }
    }
}

template <typename Function>
benchmark::internal::Benchmark* add(const std::string& name, Function function) {
    return benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void register_all() {
    const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {1, 3}, {10, 1}, {10, 3}};
    for (const auto& [mib, n] : cases) {
        const std::string row = "encrypt+sign/" + case_name(mib, n);
        add("ours/" + row, [mib, n](benchmark::State& s) { our_encrypt_sign(s, OurStore::messages(), mib, n); });
        add("gpg/" + row, [mib, n](benchmark::State& s) { gpg_encrypt_sign(s, mib, n); });
    }
    // A signing key protected by a passphrase, as keys of the engine's users are: every call
    // decrypts the key again (gpg's agent keeps it unlocked between calls, so no peer here).
    add("ours/encrypt+sign, signing key behind a passphrase/" + case_name(1, 1), [](benchmark::State& s) {
        static OurStore store("tsk-cv25519", "fixture-passphrase");
        our_encrypt_sign(s, store, 1, 1);
    });
    for (const auto& [mib, n] : cases) {
        const std::string row = "decrypt+verify/" + case_name(mib, n);
        add("ours/" + row, [mib, n](benchmark::State& s) { our_decrypt_verify(s, mib, n); });
        add("gpg/" + row, [mib, n](benchmark::State& s) { gpg_decrypt_verify(s, mib, n); });
    }
    for (const KeySuite& suite : kKeySuites) {
        const std::string row =
            "generate key/" + std::string(suite.name) + " (suite " + std::to_string(suite.suite) + ")";
        auto* ours = add("ours/" + row, [&suite](benchmark::State& s) { our_generate_key(s, suite); });
        auto* gpg = add("gpg/" + row, [&suite](benchmark::State& s) { gpg_generate_key(s, suite); });
        if (suite.repetitions != 0) {
            ours->Repetitions(suite.repetitions)->Iterations(1);
            gpg->Repetitions(suite.repetitions)->Iterations(1);
        }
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
