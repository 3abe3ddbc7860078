// pgp_renew_key and pgp_revoke_key: which keys get new signatures, who signs them, what they
// say, and failures that leave keys.db as it was. Keys come from our own key generation
// (Curve25519, quick) and from the GnuPG-made secret-key fixtures; what gpg makes of the
// results is backend_key_lifecycle_gpg_test's subject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "exports.hh"
#include "key_lifecycle_harness.hh"
#include "openpgp/validity.hh"
#include "rnp/ffi.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// Standard error of a successful call: trace lines only, no diagnostic record, nothing of
// RNP's ("[function() file:line] ..." lines).
void expect_quiet(const std::string& err) {
    EXPECT_THAT(err, Not(HasSubstr("Error: ")));
    EXPECT_THAT(err, Not(HasSubstr(".cpp:")));
}

// The key expiration of every key of the certificate at `t` (seconds after creation, 0: none).
std::vector<std::uint32_t> expirations(const openpgp::Cert& cert, std::int64_t t) {
    std::vector<std::uint32_t> out;
    auto valid = openpgp::ValidCert::make(cert, t);
    EXPECT_TRUE(valid.ok());
    if (!valid.ok()) return out;
    for (const openpgp::ValidKey& key : valid->keys()) out.push_back(key.expiration.value_or(0));
    return out;
}

// The number of signatures on the user IDs and on each subkey.
std::vector<std::size_t> signature_counts(const openpgp::Cert& cert) {
    std::vector<std::size_t> out{cert.primary_signatures.size()};
    for (const auto& uid : cert.user_ids) out.push_back(uid.signatures.size());
    for (const auto& sub : cert.subkeys) out.push_back(sub.signatures.size());
    return out;
}

// The certificate without the secret material of its subkey at `index`.
openpgp::Cert without_subkey_secret(openpgp::Cert cert, std::size_t index) {
    openpgp::Key& key = cert.subkeys.at(index).key;
    key.secret_packet = false;
    key.secret_part.clear();
    key.secret_state = openpgp::SecretState::None;
    return cert;
}

// An unprotected certificate made by RNP from a generation request (RNP can make keys our key
// generation does not, an authentication subkey for one).
openpgp::Cert rnp_made(const std::string& request) {
    auto created = Tavo::Pgp::rnp::Context::create();
    if (!created.ok()) throw std::runtime_error(created.error().text());
    Tavo::Pgp::rnp::Context& context = created.value();
    char* results = nullptr;
    if (rnp_generate_key_json(context.get(), request.c_str(), &results) != RNP_SUCCESS) {
        throw std::runtime_error("generation refused");
    }
    const Tavo::Pgp::rnp::RnpBuffer owned(results);
    rnp_key_handle_t raw = nullptr;
    rnp_locate_key(context.get(), "userid", "Ivan Auth <ivan@example.org>", &raw);
    const Tavo::Pgp::rnp::KeyPtr primary(raw);
    auto output = Tavo::Pgp::rnp::MemoryOutput::create();
    if (!primary || !output.ok() ||
        rnp_key_export(primary.get(), output.value().get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS) !=
            RNP_SUCCESS ||
        output.value().finish()) {
        throw std::runtime_error("export failed");
    }
    auto cert = openpgp::parse_cert(output.value().bytes());
    if (!cert) throw std::runtime_error(cert.error().to_string());
    return std::move(cert).value();
}

// A certificate whose primary key has no secret material while its subkey (flag 0x01) has: the
// only certification key is not the primary key.
openpgp::Cert certifying_subkey_cert(std::uint32_t created) {
    SigSpec certification, binding;
    certification.created = binding.created = created;
    certification.flags = 0x01;
    binding.flags = 0x01;
    const BuiltKey sub = ed25519_key(created);
    CertBuilder builder(ed25519_key(created));
    builder.user_id("Cy Sub <cy@example.org>", {certification}).subkey(sub, {binding});
    openpgp::Cert cert = builder.cert();
    cert.subkeys.at(0).key = with_unprotected_secret(sub);
    return cert;
}

class KeyRenewal : public KeyLifecycleTest {
protected:
    void SetUp() override {
        KeyLifecycleTest::SetUp();
        session.cipher_suite = Tavo::Pgp::cipher_suite::kCv25519;
    }
    // A new unprotected key created at `created` (all its keys share that time).
    std::string new_key(std::int64_t created) {
        const Generated made = generate({}, created);
        EXPECT_EQ(made.status, 0);
        return made.fpr;
    }
    // Whether a failed call left keys.db as it was and wrote `record` to standard error.
    void expect_failure(const std::function<std::int32_t()>& call, std::int32_t status, const std::string& record) {
        const std::vector<std::string> rows = stored_rows();
        CaptureStderr();
        const std::int32_t got = call();
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(got, status) << err;
        if (!record.empty()) {
            EXPECT_THAT(err, HasSubstr(record));
        }
        EXPECT_EQ(stored_rows(), rows);
    }
};

TEST_F(KeyRenewal, EveryKeyGetsTheNewExpirationAndOldSignaturesStay) {
    const std::int64_t created = seconds_now() - 10 * kDay;
    const std::string fpr = new_key(created);
    const openpgp::Cert before = stored_cert(fpr);
    const std::int64_t expiration = created + 2 * kYear;
    CaptureStderr();
    ASSERT_EQ(renew(fpr, expiration), 0);
    expect_quiet(GetCapturedStderr());

    const openpgp::Cert after = stored_cert(fpr);
    EXPECT_EQ(expirations(after, seconds_now()), std::vector<std::uint32_t>(3, 2 * kYear));
    EXPECT_EQ(signature_counts(before), (std::vector<std::size_t>{0, 1, 1, 1}));
    EXPECT_EQ(signature_counts(after), (std::vector<std::size_t>{0, 2, 2, 2})) << "old and new self-signatures";
    // The signing subkey's new binding carries its back-signature.
    EXPECT_TRUE(after.subkeys[0].signatures.back().embedded_signature().has_value());
    EXPECT_FALSE(after.subkeys[1].signatures.back().embedded_signature().has_value());
    for (const auto* sigs :
         {&after.user_ids[0].signatures, &after.subkeys[0].signatures, &after.subkeys[1].signatures}) {
        EXPECT_GE(sigs->back().creation_time().value_or(0), seconds_now() - 60) << "signed now";
    }
}

// The expiration record is read as a UTC calendar time; anything else is refused before the
// key store is even read.
TEST_F(KeyRenewal, ExpirationMustBeAValidCalendarTime) {
    const std::string fpr = new_key(kDay);
    std::tm valid = utc_tm(seconds_now() + kYear);
    valid.tm_wday = 99;  // ignored, as are tm_yday and tm_isdst
    valid.tm_isdst = 1;
    struct Case {
        const char* why;
        void (*change)(std::tm&);
    };
    const Case cases[] = {
        {"leap second", [](std::tm& t) { t.tm_sec = 60; }},
        {"31 April", [](std::tm& t) { t.tm_mon = 3; t.tm_mday = 31; }},
        {"29 February 2027", [](std::tm& t) { t.tm_year = 127; t.tm_mon = 1; t.tm_mday = 29; }},
        {"hour -1", [](std::tm& t) { t.tm_hour = -1; }},
        {"minute 60", [](std::tm& t) { t.tm_min = 60; }},
        {"month 12", [](std::tm& t) { t.tm_mon = 12; }},
        {"day 0", [](std::tm& t) { t.tm_mday = 0; }},
        {"year beyond any calendar", [](std::tm& t) { t.tm_year = std::numeric_limits<int>::max(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::tm tm = valid;
        c.change(tm);
        expect_failure([&] { return renew(fpr, tm); }, kUnknownError,
                       "Error: invalid expiration time (None): invalid expiration time\n");
    }
    std::tm leap_day = valid;
    leap_day.tm_year = 128;
    leap_day.tm_mon = 1;
    leap_day.tm_mday = 29;
    EXPECT_EQ(renew(fpr, leap_day), 0) << "29 February 2028";
    EXPECT_EQ(renew(fpr, valid), 0);
}

// Renewing to the creation time or before is refused; one second later is accepted. An
// expiration more than 2^32 - 1 seconds after creation cannot be written and is refused too.
TEST_F(KeyRenewal, ExpirationMustLieAfterCreationAndWithinReach) {
    const std::int64_t created = 1700000000;
    const std::string fpr = new_key(created);
    for (const std::int64_t expiration : {created, created - 1, std::int64_t{-kYear}}) {
        SCOPED_TRACE(expiration);
        expect_failure([&] { return renew(fpr, expiration); }, kUnknownError,
                       "Error: creation time (1700000000.000000000) can't be after expiration time (" +
                           openpgp::format_time(expiration) + "): invalid expiration time\n");
    }
    const std::int64_t beyond = created + (std::int64_t{1} << 32);
    expect_failure([&] { return renew(fpr, beyond); }, kUnknownError,
                   ": setting expiration (generating self signature)\n");

    ASSERT_EQ(renew(fpr, created + 1), 0);
    EXPECT_EQ(expirations(stored_cert(fpr), seconds_now()), std::vector<std::uint32_t>(3, 1));
    EXPECT_TRUE(expired(fpr, seconds_now()));
}

TEST_F(KeyRenewal, ExpiredCertificateIsRenewed) {
    const std::string fpr = new_key(kDay);  // expired in 1973
    const std::int64_t now = seconds_now();
    EXPECT_TRUE(expired(fpr, now));
    ASSERT_EQ(renew(fpr, now + kYear), 0);
    // Judged after the call: the new bindings may be a second younger than `now`.
    const std::int64_t later = seconds_now();
    EXPECT_FALSE(expired(fpr, later));
    const auto lifetime = static_cast<std::uint32_t>(now + kYear - kDay);
    EXPECT_EQ(expirations(stored_cert(fpr), later), std::vector<std::uint32_t>(3, lifetime));
}

// A revoked subkey keeps its old binding and gets no new one; an expired signing subkey is
// renewed like any other.
TEST_F(KeyRenewal, RevokedSubkeyIsLeftAlone) {
    const FixtureKeys keys = store_fixture("tsk-unusable-signers");  // unprotected
    const openpgp::Cert before = stored_cert(keys.primary);
    const std::int64_t now = seconds_now();
    ASSERT_EQ(renew(keys.primary, now + kYear), 0);
    const openpgp::Cert after = stored_cert(keys.primary);
    EXPECT_EQ(after.subkeys.at(1).signatures.size(), before.subkeys.at(1).signatures.size()) << "revoked";
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(after.subkeys.at(i).signatures.size(), before.subkeys.at(i).signatures.size() + 1) << i;
    }
    auto valid = openpgp::ValidCert::make(after, seconds_now());  // the new bindings are not older
    ASSERT_TRUE(valid.ok());
    EXPECT_TRUE(valid->keys().at(1).alive) << "the signing subkey that had expired";
}

// An encryption-only subkey needs no secret material: only the primary key signs its binding.
// A subkey that signs (or authenticates) must sign for itself.
TEST_F(KeyRenewal, SubkeysWithoutSecretMaterial) {
    use_passphrase(kFixturePassphrase);
    const openpgp::Cert cert = fixture_cert("tsk-cv25519");  // primary, signing, encryption subkey
    const FixtureKeys keys = store(without_subkey_secret(cert, 1));
    ASSERT_EQ(renew(keys.primary, seconds_now() + kYear), 0);
    EXPECT_EQ(stored_cert(keys.primary).subkeys.at(1).key.secret_state, openpgp::SecretState::None)
        << "what RNP was given in its place is not stored";

    ASSERT_EQ(pgp_delete_keypair(session.handle(), keys.primary.c_str()), 0);
    store(without_subkey_secret(cert, 0));
    expect_failure([&] { return renew(keys.primary, seconds_now() + kYear); }, kUnknownError,
                   ": Can't extend signing-capable subkey's expiration: secret key material is not available\n");
}

// The mend: an authentication subkey is renewed (its secret key unlocked as for a signing
// subkey), without a back-signature.
TEST_F(KeyRenewal, AuthenticationSubkeyIsRenewed) {
    const openpgp::Cert cert =
        rnp_made(R"({"primary":{"type":"EDDSA","userid":"Ivan Auth <ivan@example.org>","usage":["certify","sign"],)"
                 R"("expiration":0},"sub":{"type":"EDDSA","usage":["authenticate"],"expiration":0}})");
    const FixtureKeys keys = store(cert);
    const std::int64_t now = seconds_now();
    ASSERT_EQ(renew(keys.primary, now + kYear), 0);
    const openpgp::Cert after = stored_cert(keys.primary);
    // Judged after the call: the new bindings may be a second younger than `now`.
    auto valid = openpgp::ValidCert::make(after, seconds_now());
    ASSERT_TRUE(valid.ok());
    ASSERT_EQ(valid->keys().size(), 2u);
    EXPECT_EQ(valid->keys()[1].flags, 0x20);
    EXPECT_EQ(valid->keys()[1].expiration, now + kYear - cert.subkeys[0].key.creation_time);
    EXPECT_FALSE(after.subkeys[0].signatures.back().embedded_signature().has_value());

    ASSERT_EQ(pgp_delete_keypair(session.handle(), keys.primary.c_str()), 0);
    store(without_subkey_secret(cert, 0));
    expect_failure([&] { return renew(keys.primary, now + kYear); }, kUnknownError,
                   "secret key material is not available");
}

// The primary key signs every binding: a certification key that is not the primary key cannot
// renew anything.
TEST_F(KeyRenewal, CertificationKeyMustBeThePrimaryKey) {
    const FixtureKeys keys = store(certifying_subkey_cert(1704067200));
    expect_failure([&] { return renew(keys.primary, seconds_now() + kYear); }, kUnknownError,
                   "Error: the certification key is not the primary key: setting expiration (generating self "
                   "signature)\n");
}

// A renewal that leaves the certificate expired fails instead of reporting success: here
// every user ID is revoked, so the revoked one's old self-signature, which renewal leaves
// alone, still says when the primary key expires.
TEST_F(KeyRenewal, RenewalThatLeavesTheKeyExpiredFails) {
    const std::uint32_t created = 1704067200;
    const std::string user_id = "Rex Revoked <rex@example.org>";
    SigSpec certification;
    certification.created = created;
    certification.flags = 0x03;
    certification.key_expiration = static_cast<std::uint32_t>(kDay);
    SigSpec revocation;
    revocation.type = 0x30;
    revocation.created = created + 60;
    CertBuilder builder(ed25519_key(created));
    openpgp::Cert cert = builder.user_id(user_id, {certification}).cert();
    cert.user_ids[0].signatures.push_back(
        tavo_test::sign(builder.primary(), user_id_data(builder.primary().key, user_id), revocation));
    cert.primary = with_unprotected_secret(builder.primary());
    const FixtureKeys keys = store(cert);
    ASSERT_TRUE(expired(keys.primary, seconds_now()));
    expect_failure([&] { return renew(keys.primary, seconds_now() + kYear); }, kUnknownError,
                   " is still expired: renewal not effective\n");
    EXPECT_TRUE(expired(keys.primary, seconds_now()));
}

TEST_F(KeyRenewal, Passphrases) {
    const FixtureKeys keys = store_fixture("tsk-cv25519");
    const std::int64_t expiration = seconds_now() + kYear;
    expect_failure([&] { return renew(keys.primary, expiration); }, kPassphraseRequired, "");
    use_passphrase("wrong");
    expect_failure([&] { return renew(keys.primary, expiration); }, kWrongPassphrase,
                   ": Decrypting secret key material for " + keys.primary + "\n");
    use_passphrase(kFixturePassphrase);
    CaptureStderr();
    EXPECT_EQ(renew(keys.primary, expiration), 0);
    EXPECT_THAT(GetCapturedStderr(), Not(HasSubstr(kFixturePassphrase))) << "never traced";

    // The primary key opens, the second signing subkey has a passphrase of its own.
    const FixtureKeys signers = store(signers_cert("first", "second"));
    use_passphrase("first-passphrase");
    expect_failure([&] { return renew(signers.primary, expiration); }, kWrongPassphrase,
                   ": Decrypting secret key material for " + signers.subkeys[1] + "\n");
}

TEST_F(KeyRenewal, ArgumentsAndLookup) {
    const FixtureKeys public_only = store_fixture("ed25519");
    const std::tm expiration = utc_tm(seconds_now() + kYear);
    expect_failure([&] { return pgp_renew_key(nullptr, public_only.primary.c_str(), &expiration); }, kIllegalValue, "");
    expect_failure([&] { return pgp_renew_key(session.handle(), nullptr, &expiration); }, kIllegalValue, "");
    expect_failure([&] { return pgp_renew_key(session.handle(), public_only.primary.c_str(), nullptr); }, kIllegalValue,
                   "");
    expect_failure([&] { return renew("not hex", seconds_now()); }, kUnknownError, ": Not a fingerprint\n");
    expect_failure([&] { return renew(public_only.primary, seconds_now() + kYear); }, kKeyNotFound, "");
    expect_failure([&] { return renew(std::string(40, 'A'), seconds_now() + kYear); }, kKeyNotFound, "");
}

class KeyRevocation : public KeyRenewal {
protected:
    bool revoked(const std::string& fpr) {
        bool result = false;
        EXPECT_EQ(pgp_key_revoked(session.handle(), fpr.c_str(), &result), 0);
        return result;
    }
};

// One key revocation signature with reason code 0 and the reason's bytes as they are; a null
// reason gives an empty reason, still in its subpacket.
TEST_F(KeyRevocation, RevokesWithTheReasonAsGiven) {
    struct Case {
        const char* reason;
        std::string bytes;
    };
    const Case cases[] = {
        {nullptr, ""}, {"", ""}, {"key lost", "key lost"}, {"\xFF\xFE not UTF-8", "\xFF\xFE not UTF-8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string fpr = new_key(seconds_now() - kDay);
        EXPECT_FALSE(revoked(fpr));
        CaptureStderr();
        ASSERT_EQ(revoke(fpr, c.reason), 0);
        expect_quiet(GetCapturedStderr());
        EXPECT_TRUE(revoked(fpr));
        const openpgp::Cert cert = stored_cert(fpr);
        ASSERT_EQ(cert.primary_signatures.size(), 1u);
        const openpgp::Signature& sig = cert.primary_signatures[0];
        EXPECT_EQ(sig.type, 0x20);
        ASSERT_NE(sig.hashed_subpacket(openpgp::subpacket::kReasonForRevocation), nullptr);
        const auto reason = sig.revocation_reason();
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(reason->code, 0);
        EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()), c.bytes);
    }
}

// A revoked or expired primary key is no signer: "empty iterator". Renewing the expired
// certificate first makes its revocation possible.
TEST_F(KeyRevocation, RevokedOrExpiredPrimaryKeyCannotSign) {
    const std::string fpr = new_key(seconds_now() - kDay);
    ASSERT_EQ(revoke(fpr, "first"), 0);
    expect_failure([&] { return revoke(fpr, "again"); }, kUnknownError,
                   "pgp_revoke_key: -> error: Unknown error: empty iterator\n");
    expect_failure([&] { return renew(fpr, seconds_now() + kYear); }, kUnknownError,
                   "pgp_renew_key: -> error: Unknown error: empty iterator\n");

    const std::string old = new_key(kDay);
    CaptureStderr();
    EXPECT_EQ(revoke(old, "expired"), kUnknownError);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("pgp_revoke_key: -> error: Unknown error: empty iterator\n"
                                               "  because: decrypting secret key material\n"));
    ASSERT_EQ(renew(old, seconds_now() + kYear), 0);
    EXPECT_EQ(revoke(old, "renewed first"), 0);
    EXPECT_TRUE(revoked(old));
}

TEST_F(KeyRevocation, CertificationKeyMustBeThePrimaryKey) {
    const FixtureKeys keys = store(certifying_subkey_cert(1704067200));
    expect_failure([&] { return revoke(keys.primary, "by the subkey"); }, kUnknownError,
                   "Error: the certification key is not the primary key: revocation not effective\n");
}

TEST_F(KeyRevocation, PassphrasesArgumentsAndLookup) {
    const FixtureKeys keys = store_fixture("tsk-nistp256");
    expect_failure([&] { return revoke(keys.primary, "no passphrase"); }, kPassphraseRequired, "");
    use_passphrase("wrong");
    expect_failure([&] { return revoke(keys.primary, "wrong passphrase"); }, kWrongPassphrase,
                   ": Decrypting secret key material for " + keys.primary + "\n");
    const FixtureKeys public_only = store_fixture("ed25519");
    expect_failure([&] { return revoke(public_only.primary, "not ours"); }, kKeyNotFound, "");
    expect_failure([&] { return pgp_revoke_key(nullptr, keys.primary.c_str(), "x"); }, kIllegalValue, "");
    expect_failure([&] { return pgp_revoke_key(session.handle(), nullptr, "x"); }, kIllegalValue, "");
    expect_failure([&] { return revoke("0x12 3", "x"); }, kUnknownError, ": Not a fingerprint\n");
    use_passphrase(kFixturePassphrase);
    EXPECT_EQ(revoke(keys.primary, "right passphrase"), 0);
    EXPECT_TRUE(revoked(keys.primary));
}

// Why an encryption-only subkey without secret material goes to RNP as a stub.
TEST(RnpRenewalFacts, SubkeyWithoutSecretKeyIsNotRenewed) {
    openpgp::Cert cert = fixture_cert("tsk-signers.clear");
    openpgp::Key& encryption = cert.subkeys.at(2).key;
    encryption.secret_packet = false;
    encryption.secret_part.clear();
    auto created = Tavo::Pgp::rnp::Context::create();
    ASSERT_TRUE(created.ok());
    ASSERT_FALSE(created.value().import(cert, true).has_value());
    auto handle = created.value().locate(encryption.fingerprint);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(rnp_key_set_expiration(handle.value().get(), kYear), RNP_ERROR_BAD_PARAMETERS);
}

}  // namespace
