// Feeds arbitrary bytes to pgp_import_keydata on one attached session whose store holds three
// fixed GnuPG-made keys (a public certificate, secret keys with protected and with unprotected
// material), then works on what was imported: search, the secret-key test, export and deletion.
// Beyond "no crash" it checks that every listed fingerprint is stored, that a certificate without
// secret key material imported again from its own public export is found unchanged, and that
// nothing harms a fixed key: its stored bytes stay as they were, or its export still verifies
// whole, with every packet it had, its secret material, and the same valid keys and user IDs.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "engine_session.hh"
#include "exports.hh"
#include "openpgp/cert.hh"
#include "openpgp/validity.hh"
#include "state.hh"

namespace {

using tavo_test::EngineSession;
using Tavo::Pgp::StringListItem;
using Tavo::Pgp::TavoIdentityListItem;

void check(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> take_list(StringListItem* head) {
    std::vector<std::string> out;
    while (head != nullptr) {
        StringListItem* next = head->next;
        if (head->value != nullptr) out.emplace_back(head->value);
        std::free(head->value);
        std::free(head);
        head = next;
    }
    return out;
}

void free_identities(TavoIdentityListItem* head) {
    while (head != nullptr) {
        TavoIdentityListItem* next = head->next;
        std::free(head->ident->address);
        std::free(head->ident->fpr);
        std::free(head->ident->user_id);
        std::free(head->ident->username);
        std::free(head->ident);
        std::free(head);
        head = next;
    }
}

std::int32_t import(TAVO_SESSION session, const std::string& data, std::vector<std::string>& fprs,
                    std::uint64_t& changed) {
    TavoIdentityListItem* idents = nullptr;
    StringListItem* keys = nullptr;
    changed = 0;
    const std::int32_t status = pgp_import_keydata(session, data.data(), data.size(), &idents, &keys, &changed);
    free_identities(idents);
    fprs = take_list(keys);
    return status;
}

std::string exported(TAVO_SESSION session, const std::string& fpr, bool secret) {
    char* text = nullptr;
    std::size_t size = 0;
    if (pgp_export_keydata(session, fpr.c_str(), &text, &size, secret) != 0) return {};
    std::string out(text, size);
    std::free(text);
    return out;
}

// What validity says about a certificate now: each valid key with its flags, each valid user ID.
std::vector<std::string> validity_summary(const openpgp::Cert& cert, std::int64_t now) {
    const openpgp::Result<openpgp::ValidCert> valid = openpgp::ValidCert::make(cert, now);
    check(valid.ok());
    std::vector<std::string> out;
    for (const openpgp::ValidKey& key : valid->keys()) {
        out.push_back(key.key->fingerprint.hex() + " " + std::to_string(key.flags) + (key.revoked() ? " revoked" : ""));
    }
    for (const openpgp::ValidUserId& uid : valid->user_ids()) out.push_back(cert.user_ids[uid.index].text());
    return out;
}

// A key the store holds before every input, with what must stay true of it.
struct FixedKey {
    std::string fpr;
    bool secret = false;
    std::string armored;              // as imported at the start
    std::vector<std::uint8_t> tpk;    // as stored then
    openpgp::Cert cert;               // as stored then
    std::vector<std::string> validity;
};

// One session on a key store in a directory of its own, for the whole run.
class Session {
public:
    Session() {
        std::string templ = (std::filesystem::temp_directory_path() / "tavo-import-fuzz-XXXXXX").string();
        check(mkdtemp(templ.data()) != nullptr);
        dir_ = templ;
        check(pgp_init_(handle(), 0, dir_.c_str(), &std::malloc, &std::free, 48, 8, 16, 24, 32, 40, 4, 4, 4, 4, 4, 16,
                        56, 16, 56, 0, 0, 0xdeadbeef) == 0);
        for (const auto& [name, secret] : {std::pair{"rsa3072", false}, {"secret", true}, {"unprotected", true}}) {
            FixedKey& key = fixed_.emplace_back();
            std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc", std::ios::binary);
            key.armored.assign(std::istreambuf_iterator<char>(in), {});
            key.secret = secret;
            std::vector<std::string> fprs;
            std::uint64_t changed = 0;
            check(import(handle(), key.armored, fprs, changed) == 0x220 && fprs.size() == 1);
            key.fpr = fprs.front();
            key.tpk = stored_tpk(key.fpr);
            openpgp::Result<openpgp::Cert> cert = openpgp::parse_cert(key.tpk);
            check(cert.ok());
            key.cert = std::move(cert).value();
            key.validity = validity_summary(key.cert, now_);
        }
    }
    ~Session() {
        pgp_release(handle());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TAVO_SESSION handle() { return record_.handle(); }
    bool is_fixed(const std::string& fpr) const {
        for (const FixedKey& key : fixed_) {
            if (key.fpr == fpr) return true;
        }
        return false;
    }

    // The oracle, then the fixed keys as they were for the next input.
    void check_and_restore_fixed_keys() {
        for (const FixedKey& key : fixed_) {
            if (stored_tpk(key.fpr) == key.tpk) continue;
            check_still_whole(key);
            check(pgp_delete_keypair(handle(), key.fpr.c_str()) == 0);
            std::vector<std::string> fprs;
            std::uint64_t changed = 0;
            check(import(handle(), key.armored, fprs, changed) == 0x220);
            check(stored_tpk(key.fpr) == key.tpk);
        }
    }

private:
    std::vector<std::uint8_t> stored_tpk(const std::string& fpr) {
        sqlite3* db = Tavo::Pgp::backend_state(handle()).keystore.connection().handle();
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT tpk FROM keys WHERE primary_key = ?", -1, &stmt, nullptr) == SQLITE_OK);
        sqlite3_bind_text(stmt, 1, fpr.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::uint8_t> out;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
            out.assign(bytes, bytes + sqlite3_column_bytes(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // The key's export, read by the certificate layer: every packet sound, nothing of the key
    // as it was lost, its secret material the same, and validity unchanged.
    void check_still_whole(const FixedKey& key) {
        const std::string text = exported(handle(), key.fpr, key.secret);
        openpgp::Result<openpgp::Cert> cert =
            openpgp::parse_cert(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        check(cert.ok() && cert->fingerprint_hex() == key.fpr);
        const std::vector<std::uint8_t> bytes = openpgp::serialize(*cert);
        check(openpgp::serialize(openpgp::keep_sound(*cert)) == bytes);
        openpgp::Result<openpgp::Cert> with_original = openpgp::merge(key.cert, *cert);
        check(with_original.ok() && openpgp::serialize(*with_original) == bytes);
        check(cert->primary.secret_part == key.cert.primary.secret_part);
        for (const openpgp::SubkeyComponent& sub : key.cert.subkeys) {
            const openpgp::Key* now = cert->find_key(sub.key.fingerprint);
            check(now != nullptr && now->secret_part == sub.key.secret_part);
        }
        check(validity_summary(*cert, now_) == key.validity);
    }

    EngineSession record_;
    std::string dir_;
    std::int64_t now_ = std::time(nullptr);
    std::vector<FixedKey> fixed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    TAVO_SESSION s = session.handle();

    std::vector<std::string> fprs;
    std::uint64_t changed = 0;
    import(s, std::string(reinterpret_cast<const char*>(data), size), fprs, changed);
    if (fprs.size() < 64) check((changed >> fprs.size()) == 0);
    session.check_and_restore_fixed_keys();

    for (const std::string& fpr : fprs) {
        if (session.is_fixed(fpr)) continue;
        bool has_private = false;
        check(pgp_contains_priv_key(s, fpr.c_str(), &has_private) == 0);
        StringListItem* found = nullptr;
        check(pgp_find_keys(s, fpr.c_str(), &found) == 0);
        take_list(found);

        const std::string text = exported(s, fpr, has_private);
        if (text.empty()) continue;  // already deleted
        if (!has_private) {
            std::vector<std::string> again;
            std::uint64_t again_changed = 1;
            check(import(s, text, again, again_changed) == 0x220);
            check(again == std::vector<std::string>{fpr});
            check(again_changed == 0);
        }
        const std::int32_t deleted = pgp_delete_keypair(s, fpr.c_str());
        check(deleted == 0 || deleted == 0x201);
    }
    StringListItem* rest = nullptr;
    check(pgp_find_keys(s, "", &rest) == 0);
    const std::vector<std::string> left = take_list(rest);
    check(left.size() == 3);
    for (const std::string& fpr : left) check(session.is_fixed(fpr));
    return 0;
}
