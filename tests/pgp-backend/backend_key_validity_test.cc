// The key rating and the expiry, revocation and creation-time exports over certificates made
// by GnuPG, stored in a session's key database.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "engine_harness.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "openpgp/cert.hh"
#include "state.hh"
#include "synthetic_certs.hh"

#ifndef TAVO_OPENPGP_FIXTURES
#error "TAVO_OPENPGP_FIXTURES must name the fixtures folder"
#endif

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Tavo::Pgp::TavoCommType;
using Tavo::Pgp::TavoStatus;
namespace status = Tavo::Pgp::status;
using tavo_test::kKeyNotFound;

// Set during static initialization, before any test runs. The flag is true only if setenv
// succeeded, and RatingTable asserts it.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// A well-formed fingerprint that no test stores, used for the not-found paths.
constexpr const char* kUnknownFpr = "0123456789ABCDEF0123456789ABCDEF01234567";

openpgp::Cert fixture(const std::string& name) {
    // Opens the armored .asc fixture from the folder given at build time, reads the whole file
    // into a string and parses it as a certificate.
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string armored = text.str();
    auto cert = openpgp::parse_cert(std::vector<std::uint8_t>(armored.begin(), armored.end()));
    EXPECT_TRUE(cert.ok()) << name;
    // On a parse failure the test is marked failed, but it carries on with an empty certificate
    // instead of crashing.
    return cert.ok() ? *cert : openpgp::Cert{};
}

// Drops the subkeys at these positions.
openpgp::Cert without_subkeys(openpgp::Cert cert, std::vector<std::size_t> positions) {
    // Erasing from the highest position down keeps the lower positions valid. For {0, 2}, position
    // 2 goes first, then position 0.
    std::sort(positions.rbegin(), positions.rend());
    for (std::size_t i : positions) cert.subkeys.erase(cert.subkeys.begin() + static_cast<long>(i));
    return cert;
}

// Adds the key revocation of the "revoked" fixture: a revocation by another key.
openpgp::Cert with_foreign_revocation(openpgp::Cert cert) {
    // Copies each type 0x20 signature from the "revoked" fixture's primary. Its issuer is not the
    // receiving certificate's key, and the cases below expect it to revoke nothing.
    for (const openpgp::Signature& sig : fixture("revoked").primary_signatures) {
        if (sig.type == 0x20) cert.primary_signatures.push_back(sig);
    }
    return cert;
}

// gpg makes no RSA key below 1024 bits: an Ed25519 signing primary with an RSA-768 subkey.
openpgp::Cert rsa768_encryption() {
    constexpr std::uint32_t kCreated = 1704067200;
    tavo_test::SigSpec certification, binding;
    certification.created = binding.created = kCreated;
    certification.flags = 0x03;
    // Key flags 0x0C mark the RSA-768 subkey for encryption. The Ed25519 primary is the only
    // signing key.
    binding.flags = 0x0C;
    return tavo_test::CertBuilder(tavo_test::ed25519_key(kCreated))
        .user_id("Short <short@example.org>", {certification})
        .subkey(tavo_test::rsa_key(768, kCreated), {binding})
        .cert();
}

struct Case {
    const char* what;
    // A factory, so each case builds its certificate inside the loop under its own SCOPED_TRACE.
    std::function<openpgp::Cert()> make;
};

class KeyValidityExports : public tavo_test::AttachedSession {
protected:
    // Stores `cert` and returns its fingerprint text.
    std::string store(const openpgp::Cert& cert) {
        // The rows are written straight into the session's key database, not through import.
        // Certificates that import would treat as invalid, such as unbound ones, can be stored
        // this way too.
        auto& state = Tavo::Pgp::backend_state(session.handle());
        EXPECT_TRUE(tavo_test::store_cert_rows(state.keystore.connection().handle(), openpgp::serialize(cert)));
        return cert.fingerprint_hex();
    }
    std::string store(const std::string& name) { return store(fixture(name)); }
};

TEST_F(KeyValidityExports, RatingTable) {
    ASSERT_TRUE(kTraceSwitchedOn);
    const struct {
        Case c;
        TavoCommType rating;
    } cases[] = {
        {{"Ed25519 signing, Cv25519 encryption", [] { return fixture("ed25519"); }}, 56},
        {{"RSA-3072 throughout", [] { return fixture("rsa3072"); }}, 56},
        {{"DSA-2048 with ElGamal-2048", [] { return fixture("dsa-elg"); }}, 56},
        {{"with secret material", [] { return fixture("secret"); }}, 56},
        {{"one revoked encryption subkey of two", [] { return fixture("revoked-subkey"); }}, 56},
        {{"RSA-2048 signing, RSA-1024 encryption", [] { return fixture("rsa2048-rsa1024"); }}, 17},
        {{"DSA-1024 signing, ElGamal-2048 encryption", [] { return fixture("dsa1024-elg"); }}, 17},
        {{"one RSA-1024 key that signs and encrypts", [] { return fixture("rsa1024-single"); }}, 17},
        {{"revoked", [] { return fixture("revoked"); }}, 5},
        {{"soft-revoked in the past", [] { return fixture("soft-revoked"); }}, 5},
        {{"only encryption subkey revoked", [] { return without_subkeys(fixture("revoked-subkey"), {1}); }}, 5},
        {{"only signing key revoked", [] { return fixture("subkeys-revoked"); }}, 5},
        {{"no encryption key (RSA-1024)", [] { return fixture("rsa1024"); }}, 6},
        {{"no encryption key (authentication subkey)", [] { return fixture("auth-subkey"); }}, 6},
        {{"no encryption key (ECDSA)", [] { return fixture("ecdsa-nistp256"); }}, 6},
        {{"expired primary", [] { return fixture("expired"); }}, 4},
        {{"expired encryption subkey", [] { return fixture("subkey-expiry"); }}, 4},
        {{"revoked by another key only", [] { return with_foreign_revocation(fixture("rsa3072")); }}, 56},
        {{"RSA-768 encryption subkey", [] { return rsa768_encryption(); }}, 12},
    };
    // Each case stores a different certificate in the same session, and the rating is then read
    // back by fingerprint.
    for (const auto& [c, rating] : cases) {
        SCOPED_TRACE(c.what);
        const std::string fpr = store(c.make());
        // -7 is no rating, so a stale value would show if the call wrote nothing.
        TavoCommType out = -7;
        EXPECT_EQ(pgp_get_key_rating(session.handle(), fpr.c_str(), &out), status::kOk);
        EXPECT_EQ(out, rating);
    }
}

TEST_F(KeyValidityExports, RatingTraceAndFailures) {
    const std::string fpr = store("rsa2048-rsa1024");
    TavoCommType out = -7;
    CaptureStderr();
    EXPECT_EQ(pgp_get_key_rating(session.handle(), fpr.c_str(), &out), status::kOk);
    const std::string trace = GetCapturedStderr();
    // The trace names the rating of the RSA-1024 encryption subkey and of the signing side. The
    // overall rating, 17 in RatingTable, is the one traced as OpenPgpWeakUnconfirmed.
    EXPECT_NE(trace.find("pgp_get_key_rating: worse enc: OpenPgpWeakUnconfirmed, worst sig: OpenPgpUnconfirmed\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("pgp_get_key_rating: " + fpr + "'s rating is OpenPgpWeakUnconfirmed\n"), std::string::npos);

    out = -7;
    EXPECT_EQ(pgp_get_key_rating(session.handle(), kUnknownFpr, &out), kKeyNotFound);
    // The rating is reset to 0 before the lookup, so a missing key leaves 0.
    EXPECT_EQ(out, 0) << "unknown is written before the lookup";
    out = -7;
    CaptureStderr();
    EXPECT_EQ(pgp_get_key_rating(session.handle(), "not hex", &out), status::kUnknownError);
    EXPECT_NE(GetCapturedStderr().find("Not a fingerprint"), std::string::npos);
    // An unparsable fingerprint fails before anything is written, so -7 remains.
    EXPECT_EQ(out, -7);
    EXPECT_EQ(pgp_get_key_rating(session.handle(), fpr.c_str(), nullptr), status::kIllegalValue);
    EXPECT_EQ(pgp_get_key_rating(session.handle(), nullptr, &out), status::kIllegalValue);
    EXPECT_EQ(pgp_get_key_rating(nullptr, fpr.c_str(), &out), status::kIllegalValue);

    // No self-signature in force now.
    openpgp::Cert unbound = fixture("rsa3072");
    // Clearing every user ID signature leaves no self-signature in force. Rating then fails as an
    // invalid certificate, after the reset to 0.
    for (auto& uid : unbound.user_ids) uid.signatures.clear();
    const std::string unbound_fpr = store(unbound);
    CaptureStderr();
    EXPECT_EQ(pgp_get_key_rating(session.handle(), unbound_fpr.c_str(), &out), status::kUnknownError);
    EXPECT_NE(GetCapturedStderr().find("Invalid certificate"), std::string::npos);
    EXPECT_EQ(out, 0);
}

TEST_F(KeyValidityExports, ExpiredAtReferenceTimes) {
    // The boundary pairs check that a key counts as expired from its expiration second onward, not
    // before it.
    const std::string expired = store("expired");            // made 946684800, expires 978220800
    const std::string subkey_expiry = store("subkey-expiry");  // encryption subkey expires 1735732800
    // Without an encryption key there is nothing to expire, so this key reads as not expired.
    const std::string broken = store("rsa1024");             // never had an encryption key
    const struct {
        const std::string& fpr;
        std::time_t when;
        bool expected;
    } cases[] = {
        {expired, 978220799, false},       {expired, 978220800, true},
        {expired, 2000000000, true},       {subkey_expiry, 1735732799, false},
        {subkey_expiry, 1735732800, true}, {broken, 1704067200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fpr + " at " + std::to_string(c.when));
        // Preset to the opposite value, so every case proves the call wrote out.
        bool out = !c.expected;
        EXPECT_EQ(pgp_key_expired(session.handle(), c.fpr.c_str(), c.when, &out), status::kOk);
        EXPECT_EQ(out, c.expected);
    }

    bool out = false;
    CaptureStderr();
    EXPECT_EQ(pgp_key_expired(session.handle(), expired.c_str(), 978220800, &out), status::kOk);
    const std::string trace = GetCapturedStderr();
    EXPECT_NE(trace.find("pgp_key_expired: " + expired + " is expired as of 978220800.000000000\n"), std::string::npos)
        << trace;
    CaptureStderr();
    EXPECT_EQ(pgp_key_expired(session.handle(), subkey_expiry.c_str(), 1735732800, &out), status::kOk);
    // When the encryption subkey has expired but signing remains, the key still counts as expired.
    EXPECT_NE(GetCapturedStderr().find("_pgp_key_expired: Key cannot encrypt, can sign =>  expired\n"),
              std::string::npos);
}

TEST_F(KeyValidityExports, ExpiredEdgesAndFailures) {
    const std::string fpr = store("rsa3072");  // made 1704067200
    bool out = false;
    // A negative time returns expired at once, so even an unknown fingerprint gives kOk.
    EXPECT_EQ(pgp_key_expired(session.handle(), kUnknownFpr, -1, &out), status::kOk);
    EXPECT_TRUE(out) << "a negative time is expired without a lookup";
    out = true;
    EXPECT_EQ(pgp_key_expired(session.handle(), kUnknownFpr, 0, &out), kKeyNotFound);
    CaptureStderr();
    // At time 0 the stored key does not exist yet, since it was made at 1704067200. Its
    // certificate is invalid then, and out keeps its previous value.
    EXPECT_EQ(pgp_key_expired(session.handle(), fpr.c_str(), 0, &out), status::kUnknownError);
    EXPECT_NE(GetCapturedStderr().find("Invalid certificate"), std::string::npos);
    EXPECT_TRUE(out) << "untouched on failure";

    // Lenient fingerprint text; a key ID names no certificate.
    std::string spaced = "0x";
    // Builds "0x" followed by four-digit groups, each followed by a space, and then lowercases
    // everything. This checks that prefix, spacing and case are all accepted.
    for (std::size_t i = 0; i < fpr.size(); i += 4) spaced += fpr.substr(i, 4) + " ";
    std::transform(spaced.begin(), spaced.end(), spaced.begin(), ::tolower);
    EXPECT_EQ(pgp_key_expired(session.handle(), spaced.c_str(), 1704067200, &out), status::kOk);
    EXPECT_FALSE(out);
    // The last 16 hex digits form a key ID, not a fingerprint, and match no stored certificate.
    EXPECT_EQ(pgp_key_expired(session.handle(), fpr.substr(24).c_str(), 1704067200, &out), kKeyNotFound);

    EXPECT_EQ(pgp_key_expired(session.handle(), fpr.c_str(), 1704067200, nullptr), status::kIllegalValue);
    // Even with a negative time, a bad fingerprint is an error. Parsing comes before the
    // negative-time shortcut.
    EXPECT_EQ(pgp_key_expired(session.handle(), "12 3", -1, &out), status::kUnknownError) << "parsed first";
    EXPECT_EQ(pgp_key_expired(session.handle(), nullptr, 1704067200, &out), status::kIllegalValue);
    EXPECT_EQ(pgp_key_expired(nullptr, fpr.c_str(), 1704067200, &out), status::kIllegalValue);
}

// Revoked means revoked now. One surviving encryption subkey keeps a certificate unrevoked. A
// certificate with no signing key and only revoked encryption subkeys still reads as not revoked.
TEST_F(KeyValidityExports, RevokedNow) {
    const struct {
        Case c;
        bool revoked;
    } cases[] = {
        {{"unrevoked", [] { return fixture("rsa3072"); }}, false},
        {{"revoked", [] { return fixture("revoked"); }}, true},
        {{"soft-revoked in the past", [] { return fixture("soft-revoked"); }}, true},
        {{"one of two encryption subkeys revoked", [] { return fixture("revoked-subkey"); }}, false},
        {{"only encryption subkey revoked", [] { return without_subkeys(fixture("revoked-subkey"), {1}); }}, true},
        {{"every signing key revoked", [] { return fixture("subkeys-revoked"); }}, true},
        {{"no signing key, encryption keys all revoked",
          [] { return without_subkeys(fixture("subkeys-revoked"), {0, 2}); }},
         false},
        {{"revoked by another key only", [] { return with_foreign_revocation(fixture("rsa3072")); }}, false},
    };
    for (const auto& [c, revoked] : cases) {
        SCOPED_TRACE(c.what);
        const std::string fpr = store(c.make());
        // Preset to the opposite value, and the trace must state the same verdict.
        bool out = !revoked;
        CaptureStderr();
        EXPECT_EQ(pgp_key_revoked(session.handle(), fpr.c_str(), &out), status::kOk);
        const std::string trace = GetCapturedStderr();
        EXPECT_EQ(out, revoked);
        EXPECT_NE(trace.find("pgp_key_revoked: " + fpr + (revoked ? " is revoked\n" : " is not revoked\n")),
                  std::string::npos)
            << trace;
    }
    bool out = false;
    EXPECT_EQ(pgp_key_revoked(session.handle(), kUnknownFpr, &out), kKeyNotFound);
    EXPECT_EQ(pgp_key_revoked(session.handle(), kUnknownFpr, nullptr), status::kIllegalValue);
}

// The creation time is read for revoked, expired and secret certificates alike. Even with every
// self-signature removed, the primary's creation time is still returned.
TEST_F(KeyValidityExports, CreatedWithoutValidation) {
    const struct {
        const char* name;
        std::time_t created;
    } cases[] = {{"revoked", 1704067200}, {"expired", 946684800}, {"secret", 1704067200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fpr = store(c.name);
        std::time_t out = 0;
        EXPECT_EQ(pgp_key_created(session.handle(), fpr.c_str(), &out), status::kOk);
        EXPECT_EQ(out, c.created);
    }
    openpgp::Cert unbound = fixture("rsa3072");
    for (auto& uid : unbound.user_ids) uid.signatures.clear();
    const std::string fpr = store(unbound);
    std::time_t out = 0;
    EXPECT_EQ(pgp_key_created(session.handle(), fpr.c_str(), &out), status::kOk);
    EXPECT_EQ(out, 1704067200);
    EXPECT_EQ(pgp_key_created(session.handle(), kUnknownFpr, &out), kKeyNotFound);
    EXPECT_EQ(pgp_key_created(session.handle(), fpr.c_str(), nullptr), status::kIllegalValue);
}

}  // namespace
