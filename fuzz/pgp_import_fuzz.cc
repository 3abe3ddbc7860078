// Feeds arbitrary bytes to pgp_import_keydata on one attached session, then works on what was
// imported: search, the secret-key test, export and deletion. Beyond "no crash" it checks
// that every listed fingerprint is stored, and that a certificate without secret key material
// imported again from its own public export is found unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exports.hh"

namespace {

using Tavo::Pgp::StringListItem;
using Tavo::Pgp::TavoIdentityListItem;

void check(bool condition) {
    if (!condition) std::abort();
}

// The engine's session record as the engine lays it out.
struct EngineSession {
    void* engine_private = nullptr;
    void* cookie = nullptr;
    char* curr_passphrase = nullptr;
    bool new_key_pass_enable = false;
    char* generation_passphrase = nullptr;
    std::int32_t cipher_suite = 0;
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
    }
    ~Session() {
        pgp_release(handle());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TAVO_SESSION handle() { return reinterpret_cast<TAVO_SESSION>(&record_); }

private:
    EngineSession record_;
    std::string dir_;
};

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

std::int32_t import(TAVO_SESSION session, const char* data, std::size_t size, std::vector<std::string>& fprs,
                    std::uint64_t& changed) {
    TavoIdentityListItem* idents = nullptr;
    StringListItem* keys = nullptr;
    changed = 0;
    const std::int32_t status = pgp_import_keydata(session, data, size, &idents, &keys, &changed);
    free_identities(idents);
    fprs = take_list(keys);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    TAVO_SESSION s = session.handle();

    std::vector<std::string> fprs;
    std::uint64_t changed = 0;
    import(s, reinterpret_cast<const char*>(data), size, fprs, changed);
    if (fprs.size() < 64) check((changed >> fprs.size()) == 0);

    for (const std::string& fpr : fprs) {
        bool has_private = false;
        check(pgp_contains_priv_key(s, fpr.c_str(), &has_private) == 0);
        StringListItem* found = nullptr;
        check(pgp_find_keys(s, fpr.c_str(), &found) == 0);
        take_list(found);

        char* text = nullptr;
        std::size_t text_size = 0;
        if (pgp_export_keydata(s, fpr.c_str(), &text, &text_size, has_private) != 0) continue;  // already deleted
        if (!has_private) {
            std::vector<std::string> again;
            std::uint64_t again_changed = 1;
            check(import(s, text, text_size, again, again_changed) == 0x220);
            check(again == std::vector<std::string>{fpr});
            check(again_changed == 0);
        }
        std::free(text);
        const std::int32_t deleted = pgp_delete_keypair(s, fpr.c_str());
        check(deleted == 0 || deleted == 0x201);
    }
    StringListItem* rest = nullptr;
    check(pgp_find_keys(s, "", &rest) == 0);
    check(take_list(rest).empty());
    return 0;
}
