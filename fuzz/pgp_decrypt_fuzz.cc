// Reads arbitrary bytes as a message (pgp_decrypt_and_verify) or as a detached signature over a
// fixed text (pgp_verify_text), chosen by the lowest bit of the first byte, on one session
// whose store holds fixed GnuPG-made keys: secret keys without protection (one certificate
// with an expired and a revoked signing subkey among them), a revoked signer's certificate and
// a public certificate. Beyond "no crash" it checks what each status promises: plaintext, a key
// list and a file name exactly on the statuses of a decrypted message, and nothing written
// otherwise but the reset plaintext pointer and size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_session.hh"
#include "exports.hh"

namespace {

using tavo_test::EngineSession;
using Tavo::Pgp::StringListItem;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name, std::ios::binary);
    check(in.good());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t free_list(StringListItem* head) {
    std::size_t count = 0;
    while (head != nullptr) {
        StringListItem* next = head->next;
        check(head->value != nullptr);
        std::free(head->value);
        std::free(head);
        head = next;
        ++count;
    }
    return count;
}

// One session on a key store in a directory of its own, for the whole run.
class Session {
public:
    Session() {
        std::string templ = (std::filesystem::temp_directory_path() / "tavo-decrypt-fuzz-XXXXXX").string();
        check(mkdtemp(templ.data()) != nullptr);
        dir_ = templ;
        check(pgp_init_(handle(), 0, dir_.c_str(), &std::malloc, &std::free, 48, 8, 16, 24, 32, 40, 4, 4, 4, 4, 4, 16,
                        56, 16, 56, 0, 0, 0xdeadbeef) == 0);
        for (const char* key : {"tsk-signers.clear.asc", "tsk-unusable-signers.asc", "revoked-signer.asc", "rsa3072.asc"}) {
            const std::string data = fixture(key);
            StringListItem* imported = nullptr;
            check(pgp_import_keydata(handle(), data.data(), data.size(), nullptr, &imported, nullptr) == 0x220);
            free_list(imported);
        }
        text_ = fixture("messages/signed-text.txt");
    }
    ~Session() {
        pgp_release(handle());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TAVO_SESSION handle() { return record_.handle(); }
    const std::string& text() const { return text_; }

private:
    EngineSession record_;
    std::string dir_;
    std::string text_;
};

bool decrypted(std::int32_t status) {
    return status == 0x402 || status == 0x403 || status == 0x406 || status == 0x40a;
}

void decrypt(Session& session, const char* data, std::size_t size) {
    char untouched = 0;
    StringListItem untouched_list{};
    char* ptext = &untouched;
    std::size_t psize = 1;
    StringListItem* keylist = &untouched_list;
    char* filename = &untouched;
    const std::int32_t status =
        pgp_decrypt_and_verify(session.handle(), data, size, nullptr, 0, &ptext, &psize, &keylist, &filename);
    if (!decrypted(status)) {
        check(ptext == nullptr && psize == 0 && keylist == &untouched_list && filename == &untouched);
        return;
    }
    check(ptext != nullptr && ptext != &untouched && ptext[psize] == '\0');
    std::free(ptext);
    check(keylist != &untouched_list && free_list(keylist) >= 1);
    check(filename != &untouched);
    if (filename != nullptr) check(std::strlen(filename) > 0);
    std::free(filename);
}

void verify(Session& session, const char* data, std::size_t size) {
    StringListItem untouched{};
    StringListItem* keylist = &untouched;
    const std::int32_t status =
        pgp_verify_text(session.handle(), session.text().data(), session.text().size(), data, size, &keylist);
    const bool verdict = status == 0x400 || status == 0x401 || status == 0x402 || status == 0x406 || status == 0x40a;
    check(verdict == (keylist != &untouched));
    if (verdict) check(free_list(keylist) >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    if (size == 0) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    if ((data[0] & 1) == 0) {
        decrypt(session, rest, size - 1);
    } else if (size > 1) {
        verify(session, rest, size - 1);
    }
    return 0;
}
