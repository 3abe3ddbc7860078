// pgp_find_keys, pgp_find_private_keys, pgp_export_keydata, pgp_delete_keypair and
// pgp_contains_priv_key over certificates imported into a session's key store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "key_store_harness.hh"
#include "openpgp/armor.hh"
#include "synthetic_certs.hh"

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::uint32_t kCreated = 1704067200;

// Lower case, in groups of four with blanks between.
std::string spaced_lower(const std::string& fpr) {
    std::string out;
    for (std::size_t i = 0; i < fpr.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(fpr[i])));
    }
    return out;
}

class StoredKeys : public KeyStoreTest {
protected:
    void SetUp() override {
        KeyStoreTest::SetUp();
        for (const char* name : {"rsa3072", "ed25519", "secret"}) {
            ASSERT_EQ(import(fixture_bytes(std::string(name) + ".asc")).status, 0x220) << name;
        }
        rsa = fixture_colons("rsa3072");
        ed = fixture_colons("ed25519");
        secret = fixture_colons("secret");
    }

    struct Exported {
        std::int32_t status;
        std::string text;
    };
    Exported export_key(const std::string& fpr, bool with_secret) {
        char* data = nullptr;
        std::size_t size = 12345;
        Exported out{pgp_export_keydata(session.handle(), fpr.c_str(), &data, &size, with_secret), {}};
        if (data != nullptr) {
            EXPECT_EQ(out.status, 0);
            EXPECT_EQ(size, std::strlen(data)) << "the size excludes the NUL after the text";
            out.text.assign(data, size);
            std::free(data);
        } else {
            EXPECT_EQ(size, 12345u) << "no out value on failure";
        }
        return out;
    }

    ColonListing rsa, ed, secret;
};

TEST_F(StoredKeys, SearchForms) {
    const std::string rsa_fpr = rsa.keys[0].fpr, ed_fpr = ed.keys[0].fpr, secret_fpr = secret.keys[0].fpr;
    const struct {
        const char* what;
        std::string pattern;
        std::vector<std::string> all, secret_only;
    } cases[] = {
        {"empty", "", {rsa_fpr, ed_fpr, secret_fpr}, {secret_fpr}},
        {"white space only", " \t\u00a0\u2003", {rsa_fpr, ed_fpr, secret_fpr}, {secret_fpr}},
        {"fingerprint", rsa_fpr, {rsa_fpr}, {}},
        {"lower case in groups", "  " + spaced_lower(secret_fpr), {secret_fpr}, {secret_fpr}},
        {"subkey key ID", ed.keys[2].key_id, {ed_fpr}, {}},
        {"subkey fingerprint", secret.keys[1].fpr, {secret_fpr}, {secret_fpr}},
        {"address", "bob.ed@example.org", {ed_fpr}, {}},
        {"address in other case", "ALICE@example.ORG", {rsa_fpr}, {}},
        {"IDNA domain", "bob@bücher.example", {ed_fpr}, {}},
        {"its ASCII form", "bob@xn--bcher-kva.example", {ed_fpr}, {}},
        {"address retried without dots", "j.u.dy@example.org", {secret_fpr}, {secret_fpr}},
        {"dot after the @ only", "judy@example.o.rg", {}, {}},
        {"0x prefix", "0x" + rsa.keys[0].key_id, {}, {}},
        {"short key ID", rsa.keys[0].key_id.substr(8), {}, {}},
        {"odd number of digits", rsa.keys[0].key_id + "0", {}, {}},
        {"unknown key ID", "0123456789ABCDEF", {}, {}},
        {"a name", "Alice", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find(c.pattern), c.all);
        EXPECT_EQ(find(c.pattern, true), c.secret_only);
    }
}

TEST_F(StoredKeys, SearchListsCertificatesWithoutBinding) {
    tavo_test::SigSpec future;
    future.created = 4102444800;  // 2100
    future.flags = 0x03;
    tavo_test::CertBuilder later(tavo_test::ed25519_key(kCreated));
    later.user_id("Later <later@example.org>", {future});
    ASSERT_EQ(import(to_text(openpgp::serialize(later.cert()))).status, 0x220);
    EXPECT_EQ(find("").size(), 4u) << "listed, though no user ID row was written for it";
    EXPECT_TRUE(find("later@example.org").empty());
}

TEST_F(StoredKeys, SearchArguments) {
    StringListItem* list = nullptr;
    EXPECT_EQ(pgp_find_keys(nullptr, "", &list), kIllegalValue);
    EXPECT_EQ(pgp_find_keys(session.handle(), nullptr, &list), kIllegalValue);
    EXPECT_EQ(pgp_find_private_keys(session.handle(), "", nullptr), kIllegalValue);
    // Invalid UTF-8 is read as U+FFFD and matches nothing.
    EXPECT_TRUE(find("\xff\xfe@example.org").empty());
}

TEST_F(StoredKeys, PublicExportOfASecretKeyHasNoSecretMaterial) {
    const std::string fpr = secret.keys[0].fpr;
    const Exported out = export_key(fpr, false);
    ASSERT_EQ(out.status, 0);
    auto decoded = openpgp::armor_decode(to_bytes(out.text));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->label, "PUBLIC KEY BLOCK");
    const openpgp::ArmorHeaders expected = {{"Comment", "5466 98F5 2CB5 C60D 3DF0  0F6D 1C11 45E4 1FA2 6C9F"},
                                            {"Comment", "Judy Secret <judy@example.org>"}};
    ASSERT_EQ(fpr, "546698F52CB5C60D3DF00F6D1C1145E41FA26C9F");
    EXPECT_EQ(decoded->headers, expected);
    auto cert = openpgp::parse_cert(decoded->data);
    ASSERT_TRUE(cert.ok());
    EXPECT_EQ(cert->fingerprint_hex(), fpr);
    EXPECT_FALSE(cert->has_secret());
    EXPECT_FALSE(cert->primary.secret_packet);
}

TEST_F(StoredKeys, SecretExportKeepsTheProtection) {
    const std::string fpr = secret.keys[0].fpr;
    const Exported out = export_key(" 0x" + spaced_lower(fpr), true);
    ASSERT_EQ(out.status, 0);
    EXPECT_TRUE(out.text.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")) << out.text;
    auto cert = openpgp::parse_cert(to_bytes(out.text));
    ASSERT_TRUE(cert.ok());
    EXPECT_EQ(cert->primary.secret_state, openpgp::SecretState::Protected);
    EXPECT_EQ(openpgp::serialize(*cert), openpgp::serialize(fixture_cert("secret"))) << "as stored";

    EXPECT_EQ(export_key(rsa.keys[0].fpr, true).status, kKeyNotFound) << "stored without secret key material";
    EXPECT_EQ(export_key(rsa.keys[0].key_id, false).status, kKeyNotFound) << "a key ID names no certificate";
    EXPECT_EQ(export_key(rsa.keys[1].fpr, false).status, kKeyNotFound) << "nor does a subkey's fingerprint";
}

TEST_F(StoredKeys, CommentHeadersOfUserIds) {
    const std::string long_name(60, 'x');
    tavo_test::SigSpec sig_fields;
    sig_fields.created = kCreated;
    sig_fields.flags = 0x03;
    tavo_test::CertBuilder builder(tavo_test::ed25519_key(kCreated));
    builder.user_id(long_name + " <long@example.org>", {sig_fields}).user_id("Line\nFeed <lf@example.org>", {sig_fields});
    ASSERT_EQ(import(to_text(openpgp::serialize(builder.cert()))).status, 0x220);
    const Exported out = export_key(builder.cert().fingerprint_hex(), false);
    auto decoded = openpgp::armor_decode(to_bytes(out.text));
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->headers.size(), 2u) << "the user ID with a line feed gets none";
    EXPECT_EQ(decoded->headers[1].second, long_name.substr(0, 55));
}

TEST_F(StoredKeys, ExportArguments) {
    char* data = nullptr;
    std::size_t size = 0;
    const std::string fpr = rsa.keys[0].fpr;
    EXPECT_EQ(pgp_export_keydata(nullptr, fpr.c_str(), &data, &size, false), kIllegalValue);
    EXPECT_EQ(pgp_export_keydata(session.handle(), nullptr, &data, &size, false), kIllegalValue);
    EXPECT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), nullptr, &size, false), kIllegalValue);
    EXPECT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), &data, nullptr, false), kIllegalValue);
    CaptureStderr();
    EXPECT_EQ(pgp_export_keydata(session.handle(), "xyz", &data, &size, false), kUnknownError);
    EXPECT_NE(GetCapturedStderr().find(": Not a fingerprint\n"), std::string::npos);
    EXPECT_EQ(data, nullptr);
}

TEST_F(StoredKeys, DeleteTwiceAndTheSecretKeyTest) {
    const std::string fpr = secret.keys[0].fpr;
    bool has_private = false;
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), fpr.c_str(), &has_private), 0);
    EXPECT_TRUE(has_private);
    has_private = true;
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), rsa.keys[0].fpr.c_str(), &has_private), 0);
    EXPECT_FALSE(has_private) << "stored without secret key material";
    has_private = true;
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), "0123456789ABCDEF0123456789ABCDEF01234567", &has_private), 0);
    EXPECT_FALSE(has_private) << "unknown is false, not KeyNotFound";

    EXPECT_EQ(pgp_delete_keypair(session.handle(), spaced_lower(fpr).c_str()), 0);
    EXPECT_EQ(pgp_delete_keypair(session.handle(), fpr.c_str()), kKeyNotFound);
    EXPECT_EQ(rows("subkeys", fpr), 0) << "the key rows follow by cascade";
    EXPECT_EQ(rows("userids", fpr), 0);
    has_private = true;
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), fpr.c_str(), &has_private), 0);
    EXPECT_FALSE(has_private);
    EXPECT_EQ(find("").size(), 2u);
    EXPECT_TRUE(find(fpr).empty());
    EXPECT_EQ(export_key(fpr, false).status, kKeyNotFound) << "not served from the cache";

    EXPECT_EQ(pgp_delete_keypair(session.handle(), rsa.keys[0].key_id.c_str()), kKeyNotFound);
    EXPECT_EQ(pgp_delete_keypair(nullptr, fpr.c_str()), kIllegalValue);
    EXPECT_EQ(pgp_delete_keypair(session.handle(), nullptr), kIllegalValue);
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), fpr.c_str(), nullptr), kIllegalValue);
    EXPECT_EQ(pgp_contains_priv_key(nullptr, fpr.c_str(), &has_private), kIllegalValue);
    CaptureStderr();
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), "not hex", &has_private), kUnknownError);
    EXPECT_NE(GetCapturedStderr().find(": Not a fingerprint\n"), std::string::npos);
}

}  // namespace
