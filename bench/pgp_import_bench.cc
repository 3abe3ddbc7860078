// Import of one armored keyring of 1,000 and of 10,000 certificates into an empty key store, and
// export of all of them from it, side by side with `gpg --import` / `gpg --export` and
// `rnpkeys --import` / `rnpkeys --export-key` on the same keyring file. Each run is one side at
// one size in a fresh directory: import (for us: attach, import, release, which leaves
// everything in keys.db), then export from what that import left (for us: attach, export every
// certificate one call at a time, as the engine asks, release). The runs go in rounds (see
// rounds.hh), five by default, so every side and size is measured five times, interleaved.
//
// A sample counts only if the side did the whole work: every certificate imported (our import
// list, gpg's IMPORT_RES status line, rnpkeys' key listing afterwards) and every certificate
// exported (parsed back from what each side wrote).
//
// The keyrings hold the GnuPG-made fixtures (RSA, DSA/ElGamal, ECDSA, EdDSA) and Ed25519
// certificates signed with Botan (a user ID, a signing subkey with its back-signature), made once
// at start-up; the smaller ring is a prefix of the larger. Targets: our import at least 6x faster
// than gpg's at 1,000; our import growing at most 12x from 1,000 to 10,000.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "engine_harness.hh"
#include "exports.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "rounds.hh"

namespace {

using Tavo::Pgp::StringListItem;
using tavo_bench::Run;

constexpr std::uint32_t kCreated = 1704067200;
constexpr int kRounds = 5;
const char* const kFixtures[] = {"rsa3072",     "ed25519",     "sha1",        "dsa-elg",   "rsa1024",
                                 "expired",     "revoked",     "auth-subkey", "ecdsa-nistp256",
                                 "dsa1024-elg", "rsa2048-rsa1024"};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct Keyring {
    std::string armored;
    std::vector<std::string> fprs;
    std::filesystem::path file;  // the same text on disk, for the programs
};

// The first `n` certificates of one fixed sequence, written to `dir`.
Keyring make_keyring(std::size_t n, const std::filesystem::path& dir) {
    static std::vector<openpgp::Cert> certs;
    if (certs.empty()) {
        for (const char* name : kFixtures) {
            auto cert = openpgp::parse_cert(bytes_of(
                tavo_bench::read_file(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc")));
            if (!cert.ok()) throw std::runtime_error(std::string("fixture ") + name);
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
    ring.file = dir / ("ring-" + std::to_string(n) + ".asc");
    std::ofstream(ring.file, std::ios::binary) << ring.armored;
    return ring;
}

std::string certificates(std::size_t n) { return tavo_bench::thousands(n) + " certificates"; }

// The fault of a program that exited with `status`, with the last line it wrote to `log`.
std::string exit_fault(const std::string& what, int status, const std::filesystem::path& log) {
    std::string text = tavo_bench::read_file(log);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return what + " exited with " + std::to_string(status) + ": " +
           text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// "" if `found` is `want`, else the fault in words.
std::string expect_count(const char* what, std::size_t found, std::size_t want) {
    if (found == want) return "";
    return std::string(what) + " " + std::to_string(found) + " of " + std::to_string(want);
}

// The number of certificates in an armored file that a program wrote.
std::size_t certs_in_file(const std::filesystem::path& file) {
    auto certs = openpgp::parse_certs(bytes_of(tavo_bench::read_file(file)));
    return certs.ok() ? certs.value().size() : 0;
}

// A session attached to the key store in `dir`, released (everything written back) on scope exit.
class AttachedStore {
public:
    explicit AttachedStore(const std::filesystem::path& dir) {
        tavo_test::InitArgs args;
        args.session = session_.handle();
        const std::string directory = dir.string();
        args.directory = directory.c_str();
        if (tavo_test::call_pgp_init(args) != 0) throw std::runtime_error("pgp_init failed");
    }
    ~AttachedStore() { pgp_release(session_.handle()); }

    // The number of certificates the import reports as imported.
    std::size_t import(const std::string& armored) {
        StringListItem* keys = nullptr;
        std::uint64_t changed = 0;
        const auto status = pgp_import_keydata(session_.handle(), armored.data(), armored.size(),
                                               nullptr, &keys, &changed);
        std::size_t count = 0;
        for (const StringListItem* k = keys; k != nullptr; k = k->next) ++count;
        tavo_test::free_string_list(keys);
        if (status != 0x220) throw std::runtime_error("import status " + std::to_string(status));
        return count;
    }

    std::string export_one(const std::string& fpr) {
        char* data = nullptr;
        std::size_t size = 0;
        if (pgp_export_keydata(session_.handle(), fpr.c_str(), &data, &size, false) != 0)
            throw std::runtime_error("export of " + fpr + " failed");
        std::string text(data, size);
        std::free(data);
        return text;
    }

private:
    tavo_test::EngineSession session_;
};

void ours(Run& run, const Keyring& ring) {
    const std::size_t n = ring.fprs.size();
    std::size_t imported = 0;
    run.time(
        "import/" + certificates(n),
        [&] { imported = AttachedStore(run.dir()).import(ring.armored); },
        [&] { return expect_count("imported", imported, n); });

    std::vector<std::string> exported;
    run.time(
        "export/" + certificates(n),
        [&] {
            AttachedStore store(run.dir());
            for (const std::string& fpr : ring.fprs) exported.push_back(store.export_one(fpr));
        },
        [&] {
            std::size_t matching = 0;
            for (std::size_t i = 0; i < exported.size(); ++i) {
                auto cert = openpgp::parse_cert(bytes_of(exported[i]));
                if (cert.ok() && cert.value().fingerprint_hex() == ring.fprs[i]) ++matching;
            }
            return expect_count("exported", matching, n);
        });
}

// The first line of `status` that starts with `key`, split at blanks after the key.
std::vector<unsigned long> status_fields(const std::string& status, const std::string& key) {
    std::vector<unsigned long> fields;
    const std::size_t at = status.find(key + " ");
    if (at == std::string::npos) return fields;
    const char* p = status.c_str() + at + key.size();
    char* next = nullptr;
    for (unsigned long v = std::strtoul(p, &next, 10); next != p; v = std::strtoul(p, &next, 10)) {
        fields.push_back(v);
        p = next;
    }
    return fields;
}

void gpg(Run& run, const Keyring& ring) {
    const std::size_t n = ring.fprs.size();
    const std::filesystem::path home = run.dir() / "gnupg";
    const std::filesystem::path log = run.dir() / "gpg.log";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    const std::vector<std::string> base = {"gpg", "--homedir", home, "--batch", "--no-tty"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), base.begin(), base.end());
        return more;
    };

    int status = -1;
    const std::filesystem::path status_file = run.dir() / "import.status";
    run.time(
        "import/" + certificates(n),
        [&] {
            status = tavo_bench::run_program(
                with({"--status-file", status_file, "--import", ring.file}), log);
        },
        [&] {
            if (status != 0) return exit_fault("gpg --import", status, log);
            // IMPORT_RES: count, without user ID, imported, ...
            const auto fields = status_fields(tavo_bench::read_file(status_file), "IMPORT_RES");
            return expect_count("imported", fields.size() > 2 ? fields[2] : 0, n);
        });

    // Into a file of the run's own: gpg removes its output file when it fails.
    const std::filesystem::path out = run.dir() / "export.asc";
    run.time(
        "export/" + certificates(n),
        [&] { status = tavo_bench::run_program(with({"--armor", "--output", out, "--export"}), log); },
        [&] {
            if (status != 0) return exit_fault("gpg --export", status, log);
            return expect_count("exported", certs_in_file(out), n);
        });
    tavo_bench::run_program({"gpgconf", "--homedir", home, "--kill", "all"}, log);
}

void rnpkeys(Run& run, const Keyring& ring) {
    const std::size_t n = ring.fprs.size();
    const std::filesystem::path home = run.dir() / "rnp";
    const std::filesystem::path log = run.dir() / "rnpkeys.log";
    std::filesystem::create_directory(home);
    int status = -1;
    run.time(
        "import/" + certificates(n),
        [&] {
            status = tavo_bench::run_program(
                {"rnpkeys", "--homedir", home, "--notty", "--import", ring.file}, log);
        },
        [&] {
            if (status != 0) return exit_fault("rnpkeys --import", status, log);
            const std::filesystem::path listing = run.dir() / "list.txt";
            tavo_bench::run_program({"rnpkeys", "--homedir", home, "--notty", "--list-keys"},
                                    listing);
            const std::string text = tavo_bench::read_file(listing);
            std::size_t primaries = 0;
            for (std::size_t at = 0; (at = text.find("\npub ", at)) != std::string::npos; ++at)
                ++primaries;
            return expect_count("listed after import", primaries, n);
        });

    const std::filesystem::path out = run.dir() / "export.asc";
    run.time(
        "export/" + certificates(n),
        [&] {
            // The empty filter matches every key.
            status = tavo_bench::run_program(
                {"rnpkeys", "--homedir", home, "--notty", "--export-key", "--output", out, ""},
                log);
        },
        [&] {
            if (status != 0) return exit_fault("rnpkeys --export-key", status, log);
            return expect_count("exported", certs_in_file(out), n);
        });
}

}  // namespace

int main(int argc, char** argv) {
    const tavo_test::TempDir files;
    std::fprintf(stderr, "making the keyrings...\n");
    const Keyring rings[] = {make_keyring(1000, files.path()),
                                    make_keyring(10000, files.path())};
    std::vector<tavo_bench::Side> sides;
    for (const Keyring& ring : rings) {
        const std::string what = "import and export " + certificates(ring.fprs.size());
        sides.push_back({"ours", what, [&](Run& run) { ours(run, ring); }});
        sides.push_back({"gpg", what, [&](Run& run) { gpg(run, ring); }});
        sides.push_back({"rnpkeys", what, [&](Run& run) { rnpkeys(run, ring); }});
    }
    return tavo_bench::run_rounds(argc, argv, sides, kRounds);
}
