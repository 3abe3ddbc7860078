// check_secret_material: secret values belong to their public key, or they are refused whatever
// their checksum says. GnuPG's keys pass, protected or not; values of another key of the same
// algorithm, or one value changed, never do.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "key_store_harness.hh"
#include "openpgp/cert.hh"
#include "openpgp/secret_material.hh"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Botan::BigInt;

// One fixed creation time is shared by every key these tests build.
constexpr std::uint32_t kCreated = 1704067200;

// An empty text stands for no passphrase at all, so "" in the tables below means unprotected
// material.
std::optional<Bytes> passphrase(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return Bytes(text.begin(), text.end());
}

// Success, or the error's text, for readable failures.
std::string checked(const openpgp::Key& key, const std::string& pass) {
    const std::optional<Bytes> p = passphrase(pass);
    const openpgp::Status status =
        openpgp::check_secret_material(key, p ? std::optional<std::span<const std::uint8_t>>(*p) : std::nullopt);
    // Returns "ok" or the error's text, so that a failing EXPECT_EQ prints the reason for the
    // refusal.
    return status ? "ok" : status.error().to_string();
}

TEST(SecretMaterial, GnupgKeysPass) {
    const struct {
        const char* fixture;
        const char* passphrase;  // "" for unprotected material
    } fixtures[] = {
        {"unprotected", ""},                      // RSA-2048
        {"tsk-signers.clear", ""},                // Ed25519, Cv25519
        {"secret", "fixture-passphrase"},         // Ed25519, Cv25519, protected
        {"tsk-rsa2048", "fixture-passphrase"},    // RSA, protected
        {"tsk-nistp256", "fixture-passphrase"},   // ECDSA, ECDH, protected
    };
    for (const auto& f : fixtures) {
        const openpgp::Cert cert = tavo_test::fixture_cert(f.fixture);
        // The primary key and every subkey are checked, because each one carries its own secret
        // material.
        std::vector<const openpgp::Key*> keys{&cert.primary};
        for (const auto& sub : cert.subkeys) keys.push_back(&sub.key);
        for (const openpgp::Key* key : keys) {
            ASSERT_TRUE(key->has_secret()) << f.fixture;
            EXPECT_EQ(checked(*key, f.passphrase), "ok") << f.fixture << " " << key->fingerprint.hex();
        }
    }
    // The right material fails with a wrong passphrase, so the passing checks above do depend on
    // the passphrase.
    EXPECT_NE(checked(tavo_test::fixture_cert("secret").primary, "wrong-passphrase"), "ok");
}

TEST(SecretMaterial, ValuesOfAnotherKeyAreRefused) {
    using Make = tavo_test::BuiltKey (*)();
    const struct {
        const char* algorithm;
        Make make;
    } algorithms[] = {
        {"RSA", [] { return tavo_test::rsa_key(1024, kCreated); }},
        {"DSA", [] { return tavo_test::dsa_key(kCreated); }},
        {"ElGamal", [] { return tavo_test::elgamal_key(kCreated); }},
        {"ECDSA P-256", [] { return tavo_test::nist_p256_key(19, kCreated); }},
        {"ECDH P-256", [] { return tavo_test::nist_p256_key(18, kCreated); }},
        {"ECDH Curve25519", [] { return tavo_test::x25519_key(kCreated); }},
        {"Ed25519", [] { return tavo_test::ed25519_key(kCreated); }},
    };
    const std::string kMismatch = "Secret key material does not match the public key";
    for (const auto& a : algorithms) {
        const tavo_test::BuiltKey built = a.make();
        const std::vector<BigInt> own = tavo_test::secret_values(built);
        // A second, fresh key of the same algorithm supplies values that fit the same algorithm
        // but belong to another key.
        const std::vector<BigInt> forged = tavo_test::secret_values(a.make());
        EXPECT_EQ(checked(tavo_test::with_secret(built.key, own), ""), "ok") << a.algorithm;
        EXPECT_EQ(checked(tavo_test::with_secret(built.key, forged), ""), kMismatch) << a.algorithm;

        // Protected material is judged once the passphrase opens it.
        const openpgp::Key locked_own = tavo_test::with_secret(built.key, own, "pass");
        const openpgp::Key locked_forged = tavo_test::with_secret(built.key, forged, "pass");
        EXPECT_EQ(checked(locked_own, "pass"), "ok") << a.algorithm;
        EXPECT_EQ(checked(locked_forged, "pass"), kMismatch) << a.algorithm;
        // Without the passphrase the forged values cannot be read, so nothing is compared and the
        // check passes.
        EXPECT_EQ(checked(locked_forged, ""), "ok") << a.algorithm << ": cannot be judged while locked";
        EXPECT_NE(checked(locked_own, "other"), "ok") << a.algorithm;
    }
}

TEST(SecretMaterial, EveryRsaValueCounts) {
    const tavo_test::BuiltKey built = tavo_test::rsa_key(1024, kCreated);
    const std::vector<BigInt> own = tavo_test::secret_values(built);  // d, p, q, u
    // Copies the key's own values and replaces the one at `index`.
    auto changed = [&](std::size_t index, const BigInt& value) {
        std::vector<BigInt> values = own;
        values[index] = value;
        return values;
    };
    const struct {
        const char* what;
        std::vector<BigInt> values;
    } cases[] = {
        {"d off by two", changed(0, own[0] + 2)},
        {"u off by one", changed(3, own[3] + 1)},
        {"p and q swapped", {own[0], own[2], own[1], own[3]}},
        {"p = 1, q = n", {own[0], BigInt(1), own[1] * own[2], own[3]}},
    };
    // The last two cases keep the product of p and q equal to the modulus (own[1] * own[2]), so a
    // check of that product alone would pass them both; they must still be refused.
    for (const auto& c : cases) {
        EXPECT_NE(checked(tavo_test::with_secret(built.key, c.values), ""), "ok") << c.what;
    }
}

}  // namespace
