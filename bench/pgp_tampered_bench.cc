// Rejecting a tampered message of 100 MiB, binary and armored: the CPU time of a call to
// pgp_decrypt_and_verify when one octet of the encrypted data is changed. Side "ours": an octet
// of the random prefix, so that its first block's last two octets no longer repeat. Side "mdc":
// the last octet, so that they still repeat and only the modification detection code fails.
// An attacker who could tell the two apart, by the answer or by the time, would learn two
// octets of any ciphertext block he splices in front: both must cost one decryption of the
// whole container, a ratio of about 1.
//
// The message is ours (pgp_encrypt_only), to the Cv25519 subkey of tsk-signers.clear, whose
// secret keys are unprotected; the store holds that certificate. A sample counts only if the
// call gave the one answer to a changed container: UnknownError, and no plaintext.
//
// Forged session-key packets: the CPU time of a call on a short message to the RSA-4096
// encryption subkey of tsk-rsa4096 (protected; the passphrase is configured) with 300 or 1,200
// forged packets in front of the real one, against side "no forged" (the real packet alone).
// Each forged packet holds a random RSA value, so each try of our key on it is a whole
// private-key operation whose padding then fails. "addressed": they name our encryption
// subkey; "hidden": they and the real packet name no recipient. A call makes at most 100
// private-key operations, so both counts cost the same: about 100 operations more than the
// real packet alone. A sample counts only if the forged message is refused with DecryptNoKey
// (the real packet is never reached) and the real one decrypts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <botan/auto_rng.h>

#include "engine_harness.hh"
#include "exports.hh"
#include "openpgp/armor.hh"
#include "openpgp/encrypted_data.hh"
#include "openpgp/scan.hh"
#include "rounds.hh"

namespace {

using Tavo::Pgp::StringListItem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSize = 100 * kMiB;
constexpr std::int32_t kUnknownError = -1;
constexpr std::int32_t kDecrypted = 0x402;
constexpr std::int32_t kDecryptNoKey = 0x405;

// Stores the certificate of fixture `name` (with its secret keys) in `session` and returns, as
// binary packets, what pgp_encrypt_only makes of `text` to it.
std::vector<std::uint8_t> stored_and_encrypted_to(tavo_test::EngineSession& session, const char* name,
                                                  const std::string& text) {
    const std::string key = tavo_bench::read_file(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc");
    StringListItem* keys = nullptr;
    if (pgp_import_keydata(session.handle(), key.data(), key.size(), nullptr, &keys, nullptr) != 0x220) std::abort();
    StringListItem recipient{keys->value, nullptr};
    char* ctext = nullptr;
    std::size_t csize = 0;
    if (pgp_encrypt_only(session.handle(), &recipient, text.data(), text.size(), &ctext, &csize) != 0) std::abort();
    tavo_test::free_string_list(keys);
    openpgp::Result<openpgp::Armored> decoded = openpgp::armor_decode({reinterpret_cast<const std::uint8_t*>(ctext), csize});
    std::free(ctext);
    if (!decoded) std::abort();
    return std::move(decoded->data);
}

struct Store {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::string binary_prefix, binary_end;    // the message with the prefix, or its end, changed
    std::string armored_prefix, armored_end;

    Store() {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        const std::vector<std::uint8_t> message = stored_and_encrypted_to(session, "tsk-signers.clear", std::string(kSize, 'x'));
        const openpgp::MessageScan scan = openpgp::scan_message(message);
        if (!scan.has_container) std::abort();
        openpgp::Result<openpgp::EncryptedData> container =
            openpgp::read_encrypted_data(std::span(message).subspan(scan.container_offset));
        if (!container || (*container->body.begin()).size() < 1 + 17) std::abort();
        // After the version octet: octet 16 of the prefix, the first of the two that repeat.
        const auto body = static_cast<std::size_t>(container->body.raw().data() - message.data());
        binary_prefix = changed(message, body + 1 + 16);
        binary_end = changed(message, message.size() - 1);
        armored_prefix = armored(binary_prefix);
        armored_end = armored(binary_end);
    }
    ~Store() { pgp_release(session.handle()); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static std::string changed(const std::vector<std::uint8_t>& message, std::size_t offset) {
        std::string out(message.begin(), message.end());
        out[offset] = static_cast<char>(out[offset] ^ 0x01);
        return out;
    }
    static std::string armored(const std::string& binary) {
        return openpgp::armor_encode(openpgp::armor_label::kMessage, {},
                                     {reinterpret_cast<const std::uint8_t*>(binary.data()), binary.size()});
    }

    static Store& get() {
        static Store store;
        return store;
    }
};

// A message of one packet in front of its container, with forged packets put in front of that.
struct ForgedStore {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::string passphrase = "fixture-passphrase";
    std::string real_pkesk, hidden_pkesk, container;  // the real packet, as written and hidden
    std::string encryption_key_id;                     // the 8 octets the packet names

    ForgedStore() {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        session.curr_passphrase = passphrase.data();
        const std::vector<std::uint8_t> message = stored_and_encrypted_to(session, "tsk-rsa4096", "text");
        const openpgp::MessageScan scan = openpgp::scan_message(message);
        if (!scan.has_container || scan.pkesks.size() != 1) std::abort();
        const std::size_t key_id = scan.pkesks[0].key_id_offset;
        real_pkesk.assign(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(scan.container_offset));
        container.assign(message.begin() + static_cast<std::ptrdiff_t>(scan.container_offset), message.end());
        encryption_key_id = real_pkesk.substr(key_id, 8);
        hidden_pkesk = real_pkesk;
        hidden_pkesk.replace(key_id, 8, std::string(8, '\0'));
    }
    ~ForgedStore() { pgp_release(session.handle()); }
    ForgedStore(const ForgedStore&) = delete;
    ForgedStore& operator=(const ForgedStore&) = delete;

    // `count` packets for `key_id`, each with a random 4,088-bit RSA value (below the modulus).
    static std::string forged(std::size_t count, const std::string& key_id) {
        Botan::AutoSeeded_RNG rng;
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            std::string value(511, '\0');
            rng.randomize(reinterpret_cast<std::uint8_t*>(value.data()), value.size());
            value[0] = static_cast<char>(value[0] | 0x80);
            // Tag 1 in a new-format header with a two-octet length of 523: version 3, the key ID,
            // algorithm 1 (RSA), an MPI of 4,088 bits.
            out += std::string("\xC1\xC1\x4B\x03", 4) + key_id + "\x01\x0F\xF8" + value;
        }
        return out;
    }

    static ForgedStore& get() {
        static ForgedStore store;
        return store;
    }
};

// Standard error sent to a file while it lives: every rejection writes its diagnostic record
// there, which would bury the benchmark's own output.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
        : saved_(::dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDERR_FILENO) < 0) std::abort();
    }
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

private:
    int saved_;
    int file_;
};

void reject(benchmark::State& state, const std::string Store::*message) {
    Store& store = Store::get();
    const std::string& ctext = store.*message;
    const StderrToFile records(store.dir.str() + "/records.log");
    for (auto _ : state) {
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        char* filename = nullptr;
        const std::int32_t status = pgp_decrypt_and_verify(store.session.handle(), ctext.data(), ctext.size(), nullptr,
                                                           0, &ptext, &psize, &keylist, &filename);
        if (status != kUnknownError || ptext != nullptr) {
            std::free(ptext);
            state.SkipWithError(("status " + std::to_string(status) + ", not the answer to a changed container").c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ctext.size()));
}

// `forged` packets (hidden or addressed to our key) in front of the real one, or none.
void forged_packets(benchmark::State& state, std::size_t forged, bool hidden) {
    ForgedStore& store = ForgedStore::get();
    const std::string message =
        ForgedStore::forged(forged, hidden ? std::string(8, '\0') : store.encryption_key_id) +
        (hidden ? store.hidden_pkesk : store.real_pkesk) + store.container;
    const std::int32_t expected = forged >= 100 ? kDecryptNoKey : kDecrypted;
    for (auto _ : state) {
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        char* filename = nullptr;
        const std::int32_t status = pgp_decrypt_and_verify(store.session.handle(), message.data(), message.size(),
                                                           nullptr, 0, &ptext, &psize, &keylist, &filename);
        std::free(ptext);
        std::free(filename);
        tavo_test::free_string_list(keylist);
        if (status != expected) {
            state.SkipWithError(("status " + std::to_string(status) + ", not " + std::to_string(expected)).c_str());
            break;
        }
    }
}

const bool kRegistered = [] {
    const struct {
        const char* row;
        const std::string Store::*prefix;
        const std::string Store::*end;
    } rows[] = {
        {"reject a changed message/100 MiB, binary", &Store::binary_prefix, &Store::binary_end},
        {"reject a changed message/100 MiB, armored", &Store::armored_prefix, &Store::armored_end},
    };
    for (const auto& row : rows) {
        benchmark::RegisterBenchmark((std::string("ours/") + row.row).c_str(), reject, row.prefix)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("mdc/") + row.row).c_str(), reject, row.end)->Unit(benchmark::kMillisecond);
    }
    for (const bool hidden : {false, true}) {
        for (const std::size_t count : {300, 1200}) {
            const std::string row = std::string("forged session-key packets/") + (count == 300 ? "300" : "1,200") +
                                    (hidden ? " hidden" : " addressed");
            benchmark::RegisterBenchmark(("ours/" + row).c_str(), forged_packets, count, hidden)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("no forged/" + row).c_str(), forged_packets, 0, hidden)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
