// Forged key data never becomes the user's own key or a burden on the store.
// fixtures/make_forged.py makes, from GnuPG-made certificates: public certificates whose key
// packets carry made-up secret material with a correct checksum, and a certificate with a flood
// of fabricated third-party certifications in front of a GnuPG-made one. Secret material is
// also forged by hand behind a passphrase, which only unlocking can show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "gpg_home.hh"
#include "key_lifecycle_harness.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The certifier of certified.asc: the primary key of tsk-cv25519.asc.
constexpr const char* kCertifierKeyId = "2B2DCB60683245DB";
constexpr const char* kFloodedUserId = "Bob Ed <bob.ed@example.org>";

// What make_forged.py makes, once per program: the forged certificates, a flood of 1,000, and
// another flood of 1,000 with other fabricated certifications (the script's random values
// depend on what it made before in the same run).
struct ForgedFiles {
    std::map<std::string, std::string> forged;  // by fixture name
    std::string flood;
    std::string other_flood;
};

const ForgedFiles& forged_files() {
    static const ForgedFiles files = [] {
        const TempDir dir;
        const std::string fixtures = TAVO_OPENPGP_FIXTURES;
        auto make = [&](const std::string& args) {
            const CommandResult made = run_command("python3 " + fixtures + "/make_forged.py " + fixtures + " " +
                                                   dir.str() + " --flood 1000 " + args);
            EXPECT_EQ(made.exit_code, 0) << made.out;
        };
        ForgedFiles out;
        make("");
        for (const char* name : {"ed25519", "rsa1024", "dsa-elg", "ecdsa-nistp256"}) {
            out.forged[name] = read_file(dir.str() + "/forged-" + name + ".pgp");
        }
        out.flood = read_file(dir.str() + "/flooded-1000.pgp");
        make("--only flooded");
        out.other_flood = read_file(dir.str() + "/flooded-1000.pgp");
        return out;
    }();
    return files;
}

class ForgedKeys : public KeyLifecycleTest {
protected:
    bool contains_private(const std::string& fpr) {
        bool has_private = true;
        EXPECT_EQ(pgp_contains_priv_key(session.handle(), fpr.c_str(), &has_private), 0);
        return has_private;
    }
    // The signatures on the stored user ID `text` that its own primary key did not make.
    std::vector<openpgp::Signature> third_party(const std::string& fpr, const std::string& text) {
        std::vector<openpgp::Signature> out;
        const openpgp::Cert cert = stored_cert(fpr);
        for (const auto& uid : cert.user_ids) {
            if (uid.text() != text) continue;
            for (const auto& sig : uid.signatures) {
                if (!sig.may_be_issued_by(cert.primary)) out.push_back(sig);
            }
        }
        return out;
    }
    static bool made_by(const std::vector<openpgp::Signature>& sigs, const std::string& key_id) {
        for (const auto& sig : sigs) {
            for (const auto& issuer : sig.issuers()) {
                if (issuer.key_id().hex() == key_id) return true;
            }
        }
        return false;
    }
};

// The certificate stays, without the material: no private identity, no secret key, nothing
// signs with it. Algorithms: Ed25519 and Cv25519, RSA, DSA and ElGamal, ECDSA.
TEST_F(ForgedKeys, UnprotectedMaterialIsDroppedAndThePublicKeysStay) {
    for (const auto& [name, data] : forged_files().forged) {
        const openpgp::Cert intact = fixture_cert(name);
        const std::string fpr = intact.fingerprint_hex();
        const ImportOutcome out = import(data);
        EXPECT_EQ(out.status, kKeyImported) << name;
        EXPECT_TRUE(out.identities.empty()) << name;
        EXPECT_EQ(query_int("SELECT secret FROM keys WHERE primary_key = '" + fpr + "'"), 0) << name;
        EXPECT_FALSE(contains_private(fpr)) << name;
        EXPECT_EQ(sign(fpr, "text").status, kKeyNotFound) << name;
        EXPECT_EQ(tpk_hex(fpr), openpgp::hex_upper(openpgp::serialize(intact, false))) << name;
    }
}

// Made-up values behind a passphrase: stored, since they cannot be judged locked, and refused
// as soon as they are unlocked, before anything is signed.
TEST_F(ForgedKeys, ProtectedMaterialIsRefusedWhenUnlocked) {
    openpgp::Cert cert = fixture_cert("ed25519");  // GnuPG-made; subkey 0 signs
    openpgp::Key& signing = cert.subkeys.at(0).key;
    signing = with_secret(signing, secret_values(ed25519_key(1704067200)), "forged-passphrase");
    const std::string fpr = cert.fingerprint_hex();
    store(cert);
    EXPECT_TRUE(contains_private(fpr));
    use_passphrase("forged-passphrase");

    CaptureStderr();
    const Written signed_only = sign(fpr, "text");
    const Written encrypted = encrypt({fpr}, "text", true);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(signed_only.status, kKeyUnsuitable);
    EXPECT_TRUE(signed_only.outputs_reset);
    EXPECT_EQ(encrypted.status, kKeyUnsuitable);
    EXPECT_THAT(err, HasSubstr("Error: Secret key material does not match the public key: Checking secret key "
                               "material for " + signing.fingerprint.hex()));
}

// At most 100 third-party certifications per user ID: the first ones a store takes, and every
// one a stored key made and that verifies. A flood in front of a GnuPG-made certification
// leaves 99 fabricated ones and GnuPG's; a later flood adds nothing.
TEST_F(ForgedKeys, CertificationFloodIsBounded) {
    const std::string fpr = fixture_cert("certified").fingerprint_hex();
    const std::string& flood = forged_files().flood;
    const std::string& other_flood = forged_files().other_flood;
    ASSERT_NE(flood, other_flood);

    ImportOutcome out = import(flood);
    ASSERT_EQ(out.status, kKeyImported);
    std::vector<openpgp::Signature> kept = third_party(fpr, kFloodedUserId);
    EXPECT_EQ(kept.size(), openpgp::kMaxThirdPartySignatures);
    EXPECT_FALSE(made_by(kept, kCertifierKeyId)) << "a certifier the store does not hold counts in order";
    const std::int64_t stored_size = query_int("SELECT length(tpk) FROM keys WHERE primary_key = '" + fpr + "'");
    EXPECT_LT(stored_size, 20000);

    for (const std::string& again : {other_flood, fixture_bytes("certified.asc")}) {
        out = import(again);
        EXPECT_EQ(out.status, kKeyImported);
        EXPECT_EQ(out.changed, 0u) << "what the store took first stays, and nothing is written again";
        EXPECT_EQ(query_int("SELECT length(tpk) FROM keys WHERE primary_key = '" + fpr + "'"), stored_size);
    }

    // With the certifier in the store, its certification is kept behind a flood.
    ASSERT_EQ(query_int("DELETE FROM keys"), -1);
    store(public_part(fixture_cert("tsk-cv25519")));
    ASSERT_EQ(import(flood).status, kKeyImported);
    kept = third_party(fpr, kFloodedUserId);
    EXPECT_EQ(kept.size(), openpgp::kMaxThirdPartySignatures);
    EXPECT_TRUE(made_by(kept, kCertifierKeyId));
}

// GnuPG's certification survives import and export, flooded or not, and GnuPG takes the export
// whole and finds the certification good.
TEST_F(ForgedKeys, GnupgCertificationSurvivesExport) {
    if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed";
    const std::string fpr = fixture_cert("certified").fingerprint_hex();
    store(public_part(fixture_cert("tsk-cv25519")));
    for (const std::string& data : {fixture_bytes("certified.asc"), forged_files().flood}) {
        ASSERT_EQ(query_int("DELETE FROM keys WHERE primary_key = '" + fpr + "'"), -1);
        ASSERT_EQ(import(data).status, kKeyImported);
        const std::string exported_text = exported(fpr, false);
        ASSERT_FALSE(exported_text.empty());

        GpgHome home;
        write_file(home.file("export.asc"), exported_text);
        write_file(home.file("certifier.asc"), fixture_bytes("tsk-cv25519.asc"));
        ASSERT_EQ(home.run("--import " + home.file("certifier.asc")).exit_code, 0);
        ASSERT_EQ(home.run("--import " + home.file("export.asc")).exit_code, 0);
        const std::string sigs = home.run("--with-colons --check-sigs " + fpr).out;
        EXPECT_THAT(sigs, HasSubstr(std::string("sig:!::22:") + kCertifierKeyId)) << sigs;
    }
}

}  // namespace
