// pgp_decrypt_and_verify over gpg-made messages changed by hand: what a changed encryption
// container, or packets where an encrypted message has none, is answered with. The answers must
// tell nothing of the plaintext: neither the status, the cause and the record on standard error,
// nor the work done (counted here as the engine allocations that can hold the container's
// plaintext) may depend on whether the first block's last two octets repeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <botan/cipher_mode.h>
#include <botan/hash.h>

#include "engine_harness.hh"
#include "engine_status.hh"
#include "message_harness.hh"
#include "openpgp/algorithms.hh"
#include "openpgp/encrypted_data.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"
#include "openpgp/session_key.hh"
#include "ops/secret_keys.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

const std::string kPlaintext = "Fixture message\n";  // of every gpg-made message
constexpr const char* kSigners = "tsk-signers.clear";  // unprotected; the recipient of the messages used
constexpr const char* kCv25519 = "tsk-cv25519";        // protected with kFixturePassphrase
constexpr std::size_t kMdcSize = 22;                   // the code packet: header and SHA-1 digest

// Sizes of the engine's allocations since the last clear.
std::vector<std::size_t> engine_allocations;
void* counting_alloc(std::size_t size) {
    engine_allocations.push_back(size);
    return std::malloc(size);
}

// A SEIPD body whose first block does not end in the repetition of its last two octets, over
// the plaintext of `body` with its modification detection code made anew: a sound container
// that fails only the quick check.
std::string without_repeated_octets(const openpgp::SessionKey& key, const std::string& body) {
    std::string plain = cfb(key, body.substr(1), Botan::DECRYPTION);
    const std::size_t bs = block_size(key);
    plain[bs] = static_cast<char>(plain[bs - 2] ^ 0x5A);
    plain[bs + 1] = static_cast<char>(plain[bs - 1] ^ 0xA5);
    const std::size_t hashed = plain.size() - 20;
    const Botan::secure_vector<std::uint8_t> digest =
        Botan::HashFunction::create_or_throw("SHA-1")->process(reinterpret_cast<const std::uint8_t*>(plain.data()), hashed);
    plain.replace(hashed, 20, std::string(digest.begin(), digest.end()));
    return body.substr(0, 1) + cfb(key, plain, Botan::ENCRYPTION);
}

// The splice of a decryption oracle: the encrypted octets of `body` (after `skip` octets of
// version) replaced by the ciphertext block `block`, two octets X and the rest of the
// ciphertext as filler. With the session key, X is chosen so that the quick check passes, or
// so that it fails.
std::string spliced(const openpgp::SessionKey& key, const std::string& body, std::size_t skip, std::size_t block,
                    bool passes) {
    const std::size_t bs = block_size(key);
    const std::string encrypted = body.substr(skip);
    std::string out = encrypted.substr(block * bs, bs) + std::string(2, '\0') + encrypted.substr(bs + 2);
    const std::string plain = cfb(key, out.substr(0, bs + 2), Botan::DECRYPTION);
    for (std::size_t i = 0; i < 2; ++i) {
        out[bs + i] = static_cast<char>(plain[bs + i] ^ plain[bs - 2 + i] ^ (passes ? 0 : 0x01));
    }
    return body.substr(0, skip) + out;
}

std::string flipped(std::string text, std::size_t offset) {
    text.at(offset) = static_cast<char>(text.at(offset) ^ 0x01);
    return text;
}

// The diagnostic record on standard error: from "Error: " up to its closing empty line.
std::optional<std::string> error_record(const std::string& err) {
    const std::size_t start = err.find("\nError: ");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = err.find("\n\n", start + 1);
    return err.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

class DecryptIntegrity : public MessageTest {
protected:
    // The session attached as the engine attaches it, with allocations counted.
    void SetUp() override {
        InitArgs args;
        args.session = session.handle();
        const std::string directory = dir.str();
        args.directory = directory.c_str();
        args.allocator.alloc = &counting_alloc;
        ASSERT_EQ(call_pgp_init(args), 0);
    }

    // Decrypts with stderr captured into `err`; `decryptions` counts the engine allocations
    // that fit the plaintext of the message's container (and its NUL), but not twice over.
    Decrypted decrypt_counted(const std::string& message, std::string& err, std::size_t& decryptions) {
        const std::size_t size = split(message).body.size() - 1;
        engine_allocations.clear();
        CaptureStderr();
        Decrypted out = decrypt(message);
        err = GetCapturedStderr();
        decryptions = 0;
        for (std::size_t allocated : engine_allocations) decryptions += allocated >= size && allocated < 2 * size ? 1 : 0;
        return out;
    }
};

// Every change to a container behind the real session-key packet gets one answer: the
// integrity check's failure, through the same record, after one decryption of the whole
// container. Among the changes are the splices of a decryption oracle (a ciphertext block, then
// two octets that make the first block's last two octets repeat, or not) and changes to each
// prefix octet, to the block after it and to the modification detection code. A container
// without that code is refused with one answer, without being decrypted. A hidden recipient's
// candidate that fails is traced.
TEST_F(DecryptIntegrity, ChangedContainersGetOneAnswer) {
    const FixtureKeys signers = store_fixture(kSigners);
    const openpgp::Cert cert = fixture_cert(kSigners);
    const std::string binary = dearmored(message_fixture("signed-encrypted.asc"));
    const SplitMessage message = split(binary);
    ASSERT_EQ(message.tag, openpgp::tag::kSeipd);
    const openpgp::Key& encryption_key = cert.subkeys.back().key;
    const openpgp::SessionKey key = session_key_of(binary, encryption_key);
    const std::string hidden_binary = dearmored(message_fixture("hidden-recipient.asc"));
    const SplitMessage hidden = split(hidden_binary);
    const openpgp::SessionKey hidden_key = session_key_of(hidden_binary, encryption_key);
    const std::size_t bs = block_size(key);

    struct Row {
        std::string seed;  // of the decryption fuzzer, or empty
        std::string message;
        bool hidden;
    };
    std::vector<Row> seipd;
    for (std::size_t block : {std::size_t{1}, std::size_t{3}}) {
        for (bool passes : {true, false}) {
            const std::string seed = block == 1 ? std::string("splice-") + (passes ? "repeats" : "differs") : "";
            seipd.push_back({seed, message.joined(message.tag, spliced(key, message.body, 1, block, passes)), false});
            // The real packet twice: one session key, decrypted once.
            seipd.push_back({"", message.head + message.joined(message.tag, spliced(key, message.body, 1, block, passes)), false});
            seipd.push_back({"", hidden.joined(hidden.tag, spliced(hidden_key, hidden.body, 1, block, passes)), true});
        }
    }
    for (std::size_t offset = 1; offset <= 1 + 2 * bs + 2; ++offset) {
        seipd.push_back({"", message.joined(message.tag, flipped(message.body, offset)), false});
    }
    for (std::size_t from_end : {kMdcSize, kMdcSize - 1, std::size_t{20}, std::size_t{1}}) {
        seipd.push_back({"", message.joined(message.tag, flipped(message.body, message.body.size() - from_end)), false});
    }
    // The container's encrypted octets as a container without a modification detection code.
    const std::string sed = message.body.substr(1);
    const std::vector<Row> sed_rows = {
        {"", message.joined(openpgp::tag::kSymmetricData, sed), false},
        {"no-mdc-differs", message.joined(openpgp::tag::kSymmetricData, flipped(sed, bs)), false},
        {"", message.joined(openpgp::tag::kSymmetricData, spliced(key, sed, 0, 2, true)), false},
        {"", message.joined(openpgp::tag::kSymmetricData, spliced(key, sed, 0, 2, false)), false},
    };

    const struct {
        const std::vector<Row>& rows;
        const char* cause;
        std::size_t decryptions;
    } groups[] = {
        {seipd, "Modification detection code does not match", 1},
        {sed_rows, "Message is not integrity protected", 0},
    };
    for (const auto& group : groups) {
        std::optional<std::optional<std::string>> first_record;
        for (std::size_t i = 0; i < group.rows.size(); ++i) {
            const Row& row = group.rows[i];
            SCOPED_TRACE(std::string(group.cause) + ", row " + std::to_string(i) + " " + row.seed);
            if (!row.seed.empty()) write_seed(row.seed, row.message);
            std::string err;
            std::size_t decryptions = 0;
            const Decrypted out = decrypt_counted(row.message, err, decryptions);
            EXPECT_EQ(out.status, kUnknownError) << err;
            EXPECT_FALSE(out.plaintext.has_value());
            EXPECT_FALSE(out.keylist_written);
            EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Unknown error: read_to_end\n  because: " +
                                       std::string(group.cause) + "\n"));
            EXPECT_EQ(decryptions, group.decryptions);
            const std::optional<std::string> record = error_record(err);
            if (!first_record) first_record = record;
            EXPECT_EQ(record, *first_record) << "the same record for every change, or none for all";
            if (row.hidden) {
                EXPECT_THAT(err, HasSubstr(" Helper::decrypt: Failed to decrypt message using ESK decrypted by " +
                                           signers.subkeys.back() + "\n"));
            }
        }
    }
}

// The first block's last two octets need not repeat: a container whose modification detection
// code holds decrypts, to a named recipient and to a hidden one.
TEST_F(DecryptIntegrity, RepeatedOctetsAreNotAsked) {
    store_fixture(kSigners);
    const openpgp::Cert cert = fixture_cert(kSigners);
    const struct {
        const char* fixture;
        const char* seed;
        std::int32_t status;
    } rows[] = {
        {"signed-encrypted.asc", "prefix-differs-sound", kDecryptedAndVerified},
        {"hidden-recipient.asc", "hidden-prefix-differs-sound", kDecrypted},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        const std::string binary = dearmored(message_fixture(row.fixture));
        const SplitMessage message = split(binary);
        const openpgp::SessionKey key = session_key_of(binary, cert.subkeys.back().key);
        const std::string changed = message.joined(message.tag, without_repeated_octets(key, message.body));
        write_seed(row.seed, changed);
        std::string err;
        std::size_t decryptions = 0;
        const Decrypted out = decrypt_counted(changed, err, decryptions);
        EXPECT_EQ(out.status, row.status) << err;
        EXPECT_EQ(out.plaintext, kPlaintext);
        EXPECT_EQ(decryptions, 1u);
    }
}

// Session-key packets taken from other messages to the same key, in front of the real one: each
// yields a session key that passes its packet's checks. The first decides, so forged packets do
// not buy one decryption of the container each.
TEST_F(DecryptIntegrity, OnlyTheFirstSessionKeyIsTried) {
    const FixtureKeys signers = store_fixture(kSigners);
    const SplitMessage message = split(dearmored(message_fixture("signed-encrypted.asc")));
    std::string foreign;
    for (int i = 0; i < 8; ++i) {
        const Written other = encrypt({signers.primary}, "another text", false);
        ASSERT_EQ(other.status, 0);
        foreign += split(dearmored(other.text)).head;
    }
    const std::string forged = foreign + message.joined();
    std::string err;
    std::size_t decryptions = 0;
    const Decrypted out = decrypt_counted(forged, err, decryptions);
    EXPECT_EQ(out.status, kUnknownError) << err;
    EXPECT_FALSE(out.plaintext.has_value());
    EXPECT_THAT(err, HasSubstr("because: Modification detection code does not match\n"));
    EXPECT_EQ(decryptions, 1u);
}

// An encrypted message is its session-key packets (PKESKs and SKESKs, and the marker packets
// RFC 4880 says to ignore) and its container. Anything else in front of the container, before
// the session-key packets or between them and the container, is refused before any key is
// unlocked, as data after the container is.
TEST_F(DecryptIntegrity, PacketsBeforeTheContainerAreRefused) {
    store_fixture(kCv25519);
    use_passphrase(kFixturePassphrase);
    const SplitMessage message = split(dearmored(message_fixture("protected-recipient.asc")));
    const std::string literal = packet(openpgp::tag::kLiteralData, std::string("b\0\0\0\0\0data", 10));
    // gpg writes its compressed packet to the end of the input: here it gets a length.
    const std::vector<openpgp::Packet> signed_only = message_packets(message_fixture("signed-only.asc"));
    ASSERT_EQ(signed_only.front().tag, openpgp::tag::kCompressedData);
    const std::string compressed = packet(openpgp::tag::kCompressedData, to_text(signed_only.front().body));
    const std::string user_id = packet(openpgp::tag::kUserId, "Some One <some@example.org>");
    const std::string certificate = dearmored(fixture_bytes("rsa3072.asc"));
    const std::string marker = packet(openpgp::tag::kMarker, "PGP");
    const std::vector<openpgp::Packet> symmetric = message_packets(message_fixture("symmetric.asc"));
    ASSERT_EQ(symmetric.front().tag, openpgp::tag::kSkesk);
    const std::string skesk = packet(openpgp::tag::kSkesk, to_text(symmetric.front().body));
    const std::string container = message.joined().substr(message.head.size());

    const struct {
        const char* seed;
        std::string message;
        bool refused;
    } rows[] = {
        {"", literal + message.head + container, true},
        {"literal-before-container", message.head + literal + container, true},
        {"", message.head + compressed + container, true},
        {"", user_id + message.head + container, true},
        {"", message.head + certificate + container, true},
        {"", marker + message.head + marker + container, false},
        {"", message.head + skesk + container, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message.size());
        if (*row.seed != '\0') write_seed(row.seed, row.message);
        std::string err;
        std::size_t decryptions = 0;
        const Decrypted out = decrypt_counted(row.message, err, decryptions);
        if (!row.refused) {
            EXPECT_EQ(out.status, kDecrypted) << err;
            EXPECT_EQ(out.plaintext, kPlaintext);
            continue;
        }
        EXPECT_EQ(out.status, kDecryptNoKey) << err;
        EXPECT_FALSE(out.plaintext.has_value());
        EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Decrypted failed: no key\n"
                                   "  because: Data before the encrypted data\n"));
        EXPECT_THAT(err, Not(HasSubstr("Helper::decrypt")));
        EXPECT_THAT(err, Not(HasSubstr("_pgp_get_decrypted_key")));
        EXPECT_EQ(decryptions, 0u);
    }
}

}  // namespace
