// The time model's rules on certificates built with Botan: key flags, bindings in force,
// back-signatures, expiry, soft and hard revocations, the primary user ID, the policies and
// the Comment headers' text rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_builder.hh"
#include "openpgp/validity.hh"

namespace {

using openpgp::Cert;
using openpgp::ValidCert;
using tavo_test::CertBuilder;
using tavo_test::SigSpec;

// One fixed base time; every signature time and time of validation below is counted from it.
constexpr std::uint32_t kT0 = 1704067200;

// The primary key and two subkeys are made once: key generation is the slow part.
struct Keys {
    tavo_test::BuiltKey primary = tavo_test::ed25519_key(kT0);
    tavo_test::BuiltKey signing = tavo_test::ed25519_key(kT0);
    tavo_test::BuiltKey rsa768 = tavo_test::rsa_key(768, kT0);
};
const Keys& keys() {
    // A function-local static, so the three keys are generated once, on first use, and shared by
    // every test.
    static const Keys k;
    return k;
}

// Without flags the signature has no key-flags subpacket at all, which is not the same as flags 0.
SigSpec at(std::uint32_t created, std::optional<std::uint8_t> flags = std::nullopt) {
    SigSpec s;
    s.created = created;
    s.flags = flags;
    return s;
}

CertBuilder builder() { return CertBuilder(keys().primary); }

// Throws on failure, so a test that expects a valid certificate stops with the error's text; the
// policy defaults to Permissive.
ValidCert valid_at(const Cert& cert, std::int64_t t, openpgp::Policy policy = openpgp::Policy::Permissive) {
    auto valid = ValidCert::make(cert, t, policy);
    if (!valid) throw std::runtime_error(valid.error().to_string());
    return *std::move(valid);
}

TEST(TimeModel, KeyFlagsComeFromTheBindingOnly) {
    const Cert cert = builder()
                          .user_id("Flags <flags@example.org>", {at(kT0)})  // no flags subpacket
                          .subkey(keys().rsa768, {at(kT0, 0x08)})
                          .subkey(keys().signing, {at(kT0)})
                          .cert();
    const ValidCert valid = valid_at(cert, kT0);
    // keys() lists the primary key first and then the bound subkeys in their order.
    ASSERT_EQ(valid.keys().size(), 3u);
    EXPECT_EQ(valid.primary().flags, 0) << "no flags, no capability";
    EXPECT_TRUE(valid.keys()[1].can_encrypt()) << "0x08 alone is encryption";
    EXPECT_EQ(valid.keys()[1].key->modulus_bits(), 768u);
    // A binding without flags gives the subkey no capability, not even the one its algorithm
    // allows.
    EXPECT_FALSE(valid.keys()[2].can_sign());
}

TEST(TimeModel, BindingsInForce) {
    SigSpec expiring = at(kT0, 0x0C);
    expiring.signature_expiration = 100;
    SigSpec critical = at(kT0, 0x0C);
    critical.unknown_critical = true;
    const Cert cert = builder()
                          .user_id("Bound <bound@example.org>", {at(kT0, 0x03)})
                          .subkey(keys().rsa768, {at(kT0, 0x0C), at(kT0 + 100, 0x02)})  // re-bound to sign
                          .subkey(keys().signing, {expiring})
                          .subkey(tavo_test::ed25519_key(kT0), {critical})
                          .subkey(tavo_test::ed25519_key(kT0), {at(kT0, 0x02)}, /*backsig=*/false)
                          .subkey(tavo_test::ed25519_key(kT0), {at(kT0 + 1000, 0x0C)})  // future-dated
                          .cert();
    // At kT0+99 only the RSA subkey, with flags 0x0C, and the signing subkey (whose binding
    // expires 100 seconds after kT0) are bound; the other three subkeys are left out.
    const ValidCert before = valid_at(cert, kT0 + 99);
    ASSERT_EQ(before.keys().size(), 3u) << "unknown critical, missing back-signature, future binding: unbound";
    EXPECT_EQ(before.keys()[1].flags, 0x0C);
    // The field holds the subkey's index in the certificate, here 1, not its position in keys().
    EXPECT_EQ(before.keys()[2].subkey, 1u);
    const ValidCert after = valid_at(cert, kT0 + 100);
    ASSERT_EQ(after.keys().size(), 2u) << "the expiring binding is gone";
    EXPECT_EQ(after.keys()[1].flags, 0x02) << "the newest binding wins";
    // At kT0+1000 the expired binding is still gone, while the future-dated subkey (index 5) is
    // now bound: primary, RSA and index 5.
    EXPECT_EQ(valid_at(cert, kT0 + 1000).keys().size(), 3u);
}

// A self-signature dated before the primary key, or a subkey binding dated before its subkey,
// binds nothing, at any time: no key existed to make it or to be bound. Made at the same second
// as the key is fine.
TEST(TimeModel, BindingsOlderThanTheirKeysBindNothing) {
    const tavo_test::BuiltKey later = tavo_test::ed25519_key(kT0 + 100);
    const tavo_test::BuiltKey earlier = tavo_test::ed25519_key(kT0 - 100);
    const Cert cert = builder()
                          .user_id("Early <early@example.org>", {at(kT0 - 1, 0x03)})
                          .user_id("Bound <bound@example.org>", {at(kT0, 0x03)})
                          .subkey(later, {at(kT0 + 99, 0x0C)})          // before the subkey
                          .subkey(earlier, {at(kT0 - 50, 0x0C)})        // before the primary key
                          .subkey(later, {at(kT0 + 99, 0x02)})          // signing, back-signature too
                          .subkey(later, {at(kT0 + 100, 0x0C)})         // as the subkey was made
                          .subkey(earlier, {at(kT0 - 50, 0x0C), at(kT0, 0x08)})  // bound from kT0 on
                          .cert();
    // Subkeys 0 to 2 are never bound; 4 is bound from kT0 through its second binding; 3 is bound
    // only from kT0+100, when the subkey was made.
    for (const std::int64_t t : {std::int64_t{kT0}, std::int64_t{kT0} + 1000}) {
        SCOPED_TRACE(t);
        const ValidCert valid = valid_at(cert, t);
        // User ID 0 was certified one second before the primary key existed, so only user ID 1 is
        // valid.
        ASSERT_EQ(valid.user_ids().size(), 1u);
        EXPECT_EQ(valid.user_ids()[0].index, 1u);
        std::vector<std::size_t> bound;
        for (const openpgp::ValidKey& key : valid.keys()) {
            if (key.subkey) bound.push_back(*key.subkey);
        }
        const std::vector<std::size_t> expected =
            t == kT0 ? std::vector<std::size_t>{4} : std::vector<std::size_t>{3, 4};
        EXPECT_EQ(bound, expected);
    }

    const struct {
        const char* what;
        Cert cert;
    } unbound[] = {
        {"a user ID certified before the key",
         builder().user_id("Early <early@example.org>", {at(kT0 - 1, 0x03)}).cert()},
        {"a direct-key signature before the key", builder().direct_key(at(kT0 - 1, 0x03)).cert()},
    };
    for (const auto& c : unbound) {
        // With its only self-signature dated too early, the certificate has nothing to validate
        // the primary key.
        const auto valid = ValidCert::make(c.cert, kT0 + 1000);
        ASSERT_FALSE(valid.ok()) << c.what;
        EXPECT_EQ(valid.error().to_string(), "Primary key has no valid self-signature") << c.what;
    }
}

TEST(TimeModel, PrimaryUserIdAndExpiry) {
    SigSpec flagged = at(kT0, 0x03);
    flagged.primary_user_id = true;
    flagged.key_expiration = 100;
    const Cert cert = builder()
                          .user_id("Older <older@example.org>", {at(kT0, 0x01)})
                          .user_id("Flagged <flagged@example.org>", {flagged})
                          .user_id("Newer <newer@example.org>", {at(kT0 + 10, 0x01)})
                          .subkey(keys().rsa768, {at(kT0, 0x0C)})
                          .cert();
    // The flagged binding's key expiration of 100 is counted from the key's creation at kT0, so
    // the primary key is alive at kT0+99 and dead at kT0+100.
    const ValidCert valid = valid_at(cert, kT0 + 99);
    ASSERT_TRUE(valid.primary_user_id());
    EXPECT_EQ(valid.user_ids()[*valid.primary_user_id()].index, 1u) << "the primary flag beats age";
    EXPECT_EQ(valid.primary().flags, 0x03);
    EXPECT_TRUE(valid.primary_alive());
    const ValidCert expired = valid_at(cert, kT0 + 100);
    EXPECT_FALSE(expired.primary_alive());
    EXPECT_FALSE(expired.keys()[1].alive) << "a subkey dies with its primary";

    const Cert unflagged = builder()
                               .user_id("Older <older@example.org>", {at(kT0, 0x01)})
                               .user_id("Newer <newer@example.org>", {at(kT0 + 10, 0x03)})
                               .cert();
    // Without a primary flag, the newest binding decides: Newer is bound at kT0+10 and is chosen;
    // one second before, it is not yet bound at all.
    const ValidCert newest = valid_at(unflagged, kT0 + 10);
    EXPECT_EQ(newest.user_ids()[*newest.primary_user_id()].index, 1u);
    EXPECT_EQ(valid_at(unflagged, kT0 + 9).user_ids().size(), 1u);
}

// A revoked user ID's self-signature no longer speaks for the primary key (a renewal leaves it
// alone), unless nothing else does.
TEST(TimeModel, RevokedUserIdNoLongerSpeaksForTheKey) {
    SigSpec flagged = at(kT0, 0x03);
    flagged.primary_user_id = true;
    flagged.key_expiration = 100;
    SigSpec revocation = at(kT0 + 5);
    revocation.type = 0x30;
    const std::string old_id = "Old <old@example.org>";
    // Builds the certificate with the old user ID last, then appends a revocation of that user ID
    // made by the primary key over the same user-ID data.
    auto revoked_old_id = [&](CertBuilder b) {
        Cert cert = b.user_id(old_id, {flagged}).cert();
        cert.user_ids.back().signatures.push_back(
            tavo_test::sign(keys().primary, tavo_test::user_id_data(keys().primary.key, old_id), revocation));
        return cert;
    };
    SigSpec direct = at(kT0, 0x01);

    const struct {
        const char* what;
        Cert cert;
        bool alive;
        std::uint8_t flags;
    } cases[] = {
        {"an unrevoked user ID, renewed without expiry", revoked_old_id(builder().user_id("New <new@example.org>", {at(kT0 + 10, 0x02)})),
         true, 0x02},
        {"only the revoked user ID: it still speaks", revoked_old_id(builder()), false, 0x03},
        {"the revoked user ID and a direct-key signature", revoked_old_id(builder().direct_key(direct)), true, 0x01},
    };
    // At kT0+200 the old binding's expiry of 100 has passed, so the primary key is dead only when
    // the revoked user ID's binding is still the one that is used.
    for (const auto& c : cases) {
        const ValidCert valid = valid_at(c.cert, kT0 + 200);
        EXPECT_EQ(valid.primary_alive(), c.alive) << c.what;
        EXPECT_EQ(valid.primary().flags, c.flags) << c.what;
    }
}

TEST(TimeModel, DirectKeySignatureFillsIn) {
    SigSpec direct = at(kT0, 0x03);
    direct.key_expiration = 50;
    const Cert alone = builder().direct_key(direct).cert();
    // Without any user ID, the direct-key signature alone gives the flags and the expiry.
    const ValidCert valid = valid_at(alone, kT0);
    EXPECT_EQ(valid.primary().flags, 0x03);
    EXPECT_FALSE(valid_at(alone, kT0 + 50).primary_alive());

    const Cert both = builder().direct_key(direct).user_id("U <u@example.org>", {at(kT0, 0x01)}).cert();
    // The user ID's binding has no expiry of its own, so the direct-key signature's expiry of 50
    // still applies.
    const ValidCert combined = valid_at(both, kT0 + 50);
    EXPECT_EQ(combined.primary().flags, 0x01) << "the user ID's binding first";
    EXPECT_FALSE(combined.primary_alive()) << "expiry from the direct-key signature";
}

TEST(TimeModel, SoftAndHardRevocationsDatedLater) {
    SigSpec soft = at(kT0 + 100);
    soft.reason = {{1, "superseded"}};
    SigSpec hard = at(kT0 + 100);
    hard.reason = {{2, "compromised"}};
    const Cert cert = builder()
                          .user_id("R <r@example.org>", {at(kT0, 0x03)})
                          .subkey(keys().rsa768, {at(kT0, 0x0C)})
                          .subkey(keys().rsa768, {at(kT0, 0x0C)})
                          .subkey(keys().rsa768, {at(kT0, 0x0C)})
                          .subkey_revocation(0, soft)
                          .subkey_revocation(1, hard)
                          .subkey_revocation(2, at(kT0 + 100))  // no reason: hard
                          .cert();
    // The soft revocation (reason 1) counts only from its date, while the hard one and the one
    // without a reason already count at kT0+99.
    const ValidCert early = valid_at(cert, kT0 + 99);
    EXPECT_FALSE(early.keys()[1].revoked());
    EXPECT_TRUE(early.keys()[2].revoked());
    EXPECT_TRUE(early.keys()[3].revoked());
    EXPECT_TRUE(valid_at(cert, kT0 + 100).keys()[1].revoked());

    SigSpec retired = at(kT0 + 100);
    retired.reason = {{3, "retired"}};
    const Cert key_revoked = builder().user_id("R <r@example.org>", {at(kT0, 0x03)}).key_revocation(retired).cert();
    // Reason 3 is treated as soft here: the key is not revoked one second before the revocation's
    // date.
    EXPECT_FALSE(valid_at(key_revoked, kT0 + 99).revoked());
    EXPECT_TRUE(valid_at(key_revoked, kT0 + 100).revoked());
}

TEST(TimeModel, Policies) {
    SigSpec md5 = at(kT0, 0x03);
    md5.hash = 1;
    SigSpec old_sha1 = at(1580000000, 0x03);  // 2020
    old_sha1.hash = 2;
    SigSpec late_sha1 = at(kT0, 0x03);
    late_sha1.hash = 2;
    const struct {
        SigSpec spec;
        bool standard;
    } cases[] = {{md5, false}, {old_sha1, true}, {late_sha1, false}, {at(kT0, 0x03), true}};
    // The key is made at 1500000000, before every signature, so no binding is refused for being
    // older than its key; only the hash decides.
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.spec.hash});
        const Cert cert = CertBuilder(tavo_test::ed25519_key(1500000000)).user_id("P <p@example.org>", {c.spec}).cert();
        EXPECT_TRUE(ValidCert::make(cert, kT0, openpgp::Policy::Permissive).ok());
        // Standard refuses hash 1 at any date and hash 2 only in the signature made at kT0; the
        // older hash-2 signature and the default hash pass.
        EXPECT_EQ(ValidCert::make(cert, kT0, openpgp::Policy::Standard).ok(), c.standard);
    }
}

TEST(TimeModel, CommentHeaderText) {
    // 59 ASCII characters; the expected header keeps the first 55.
    const std::string long_ascii = std::string(54, 'a') + "bcdef";
    std::string long_umlauts;
    // 60 characters of two octets each, 120 octets; the expected 110 octets are 55 characters, so
    // the limit counts characters and the cut falls between them.
    for (int i = 0; i < 60; ++i) long_umlauts += "\xC3\xBC";  // ü
    const struct {
        std::string user_id;
        std::optional<std::string> header;
    } cases[] = {
        {"Plain <plain@example.org>", "Plain <plain@example.org>"},
        {long_ascii, std::string(54, 'a') + "b"},
        {long_umlauts, long_umlauts.substr(0, 110)},
        {"Line\nfeed", std::nullopt},
        {std::string(56, 'x') + "\n", std::string(55, 'x')},
        {"C1 \xC2\x85 control", std::nullopt},
        {"Bad \xFF UTF-8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        const Cert cert = builder().user_id(c.user_id, {at(kT0, 0x03)}).cert();
        const openpgp::ArmorHeaders headers = openpgp::export_comment_headers(cert, kT0);
        // The first header is always there; a second one holds the user ID only when its text is
        // accepted.
        ASSERT_EQ(headers.size(), c.header ? 2u : 1u);
        if (c.header) {
            // A trailing line feed that lies past the 55-character cut does not block the header,
            // while one inside the text, a C1 control or invalid UTF-8 does.
            EXPECT_EQ(headers[1].second, *c.header);
        }
    }
}

}  // namespace
