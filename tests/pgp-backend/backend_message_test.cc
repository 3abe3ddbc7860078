// pgp_encrypt_only, pgp_encrypt_and_sign and pgp_sign_only over GnuPG-made keys: which keys
// they use, how they unlock the signing key, what they write, and how they fail. What other
// programs make of the messages is backend_message_gpg_test's subject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <botan/pgp_s2k.h>

#include "cert_builder.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "openpgp/armor.hh"
#include "openpgp/signature.hh"

namespace {

// Passphrase derivations (S2K) on this thread, ours and RNP's alike: see the definition below.
thread_local std::size_t s2k_derivations = 0;

}  // namespace

// Botan's OpenPGP S2K, counted, then run as Botan runs it. Defined in the program, it takes the
// place of the library's function for every caller: our code, and RNP, which reaches it through
// Botan's C API and the class's virtual table.
void Botan::RFC4880_S2K::derive_key(uint8_t out[], size_t out_len, const char* password, size_t password_len,
                                    const uint8_t salt[], size_t salt_len) const {
    // Counted before forwarding, so every call is counted, including one that later fails inside
    // Botan.
    ++s2k_derivations;
    using Botans = void (*)(const RFC4880_S2K*, uint8_t*, size_t, const char*, size_t, const uint8_t*, size_t);
    // dlsym with RTLD_NEXT skips this definition and finds the next one with the same mangled
    // name, the library's own. The static local does this lookup once per process.
    static const auto botans =
        reinterpret_cast<Botans>(dlsym(RTLD_NEXT, "_ZNK5Botan11RFC4880_S2K10derive_keyEPhmPKcmPKhm"));
    // Aborting stops the test program at once, rather than calling through a null pointer or
    // returning an underived key.
    if (botans == nullptr) std::abort();
    botans(this, out, out_len, password, password_len, salt, salt_len);
}

namespace {

using namespace tavo_test;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// A fixed creation time for every key and signature that storage_only_cert builds.
constexpr std::uint32_t kCreated = 1704067200;

// A certificate whose only encryption subkey is flagged for storage (0x08), not communications.
openpgp::Cert storage_only_cert() {
    SigSpec certification, binding;
    certification.created = binding.created = kCreated;
    // Key flags 0x01 (certify) and 0x02 (sign) on the primary key's user ID certification.
    certification.flags = 0x03;
    binding.flags = 0x08;
    CertBuilder builder(ed25519_key(kCreated));
    // The subkey is bound with the storage flag only, so a recipient filter that wants a
    // communications-capable key must skip this certificate.
    builder.user_id("Stella Storage <storage@example.org>", {certification}).subkey(ed25519_key(kCreated), {binding});
    return builder.cert();
}

// The issuer fingerprint of the one signature packet of a detached signature.
std::string signer_of(const std::string& armored) {
    const std::vector<openpgp::Packet> packets = message_packets(armored);
    // The placeholder strings can never equal a hex fingerprint, so an EXPECT_EQ against one fails
    // and shows the reason.
    if (packets.size() != 1 || packets[0].tag != openpgp::tag::kSignature) return "<not one signature packet>";
    for (const openpgp::KeyHandle& issuer : openpgp::parse_signature(packets[0].body).issuers()) {
        // Issuers given only as a key ID are skipped. The first issuer that is a fingerprint wins.
        if (issuer.is_fingerprint()) return issuer.hex();
    }
    return "<no issuer fingerprint>";
}

class Messages : public MessageTest {};

TEST_F(Messages, RecipientsAreTheUsableEncryptionKeysInListOrder) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    const FixtureKeys revoked = store_fixture("subkeys-revoked");  // sign and 1st encryption subkey revoked
    const FixtureKeys expired = store_fixture("subkey-expiry");    // encryption subkey expired 2025-01-01
    const FixtureKeys storage = store(storage_only_cert());
    // Any spelling of a fingerprint that the lenient reader accepts.
    std::string lenient = "0x" + revoked.primary;
    for (char& c : lenient) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lenient.insert(12, " ");

    CaptureStderr();
    const Written written =
        encrypt({own.primary, lenient, expired.primary, storage.primary, revoked.primary}, "text", false);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(written.status, 0) << err;
    // own's encryption subkey, then the revoked certificate's surviving encryption subkey (index
    // 2, since its first is revoked) once for the lenient spelling and once for the plain one.
    // Expired and storage-only entries add no PKESK.
    EXPECT_EQ(pkesk_key_ids(message_packets(written.text)),
              (std::vector<std::string>{own.subkey_ids[1], revoked.subkey_ids[2], revoked.subkey_ids[2]}))
        << "no revoked, expired or storage-only key; a repeated certificate twice";
    EXPECT_THAT(err, HasSubstr(" pgp_encrypt_sign_optional: 5 recipients.\n"
                               " pgp_encrypt_sign_optional:   0. " +
                               own.primary +
                               "\n"
                               " pgp_encrypt_sign_optional:   1. " +
                               lenient + "\n"));
    // The call was made with signing off, so no signer is announced.
    EXPECT_THAT(err, Not(HasSubstr("will sign")));
    for (const std::string& fpr : {expired.primary, storage.primary}) {
        EXPECT_THAT(err, HasSubstr(" pgp_encrypt_sign_optional: warning: " + fpr +
                                   " doesn't have any valid encryption-capable subkeys\n"));
    }
    EXPECT_THAT(err, Not(HasSubstr("Error:")));
}

TEST_F(Messages, ArmoredMessageShape) {
    const FixtureKeys own = store_fixture("tsk-rsa2048");
    use_passphrase(kFixturePassphrase);
    // An empty text and a 3,000-byte text. Both make enough armored output to fill at least one
    // full 64-column line.
    for (const std::string& text : {std::string(), std::string(3000, 'x')}) {
        SCOPED_TRACE(text.size());
        const Written written = encrypt({own.primary}, text, true);
        ASSERT_EQ(written.status, 0);
        EXPECT_TRUE(written.text.starts_with("-----BEGIN PGP MESSAGE-----\n\n")) << "no armor headers";
        EXPECT_TRUE(written.text.ends_with("\n-----END PGP MESSAGE-----\n"));
        EXPECT_EQ(written.text.find('\r'), std::string::npos);
        std::size_t longest = 0, start = 0;
        for (std::size_t lf; (lf = written.text.find('\n', start)) != std::string::npos; start = lf + 1) {
            // Armor header and footer lines begin with "-----" and are left out of the width
            // measure. Every other line, the checksum included, counts.
            if (written.text.compare(start, 5, "-----") != 0) longest = std::max(longest, lf - start);
        }
        EXPECT_EQ(longest, 64u) << "64 columns";
        const std::vector<openpgp::Packet> packets = message_packets(written.text);
        // Exactly two packets: any one-pass signature or signature must lie inside the encrypted
        // data, and there is no compressed packet.
        ASSERT_EQ(packets.size(), 2u) << "a PKESK and the encrypted data";
        EXPECT_EQ(packets[0].tag, openpgp::tag::kPkesk);
        EXPECT_EQ(packets[1].tag, openpgp::tag::kSeipd);
        // The first body octet of a SEIPD packet is its version.
        EXPECT_EQ(packets[1].body.at(0), 1) << "SEIPD version 1";
    }
}

TEST_F(Messages, NoRecipientIsRefusedBeforeEncrypting) {
    const FixtureKeys expired = store_fixture("subkey-expiry");
    // An item with neither a value nor a successor, as an engine may hand over.
    StringListItem placeholder{nullptr, nullptr};
    StringListItem* only_expired = make_string_list({expired.primary});
    const struct {
        const StringListItem* list;
        const char* why;
    } cases[] = {
        {nullptr, "null list"},
        {&placeholder, "an engine list whose one item has no value"},
        {only_expired, "no certificate with a usable encryption key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        CaptureStderr();
        const Written written = encrypt_list(c.list, "text", false);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(written.status, kUnknownError);
        // On each refusal the output text and length have been reset even though nothing was
        // encrypted.
        EXPECT_TRUE(written.outputs_reset);
        EXPECT_THAT(err, HasSubstr("Error: no recipients: Setting up encryptor\n"));
        EXPECT_THAT(err, HasSubstr("pgp_encrypt_only: -> error: Unknown error: Setting up encryptor\n"
                                   "  because: no recipients\n"));
    }
    // Only the list made by make_string_list is released here; the placeholder lives on the stack.
    take_string_list(only_expired);
}

TEST_F(Messages, ItemsAfterAValuelessItemAreIgnored) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    StringListItem* list = make_string_list({own.primary, "unused", "not even a fingerprint"});
    // The second item keeps its place in the chain but loses its value. Reading stops there, so
    // the third entry, which would fail as "Not a fingerprint" if parsed, is never seen.
    std::free(list->next->value);
    list->next->value = nullptr;
    CaptureStderr();
    const Written written = encrypt_list(list, "text", false);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(written.status, 0) << err;
    EXPECT_EQ(pkesk_key_ids(message_packets(written.text)).size(), 1u);
    // Only the first entry is counted as a recipient.
    EXPECT_THAT(err, HasSubstr(" pgp_encrypt_sign_optional: 1 recipients.\n"));
    take_string_list(list);
}

TEST_F(Messages, EntryThatNamesNoStoredCertificate) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    const struct {
        std::string entry;
        std::int32_t status;
        const char* stderr_record;  // nullptr: none
    } cases[] = {
        {"not hex", kUnknownError, "Error: Invalid hex digit 'n': Not a fingerprint\n"},
        {"ABC", kUnknownError, "Error: Odd number of hex digits: Not a fingerprint\n"},
        {std::string(40, 'A'), kKeyNotFound, nullptr},
        {own.primary.substr(8), kKeyNotFound, nullptr},  // 16 bytes: looked up unchanged, never found
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        CaptureStderr();
        const Written written = encrypt({own.primary, c.entry}, "text", false);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(written.status, c.status);
        EXPECT_TRUE(written.outputs_reset);
        if (c.stderr_record != nullptr) {
            EXPECT_THAT(err, HasSubstr(c.stderr_record));
        } else {
            EXPECT_THAT(err, Not(HasSubstr("Error:")));
        }
    }
}

TEST_F(Messages, ArgumentChecksAndOutValues) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    StringListItem* list = make_string_list({own.primary});
    char* out = nullptr;
    std::size_t size = 7;
    // A null session is refused before any argument is looked at.
    EXPECT_EQ(pgp_encrypt_only(nullptr, list, "x", 1, &out, &size), kIllegalValue);
    EXPECT_EQ(pgp_encrypt_only(session.handle(), list, nullptr, 1, &out, &size), kIllegalValue);
    EXPECT_EQ(size, 7u) << "the null text is found before the out values are reset";
    EXPECT_EQ(pgp_encrypt_and_sign(session.handle(), list, "x", 1, nullptr, &size), kIllegalValue);
    char sentinel = 0;
    out = &sentinel;
    // With a valid text but a null length pointer, the text pointer is still reset to null before
    // the refusal, as the next line checks.
    EXPECT_EQ(pgp_encrypt_only(session.handle(), list, "x", 1, &out, nullptr), kIllegalValue);
    EXPECT_EQ(out, nullptr) << "the text pointer is reset before the length is checked";
    take_string_list(list);

    const std::string fpr = own.primary;
    out = &sentinel;
    size = 7;
    // A malformed fingerprint counts as a parse failure, kUnknownError, not as an illegal
    // argument.
    EXPECT_EQ(pgp_sign_only(session.handle(), "not hex", "x", 1, &out, &size), kUnknownError);
    EXPECT_EQ(pgp_sign_only(session.handle(), fpr.c_str(), nullptr, 1, &out, &size), kIllegalValue);
    EXPECT_EQ(pgp_sign_only(session.handle(), nullptr, "x", 1, &out, &size), kIllegalValue);
    EXPECT_EQ(pgp_sign_only(session.handle(), fpr.c_str(), "x", 1, nullptr, &size), kIllegalValue);
    // None of the three refusals above touched the out values: pgp_sign_only checks these
    // arguments before resetting anything.
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(size, 7u);
    // A null length pointer is refused only after the text pointer has been reset.
    EXPECT_EQ(pgp_sign_only(session.handle(), fpr.c_str(), "x", 1, &out, nullptr), kIllegalValue);
    EXPECT_EQ(out, nullptr);
}

// The signing key of tsk-cv25519 (protected): the three outcomes of unlocking, for both
// exports that sign. The passphrase itself never appears on standard error.
TEST_F(Messages, SigningKeyUnlocking) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    const std::string& signing = own.subkeys[0];
    const std::string wrong = "Wrong-Passphrase-7f3a";
    const struct {
        std::optional<std::string> passphrase;
        std::int32_t status;
    } cases[] = {
        {std::nullopt, kPassphraseRequired},
        {wrong, kWrongPassphrase},
        {kFixturePassphrase, 0},
    };
    for (const auto& c : cases) {
        for (const bool detached : {false, true}) {
            SCOPED_TRACE(c.passphrase.value_or("no passphrase") + (detached ? ", pgp_sign_only" : ", encrypt"));
            use_passphrase(c.passphrase);
            CaptureStderr();
            // The same three passphrase cases run once through pgp_sign_only and once through
            // signed encryption to the signer's own certificate.
            const Written written = detached ? sign(own.primary, "text") : encrypt({own.primary}, "text", true);
            const std::string err = GetCapturedStderr();
            EXPECT_EQ(written.status, c.status);
            // pgp_sign_only unlocks in its own scope, encryption inside pgp_encrypt_sign_optional.
            const std::string indent = detached ? " " : "  ";
            const std::string not_configured =
                indent + "_pgp_get_decrypted_key: Can't decrypt " + signing + ": no password configured\n";
            const std::string record = "Error: Bad password: Decrypting secret key material for " + signing + "\n";
            if (c.status == kPassphraseRequired) {
                EXPECT_THAT(err, HasSubstr(not_configured));
                // A missing passphrase is reported as a trace line only, with no "Error:" record.
                EXPECT_THAT(err, Not(HasSubstr("Error:")));
            } else if (c.status == kWrongPassphrase) {
                EXPECT_THAT(err, HasSubstr(record));
                // The record names the subkey but never echoes the passphrase that was tried.
                EXPECT_THAT(err, Not(HasSubstr(wrong)));
            } else {
                EXPECT_THAT(err, Not(HasSubstr("_pgp_get_decrypted_key")));
                EXPECT_THAT(err, Not(HasSubstr(kFixturePassphrase)));
            }
        }
    }
    // Clearing the passphrase shows that encryption without signing never asks to unlock anything.
    use_passphrase(std::nullopt);
    EXPECT_EQ(encrypt({own.primary}, "text", false).status, 0) << "encryption alone never needs the passphrase";
}

// A protected key costs one passphrase derivation per call, whatever the call does with it and
// however many packets name it: RNP is handed the key unlocked and derives nothing itself.
// Renewal unlocks two keys (the primary key and the signing subkey, which signs its binding).
TEST_F(Messages, OneDerivationPerProtectedKeyAndCall) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    use_passphrase(kFixturePassphrase);
    const Written to_self = encrypt({own.primary, own.primary}, "text", false);  // two PKESKs for one key
    ASSERT_EQ(to_self.status, 0);
    std::string hidden = dearmored(message_fixture("hidden-recipient.asc"));  // to another Cv25519 key
    // The first packet is a PKESK whose header is two octets, a tag and a one-octet length
    // (hidden[1]). For example, hidden[1] = 94 gives 96 octets for the whole packet.
    const std::size_t pkesk_size = 2 + static_cast<unsigned char>(hidden[1]);
    // Two copies of that PKESK are put in front of the message, so it names three hidden
    // recipients and each is tried with the stored key.
    hidden = hidden.substr(0, pkesk_size) + hidden.substr(0, pkesk_size) + hidden;
    // An expiration one year from now for the renewal row.
    const std::time_t next_year = std::time(nullptr) + 365 * 86400;
    std::tm expiration{};
    gmtime_r(&next_year, &expiration);
    const struct {
        const char* call;
        std::function<std::int32_t()> run;
        std::int32_t status;
        std::size_t derivations;
    } rows[] = {
        {"pgp_sign_only", [&] { return sign(own.primary, "text").status; }, 0, 1},
        {"pgp_encrypt_and_sign", [&] { return encrypt({own.primary}, "text", true).status; }, 0, 1},
        {"decrypting two PKESKs for the key", [&] { return decrypt(to_self.text).status; }, 0x402, 1},
        {"three hidden recipients tried with the key", [&] { return decrypt(hidden).status; }, 0x405, 1},
        {"pgp_renew_key", [&] { return pgp_renew_key(session.handle(), own.primary.c_str(), &expiration); }, 0, 2},
        {"pgp_revoke_key", [&] { return pgp_revoke_key(session.handle(), own.primary.c_str(), "retired"); }, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        // The counter is zeroed before each row, so every row checks only its own derivations.
        // Being thread_local, it counts only this thread's.
        s2k_derivations = 0;
        CaptureStderr();
        EXPECT_EQ(row.run(), row.status);
        // Standard error is captured only to keep it out of the test log; its content is not
        // checked here.
        GetCapturedStderr();
        EXPECT_EQ(s2k_derivations, row.derivations);
    }
}

// Operation 2 of unlocking over two signing subkeys with their own protection.
TEST_F(Messages, FirstSigningKeyThatUnlocksSigns) {
    const struct {
        const char* first;   // protection of the first signing subkey (see signers_cert)
        const char* second;  // and of the second
        std::optional<std::string> passphrase;
        std::int32_t status;
        int signer;   // index of the subkey that signed, or whose failure is reported
        bool record;  // a diagnostic record for the first subkey
    } cases[] = {
        {"clear", "clear", std::nullopt, 0, 0, false},
        {"first", "clear", std::nullopt, 0, 1, false},
        {"clear", "first", "wrong", 0, 0, false},  // an unprotected key never meets a passphrase
        {"first", "second", "second-passphrase", 0, 1, true},
        {"first", "second", "third-passphrase", kWrongPassphrase, 1, true},
        {"first", "second", std::nullopt, kPassphraseRequired, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + "/" + c.second + " with " + c.passphrase.value_or("no passphrase"));
        const FixtureKeys keys = store(signers_cert(c.first, c.second));
        use_passphrase(c.passphrase);
        CaptureStderr();
        const Written written = sign(keys.primary, "text");
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(written.status, c.status) << err;
        if (c.status == 0) {
            EXPECT_EQ(signer_of(written.text), keys.subkeys[c.signer]);
        }
        const std::string first_record = "secret key material for " + keys.subkeys[0] + "\n";
        EXPECT_EQ(err.find(first_record) != std::string::npos, c.record) << err;
        if (c.status == kWrongPassphrase) {
            // The error chain reported by pgp_sign_only, and the record for the subkey that was
            // tried last.
            EXPECT_THAT(err, HasSubstr("pgp_sign_only: -> error: Bad passphrase\n  because: Bad password\n"));
            EXPECT_THAT(err, HasSubstr("Error: Bad password: Decrypting secret key material for " +
                                       keys.subkeys[c.signer] + "\n"));
        }
        // Deleting the keypair leaves the store as it was before the case, so the next case's
        // certificate is looked up on its own.
        ASSERT_EQ(pgp_delete_keypair(session.handle(), keys.primary.c_str()), 0);
    }
}

TEST_F(Messages, NoSigningKeyToUnlock) {
    const FixtureKeys unusable = store_fixture("tsk-unusable-signers");  // expired and revoked signers
    const FixtureKeys public_only = store_fixture("ed25519");
    // Revoked as a whole: none of its keys may sign, whatever their own bindings say. It fails
    // here, before RNP, which would refuse the key only after writing to standard error.
    const FixtureKeys revoked = store_fixture("tsk-signers.clear");
    // The certificate is revoked before the snapshot below, so the snapshot already includes the
    // revocation.
    ASSERT_EQ(pgp_revoke_key(session.handle(), revoked.primary.c_str(), "retired"), 0);
    const std::string revoked_cause = "  because: certificate " + revoked.primary + " is revoked\n";
    const std::vector<std::string> before = stored_rows();
    const std::string empty_iterator =
        "-> error: Unknown error: empty iterator\n  because: decrypting secret key material\n";
    for (const std::string& fpr : {unusable.primary, public_only.primary, revoked.primary}) {
        SCOPED_TRACE(fpr);
        CaptureStderr();
        const Written written = encrypt({fpr}, "text", true);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(written.status, kUnknownError);
        EXPECT_THAT(err, HasSubstr("pgp_encrypt_and_sign: " + empty_iterator));
        // Only the revoked certificate's failure carries the cause line that names it revoked.
        EXPECT_EQ(err.find(revoked_cause) != std::string::npos, fpr == revoked.primary);
        EXPECT_THAT(err, Not(HasSubstr("Error:")));
        // RNP's own diagnostics begin a line with '['. None may appear, so each failure must have
        // been found before RNP was called.
        EXPECT_THAT(err, Not(ContainsRegex("(^|\n)\\["))) << "no diagnostics of RNP's";
    }
    for (const std::string& fpr : {unusable.primary, revoked.primary}) {
        SCOPED_TRACE(fpr);
        CaptureStderr();
        EXPECT_EQ(sign(fpr, "text").status, kUnknownError);
        const std::string err = GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("pgp_sign_only: " + empty_iterator));
        EXPECT_EQ(err.find(revoked_cause) != std::string::npos, fpr == revoked.primary);
        EXPECT_THAT(err, Not(ContainsRegex("(^|\n)\\["))) << "no diagnostics of RNP's";
    }
    // For signing alone, a certificate without secret keys is not found at all, unlike the
    // encryption case above, where it fails as an empty iterator.
    EXPECT_EQ(sign(public_only.primary, "text").status, kKeyNotFound) << "only certificates with secret keys";
    // None of the failed calls changed what is stored.
    EXPECT_EQ(stored_rows(), before);
}

TEST_F(Messages, RevokedRecipientIsSkippedLikeAnExpiredOne) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    const FixtureKeys revoked = store_fixture("revoked");  // revoked by its own key; a usable-looking subkey
    const FixtureKeys expired = store_fixture("subkey-expiry");
    CaptureStderr();
    const Written written = encrypt({revoked.primary, own.primary, expired.primary}, "text", false);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(written.status, 0) << err;
    EXPECT_EQ(pkesk_key_ids(message_packets(written.text)), std::vector<std::string>{own.subkey_ids[1]});
    for (const std::string& fpr : {revoked.primary, expired.primary}) {
        EXPECT_THAT(err, HasSubstr(" pgp_encrypt_sign_optional: warning: " + fpr +
                                   " doesn't have any valid encryption-capable subkeys\n"));
    }
    EXPECT_THAT(err, Not(HasSubstr("Error:")));
}

// An RSA key whose public exponent is longer than 64 bits serves for nothing: a message is not
// encrypted to it, the rating leaves it out, and what it signs is by a bad key.
TEST_F(Messages, RsaKeyWithAnExponentLongerThan64BitsIsUnusable) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    SigSpec self, encryption, binary;
    self.created = encryption.created = binary.created = now - 3600;
    self.flags = 0x03;
    // Key flags 0x04 and 0x08: encryption for communications and for storage.
    encryption.flags = 0x0C;
    // Signature type 0x00 signs a binary document.
    binary.type = 0x00;
    // 2^64 + 1 needs 65 bits, one more than allowed. Both the exponent and the 1,024-bit size mark
    // this subkey.
    const BuiltKey rsa = rsa_key(1024, now - 3600, Botan::BigInt::power_of_2(64) + 1);
    CertBuilder builder(ed25519_key(now - 3600));
    builder.user_id("Long Exponent <long@example.org>", {self})
        .subkey(rsa, {encryption})
        .subkey(rsa_key(2048, now - 3600), {encryption});
    const FixtureKeys keys = store(builder.cert());

    CaptureStderr();
    const Written written = encrypt({keys.primary}, "text", false);
    std::string err = GetCapturedStderr();
    ASSERT_EQ(written.status, 0) << err;
    // Only the 2,048-bit subkey (index 1) gets a PKESK; the refused one is named in a warning.
    EXPECT_EQ(pkesk_key_ids(message_packets(written.text)), std::vector<std::string>{keys.subkey_ids[1]});
    EXPECT_THAT(err, HasSubstr(" pgp_encrypt_sign_optional: warning: " + keys.primary + ": key " +
                               keys.subkeys[0] + " is unusable: RSA public exponent longer than 64 bits\n"));

    // Without the refused key of 1,024 bits, the weakest is of 2,048.
    Tavo::Pgp::TavoCommType rating = 0;
    EXPECT_EQ(pgp_get_key_rating(session.handle(), keys.primary.c_str(), &rating), 0);
    EXPECT_EQ(rating, Tavo::Pgp::comm_type::kOpenPgpUnconfirmed);

    // A signature made directly with the refused subkey, so verification must find its issuer and
    // judge it bad.
    const std::string signature = detached_signature(rsa, "text", binary);
    CaptureStderr();
    const Verified verified = verify("text", signature);
    err = GetCapturedStderr();
    // Verification still returns kDecrypted and reports the signing key as bad on standard error.
    EXPECT_EQ(verified.status, kDecrypted) << err;
    EXPECT_THAT(err, HasSubstr("): key " + keys.primary + " is bad: key " + keys.subkeys[0] +
                               ": RSA public exponent longer than 64 bits\n"));
}

TEST_F(Messages, DetachedSignatureShape) {
    const FixtureKeys own = store_fixture("tsk-nistp256");
    use_passphrase(kFixturePassphrase);
    for (const std::string& text : {std::string(), std::string("signed text\n")}) {
        SCOPED_TRACE(text.size());
        const Written written = sign(own.primary, text);
        ASSERT_EQ(written.status, 0);
        // A detached signature is armored with the same "PGP MESSAGE" header line as an encrypted
        // message.
        EXPECT_TRUE(written.text.starts_with("-----BEGIN PGP MESSAGE-----\n\n"));
        const std::vector<openpgp::Packet> packets = message_packets(written.text);
        ASSERT_EQ(packets.size(), 1u);
        const openpgp::Signature sig = openpgp::parse_signature(packets[0].body);
        EXPECT_EQ(sig.version, 4);
        EXPECT_EQ(sig.type, openpgp::sig_type::kBinary);
        EXPECT_EQ(sig.hash_algorithm, 10) << "SHA-512";
        // The issuer is the signing subkey, not the primary key the call named.
        EXPECT_EQ(signer_of(written.text), own.subkeys[0]);
    }
}

}  // namespace
