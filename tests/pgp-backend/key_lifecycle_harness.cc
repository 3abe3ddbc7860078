/*
 * Drives key generation, renewal, revocation, export and expiry checks through the engine's
 * exports on the fixture's session. Identity strings are malloc'd and freed here, the way the
 * engine expects. The certificates left behind are read back from the session's keys table.
 */
#include "key_lifecycle_harness.hh"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <botan/hex.h>

#include "exports.hh"

namespace tavo_test {

namespace {

// Uses malloc rather than new because the identity's fields are released with std::free after the
// call, whether the engine kept or replaced them; nullopt leaves the field null.
char* malloc_copy(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text->size() + 1));
    std::memcpy(copy, text->c_str(), text->size() + 1);
    return copy;
}

// Set as the identity's fpr before generation, so generate can tell whether the engine replaced
// it.
constexpr const char* kOldFpr = "0000 old fingerprint";

}  // namespace

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::tm utc_tm(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm as UTC without the shared static buffer of gmtime.
    gmtime_r(&t, &tm);
    return tm;
}

Generated KeyLifecycleTest::generate(const IdentityArgs& args, std::time_t when) {
    TavoIdentity identity{};
    identity.address = malloc_copy(args.address);
    identity.username = malloc_copy(args.username);
    identity.fpr = malloc_copy(std::string(kOldFpr));
    identity.flags = args.flags;
    // Kept so the pointers can be compared afterwards: the same text at a new address still counts
    // as replaced.
    const char* const old_fpr = identity.fpr;
    Generated out{_pgp_generate_keypair(session.handle(), &identity, when), {}, false};
    out.fpr_kept = identity.fpr == old_fpr && std::strcmp(identity.fpr, kOldFpr) == 0;
    // A null fpr after the call reads as the empty string.
    out.fpr = identity.fpr != nullptr ? identity.fpr : "";
    std::free(identity.address);
    std::free(identity.username);
    std::free(identity.fpr);
    return out;
}

void KeyLifecycleTest::new_key_passphrase(std::uint8_t switch_byte, std::optional<std::string> passphrase) {
    // Copies one raw byte into the field, so a test can store byte values other than 0 and 1.
    std::memcpy(&session.new_key_pass_enable, &switch_byte, 1);
    generation_passphrase_ = passphrase.value_or("");
    // The session points into the member's buffer, which lives as long as the fixture; nullopt
    // leaves the pointer null.
    session.generation_passphrase = passphrase ? generation_passphrase_.data() : nullptr;
}

std::int32_t KeyLifecycleTest::renew(const std::string& fpr, const std::tm& expiration) {
    return pgp_renew_key(session.handle(), fpr.c_str(), &expiration);
}

std::int32_t KeyLifecycleTest::revoke(const std::string& fpr, const char* reason) {
    return pgp_revoke_key(session.handle(), fpr.c_str(), reason);
}

openpgp::Cert KeyLifecycleTest::stored_cert(const std::string& fpr) {
    const std::vector<std::string> rows = column_texts("SELECT hex(tpk) FROM keys WHERE primary_key = '" + fpr + "'");
    EXPECT_EQ(rows.size(), 1u) << fpr;
    // When there is not exactly one row, the result is an empty Cert, after the failed
    // expectation.
    if (rows.size() != 1) return {};
    // The query returns the blob as hex text, which is decoded back to bytes here.
    auto cert = openpgp::parse_cert(Botan::hex_decode(rows[0]));
    EXPECT_TRUE(cert.ok()) << fpr;
    return cert.ok() ? std::move(cert).value() : openpgp::Cert{};
}

std::string KeyLifecycleTest::exported(const std::string& fpr, bool secret) {
    char* data = nullptr;
    std::size_t size = 0;
    if (pgp_export_keydata(session.handle(), fpr.c_str(), &data, &size, secret) != 0) return "";
    std::string text(data, size);
    std::free(data);
    return text;
}

bool KeyLifecycleTest::expired(const std::string& fpr, std::int64_t when) {
    bool result = false;
    // If the call fails, result stays false and the expectation fails.
    EXPECT_EQ(pgp_key_expired(session.handle(), fpr.c_str(), static_cast<std::time_t>(when), &result), 0) << fpr;
    return result;
}

}  // namespace tavo_test
