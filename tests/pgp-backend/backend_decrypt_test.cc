// pgp_decrypt_and_verify over messages made by gpg (fixtures/messages, made by
// fixtures/make_message_fixtures.sh) and by our own exports: statuses, key lists, plaintext,
// file names, traces, and what is written where when it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <span>
#include <vector>

#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "openpgp/decompress.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"
#include "ops/plaintext_output.hh"

namespace {

using namespace tavo_test;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

const std::string kPlaintext = "Fixture message\n";  // of every gpg-made message

// Fixture names as the rows use them.
constexpr const char* kSigners = "tsk-signers.clear";   // unprotected; every message's recipient
constexpr const char* kCv25519 = "tsk-cv25519";         // protected with kFixturePassphrase
constexpr const char* kUnusable = "tsk-unusable-signers";
constexpr const char* kRevokedSigner = "revoked-signer";
constexpr const char* kNistp256 = "tsk-nistp256";       // protected; no passphrase is configured
constexpr const char* kNested = "Nested encryption containers not supported";

bool decrypted(std::int32_t status) {
    return status >= kDecrypted && status != kDecryptNoKey && status <= kVerifySignerKeyRevoked;
}

// The trace entry of a DecryptNoKey outcome with this cause.
std::string no_key_because(const std::string& cause) {
    return "pgp_decrypt_and_verify: -> error: Decrypted failed: no key\n  because: " + cause + "\n";
}

class Decrypt : public MessageTest {
protected:
    // Stores fixtures (with their secret parts) and remembers their keys by name.
    void store_all(const std::vector<const char*>& names) {
        for (const char* name : names) keys_[name] = store_fixture(name);
    }
    const FixtureKeys& keys(const std::string& name) { return keys_.at(name); }
    // Stores a fixture's certificate without its secret keys.
    void keys_of_public(const char* name) { keys_[name] = store(public_part(fixture_cert(name))); }
    // The primary fingerprints of named fixtures; "" stays "".
    std::vector<std::string> fprs(const std::vector<const char*>& names) {
        std::vector<std::string> out;
        for (const char* name : names) out.push_back(*name == '\0' ? "" : keys_.at(name).primary);
        return out;
    }

    // Our binary message to the certificate `fpr` with its one PKESK changed: the key ID set to
    // zero (a hidden recipient), or else a bit flipped in the ECDH point.
    std::string changed_message_to(const std::string& fpr, bool hide, const std::string& text = "text") {
        const Written message = encrypt({fpr}, text, false);
        EXPECT_EQ(message.status, 0);
        std::string binary = dearmored(message.text);
        const openpgp::MessageScan scan = openpgp::scan_message(to_bytes(binary));
        EXPECT_EQ(scan.pkesks.size(), 1u);
        const std::size_t key_id = scan.pkesks.at(0).key_id_offset;
        if (hide) {
            std::fill_n(binary.begin() + static_cast<std::ptrdiff_t>(key_id), 8, '\0');
        } else {
            binary[key_id + 8 + 1 + 2 + 10] ^= 0x01;  // past the key ID, algorithm and bit count: in x
        }
        return binary;
    }

    // Decrypts with stderr captured into `err`.
    Decrypted decrypt_captured(const std::string& message, std::string& err, bool with_filename = true) {
        CaptureStderr();
        Decrypted out = decrypt(message, with_filename);
        err = GetCapturedStderr();
        return out;
    }

private:
    std::map<std::string, FixtureKeys> keys_;
};

// What a failed call leaves: *ptext null and *psize 0, the other outputs as the caller had them.
void expect_failure_outputs(const Decrypted& out) {
    EXPECT_FALSE(out.ptext_untouched);
    EXPECT_FALSE(out.plaintext.has_value());
    EXPECT_EQ(out.psize, 0u);
    EXPECT_FALSE(out.keylist_written);
    EXPECT_FALSE(out.filename_written);
}

struct GpgMessage {
    const char* fixture;
    std::vector<const char*> stored;
    const char* passphrase;  // nullptr: none configured
    std::int32_t status;
    std::vector<const char*> keylist;  // fixture names, "" for the empty entry
    std::string in_stderr;             // a trace line or record the call writes
};

const GpgMessage kGpgMessages[] = {
    {"encrypted.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners}, " Helper::decrypt: 1 PKESKs\n"},
    {"signed-encrypted.asc", {kSigners}, nullptr, kDecryptedAndVerified, {kSigners, kSigners}, ""},
    {"two-signers.asc", {kSigners, kCv25519}, nullptr, kDecryptedAndVerified, {kSigners, kCv25519, kSigners}, ""},
    {"one-cert-two-signatures.asc", {kSigners}, nullptr, kDecryptedAndVerified, {kSigners, kSigners}, ""},
    {"unknown-signer.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners},
     " Helper::check: No key to check signature ("},
    {"revoked-signer.asc", {kSigners, kRevokedSigner}, nullptr, kVerifySignerKeyRevoked, {"", kSigners},
     " Helper::check: reason: key is revoked\n"},
    {"revoked-and-good-signer.asc", {kSigners, kRevokedSigner}, nullptr, kDecryptedAndVerified, {kSigners, kSigners},
     " Helper::check: reason: key is revoked\n"},
    {"expired-signing-subkey.asc", {kSigners, kUnusable}, nullptr, kDecrypted, {"", kSigners},
     " Helper::check: reason: key is expired: key 0D76483FEF1A569C6702E29970000CF14E1A6744 expired at "},
    {"hidden-recipient.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners},
     " Helper::decrypt: wildcard recipient appears to be 523ECA71205836A79BAB8A7B04C3EEE8B6614A9E\n"},
    {"compressed-zip.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners}, ""},
    {"compressed-zlib.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners}, ""},
    {"compressed-bzip2.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners}, ""},
    {"file-name.asc", {kSigners}, nullptr, kDecrypted, {"", kSigners}, ""},
    {"symmetric.asc", {kSigners}, nullptr, kDecryptNoKey, {}, no_key_because("No key")},
    {"signed-only.asc", {kSigners}, nullptr, kDecryptNoKey, {}, no_key_because("decryption failed")},
    {"protected-recipient.asc", {kCv25519}, nullptr, kPassphraseRequired, {},
     " _pgp_get_decrypted_key: Can't decrypt 43A8EB174C31F1EE9E5173BD0431E9A8E9054F5C: no password configured\n"},
    {"protected-recipient.asc", {kCv25519}, "wrong", kWrongPassphrase, {},
     "Error: Bad password: Decrypting secret key material for 43A8EB174C31F1EE9E5173BD0431E9A8E9054F5C\n"},
    {"protected-recipient.asc", {kCv25519}, kFixturePassphrase, kDecrypted, {"", kCv25519}, ""},
    {"secret-and-public-recipients.asc", {kSigners, kNistp256}, nullptr, kDecrypted, {"", kNistp256, kSigners},
     ": no password configured\n"},
    {"no-integrity-protection.asc", {kSigners}, nullptr, kUnknownError, {},
     "pgp_decrypt_and_verify: -> error: Unknown error: read_to_end\n  because: Message is not integrity protected\n"},
    {"nested-other.asc", {kSigners, kCv25519}, kFixturePassphrase, kDecryptNoKey, {}, no_key_because(kNested)},
    // The inner container's key is already at RNP's disposal: RNP reports the outer integrity
    // check as not made, which is refused as nesting too.
    {"nested-same.asc", {kSigners}, nullptr, kDecryptNoKey, {}, no_key_because(kNested)},
};

void PrintTo(const GpgMessage& row, std::ostream* os) { *os << row.fixture; }

class GpgMadeMessages : public Decrypt, public ::testing::WithParamInterface<GpgMessage> {};

TEST_P(GpgMadeMessages, StatusKeyListPlaintextAndFileName) {
    const GpgMessage& row = GetParam();
    store_all(row.stored);
    use_passphrase(row.passphrase ? std::optional<std::string>(row.passphrase) : std::nullopt);

    std::string err;
    const Decrypted out = decrypt_captured(message_fixture(row.fixture), err);
    EXPECT_EQ(out.status, row.status) << err;
    EXPECT_THAT(err, HasSubstr(row.in_stderr));
    if (!decrypted(row.status)) {
        expect_failure_outputs(out);
        return;
    }
    EXPECT_EQ(out.plaintext, kPlaintext);
    EXPECT_EQ(out.psize, kPlaintext.size());
    EXPECT_EQ(out.keylist, fprs(row.keylist));
    EXPECT_EQ(out.filename, std::string(row.fixture) == "file-name.asc" ? "report.txt" : "plain.txt");
}

INSTANTIATE_TEST_SUITE_P(Rows, GpgMadeMessages, ::testing::ValuesIn(kGpgMessages),
                         [](const ::testing::TestParamInfo<GpgMessage>& row) {
                             std::string name = std::to_string(row.index) + "_" + row.param.fixture;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Our own messages, where the PKESKs are ours to choose: the key list names each stored
// certificate once, in PKESK order, whether or not it holds a secret key; a key that cannot be
// unlocked does not stop another from decrypting.
struct OwnMessage {
    std::vector<const char*> recipients;  // in PKESK order
    const char* passphrase;
    std::int32_t status;
    std::vector<const char*> keylist;
    std::string in_stderr;
    const char* why;
};

TEST_F(Decrypt, RecipientsAndUnlocking) {
    store_all({kSigners, kCv25519});
    keys_of_public("rsa3072");
    const OwnMessage rows[] = {
        {{kSigners, kSigners}, nullptr, kDecrypted, {"", kSigners}, "", "a certificate addressed twice is listed once"},
        {{"rsa3072", kSigners}, nullptr, kDecrypted, {"", "rsa3072", kSigners}, "",
         "stored without secret keys, still a recipient"},
        {{kCv25519, kSigners}, nullptr, kDecrypted, {"", kCv25519, kSigners}, ": no password configured\n",
         "a protected key without passphrase, then one that decrypts"},
        {{kCv25519, kSigners}, "wrong", kDecrypted, {"", kCv25519, kSigners},
         "Error: Bad password: Decrypting secret key material for ",
         "a wrong passphrase, then a key that decrypts: no passphrase status"},
        {{kCv25519}, nullptr, kPassphraseRequired, {}, "", "nothing else decrypts"},
        {{kCv25519, "rsa3072"}, "wrong", kWrongPassphrase, {}, "", "a wrong passphrase before no key"},
    };
    for (const OwnMessage& row : rows) {
        SCOPED_TRACE(row.why);
        use_passphrase(std::nullopt);
        const Written message = encrypt(fprs(row.recipients), "text", false);
        ASSERT_EQ(message.status, 0);
        use_passphrase(row.passphrase ? std::optional<std::string>(row.passphrase) : std::nullopt);
        std::string err;
        const Decrypted out = decrypt_captured(message.text, err);
        EXPECT_EQ(out.status, row.status) << err;
        EXPECT_THAT(err, HasSubstr(row.in_stderr));
        if (!decrypted(row.status)) {
            expect_failure_outputs(out);
            continue;
        }
        EXPECT_EQ(out.plaintext, "text");
        EXPECT_EQ(out.keylist, fprs(row.keylist));
        for (const char* recipient : row.recipients) {
            EXPECT_THAT(err, HasSubstr(" Helper::decrypt: Considering PKESK for " +
                                       keys(recipient).subkey_ids.back() + "\n"));
        }
    }
}

TEST_F(Decrypt, OurSignedMessagesRoundTrip) {
    store_all({kSigners});
    const std::string text_with_nul("a\0b", 3);
    for (const std::string& text : {std::string("text"), std::string(), text_with_nul, std::string(100000, 'x')}) {
        SCOPED_TRACE(text.size());
        const Written message = encrypt({keys(kSigners).primary}, text, true);
        ASSERT_EQ(message.status, 0);
        for (const std::string& form : {message.text, dearmored(message.text)}) {
            std::string err;
            const Decrypted out = decrypt_captured(form, err);
            EXPECT_EQ(out.status, kDecryptedAndVerified) << err;
            EXPECT_EQ(out.plaintext, text);
            EXPECT_EQ(out.psize, text.size());
            EXPECT_EQ(out.keylist, fprs({kSigners, kSigners})) << "signer, then recipient";
            EXPECT_TRUE(out.filename_written);
            EXPECT_EQ(out.filename, std::nullopt) << "our messages carry no file name";
            EXPECT_THAT(err, ContainsRegex("\n Helper::check: Good signature \\([0-9A-F]{4}\\) from " +
                                           keys(kSigners).primary + "\n"));
            EXPECT_THAT(err, HasSubstr("\npgp_decrypt_and_verify: -> error: Decrypted and verified message\n"));
        }
    }
}

std::string rnp_message_around_literal(const openpgp::Cert& recipient, const std::string& key, std::string_view name,
                                       std::string_view data) {
    return rnp_message_around(recipient, key, literal_packet(name, data));
}

// The literal data's file name is handed over whole, a NUL in it as '_'.
TEST_F(Decrypt, FileNameNulBecomesUnderscore) {
    store_all({kSigners});
    const std::string message = rnp_message_around_literal(fixture_cert(kSigners), keys(kSigners).subkeys.back(),
                                                           std::string_view("a\0b", 3), "data");
    const Decrypted out = decrypt(message);
    EXPECT_EQ(out.status, kDecrypted);
    EXPECT_EQ(out.plaintext, "data");
    EXPECT_EQ(out.filename, "a_b");
}

TEST_F(Decrypt, FileNameOnlyWhereAsked) {
    store_all({kSigners});
    const Decrypted out = decrypt(message_fixture("file-name.asc"), false);
    EXPECT_EQ(out.status, kDecrypted);
    EXPECT_EQ(out.plaintext, kPlaintext);
    EXPECT_FALSE(out.filename_written);
}

// The message of signed-only.asc without its compression: a one-pass signature, the literal
// data and the signature by tsk-signers.clear, each packet a string of its own.
std::vector<std::string> signed_message_packets() {
    const std::vector<openpgp::Packet> compressed = message_packets(message_fixture("signed-only.asc"));
    EXPECT_EQ(compressed.size(), 1u);
    const std::vector<std::uint8_t>& body = compressed.at(0).body;
    const openpgp::ChunkedBody compressed_body(std::span<const std::uint8_t>(body).subspan(1));
    std::vector<std::uint8_t> plain;
    EXPECT_TRUE(openpgp::decompress(body.at(0), compressed_body, [&](std::span<const std::uint8_t> chunk) {
        plain.insert(plain.end(), chunk.begin(), chunk.end());
        return true;
    }));
    std::vector<std::string> out;
    openpgp::PacketReader reader(plain);
    for (std::size_t start = 0;; start = reader.offset()) {
        auto packet = reader.next_span();
        if (!packet.ok() || !packet->has_value()) break;
        out.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(start),
                         plain.begin() + static_cast<std::ptrdiff_t>(reader.offset()));
    }
    EXPECT_EQ(out.size(), 3u);
    return out;
}

// A copy of the version 4 signature packet `packet` whose unhashed subpacket area is grown to
// 65,535 octets by a subpacket of a private type: still a signature over the same data.
std::string with_oversized_subpacket_area(const std::string& packet) {
    const std::vector<std::uint8_t> bytes = to_bytes(packet);
    openpgp::PacketReader reader(bytes);
    auto read = reader.next();
    EXPECT_TRUE(read.ok() && read->has_value());
    const std::vector<std::uint8_t>& body = (*read)->body;
    const std::size_t hashed_end = 6 + (std::size_t{body.at(4)} << 8 | body.at(5));
    const std::size_t unhashed_size = std::size_t{body.at(hashed_end)} << 8 | body.at(hashed_end + 1);
    const std::size_t pad = 0xFFFF - unhashed_size;  // header (5 octets), type, data
    std::vector<std::uint8_t> grown(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(hashed_end));
    grown.insert(grown.end(), {0xFF, 0xFF});
    grown.insert(grown.end(), body.begin() + static_cast<std::ptrdiff_t>(hashed_end + 2),
                 body.begin() + static_cast<std::ptrdiff_t>(hashed_end + 2 + unhashed_size));
    const std::size_t length = pad - 5;
    grown.insert(grown.end(), {0xFF, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 100});
    grown.insert(grown.end(), length - 1, 0);
    grown.insert(grown.end(), body.begin() + static_cast<std::ptrdiff_t>(hashed_end + 2 + unhashed_size), body.end());
    std::vector<std::uint8_t> out;
    openpgp::write_packet(out, openpgp::tag::kSignature, grown);
    return {out.begin(), out.end()};
}

// What the encryption container holds must be exactly one OpenPGP message, read to its end:
// data around a message, or a literal length that claims more than there is, is refused and
// nothing of it handed out, never partly verified. An oversized signature is one malformed
// signature among others.
TEST_F(Decrypt, ContainerHoldsExactlyOneMessage) {
    store_all({kSigners});
    const std::vector<std::string> signed_packets = signed_message_packets();
    const std::string signed_message = signed_packets[0] + signed_packets[1] + signed_packets[2];
    const std::string literal = literal_packet("", "trailing");
    // A literal data packet whose length says 4 GiB, followed by 3,042 octets of its body.
    const std::string cut_short = std::string("\xCB\xFF\xFF\xFF\xFF\xFF" "b\0\0\0\0\0", 12) + std::string(3036, 'c');
    // Signed twice by the same key, the outer signature (after the inner one) with an oversized
    // subpacket area: the inner signature is good.
    std::string outer_one_pass = signed_packets[0];
    outer_one_pass.back() = '\0';  // another one-pass signature follows
    const std::string signed_twice = outer_one_pass + signed_message + with_oversized_subpacket_area(signed_packets[2]);
    const std::string malformed_cause = "pgp_decrypt_and_verify: -> error: Unknown error: read_to_end\n"
                                        "  because: Malformed message\n  because: ";
    const struct {
        const char* seed;
        std::string contents;
        std::int32_t status;
        std::string in_stderr;
    } rows[] = {
        {"inner-signed", signed_message, kDecryptedAndVerified, " Helper::check: Good signature (4408) from "},
        {"inner-literal-then-signed", literal + signed_message, kUnknownError,
         malformed_cause + "a one-pass signature packet after the end of the message\n"},
        {"inner-signed-then-literal", signed_message + literal, kUnknownError,
         malformed_cause + "a literal data packet after the end of the message\n"},
        {"inner-literal-then-compressed", literal + dearmored(message_fixture("signed-only.asc")), kUnknownError,
         malformed_cause + "a compressed data packet after the end of the message\n"},
        {"inner-literal-length-beyond", cut_short, kUnknownError, malformed_cause + "literal data packet: Unexpected EOF: packet body\n"},
        {"inner-oversized-signature", signed_twice, kDecryptedAndVerified,
         " Helper::check: Malformed signature (4408) allegedly from 92CC5223CA8C89A4: subpacket area of 65535 "
         "octets, more than 10000\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seed);
        const std::string message =
            rnp_message_around(fixture_cert(kSigners), keys(kSigners).subkeys.back(), row.contents);
        write_seed(row.seed, message);
        std::string err;
        const Decrypted out = decrypt_captured(message, err);
        EXPECT_EQ(out.status, row.status) << err;
        EXPECT_THAT(err, HasSubstr(row.in_stderr));
        if (row.status == kUnknownError) {
            expect_failure_outputs(out);
            continue;
        }
        EXPECT_EQ(out.plaintext, kPlaintext);
        EXPECT_EQ(out.keylist, fprs({kSigners, kSigners}));
        EXPECT_EQ(out.filename, "plain.txt");
    }
}

// A hidden recipient is searched among the stored secret keys in the order the store yields
// them (the order they were stored in).
TEST_F(Decrypt, HiddenRecipientSearchesTheSecretKeys) {
    store_all({kUnusable, kSigners});
    std::string err;
    const Decrypted out = decrypt_captured(message_fixture("hidden-recipient.asc"), err);
    EXPECT_EQ(out.status, kDecrypted) << err;
    EXPECT_EQ(out.keylist, fprs({"", kSigners})) << "the certificate whose key decrypted, only";
    const std::size_t failed = err.find(" Helper::decrypt: Failed to decrypt PKESK for " + keys(kUnusable).subkeys.back());
    const std::size_t found = err.find(" Helper::decrypt: wildcard recipient appears to be " + keys(kSigners).subkeys.back());
    EXPECT_NE(failed, std::string::npos) << err;
    EXPECT_NE(found, std::string::npos) << err;
    EXPECT_LT(failed, found) << "the first stored certificate first";
    EXPECT_THAT(err, Not(HasSubstr("Considering PKESK")));
}

TEST_F(Decrypt, HiddenRecipientKeysNeedTheirPassphrase) {
    store_all({kCv25519});
    EXPECT_EQ(decrypt(message_fixture("hidden-recipient.asc")).status, kPassphraseRequired);
    use_passphrase(kFixturePassphrase);
    std::string err;
    const Decrypted out = decrypt_captured(message_fixture("hidden-recipient.asc"), err);
    EXPECT_EQ(out.status, kDecryptNoKey);
    EXPECT_THAT(err, HasSubstr(" Helper::decrypt: Failed to decrypt PKESK for " + keys(kCv25519).subkeys.back()));
    EXPECT_THAT(err, HasSubstr(no_key_because("No key")));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The binary message `binary` with its first packet (a PKESK) there `copies` times.
std::string with_first_packet_copies(const std::string& binary, std::size_t copies) {
    const std::vector<std::uint8_t> bytes = to_bytes(binary);
    openpgp::PacketReader reader(bytes);
    EXPECT_TRUE(reader.next_span().ok());
    std::string out;
    for (std::size_t i = 0; i < copies; ++i) out += binary.substr(0, reader.offset());
    return out + binary.substr(reader.offset());
}

// Each stored secret key is unlocked once per call, however many PKESKs it is tried on: 200
// hidden recipients addressed to someone else cost one unlocking (and 100 tries of one key, all
// that a call makes).
TEST_F(Decrypt, HiddenRecipientsUnlockEachKeyOnce) {
    store_all({kCv25519});  // protected; a Cv25519 key like the hidden recipient's
    const std::string message = with_first_packet_copies(dearmored(message_fixture("hidden-recipient.asc")), 200);
    const std::string subkey = keys(kCv25519).subkeys.back();
    const struct {
        const char* passphrase;
        std::int32_t status;
        std::string once;  // written once per unlocking
    } rows[] = {
        {nullptr, kPassphraseRequired, "Can't decrypt " + subkey + ": no password configured\n"},
        {"wrong", kWrongPassphrase, "Error: Bad password: Decrypting secret key material for " + subkey + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        use_passphrase(row.passphrase ? std::optional<std::string>(row.passphrase) : std::nullopt);
        std::string err;
        EXPECT_EQ(decrypt_captured(message, err).status, row.status);
        EXPECT_EQ(count_of(err, row.once), 1u);
    }
    use_passphrase(kFixturePassphrase);
    std::string err;
    const Decrypted out = decrypt_captured(message, err);
    EXPECT_EQ(out.status, kDecryptNoKey) << err;
    EXPECT_EQ(count_of(err, " Helper::decrypt: Failed to decrypt PKESK for " + subkey + "\n"), 100u);
    EXPECT_EQ(count_of(err, "Not trying the remaining PKESKs: 100 private-key operations done\n"), 1u);
    EXPECT_THAT(err, HasSubstr(no_key_because("No key")));
}

// A hidden recipient's ECDH packet is tried only with keys of its curve: a P-256 packet never
// unlocks or tries the stored P-384 and P-521 keys.
TEST_F(Decrypt, HiddenRecipientKeysOfTheSameCurveOnly) {
    store_all({"tsk-nistp384", "tsk-nistp521"});
    keys_of_public(kNistp256);
    const std::string hidden = changed_message_to(keys(kNistp256).primary, true);
    std::string err;
    EXPECT_EQ(decrypt_captured(hidden, err).status, kDecryptNoKey) << err;
    EXPECT_THAT(err, Not(HasSubstr("no password configured")));
    EXPECT_THAT(err, Not(HasSubstr("Failed to decrypt PKESK for")));

    store_all({kNistp256});
    use_passphrase(kFixturePassphrase);
    const Decrypted out = decrypt_captured(hidden, err);
    EXPECT_EQ(out.status, kDecrypted) << err;
    EXPECT_EQ(out.plaintext, "text");
    EXPECT_THAT(err, HasSubstr("wildcard recipient appears to be " + keys(kNistp256).subkeys.back()));
    EXPECT_THAT(err, Not(HasSubstr("Failed to decrypt PKESK for")));
}

// A PKESK whose ECDH point is not on the curve of the stored key it names is never handed to
// RNP with that key: the key is not unlocked, and nothing is tried (RNP would leak on it).
TEST_F(Decrypt, EcdhPointOffTheCurveIsNotTried) {
    store_all({kNistp256});  // protected; no passphrase configured
    std::string err;
    const Written sound = encrypt({keys(kNistp256).primary}, "text", false);
    EXPECT_EQ(decrypt_captured(sound.text, err).status, kPassphraseRequired) << "the key is tried on a sound one";
    // Binary, and armored large enough to be decoded while RNP reads it.
    for (const std::string& damaged : {changed_message_to(keys(kNistp256).primary, false),
                                       armored_message(changed_message_to(keys(kNistp256).primary, false,
                                                                          std::string(100000, 'x')))}) {
        SCOPED_TRACE(damaged.size());
        const Decrypted out = decrypt_captured(damaged, err);
        EXPECT_EQ(out.status, kDecryptNoKey) << err;
        EXPECT_THAT(err, Not(HasSubstr("no password configured")));
        EXPECT_THAT(err, HasSubstr(" Helper::decrypt: Considering PKESK for " + keys(kNistp256).subkey_ids.back()));
        EXPECT_THAT(err, HasSubstr(no_key_because("No key")));
    }
}

// Nothing of a message whose integrity check fails is handed out.
TEST_F(Decrypt, TamperedCiphertext) {
    store_all({kSigners});
    const std::string binary = dearmored(message_fixture("signed-encrypted.asc"));
    const std::vector<openpgp::Packet> packets = message_packets(message_fixture("signed-encrypted.asc"));
    ASSERT_EQ(packets.back().tag, openpgp::tag::kSeipd);
    const std::size_t data_start = binary.size() - packets.back().body.size();
    // The version octet and the 18-octet random prefix come first: change octets after them.
    for (std::size_t offset : {data_start + 30, binary.size() / 2 + data_start / 2, binary.size() - 1}) {
        SCOPED_TRACE(offset);
        std::string tampered = binary;
        tampered[offset] = static_cast<char>(tampered[offset] ^ 0x01);
        std::string err;
        const Decrypted out = decrypt_captured(armored_message(tampered), err);
        EXPECT_EQ(out.status, kUnknownError) << err;
        expect_failure_outputs(out);
        EXPECT_THAT(err, ContainsRegex("\nError: [^\n]+: read_to_end\n"));
        EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Unknown error: read_to_end\n  because: "));
    }
}

TEST_F(Decrypt, WhatIsNoMessage) {
    store_all({kSigners});
    const std::string binary = dearmored(message_fixture("encrypted.asc"));
    std::string bad_checksum = message_fixture("encrypted.asc");
    bad_checksum.replace(bad_checksum.find("\n=") + 2, 4, "AAAA");
    const struct {
        std::string message;
        std::int32_t status;
        std::string outcome;
    } rows[] = {
        {"", kDecryptNoKey, "Decrypted failed: no key\n  because: Bad format\n"},
        {"hello", kDecryptNoKey, "Decrypted failed: no key\n  because: Bad format\n"},
        {bad_checksum, kDecryptNoKey, "Decrypted failed: no key\n  because: Malformed armor\n  because: checksum mismatch"},
        {"-----BEGIN PGP MESSAGE-----\n\nAAA*\n-----END PGP MESSAGE-----\n", kDecryptNoKey,
         "Decrypted failed: no key\n  because: Malformed armor"},
        {binary.substr(0, 20), kDecryptNoKey, "Decrypted failed: no key\n  because: "},
        // The session key was decrypted; the data ends too early.
        {binary.substr(0, binary.size() - 10), kUnknownError, "Unknown error: read_to_end\n  because: "},
        // Not one message: refused before any key is unlocked.
        {binary + binary, kDecryptNoKey, "Decrypted failed: no key\n  because: Data after the encrypted message\n"},
        {armored_message(binary + "\xCB\x07" "b\0\0\0\0\0x"), kDecryptNoKey,
         "Decrypted failed: no key\n  because: Data after the encrypted message\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message.size());
        std::string err;
        const Decrypted out = decrypt_captured(row.message, err);
        EXPECT_EQ(out.status, row.status) << err;
        expect_failure_outputs(out);
        EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: " + row.outcome));
    }
}

// A large armored message is decoded as RNP reads it: its armor is still checked to the end,
// and a fault anywhere in it means there is no message, whatever RNP made of the part before.
TEST_F(Decrypt, LargeArmoredMessages) {
    store_all({kSigners});
    const std::string text(300000, 'z');
    const Written message = encrypt({keys(kSigners).primary}, text, true);
    ASSERT_EQ(message.status, 0);
    const std::string& good = message.text;
    std::string bad_checksum = good;
    const std::size_t crc = bad_checksum.rfind("\n=") + 2;
    bad_checksum[crc] = bad_checksum[crc] == 'A' ? 'B' : 'A';
    std::string bad_digit = good;
    bad_digit[good.size() / 2] = '*';
    std::string binary = dearmored(good);
    const openpgp::MessageScan scan = openpgp::scan_message(to_bytes(binary));
    ASSERT_EQ(scan.pkesks.size(), 1u);
    std::fill_n(binary.begin() + static_cast<std::ptrdiff_t>(scan.pkesks[0].key_id_offset), 8, '\0');
    const std::string hidden = armored_message(binary);

    const struct {
        std::string message;
        std::int32_t status;
        std::string outcome;
        const char* why;
    } rows[] = {
        {good, kDecryptedAndVerified, "Decrypted and verified message\n", "sound"},
        {hidden, kDecryptedAndVerified, "Decrypted and verified message\n", "a hidden recipient"},
        {bad_checksum, kDecryptNoKey, "Decrypted failed: no key\n  because: Malformed armor\n  because: checksum mismatch\n",
         "the checksum, known at the end"},
        {bad_digit, kDecryptNoKey, "Decrypted failed: no key\n  because: Malformed armor\n  because: invalid base64 character '*'\n",
         "a fault halfway"},
        {good.substr(0, good.find("-----END")), kDecryptNoKey,
         "Decrypted failed: no key\n  because: Malformed armor\n  because: no END line\n", "no END line"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::string err;
        const Decrypted out = decrypt_captured(row.message, err);
        EXPECT_EQ(out.status, row.status) << err;
        EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: " + row.outcome));
        if (row.status == kDecryptNoKey) {
            expect_failure_outputs(out);
        } else {
            EXPECT_EQ(out.plaintext, text);
            EXPECT_EQ(out.keylist, fprs({kSigners, kSigners}));
        }
    }
}

TEST_F(Decrypt, ArgumentChecksAndWhatTheyLeave) {
    store_all({kSigners});
    const std::string message = message_fixture("encrypted.asc");
    char untouched = 0;
    StringListItem untouched_list{};
    char dsig[] = "x";
    const struct {
        bool session, ctext, dsigtext, ptext, psize, keylist;
        const char* text;
        bool reset;  // *ptext and *psize were reset
    } rows[] = {
        {false, true, false, true, true, true, "session may not be NULL", false},
        {true, false, false, true, true, true, "ctext must not be NULL", false},
        {true, true, true, true, true, true, "detached signatures over encrypted data are not supported", false},
        {true, true, false, false, true, true, "ptextp must not be NULL", false},
        {true, true, false, true, false, true, "psizep must not be NULL", false},
        {true, true, false, true, true, false, "keylistp must not be NULL", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        char* ptext = &untouched;
        std::size_t psize = 7;
        StringListItem* keylist = &untouched_list;
        char* filename = &untouched;
        CaptureStderr();
        const std::int32_t status = pgp_decrypt_and_verify(
            row.session ? session.handle() : nullptr, row.ctext ? message.data() : nullptr, message.size(),
            row.dsigtext ? dsig : nullptr, 0, row.ptext ? &ptext : nullptr, row.psize ? &psize : nullptr,
            row.keylist ? &keylist : nullptr, &filename);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(status, kIllegalValue);
        EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Illegal value: " + std::string(row.text) + "\n"));
        if (row.ptext) {
            EXPECT_EQ(ptext, row.reset || !row.psize ? nullptr : &untouched);
        }
        if (row.psize) {
            EXPECT_EQ(psize, row.reset ? 0u : 7u);
        }
        EXPECT_EQ(keylist, &untouched_list);
        EXPECT_EQ(filename, &untouched);
    }
}

// The plaintext is made in engine memory: grown in blocks, every block it leaves wiped, handed
// over with a NUL, and wiped when it is not handed over.
TEST(PlaintextOutput, EngineMemoryGrownWipedAndHandedOver) {
    static std::vector<std::string> released;  // what each released block held
    static std::size_t allow = 0;               // the largest allocation the engine grants
    const Tavo::Pgp::EngineMemory mem{
        [](std::size_t size) -> void* { return size <= allow ? std::malloc(size) : nullptr; },
        [](void* block) {
            released.emplace_back(static_cast<const char*>(block), 4);
            std::free(block);
        }};
    allow = 1 << 20;
    {
        Tavo::Pgp::PlaintextOutput output(mem, 4, 1 << 20);
        for (std::string_view piece : {"abc", "defgh", "ij"}) ASSERT_TRUE(output.append(to_bytes(std::string(piece))));
        std::size_t size = 0;
        char* plaintext = output.release(size);
        ASSERT_NE(plaintext, nullptr);
        EXPECT_EQ(std::string(plaintext, size + 1), std::string("abcdefghij\0", 11));
        std::free(plaintext);
    }
    for (const std::string& block : released) EXPECT_EQ(block, std::string(4, '\0')) << "wiped before released";

    released.clear();
    {
        Tavo::Pgp::PlaintextOutput output(mem, 8, 1 << 20);
        ASSERT_TRUE(output.append(to_bytes("secret")));
    }
    ASSERT_EQ(released.size(), 1u) << "not handed over: released";
    EXPECT_EQ(released[0], std::string(4, '\0'));

    allow = 5;
    Tavo::Pgp::PlaintextOutput refused(mem, 8, 1 << 20);
    EXPECT_FALSE(refused.append(to_bytes("data")));
    EXPECT_EQ(refused.refused_size(), 8u);

    Tavo::Pgp::PlaintextOutput empty(mem, 100, 1 << 20);
    std::size_t size = 7;
    char* nothing = empty.release(size);
    ASSERT_NE(nothing, nullptr) << "an empty plaintext is one NUL";
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(*nothing, '\0');
    std::free(nothing);
}

// The data of a literal packet in partial lengths is gathered in order where it begins, without
// the lengths between its chunks and without a change outside the packet, then kept at the front
// of its buffer, and what it leaves is wiped. Each chunk moves over what lies in front of it, and
// the length after it is read only then.
TEST(PlaintextOutput, KeepsABodyInChunksAtTheFront) {
    const Tavo::Pgp::EngineMemory mem{[](std::size_t size) { return std::malloc(size); }, [](void* p) { std::free(p); }};
    Tavo::Pgp::PlaintextOutput output(mem, 64, 64);
    // Format 'b' and "abc" in a chunk of 4 octets, "de" in one of 2, "fg" in the last.
    ASSERT_TRUE(output.append(to_bytes("..\xCB\xE2" "babc" "\xE1" "de" "\x02" "fg" "..")));
    const std::span<const std::uint8_t> all = output.bytes();
    openpgp::PacketReader reader(all.subspan(2));
    std::optional<openpgp::ChunkedBody> body;
    ASSERT_TRUE(reader.next_body(body).ok());
    ASSERT_TRUE(body->take(1, nullptr));
    const std::span<const std::uint8_t> gathered = output.gather(*body);
    EXPECT_EQ(gathered.data(), all.data() + 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.data()), all.size()),
              "..\xCB\xE2" "b" "abcdefg" "fg" "..");
    output.keep(gathered);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(output.bytes().data()), output.bytes().size()), "abcdefg");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.data()) + 7, 9), std::string(9, '\0'));
}

// A plaintext may grow to its limit and not one octet further: the refused write leaves
// nothing buffered, wiped, and no block was ever larger than the limit and its NUL.
TEST(PlaintextOutput, RefusesToGrowPastItsLimit) {
    static std::vector<std::string> released;
    static std::size_t largest = 0;
    const Tavo::Pgp::EngineMemory mem{
        [](std::size_t size) -> void* {
            largest = std::max(largest, size);
            return std::malloc(size);
        },
        [](void* block) {
            released.emplace_back(static_cast<const char*>(block), 2);
            std::free(block);
        }};
    {
        Tavo::Pgp::PlaintextOutput output(mem, 2, 10);
        for (std::string_view piece : {"abc", "defg", "hij"}) ASSERT_TRUE(output.append(to_bytes(std::string(piece))));
        std::size_t size = 0;
        char* plaintext = output.release(size);
        ASSERT_NE(plaintext, nullptr) << "exactly the limit";
        EXPECT_EQ(std::string(plaintext, size), "abcdefghij");
        EXPECT_FALSE(output.too_large());
        std::free(plaintext);
    }
    released.clear();
    largest = 0;
    {
        const std::vector<std::uint8_t> piece(40000, 's');
        Tavo::Pgp::PlaintextOutput output(mem, 2, 100000);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(output.append(piece));
        EXPECT_TRUE(released.empty()) << "grown without copies";
        EXPECT_FALSE(output.append(piece));
        EXPECT_TRUE(output.too_large());
        EXPECT_EQ(output.refused_size(), 0u) << "not a want of engine memory";
        ASSERT_FALSE(released.empty()) << "released at once";
        for (const std::string& block : released) EXPECT_EQ(block, std::string(2, '\0')) << "wiped";
        std::size_t size = 7;
        EXPECT_EQ(output.release(size), nullptr) << "nothing of it is handed out";
    }
    EXPECT_LE(largest, 100001u);
}

TEST(PlaintextOutput, LimitIs256MiBOr64TimesTheMessage) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        std::size_t message, limit;
    } rows[] = {
        {0, 256 * kMiB},
        {4 * kMiB, 256 * kMiB},
        {5 * kMiB, 320 * kMiB},
        {std::numeric_limits<std::size_t>::max() / 2, std::numeric_limits<std::size_t>::max()},
    };
    for (const auto& row : rows) EXPECT_EQ(Tavo::Pgp::plaintext_limit(row.message), row.limit) << row.message;
}

// Compressed plaintexts made by gpg far beyond 64 times their messages: 20 MiB decrypts, 300 MiB
// of zeros is refused once it passes 256 MiB, without handing anything out.
TEST_F(Decrypt, PlaintextLimit) {
    store_all({kSigners});
    std::string err;
    const Decrypted lines = decrypt_captured(message_fixture("compressed-lines.asc"), err);
    EXPECT_EQ(lines.status, kDecrypted) << err;
    ASSERT_TRUE(lines.plaintext.has_value());
    EXPECT_EQ(lines.plaintext->size(), 20u << 20);
    EXPECT_EQ(lines.plaintext->substr(0, 26), "Fixture line\nFixture line\n");

    const Decrypted zeros = decrypt_captured(message_fixture("compressed-zeros.asc"), err);
    EXPECT_EQ(zeros.status, kUnknownError) << err;
    expect_failure_outputs(zeros);
    EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Unknown error: read_to_end\n"
                               "  because: Plaintext larger than 268435456 octets, 256 MiB or 64 times the "
                               "message's size\n"));
}

}  // namespace
