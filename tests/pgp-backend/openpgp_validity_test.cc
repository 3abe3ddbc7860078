// Verification, the time model, merge and comparison, and the exported form, over certificates
// made by GnuPG at fixed times.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/validity.hh"
#include "openpgp/verify.hh"

#ifndef TAVO_OPENPGP_FIXTURES
#error "TAVO_OPENPGP_FIXTURES must name the fixtures folder"
#endif

namespace {

using openpgp::Cert;
using openpgp::RevocationStatus;
using openpgp::ValidCert;
using Bytes = std::vector<std::uint8_t>;

// The time the fixtures were made at (gpg's faked 2024-01-01).
constexpr std::int64_t kFixtureTime = 1704067200;

std::string read_file(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Cert fixture(const std::string& name) {
    auto cert = openpgp::parse_cert(bytes(read_file(name + ".asc")));
    EXPECT_TRUE(cert.ok()) << name << ": " << (cert.ok() ? "" : cert.error().to_string());
    return cert.ok() ? *cert : Cert{};
}

ValidCert valid_at(const Cert& cert, std::int64_t t, openpgp::Policy policy = openpgp::Policy::Permissive) {
    auto valid = ValidCert::make(cert, t, policy);
    if (!valid) throw std::runtime_error(cert.fingerprint_hex() + ": " + valid.error().to_string());
    return *std::move(valid);
}

// One key of a `gpg --with-colons` listing: validity letter, fingerprint, own capabilities.
struct ListedKey {
    char validity = 0;
    std::string fingerprint;
    std::string capabilities;  // lower-case letters only, sorted
};

std::vector<ListedKey> listing(const std::string& name) {
    std::vector<ListedKey> keys;
    std::istringstream in(read_file(name + ".colons"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
        if (f[0] == "pub" || f[0] == "sub" || f[0] == "sec" || f[0] == "ssb") {
            ListedKey& key = keys.emplace_back();
            key.validity = f[1].empty() ? '-' : f[1][0];
            for (char c : f.size() > 11 ? f[11] : "") {
                if (c >= 'a' && c <= 'z') key.capabilities.push_back(c);
            }
            std::sort(key.capabilities.begin(), key.capabilities.end());
        } else if (f[0] == "fpr" && !keys.empty() && keys.back().fingerprint.empty()) {
            keys.back().fingerprint = f[9];
        }
    }
    return keys;
}

std::string capabilities(const openpgp::ValidKey& key) {
    std::string out;
    if (key.can_authenticate()) out += 'a';
    if (key.can_certify()) out += 'c';
    if (key.can_encrypt()) out += 'e';
    if (key.can_sign()) out += 's';
    return out;
}

// Every fixture, judged at the time gpg listed it, agrees with gpg: the same keys, each with
// the same capabilities, revocation and expiry. (The soft revocation is dated after the
// listing, which gpg ignores and we do not; it has its own test.)
TEST(Validity, AgreesWithGnupgListingPerFixture) {
    for (const char* name : {"rsa3072", "ed25519", "sha1", "dsa-elg", "rsa1024", "expired", "revoked",
                             "revoked-subkey", "auth-subkey", "secret", "ecdsa-nistp256", "ecdsa-nistp384",
                             "ecdsa-brainpoolP256r1", "dsa1024-elg", "rsa2048-rsa1024", "rsa1024-single",
                             "subkey-expiry", "subkeys-revoked"}) {
        SCOPED_TRACE(name);
        const Cert cert = fixture(name);
        const ValidCert valid = valid_at(cert, kFixtureTime);
        const std::vector<ListedKey> listed = listing(name);
        ASSERT_EQ(valid.keys().size(), listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const openpgp::ValidKey& key = valid.keys()[i];
            SCOPED_TRACE(listed[i].fingerprint);
            EXPECT_EQ(key.key->fingerprint.hex(), listed[i].fingerprint);
            EXPECT_EQ(capabilities(key), listed[i].capabilities);
            // gpg marks every subkey of a revoked certificate revoked; we keep each key's own.
            const bool own_revocation = listed[i].validity == 'r' && (i == 0 || listed[0].validity != 'r');
            EXPECT_EQ(key.revoked(), own_revocation);
            if (listed[i].validity == 'e') {
                EXPECT_FALSE(key.alive);
            } else if (listed[i].validity == 'u') {
                EXPECT_TRUE(key.alive);
            }
        }
        EXPECT_EQ(valid.user_ids().size(), cert.user_ids.size());
    }
}

// Each algorithm: the first self-certification verifies; changing the user ID, a hashed
// subpacket or the signature value makes it fail.
TEST(Verify, SelfCertificationPerAlgorithmAndTampering) {
    for (const char* name : {"rsa3072", "ed25519", "dsa-elg", "rsa1024", "ecdsa-nistp256", "ecdsa-nistp384",
                             "ecdsa-brainpoolP256r1", "sha1"}) {
        SCOPED_TRACE(name);
        const Cert cert = fixture(name);
        const openpgp::UserIdComponent& uid = cert.user_ids.at(0);
        const openpgp::Signature& sig = uid.signatures.at(0);
        EXPECT_TRUE(openpgp::verify_user_id(sig, cert.primary, cert.primary, uid.value).ok());

        Bytes other_uid = uid.value;
        other_uid.back() ^= 0x01;
        EXPECT_FALSE(openpgp::verify_user_id(sig, cert.primary, cert.primary, other_uid).ok());

        Bytes body = sig.body;
        body[sig.subpackets.front().offset] ^= 0x01;  // first hashed subpacket
        EXPECT_FALSE(openpgp::verify_user_id(openpgp::parse_signature(body), cert.primary, cert.primary, uid.value).ok());

        body = sig.body;
        body.back() ^= 0x01;  // last octet of the signature value
        auto tampered = openpgp::verify_user_id(openpgp::parse_signature(body), cert.primary, cert.primary, uid.value);
        ASSERT_FALSE(tampered.ok());
        EXPECT_EQ(tampered.error().kind, openpgp::ErrorKind::BadSignature);
    }
}

TEST(Verify, BindingsRevocationsAndWrongSigner) {
    const Cert cert = fixture("ed25519");
    const Cert other = fixture("rsa3072");
    for (const openpgp::SubkeyComponent& sub : cert.subkeys) {
        EXPECT_TRUE(openpgp::verify_subkey_binding(sub.signatures.at(0), cert.primary, sub.key).ok());
    }
    EXPECT_FALSE(openpgp::verify_subkey_binding(cert.subkeys[0].signatures[0], cert.primary, cert.subkeys[1].key).ok())
        << "a binding names its own subkey";
    const openpgp::Signature& certification = cert.user_ids[0].signatures[0];
    EXPECT_FALSE(openpgp::verify_user_id(certification, other.primary, cert.primary, cert.user_ids[0].value).ok());

    const Cert revoked = fixture("revoked");
    const auto revocation = std::find_if(revoked.primary_signatures.begin(), revoked.primary_signatures.end(),
                                         [](const openpgp::Signature& s) { return s.type == 0x20; });
    ASSERT_NE(revocation, revoked.primary_signatures.end());
    EXPECT_TRUE(openpgp::verify_key_revocation(*revocation, revoked.primary).ok());
    EXPECT_FALSE(openpgp::verify_key_revocation(*revocation, cert.primary).ok());
    EXPECT_FALSE(openpgp::verify_key_revocation(certification, cert.primary).ok()) << "not a revocation";

    // Garbage and opaque signatures never verify, and never throw.
    for (const Bytes& junk : {Bytes{}, Bytes{4}, Bytes{5, 0x13, 22, 8}, Bytes(300, 0xFF)}) {
        EXPECT_FALSE(openpgp::verify_user_id(openpgp::parse_signature(junk), cert.primary, cert.primary,
                                             cert.user_ids[0].value).ok());
    }
}

TEST(Verify, OversizedKeysAreRefusedUnverified) {
    Cert rsa = fixture("rsa3072");
    rsa.primary.fields.mpis[0].assign(16384 / 8 + 1, 0xFF);
    auto refused = openpgp::verify_user_id(rsa.user_ids[0].signatures[0], rsa.primary, rsa.primary, rsa.user_ids[0].value);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Key too large to verify");

    Cert dsa = fixture("dsa-elg");
    dsa.primary.fields.mpis[1].assign(512 / 8 + 1, 0xFF);
    EXPECT_FALSE(openpgp::verify_user_id(dsa.user_ids[0].signatures[0], dsa.primary, dsa.primary, dsa.user_ids[0].value).ok());
}

// Remembered successes stand only for the exact check that succeeded: the same signature over
// other data, by another signer or with other bytes is checked afresh and fails with its own
// reason; failures are never remembered; validation through the memo matches validation
// without it.
TEST(Verify, RememberedChecksStandOnlyForThemselves) {
    const Cert cert = fixture("ed25519");
    const Cert other = fixture("rsa3072");
    openpgp::VerifiedSignatures verified(64);
    const openpgp::UserIdComponent& uid = cert.user_ids.at(0);
    const openpgp::Signature& sig = uid.signatures.at(0);
    ASSERT_TRUE(openpgp::verify_user_id(sig, cert.primary, cert.primary, uid.value, &verified).ok());
    EXPECT_EQ(verified.size(), 1u);
    EXPECT_TRUE(openpgp::verify_user_id(sig, cert.primary, cert.primary, uid.value, &verified).ok());
    EXPECT_EQ(verified.size(), 1u);

    Bytes other_uid = uid.value;
    other_uid.back() ^= 0x01;
    EXPECT_FALSE(openpgp::verify_user_id(sig, cert.primary, cert.primary, other_uid, &verified).ok());
    EXPECT_FALSE(openpgp::verify_user_id(sig, other.primary, cert.primary, uid.value, &verified).ok());
    Bytes body = sig.body;
    body.back() ^= 0x01;
    const openpgp::Signature tampered = openpgp::parse_signature(body);
    const auto fresh = openpgp::verify_user_id(tampered, cert.primary, cert.primary, uid.value);
    const auto through = openpgp::verify_user_id(tampered, cert.primary, cert.primary, uid.value, &verified);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error().to_string(), fresh.error().to_string());
    EXPECT_FALSE(openpgp::verify_subkey_binding(cert.subkeys[0].signatures[0], cert.primary, cert.subkeys[1].key,
                                                &verified).ok());
    EXPECT_EQ(verified.size(), 1u) << "failures are not remembered";

    // Validation with a filled memo, and with one that is full, agrees with plain validation.
    for (const char* name : {"ed25519", "rsa3072", "dsa-elg", "revoked", "auth-subkey"}) {
        SCOPED_TRACE(name);
        const Cert c = fixture(name);
        openpgp::VerifiedSignatures all(1024), tiny(1);
        const ValidCert plain = valid_at(c, kFixtureTime);
        for (openpgp::VerifiedSignatures* memo : {&all, &all, &tiny}) {
            auto through_memo = ValidCert::make(c, kFixtureTime, openpgp::Policy::Permissive, memo);
            ASSERT_TRUE(through_memo.ok());
            ASSERT_EQ(through_memo->keys().size(), plain.keys().size());
            for (std::size_t i = 0; i < plain.keys().size(); ++i) {
                EXPECT_EQ(through_memo->keys()[i].key, plain.keys()[i].key);
                EXPECT_EQ(through_memo->keys()[i].binding, plain.keys()[i].binding);
                EXPECT_EQ(through_memo->keys()[i].revocation, plain.keys()[i].revocation);
            }
            ASSERT_EQ(through_memo->user_ids().size(), plain.user_ids().size());
            for (std::size_t i = 0; i < plain.user_ids().size(); ++i) {
                EXPECT_EQ(through_memo->user_ids()[i].binding, plain.user_ids()[i].binding);
                EXPECT_EQ(through_memo->user_ids()[i].revocation, plain.user_ids()[i].revocation);
            }
        }
        EXPECT_GE(all.size(), 2u);
        EXPECT_EQ(tiny.size(), 1u);
        openpgp::VerifiedSignatures merged(1024);
        merged.absorb(all);
        EXPECT_EQ(merged.size(), all.size());
    }
}

// A signing subkey needs its back-signature: a binding whose embedded signature is damaged
// does not bind the subkey.
TEST(Validity, SigningSubkeyNeedsBackSignature) {
    Cert cert = fixture("ed25519");
    const std::size_t signing = cert.subkeys[0].signatures[0].key_flags() == 0x02 ? 0 : 1;
    openpgp::Signature& binding = cert.subkeys[signing].signatures.at(0);
    const auto embedded = std::find_if(binding.subpackets.begin(), binding.subpackets.end(),
                                       [](const openpgp::Subpacket& sp) { return sp.type == 32; });
    ASSERT_NE(embedded, binding.subpackets.end());
    Bytes body = binding.body;
    body[embedded->offset + embedded->size - 1] ^= 0x01;
    binding = openpgp::parse_signature(body);
    EXPECT_FALSE(openpgp::verify_subkey_binding(binding, cert.primary, cert.subkeys[signing].key).ok());
    const ValidCert valid = valid_at(cert, kFixtureTime);
    ASSERT_EQ(valid.keys().size(), 2u);
    EXPECT_EQ(valid.keys()[1].subkey, 1 - signing);
}

TEST(Validity, ReferenceTimes) {
    // Made 2000-01-01 (946684800), expires after a year (978220800).
    const Cert expired = fixture("expired");
    EXPECT_TRUE(valid_at(expired, 978220799).primary_alive());
    EXPECT_FALSE(valid_at(expired, 978220800).primary_alive());
    EXPECT_FALSE(valid_at(expired, 978220800).keys().at(1).alive) << "a subkey dies with its primary";
    for (std::int64_t before : {std::int64_t{0}, std::int64_t{946684799}}) {
        auto early = ValidCert::make(expired, before);
        ASSERT_FALSE(early.ok());
        EXPECT_EQ(early.error().kind, openpgp::ErrorKind::InvalidCertificate);
        EXPECT_EQ(early.error().message, "No binding signature at time " + openpgp::format_time(before));
    }

    // The encryption subkey expires at 1735732800; the primary never does.
    const Cert subkey_expiry = fixture("subkey-expiry");
    EXPECT_TRUE(valid_at(subkey_expiry, 1735732799).keys().at(1).alive);
    const ValidCert after = valid_at(subkey_expiry, 1735732800);
    EXPECT_FALSE(after.keys().at(1).alive);
    EXPECT_TRUE(after.primary_alive());

    // Soft revocation ("retired", made 1717200000) applies from its creation on only; the hard
    // one from the start.
    const Cert soft = fixture("soft-revoked");
    EXPECT_FALSE(valid_at(soft, 1717199999).revoked());
    EXPECT_TRUE(valid_at(soft, 1717200000).revoked());
    EXPECT_TRUE(valid_at(fixture("revoked"), kFixtureTime).revoked());
}

TEST(Validity, NoSelfSignatureAtAll) {
    Cert cert = fixture("rsa3072");
    for (auto& uid : cert.user_ids) uid.signatures.clear();
    auto invalid = ValidCert::make(cert, kFixtureTime);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "Primary key has no valid self-signature");
}

TEST(Validity, RevocationByAnotherKeyIsOnlyPossible) {
    Cert cert = fixture("rsa3072");
    const Cert revoked = fixture("revoked");
    for (const openpgp::Signature& sig : revoked.primary_signatures) {
        if (sig.type == 0x20) cert.primary_signatures.push_back(sig);
    }
    const ValidCert valid = valid_at(cert, kFixtureTime);
    EXPECT_EQ(valid.revocation_status(), RevocationStatus::CouldBeRevoked);
    EXPECT_FALSE(valid.revoked());
    EXPECT_TRUE(openpgp::has_third_party_revocation(cert));
}

TEST(Validity, StandardPolicyRefusesLateSha1) {
    const Cert sha1 = fixture("sha1");
    EXPECT_TRUE(ValidCert::make(sha1, kFixtureTime, openpgp::Policy::Permissive).ok());
    EXPECT_FALSE(ValidCert::make(sha1, kFixtureTime, openpgp::Policy::Standard).ok());
    EXPECT_TRUE(ValidCert::make(fixture("rsa3072"), kFixtureTime, openpgp::Policy::Standard).ok());
}

TEST(Validity, PrimaryUserIdAndPrimaryFlags) {
    // gpg flags the first user ID primary; the second was added later.
    const Cert cert = fixture("rsa3072");
    const ValidCert valid = valid_at(cert, kFixtureTime);
    ASSERT_TRUE(valid.primary_user_id().has_value());
    EXPECT_EQ(cert.user_ids[valid.user_ids()[*valid.primary_user_id()].index].text(),
              "Alice RSA <alice.rsa@example.org>");
    EXPECT_EQ(valid.primary().flags, 0x01);
}

// Merge and comparison.

TEST(Merge, ComparisonIgnoresOrderButNotContent) {
    const Cert cert = fixture("revoked-subkey");
    Cert reordered = cert;
    std::reverse(reordered.subkeys.begin(), reordered.subkeys.end());
    std::reverse(reordered.subkeys[0].signatures.begin(), reordered.subkeys[0].signatures.end());
    EXPECT_FALSE(openpgp::certs_differ(cert, reordered));
    Cert fewer = cert;
    fewer.subkeys[0].signatures.pop_back();
    EXPECT_TRUE(openpgp::certs_differ(cert, fewer));
    EXPECT_TRUE(openpgp::certs_differ(cert, fixture("rsa3072")));

    // With secrets on both sides, order counts.
    const Cert secret = fixture("secret");
    Cert secret_reordered = secret;
    std::reverse(secret_reordered.primary_signatures.begin(), secret_reordered.primary_signatures.end());
    secret_reordered.user_ids[0].signatures.push_back(secret.user_ids[0].signatures[0]);
    EXPECT_FALSE(openpgp::certs_differ(secret, secret));
    EXPECT_TRUE(openpgp::certs_differ(secret, secret_reordered));
}

TEST(Merge, UnionKeepsTheStoredOrder) {
    const Cert full = fixture("revoked-subkey");
    Cert offered = full;
    offered.subkeys.erase(offered.subkeys.begin());
    offered.subkeys[0].signatures.clear();
    std::reverse(offered.user_ids.begin(), offered.user_ids.end());
    // The same binding with another unhashed area says nothing new.
    openpgp::Signature& binding = offered.subkeys[0].signatures.emplace_back(full.subkeys[1].signatures[0]);
    ASSERT_LT(binding.hashed_end + 2, binding.unhashed_end);
    binding.body[binding.unhashed_end - 1] ^= 0x01;
    binding = openpgp::parse_signature(binding.body);
    auto merged = openpgp::merge(offered, full);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(openpgp::serialize(*merged), openpgp::serialize(full)) << "an offer that adds nothing changes no byte";

    Cert partial = full;
    partial.subkeys.erase(partial.subkeys.begin());
    auto grown = openpgp::merge(full, partial);
    ASSERT_TRUE(grown.ok());
    EXPECT_FALSE(openpgp::certs_differ(*grown, full));
    EXPECT_EQ(grown->subkeys.back().key.fingerprint, full.subkeys[0].key.fingerprint) << "what is new comes last";

    auto again = openpgp::merge(*grown, full);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(openpgp::serialize(*again), openpgp::serialize(full)) << "no duplicates";

    auto mismatch = openpgp::merge(full, fixture("rsa3072"));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind, openpgp::ErrorKind::MergeMismatch);
}

TEST(Merge, SecretMaterialSurvives) {
    const Cert secret = fixture("secret");
    const Cert stub = fixture("secret-subkeys");  // GNU-dummy primary, real subkey material
    auto pub = openpgp::parse_cert(openpgp::serialize(secret, false));
    ASSERT_TRUE(pub.ok());
    ASSERT_FALSE(pub->has_secret());

    auto into_public = openpgp::merge(*pub, secret);
    ASSERT_TRUE(into_public.ok());
    EXPECT_EQ(openpgp::serialize(*into_public), openpgp::serialize(secret));

    auto stub_offered = openpgp::merge(stub, secret);
    ASSERT_TRUE(stub_offered.ok());
    EXPECT_TRUE(stub_offered->primary.has_secret()) << "real material beats a stub";
    auto stub_stored = openpgp::merge(secret, stub);
    ASSERT_TRUE(stub_stored.ok());
    EXPECT_TRUE(stub_stored->primary.has_secret());

    auto public_stored = openpgp::merge(stub, *pub);
    ASSERT_TRUE(public_stored.ok());
    EXPECT_EQ(public_stored->primary.secret_state, openpgp::SecretState::GnuStub);
    EXPECT_TRUE(public_stored->subkeys.at(0).key.has_secret());
}

TEST(Merge, InsertSignature) {
    const Cert revoked = fixture("revoked");
    Cert cert = revoked;
    std::vector<openpgp::Signature> revocations;
    std::erase_if(cert.primary_signatures, [&](const openpgp::Signature& s) {
        if (s.type != 0x20) return false;
        revocations.push_back(s);
        return true;
    });
    ASSERT_EQ(revocations.size(), 1u);
    EXPECT_FALSE(valid_at(cert, kFixtureTime).revoked());
    auto added = openpgp::insert_signature(cert, revocations[0]);
    ASSERT_TRUE(added.ok());
    EXPECT_TRUE(*added);
    EXPECT_TRUE(valid_at(cert, kFixtureTime).revoked());
    auto duplicate = openpgp::insert_signature(cert, revocations[0]);
    ASSERT_TRUE(duplicate.ok());
    EXPECT_FALSE(*duplicate);

    // A subkey revocation goes to its subkey; a signature of another key fits nowhere.
    Cert subrevoked = fixture("revoked-subkey");
    auto& subkey_signatures = subrevoked.subkeys[0].signatures;
    const auto found = std::find_if(subkey_signatures.begin(), subkey_signatures.end(),
                                    [](const openpgp::Signature& s) { return s.type == 0x28; });
    ASSERT_NE(found, subkey_signatures.end());
    const openpgp::Signature subkey_revocation = *found;
    subkey_signatures.erase(found);
    EXPECT_FALSE(valid_at(subrevoked, kFixtureTime).keys().at(1).revoked());
    ASSERT_TRUE(openpgp::insert_signature(subrevoked, subkey_revocation).ok());
    EXPECT_TRUE(valid_at(subrevoked, kFixtureTime).keys().at(1).revoked());
    EXPECT_EQ(subrevoked.subkeys[0].signatures.back().body, subkey_revocation.body);
    EXPECT_FALSE(openpgp::insert_signature(subrevoked, revocations[0]).ok());
    EXPECT_FALSE(openpgp::insert_signature(subrevoked, fixture("rsa3072").user_ids[0].signatures[0]).ok());
}

// The exported form.

std::string exported(const Cert& cert, bool with_secret) {
    const openpgp::ExportForm form = openpgp::export_form(cert, with_secret, kFixtureTime);
    return openpgp::armor_encode(form.label, form.headers, form.packets);
}

TEST(Export, ArmorHeadersAndForms) {
    const Cert cert = fixture("rsa3072");
    const openpgp::ArmorHeaders headers = openpgp::export_comment_headers(cert, kFixtureTime);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>(
                              "Comment", "5626 88D8 9439 BF9C 8D2E  FD33 D587 E446 1336 2976")));
    EXPECT_EQ(headers[1].second, "Alice RSA <alice.rsa@example.org>");
    EXPECT_EQ(headers[2].second, "Alice R. <alice@Example.ORG>");
    EXPECT_EQ(openpgp::export_comment_headers(fixture("sha1"), kFixtureTime).size(), 1u)
        << "late SHA-1 bindings fail the standard policy";

    const Cert secret = fixture("secret");
    const std::string public_text = exported(secret, false);
    EXPECT_EQ(public_text.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: ", 0), 0u);
    auto public_back = openpgp::parse_cert(bytes(public_text));
    ASSERT_TRUE(public_back.ok());
    EXPECT_FALSE(public_back->has_secret());
    EXPECT_FALSE(openpgp::certs_differ(*public_back, secret));

    const std::string secret_text = exported(secret, true);
    EXPECT_EQ(secret_text.rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----\n", 0), 0u);
    auto secret_back = openpgp::parse_cert(bytes(secret_text));
    ASSERT_TRUE(secret_back.ok());
    EXPECT_EQ(openpgp::serialize(*secret_back), openpgp::serialize(secret));
}

}  // namespace
