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
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

struct Store {
    tavo_test::TempDir dir;
    tavo_test::EngineSession session;
    std::string binary_prefix, binary_end;    // the message with the prefix, or its end, changed
    std::string armored_prefix, armored_end;

    Store() {
        if (tavo_test::attach_session(session, dir.str()) != 0) std::abort();
        const std::string key = tavo_bench::read_file(std::string(TAVO_OPENPGP_FIXTURES) + "/tsk-signers.clear.asc");
        StringListItem* keys = nullptr;
        if (pgp_import_keydata(session.handle(), key.data(), key.size(), nullptr, &keys, nullptr) != 0x220) std::abort();
        StringListItem recipient{keys->value, nullptr};
        const std::string text(kSize, 'x');
        char* ctext = nullptr;
        std::size_t csize = 0;
        if (pgp_encrypt_only(session.handle(), &recipient, text.data(), text.size(), &ctext, &csize) != 0) std::abort();
        tavo_test::free_string_list(keys);
        openpgp::Result<openpgp::Armored> decoded =
            openpgp::armor_decode({reinterpret_cast<const std::uint8_t*>(ctext), csize});
        std::free(ctext);
        if (!decoded) std::abort();
        const std::vector<std::uint8_t>& message = decoded->data;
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
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
