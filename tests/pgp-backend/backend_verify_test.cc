// pgp_verify_text over detached signatures made by gpg (fixtures/messages, made by
// fixtures/make_message_fixtures.sh) and by pgp_sign_only: statuses, signer lists, traces. And
// the bounds on what checking signatures may cost, for messages too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "openpgp/fingerprint.hh"
#include "openpgp/signature.hh"
#include "openpgp/validity.hh"
#include "state.hh"
#include "synthetic_certs.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// Fixture names that store_fixture imports and that the rows below refer to.
constexpr const char* kSigners = "tsk-signers.clear";
constexpr const char* kUnusable = "tsk-unusable-signers";
constexpr const char* kRevokedSigner = "revoked-signer";

// The text under every detached signature fixture: two CR LF, one bare CR, one bare LF.
const std::string kSignedText = message_fixture("signed-text.txt");

// The hash prefix of a detached signature, as the trace shows it.
std::string hash_prefix(const std::string& signature) {
    // Armored input (starting with "-----") is dearmored first. Only the first packet is read;
    // when the reader fails or finds nothing, an empty packet is parsed instead.
    const std::vector<std::uint8_t> binary = to_bytes(signature.starts_with("-----") ? dearmored(signature) : signature);
    const openpgp::Packet packet = [&] {
        openpgp::PacketReader reader(binary);
        auto next = reader.next();
        return next.ok() && next->has_value() ? **next : openpgp::Packet{};
    }();
    const openpgp::Signature sig = openpgp::parse_signature(packet.body);
    // Upper-case hex, the form the check line prints inside parentheses.
    return openpgp::hex_upper(sig.hash_prefix);
}

// One verification of a gpg-made fixture: the certificates to import first, whether the text is
// altered, and the status and signer list expected.
struct DetachedSignature {
    const char* fixture;
    std::vector<const char*> stored;
    // When set, "!" is appended to the signed text, so the signature no longer matches.
    bool text_changed;
    std::int32_t status;
    std::vector<const char*> keylist;  // fixture names, "" for the empty entry
    std::string check_line;            // after " Helper::check: " and before the hash prefix
};

const DetachedSignature kDetachedSignatures[] = {
    {"detached.sig", {kSigners}, false, kVerified, {kSigners}, "Good signature ("},
    {"detached-armored.asc", {kSigners}, false, kVerified, {kSigners}, "Good signature ("},
    {"detached-text.sig", {kSigners}, false, kVerified, {kSigners}, "Good signature ("},
    {"detached-sha1.sig", {kSigners}, false, kVerified, {kSigners}, "Good signature ("},
    {"detached-md5.sig", {kSigners}, false, kVerified, {kSigners}, "Good signature ("},
    {"detached-unknown-signer.sig", {kSigners}, false, kUnencrypted, {""}, "No key to check signature ("},
    {"detached.sig", {kSigners}, true, kDecryptSignatureDoesNotMatch, {""}, "Bad signature ("},
    {"detached-armored.asc", {kSigners}, true, kDecryptSignatureDoesNotMatch, {""}, "Bad signature ("},
    {"detached-revoked-signer.sig", {kSigners, kRevokedSigner}, false, kVerifySignerKeyRevoked, {""}, "Can't check signature ("},
    {"detached-expired-signing-subkey.sig", {kSigners, kUnusable}, false, kDecrypted, {""},
     "Can't check signature ("},
};

// Makes gtest print a row as its fixture name rather than as raw bytes.
void PrintTo(const DetachedSignature& row, std::ostream* os) { *os << row.fixture; }

class GpgDetachedSignatures : public MessageTest, public ::testing::WithParamInterface<DetachedSignature> {};

TEST_P(GpgDetachedSignatures, StatusAndSigners) {
    const DetachedSignature& row = GetParam();
    // The "" entry maps to itself, so a keylist name "" stands for the empty signer entry. fprs.at
    // throws when a keylist names a fixture that the row does not store.
    std::map<std::string, std::string> fprs{{"", ""}};
    for (const char* name : row.stored) fprs[name] = store_fixture(name).primary;
    std::vector<std::string> expected;
    for (const char* name : row.keylist) expected.push_back(fprs.at(name));
    const std::string signature = message_fixture(row.fixture);
    const std::string text = row.text_changed ? kSignedText + "!" : kSignedText;

    CaptureStderr();
    // Signers are requested here, so the keylist must be written even when the status is an error.
    const Verified out = verify(text, signature);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(out.status, row.status) << err;
    EXPECT_TRUE(out.keylist_written);
    EXPECT_EQ(out.keylist, expected);
    EXPECT_THAT(err, HasSubstr(" Helper::check: " + row.check_line + hash_prefix(signature) + ")"));

    // With no signer list requested, the status stays the same and no list is written.
    const Verified without_list = verify(text, signature, false);
    EXPECT_EQ(without_list.status, row.status);
    EXPECT_FALSE(without_list.keylist_written);
}

INSTANTIATE_TEST_SUITE_P(Rows, GpgDetachedSignatures, ::testing::ValuesIn(kDetachedSignatures),
                         [](const ::testing::TestParamInfo<DetachedSignature>& row) {
                             // The index keeps names unique, since "detached.sig" appears in two
                             // rows. Characters other than letters and digits become '_': row 6
                             // becomes "6_detached_sig".
                             std::string name = std::to_string(row.index) + "_" + row.param.fixture;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

class VerifyText : public MessageTest {};

// Signatures made here with one thing wrong in each: the status and the check's trace line.
TEST_F(VerifyText, HandMadeSignatures) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // The signer is stored a day before now, so that hand_made_signatures can place its signature
    // times around it.
    const BuiltKey signer = store_made_signer(now - 86400);
    for (const SignatureCase& c : hand_made_signatures(signer, ed25519_key(now - 86400), now)) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        const Verified verified = verify(c.text, c.signature);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(verified.status, c.status);
        EXPECT_THAT(err, HasSubstr(" Helper::check: " + c.check_line)) << err;
    }
}

// A signing subkey made after the signature that names it: no binding of it was in force when
// the signature was made, whatever binds it now.
TEST_F(VerifyText, SignatureOlderThanItsSubkey) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // The primary key is three days old and the subkey one day old, so the subkey is younger than
    // its certificate.
    const BuiltKey primary = ed25519_key(now - 3 * 86400);
    const BuiltKey subkey = ed25519_key(now - 86400);
    SigSpec self;
    self.created = primary.key.creation_time;
    self.flags = 0x01;
    SigSpec binding;
    binding.created = subkey.key.creation_time;
    binding.flags = 0x02;
    CertBuilder cert(primary);
    cert.user_id("Subkey signer <subkey@example.org>", {self}).subkey(subkey, {binding});
    const std::string fpr = store(cert.cert()).primary;

    SigSpec spec;
    spec.type = 0x00;
    const std::string text = "Signed by a subkey\n";
    // The boundary is exact. One second before the subkey's creation time the signature is
    // refused, citing both times; at that creation time it verifies.
    for (const std::uint32_t created : {subkey.key.creation_time - 1, subkey.key.creation_time}) {
        SCOPED_TRACE(created);
        spec.created = created;
        const std::string signature = detached_signature(subkey, text, spec);
        CaptureStderr();
        const Verified out = verify(text, signature);
        const std::string err = GetCapturedStderr();
        if (created < subkey.key.creation_time) {
            // The certificate is found but no valid self-signature covers the signing subkey, so
            // the status is the one used for a key that is missing.
            EXPECT_EQ(out.status, kUnencrypted) << err;
            EXPECT_THAT(err, HasSubstr(" Helper::check: Certificate " + fpr +
                                       " has no valid self-signature; can't check signature (" +
                                       hash_prefix(signature) + "): Signature made at " +
                                       openpgp::format_time(created) + " predates key " +
                                       subkey.key.fingerprint.hex() + ", created at " +
                                       openpgp::format_time(subkey.key.creation_time) + "\n"));
        } else {
            EXPECT_EQ(out.status, kVerified) << err;
        }
    }
}

// An RSA public exponent longer than 64 bits makes the key bad: its signatures are not checked.
// Nor can its self-signatures be, so an import stores such a certificate without the rows that
// find it by key ID, and its signatures have no key; one that an earlier version stored with
// them is found, and its key is bad.
TEST_F(VerifyText, RsaPublicExponentLongerThan64BitsIsRefused) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::string text = "Signed text\n";
    SigSpec self, binary;
    // Both signatures are made an hour ago, the same age as each RSA key.
    self.created = binary.created = now - 3600;
    self.flags = 0x03;
    binary.type = 0x00;
    const struct {
        const char* what;
        Botan::BigInt e;
    } exponents[] = {
        {"64 bits", Botan::BigInt::power_of_2(64) - 1},
        {"65 bits", Botan::BigInt::power_of_2(64) + 1},
        {"4,096 bits", Botan::BigInt::power_of_2(4095) + 1},
    };
    // The database handle is taken once, since the session lasts for the whole test.
    sqlite3* db = Tavo::Pgp::backend_state(session.handle()).keystore.connection().handle();
    for (const auto& row : exponents) {
        SCOPED_TRACE(row.what);
        // A 1024-bit key whose exponent is not 65537 is built from chosen primes; see rsa_key.
        const BuiltKey key = rsa_key(1024, now - 3600, row.e);
        CertBuilder builder(key);
        builder.user_id("RSA Signer <rsa@example.org>", {self});
        const std::string fpr = store(builder.cert()).primary;
        const std::string signature = detached_signature(key, text, binary);
        const std::string check = " Helper::check: ";
        const std::string prefix = hash_prefix(signature);

        CaptureStderr();
        const Verified imported = verify(text, signature);
        std::string err = GetCapturedStderr();
        if (row.e.bits() <= 64) {
            EXPECT_EQ(imported.status, kVerified) << err;
            EXPECT_THAT(err, HasSubstr(check + "Good signature (" + prefix + ") from " + fpr + "\n"));
            continue;
        }
        EXPECT_EQ(imported.status, kUnencrypted) << err;
        EXPECT_THAT(err, HasSubstr(check + "No key to check signature (" + prefix + ")"));
        // The import keeps the certificate bytes unchanged but writes no subkey rows for it.
        EXPECT_EQ(tpk_hex(fpr), openpgp::hex_upper(openpgp::serialize(builder.cert()))) << "stored as it came";
        EXPECT_EQ(rows("subkeys", fpr), 0);

        // Writing the rows straight into the keystore's database makes the certificate findable by
        // key ID. Its key is then reported bad, with the empty signer entry and the reason
        // "other".
        ASSERT_TRUE(store_cert_rows(db, openpgp::serialize(builder.cert())));
        CaptureStderr();
        const Verified stored = verify(text, signature);
        err = GetCapturedStderr();
        EXPECT_EQ(stored.status, kDecrypted) << err;
        EXPECT_EQ(stored.keylist, std::vector<std::string>{""});
        EXPECT_THAT(err, HasSubstr(check + "Can't check signature (" + prefix + "): key " + fpr + " is bad: key " +
                                   fpr + ": RSA public exponent longer than 64 bits\n" + check +
                                   "reason: other\n"));
    }
}

// Only the first 100 signatures of a detached signature or of a message are checked, in the order
// they come; each later one is malformed, however good, and counts for nothing.
TEST_F(VerifyText, AtMost100SignaturesAreChecked) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const BuiltKey signer = store_made_signer(now - 86400);
    const FixtureKeys recipient = store_fixture(kSigners);
    // stranger's certificate is never stored, so each of its signatures counts as having no key.
    const BuiltKey stranger = ed25519_key(now - 86400);
    const std::string text = "Signed text\n";
    SigSpec binary;
    binary.type = 0x00;
    binary.created = now - 60;
    const std::string good = detached_signature(signer, text, binary);
    const std::string too_many = " Helper::check: Malformed signature (" + hash_prefix(good) +
                                 ") allegedly from " + signer.key.key_id.hex() + ": too many signatures\n";
    const std::string signer_fpr = signer.key.fingerprint.hex();
    const struct {
        int strangers;  // signatures without a stored key, in front of the good one
        std::int32_t detached_status;
        std::int32_t message_status;
        std::vector<std::string> signers;
    } cases[] = {
        {99, kVerified, kDecryptedAndVerified, {signer_fpr}},
        {100, kUnencrypted, kDecrypted, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strangers);
        std::string signatures;
        // Binary signatures placed back to back form one detached signature made of many packets.
        for (int i = 0; i < c.strangers; ++i) signatures += detached_signature(stranger, text, binary);
        signatures += good;

        CaptureStderr();
        const Verified detached = verify(text, signatures);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(detached.status, c.detached_status) << err;
        EXPECT_EQ(detached.keylist, c.signers);
        EXPECT_EQ(err.find(too_many) != std::string::npos, c.strangers == 100) << err;

        // The same signatures go inside a message encrypted to the recipient's last subkey. The
        // plaintext comes back either way, and the recipient's primary fingerprint follows the
        // signer entries in the keylist.
        const std::string message = rnp_message_around(fixture_cert(kSigners), recipient.subkeys.back(),
                                                        signatures + literal_packet("", text));
        CaptureStderr();
        const Decrypted decrypted = decrypt(message);
        err = GetCapturedStderr();
        EXPECT_EQ(decrypted.status, c.message_status) << err;
        EXPECT_EQ(decrypted.plaintext, text);
        std::vector<std::string> keylist = c.signers;
        keylist.push_back(recipient.primary);
        EXPECT_EQ(decrypted.keylist, keylist);
        EXPECT_EQ(err.find(too_many) != std::string::npos, c.strangers == 100) << err;
    }
}

TEST_F(VerifyText, TraceOfTheTextAndOfTheReasons) {
    store_fixture(kSigners);
    const std::string revoked = store_fixture(kRevokedSigner).primary;
    CaptureStderr();
    EXPECT_EQ(verify(kSignedText, message_fixture("detached-revoked-signer.sig")).status, kVerifySignerKeyRevoked);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("pgp_verify_text: entered\n"
                               "pgp_verify_text: Text to verify: 44 bytes with 2 crlfs, 1 bare crs and 1 bare lfs\n"));
    EXPECT_THAT(err, HasSubstr(" Helper::check: Can't check signature (" +
                               hash_prefix(message_fixture("detached-revoked-signer.sig")) +
                               "): key " + revoked + " is bad: key " + revoked + " is revoked\n"
                               " Helper::check: reason: key is revoked\n"));
    EXPECT_THAT(err, HasSubstr("pgp_verify_text: -> error: Signer's key is revoked\n"));
}

TEST_F(VerifyText, OurOwnDetachedSignatures) {
    const FixtureKeys signers = store_fixture(kSigners);
    // The texts are one byte, the fixture text with its mixed line ends, and 100,000 newlines.
    for (const std::string& text : {std::string("x"), kSignedText, std::string(100000, '\n')}) {
        const Written signature = sign(signers.primary, text);
        ASSERT_EQ(signature.status, 0);
        const Verified out = verify(text, signature.text);
        EXPECT_EQ(out.status, kVerified);
        EXPECT_EQ(out.keylist, std::vector<std::string>{signers.primary});
    }
}

TEST_F(VerifyText, WhatIsNoSignature) {
    store_fixture(kSigners);
    // The inputs are plain text, an encrypted message with no signature, and three raw bytes. Each
    // of them ends as "no key" before the trace ever reaches "Verifying text".
    for (const std::string& signature : {std::string("not a signature"), message_fixture("encrypted.asc"),
                                         std::string("\x88\x05\x04", 3)}) {
        SCOPED_TRACE(signature);
        CaptureStderr();
        const Verified out = verify(kSignedText, signature);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(out.status, kVerifyNoKey) << err;
        EXPECT_FALSE(out.keylist_written);
        EXPECT_THAT(err, HasSubstr("pgp_verify_text: -> error: Verification failed: no key\n  because: "));
        EXPECT_THAT(err, Not(HasSubstr("Verifying text")));
    }
}

// The armor's checksum is checked as for a message: a wrong one is no signature at all.
TEST_F(VerifyText, ArmorChecksumMustMatch) {
    store_fixture(kSigners);
    std::string signature = message_fixture("detached-armored.asc");
    // rfind finds the armor checksum line, and + 2 moves past "\n=" to its first character.
    // Flipping between 'A' and 'B' always changes that character.
    const std::size_t crc = signature.rfind("\n=") + 2;
    signature[crc] = signature[crc] == 'A' ? 'B' : 'A';
    CaptureStderr();
    const Verified out = verify(kSignedText, signature);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(out.status, kVerifyNoKey) << err;
    EXPECT_FALSE(out.keylist_written);
    EXPECT_THAT(err, HasSubstr("pgp_verify_text: -> error: Verification failed: no key\n"
                               "  because: Malformed armor\n  because: checksum mismatch\n"));
}

TEST_F(VerifyText, LengthsAreCheckedBeforePointers) {
    const std::string signature = message_fixture("detached.sig");
    StringListItem untouched{};
    const struct {
        bool session;
        const char* text;
        std::size_t size;
        const char* sig;
        std::size_t sig_size;
        std::int32_t status;
        // The expected error text, which also names the SCOPED_TRACE.
        const char* shown;
    } rows[] = {
        {false, "t", 1, signature.data(), signature.size(), kIllegalValue, "Illegal value: session may not be NULL"},
        {true, nullptr, 0, signature.data(), signature.size(), kDecryptWrongFormat, "Decrypted failed: wrong format"},
        {true, "t", 1, nullptr, 0, kDecryptWrongFormat, "Decrypted failed: wrong format"},
        {true, nullptr, 1, signature.data(), signature.size(), kIllegalValue, "Illegal value: text must not be NULL"},
        {true, "t", 1, nullptr, 1, kIllegalValue, "Illegal value: signature must not be NULL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        StringListItem* keylist = &untouched;
        CaptureStderr();
        EXPECT_EQ(pgp_verify_text(row.session ? session.handle() : nullptr, row.text, row.size, row.sig, row.sig_size,
                                  &keylist),
                  row.status);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("pgp_verify_text: -> error: " + std::string(row.shown) + "\n"));
        // No failing call may write through the keylist pointer.
        EXPECT_EQ(keylist, &untouched);
    }
}

}  // namespace
