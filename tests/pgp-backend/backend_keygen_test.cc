// _pgp_generate_keypair and pgp_generate_keypair: the keys and the user ID they make, the
// passphrase rules, and failures that leave keys.db and the identity as they were. What gpg
// makes of the keys of every suite is backend_key_lifecycle_gpg_test's subject; here only the
// quick suites are generated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

const std::vector<std::uint8_t> kEd25519Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
const std::vector<std::uint8_t> kCv25519Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
const std::vector<std::uint8_t> kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

class KeyGeneration : public KeyLifecycleTest {
protected:
    void SetUp() override {
        KeyLifecycleTest::SetUp();
        session.cipher_suite = Tavo::Pgp::cipher_suite::kCv25519;
    }
    std::vector<std::string> user_ids(const std::string& fpr) {
        std::vector<std::string> out;
        for (const auto& uid : stored_cert(fpr).user_ids) out.push_back(uid.text());
        return out;
    }
};

TEST_F(KeyGeneration, CertifyOnlyPrimaryWithSigningAndEncryptionSubkeys) {
    CaptureStderr();
    const Generated made = generate({}, kDay);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(made.status, 0) << err;
    ASSERT_EQ(made.fpr.size(), 40u);

    const openpgp::Cert cert = stored_cert(made.fpr);
    EXPECT_EQ(cert.fingerprint_hex(), made.fpr);
    auto valid = openpgp::ValidCert::make(cert, kDay);
    ASSERT_TRUE(valid.ok());
    const auto& keys = valid->keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].flags, 0x01);
    EXPECT_EQ(keys[0].expiration, kCertificateLifetime) << "1092 days for the certificate";
    EXPECT_EQ(keys[1].flags, 0x02);
    EXPECT_EQ(keys[1].expiration.value_or(0), 0u) << "no expiration of its own";
    EXPECT_EQ(keys[2].flags, 0x0C);
    EXPECT_EQ(keys[2].expiration.value_or(0), 0u) << "no expiration of its own";
    for (const auto& key : keys) {
        EXPECT_EQ(key.key->creation_time, kDay) << "1970-01-02 00:00:00 UTC";
        EXPECT_EQ(key.key->secret_state, openpgp::SecretState::Unprotected);
    }
    EXPECT_EQ(user_ids(made.fpr), (std::vector<std::string>{"Alice Example <alice@example.org>"}));

    std::time_t created = 0;
    EXPECT_EQ(pgp_key_created(session.handle(), made.fpr.c_str(), &created), 0);
    EXPECT_EQ(created, kDay);
    EXPECT_EQ(find("alice@example.org", true), std::vector<std::string>{made.fpr}) << "stored with its secret keys";

    EXPECT_THAT(err, HasSubstr("_pgp_generate_keypair: entered\n"
                               "_pgp_generate_keypair: identity: TavoIdentity { address: \"alice@example.org\", "
                               "fingerprint: \"0000 old fingerprint\", username: \"Alice Example\" }\n"
                               "_pgp_generate_keypair: password protected: no\n"
                               "_pgp_generate_keypair: identity.address: alice@example.org\n"
                               "_pgp_generate_keypair: identity.username: \"Alice Example\"\n"));
    EXPECT_THAT(err, HasSubstr("\n_pgp_generate_keypair: -> success\n"));
}

TEST_F(KeyGeneration, WithoutCreationTimeTheKeysAreMadeNow) {
    TavoIdentity identity{};
    identity.address = const_cast<char*>("now@example.org");
    const std::int64_t before = seconds_now();
    ASSERT_EQ(pgp_generate_keypair(session.handle(), &identity), 0);
    const std::int64_t after = seconds_now();
    const std::string fpr = identity.fpr;
    std::free(identity.fpr);
    std::time_t created = 0;
    EXPECT_EQ(pgp_key_created(session.handle(), fpr.c_str(), &created), 0);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_FALSE(expired(fpr, after));
}

// Suites that have no keys of their own (8, and values the backend never stores) give
// Curve25519 keys, as suite 1 does.
TEST_F(KeyGeneration, SuiteDecidesTheAlgorithms) {
    struct Case {
        Tavo::Pgp::TavoCipherSuite suite;
        std::uint8_t signing_algorithm;
        std::vector<std::uint8_t> signing_oid;
        std::vector<std::uint8_t> encryption_oid;
    };
    const Case cases[] = {
        {1, 22, kEd25519Oid, kCv25519Oid},
        {8, 22, kEd25519Oid, kCv25519Oid},
        {99, 22, kEd25519Oid, kCv25519Oid},
        {-1, 22, kEd25519Oid, kCv25519Oid},
        {2, 19, kP256Oid, kP256Oid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        session.cipher_suite = c.suite;
        const Generated made = generate({.address = "suite" + std::to_string(c.suite) + "@example.org"});
        ASSERT_EQ(made.status, 0);
        const openpgp::Cert cert = stored_cert(made.fpr);
        ASSERT_EQ(cert.subkeys.size(), 2u);
        for (const openpgp::Key* key : {&cert.primary, &cert.subkeys[0].key}) {
            EXPECT_EQ(key->algorithm, c.signing_algorithm);
            EXPECT_EQ(key->fields.curve_oid, c.signing_oid);
        }
        EXPECT_EQ(cert.subkeys[1].key.algorithm, 18) << "ECDH";
        EXPECT_EQ(cert.subkeys[1].key.fields.curve_oid, c.encryption_oid);
    }
}

// The user ID: the name and the address in angle brackets; a name the user-ID constructor
// refuses is tried again with brackets for parentheses, then with every character but ASCII
// letters and digits made '_'. Quotes, backslashes and non-ASCII text reach the user ID as they
// are: the request to RNP escapes them.
TEST_F(KeyGeneration, UserIdFromNameAndAddress) {
    struct Case {
        std::optional<std::string> username;
        std::string address;
        std::string user_id;
        // The names of the trace lines "Invalid username, trying '…'", control characters escaped.
        std::vector<std::string> retries;
    };
    const Case cases[] = {
        {std::nullopt, "alice@example.org", "<alice@example.org>", {}},
        {"alice@example.org", "alice@example.org", "<alice@example.org>", {}},
        {"", "alice@example.org", "<alice@example.org>", {}},
        {"Alice (work)", "alice@example.org", "Alice [work] <alice@example.org>", {"Alice [work]"}},
        {"Bob <b@x>", "bob@example.org", "Bob__b_x_ <bob@example.org>", {"Bob <b@x>", "Bob__b_x_"}},
        {"J\xC3\xBCrgen <\xC3\x9C>", "j@example.org", "J_rgen____ <j@example.org>",
         {"J\xC3\xBCrgen <\xC3\x9C>", "J_rgen____"}},
        {"Tab\tName", "tab@example.org", "Tab_Name <tab@example.org>", {"Tab\\tName", "Tab_Name"}},
        {"Two\nLines", "two@example.org", "Two_Lines <two@example.org>", {"Two\\nLines", "Two_Lines"}},
        {"C1 \xC2\x85 control", "c1@example.org", "C1___control <c1@example.org>",
         {"C1 \\u0085 control", "C1___control"}},
        {"Ann \"Q\" \\ Bee", "ann@example.org", "Ann \"Q\" \\ Bee <ann@example.org>", {}},
        {"J\xC3\xBCrgen M\xC3\xBCller", "jm@example.org", "J\xC3\xBCrgen M\xC3\xBCller <jm@example.org>", {}},
        {"x\",\"usage\":[\"sign\"],\"userid\":\"y", "x@example.org",
         "x\",\"usage\":[\"sign\"],\"userid\":\"y <x@example.org>", {}},
        {std::nullopt, "\"quoted\\\"\nline\"@example.org", "<\"quoted\\\"\nline\"@example.org>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_id);
        CaptureStderr();
        const Generated made = generate({.address = c.address, .username = c.username});
        const std::string err = GetCapturedStderr();
        ASSERT_EQ(made.status, 0) << err;
        EXPECT_EQ(user_ids(made.fpr), std::vector<std::string>{c.user_id});
        std::string retries;
        for (const std::string& name : c.retries) {
            retries += "_pgp_generate_keypair: Invalid username, trying '" + name + "'\n";
        }
        if (retries.empty()) {
            EXPECT_THAT(err, Not(HasSubstr("Invalid username")));
        } else {
            EXPECT_THAT(err, HasSubstr(retries));
        }
    }
}

// Every failure leaves keys.db and the identity's fingerprint as they were.
TEST_F(KeyGeneration, FailuresStoreNothing) {
    const Generated first = generate({.address = "first@example.org"});
    ASSERT_EQ(first.status, 0);
    const std::vector<std::string> rows = stored_rows();
    const std::string too_long(130, 'n');
    struct Case {
        IdentityArgs identity;
        std::int32_t status;
        std::string message;  // in the trace or the diagnostic record
        std::time_t when = 0;
    };
    const Case cases[] = {
        {{.address = std::nullopt}, kIllegalValue, "Illegal value: identity->address must be non-NULL"},
        {{.address = "a\xC3(@example.org"}, kIllegalValue,
         "Illegal value: identity->address must be UTF-8 encoded: invalid UTF-8 sequence of 1 bytes from index 1"},
        {{.username = "Al\xE2\x82"}, kIllegalValue,
         "Illegal value: identity->username must be UTF-8 encoded: incomplete UTF-8 sequence from index 2"},
        // Each of the three attempts makes a user ID over 128 bytes.
        {{.username = too_long}, kUnknownError,
         "Error: User ID too long (150 bytes, at most 128): Constructing user ID\n"},
        // Without a name there is no retry; RNP refuses the user ID.
        {{.address = std::string(127, 'a'), .username = std::nullopt}, kCannotCreateKey, "Generating a key pair"},
        // Key packets hold 32-bit times; this one would wrap to 1970-01-02.
        {{}, kCannotCreateKey,
         "Error: creation time 4295053696 is after the last time OpenPGP can express: Generating a key pair\n",
         (std::time_t{1} << 32) + kDay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CaptureStderr();
        const Generated made = generate(c.identity, c.when);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(made.status, c.status);
        EXPECT_TRUE(made.fpr_kept);
        EXPECT_THAT(err, HasSubstr(c.message));
        EXPECT_EQ(stored_rows(), rows);
    }

    TavoIdentity identity{};
    EXPECT_EQ(_pgp_generate_keypair(nullptr, &identity, 0), kIllegalValue);
    EXPECT_EQ(_pgp_generate_keypair(session.handle(), nullptr, 0), kIllegalValue);
    EXPECT_EQ(stored_rows(), rows);
}

// With the session's switch on, keys get the generation passphrase unless the identity's flags
// are 0x400 or more; any non-zero byte turns the switch on. The passphrase never shows in the
// trace or on standard error.
TEST_F(KeyGeneration, GenerationPassphrase) {
    struct Case {
        std::uint8_t switch_byte;
        std::optional<std::string> passphrase;
        std::uint32_t flags;
        std::int32_t status;
        bool is_protected;
    };
    const Case cases[] = {
        {0, "generation-secret", 0, 0, false},
        {1, "generation-secret", 0, 0, true},
        {2, "generation-secret", 0x3FF, 0, true},
        {1, std::nullopt, 0, kPassphraseForNewKeysRequired, false},
        {1, "", 0, kPassphraseForNewKeysRequired, false},
        {1, std::nullopt, 0x400, 0, false},
        {1, "generation-secret", 0x800, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.switch_byte) + " " + c.passphrase.value_or("(null)") + " " +
                     std::to_string(c.flags));
        new_key_passphrase(c.switch_byte, c.passphrase);
        const std::vector<std::string> rows = stored_rows();
        CaptureStderr();
        const Generated made = generate({.flags = c.flags});
        const std::string err = GetCapturedStderr();
        ASSERT_EQ(made.status, c.status) << err;
        EXPECT_THAT(err, Not(HasSubstr("generation-secret")));
        if (c.status != 0) {
            EXPECT_TRUE(made.fpr_kept);
            EXPECT_EQ(stored_rows(), rows);
            continue;
        }
        EXPECT_THAT(err, HasSubstr(std::string("_pgp_generate_keypair: password protected: ") +
                                   (c.is_protected ? "yes" : "no") + "\n"));
        const openpgp::Cert cert = stored_cert(made.fpr);
        const auto expected = c.is_protected ? openpgp::SecretState::Protected : openpgp::SecretState::Unprotected;
        EXPECT_EQ(cert.primary.secret_state, expected);
        for (const auto& sub : cert.subkeys) EXPECT_EQ(sub.key.secret_state, expected);
        if (c.is_protected) {
            use_passphrase("wrong");
            EXPECT_EQ(sign(made.fpr, "text").status, kWrongPassphrase);
            use_passphrase("generation-secret");
            EXPECT_EQ(sign(made.fpr, "text").status, 0) << "the generation passphrase unlocks the keys";
            use_passphrase(std::nullopt);
        }
    }
    // The passphrase is checked before the address.
    new_key_passphrase(1, std::nullopt);
    EXPECT_EQ(generate({.address = std::nullopt}).status, kPassphraseForNewKeysRequired);
}

// RNP unlocks with passwords of at most 254 octets: one that long protects the keys and unlocks
// them again; a longer one is refused before RNP, with a cause that says why.
TEST_F(KeyGeneration, GenerationPassphraseOf254OctetsAtMost) {
    const std::string longest(254, 'p');
    new_key_passphrase(1, longest);
    const Generated made = generate();
    ASSERT_EQ(made.status, 0);
    use_passphrase(longest);
    EXPECT_EQ(sign(made.fpr, "text").status, 0);
    use_passphrase(std::nullopt);

    // 255 octets would make keys that never open again; from 256 on RNP itself fails.
    for (const std::size_t octets : std::initializer_list<std::size_t>{255, 256, 1000}) {
        SCOPED_TRACE(octets);
        new_key_passphrase(1, std::string(octets, 'p'));
        const std::vector<std::string> rows = stored_rows();
        CaptureStderr();
        const Generated refused = generate({.address = "other@example.org"});
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(refused.status, kCannotCreateKey);
        EXPECT_TRUE(refused.fpr_kept);
        EXPECT_THAT(err, HasSubstr("Error: the passphrase for new keys has " + std::to_string(octets) +
                                   " octets, more than the 254 RNP takes: Generating a key pair\n"));
        EXPECT_THAT(err, Not(HasSubstr("Bad parameters")));
        EXPECT_EQ(stored_rows(), rows);
    }
}

// The facts of librnp 0.16.3 that key generation is built around.
class RnpGenerationFacts : public ::testing::Test {
protected:
    Tavo::Pgp::rnp::Context context = [] {
        auto created = Tavo::Pgp::rnp::Context::create();
        if (!created.ok()) throw std::runtime_error(created.error().text());
        return std::move(created).value();
    }();

    rnp_result_t generate(const std::string& request, std::string* results = nullptr) {
        char* raw = nullptr;
        const rnp_result_t result = rnp_generate_key_json(context.get(), request.c_str(), &raw);
        if (results != nullptr && raw != nullptr) *results = raw;
        rnp_buffer_destroy(raw);
        return result;
    }
    rnp_key_handle_t locate(const char* type, const std::string& id) {
        rnp_key_handle_t key = nullptr;
        EXPECT_EQ(rnp_locate_key(context.get(), type, id.c_str(), &key), RNP_SUCCESS);
        return key;
    }
};

// Why key generation sends two JSON requests: the generation operation refuses to add a subkey
// to a certify-only primary key.
TEST_F(RnpGenerationFacts, SubkeyOperationRefusesACertifyOnlyPrimary) {
    std::string results;
    ASSERT_EQ(generate(R"({"primary":{"type":"EDDSA","userid":"c <c@x>","usage":["certify"]}})", &results),
              RNP_SUCCESS);
    rnp_key_handle_t primary = locate("userid", "c <c@x>");
    ASSERT_NE(primary, nullptr);
    rnp_op_generate_t op = nullptr;
    EXPECT_EQ(rnp_op_generate_subkey_create(&op, context.get(), primary, "ECDH"), RNP_ERROR_BAD_PARAMETERS);
    rnp_op_generate_destroy(op);
    rnp_key_handle_destroy(primary);
}

// Why both subkeys get an explicit expiration of 0.
TEST_F(RnpGenerationFacts, SubkeysGetTwoYearsUnlessTold) {
    ASSERT_EQ(generate(R"({"primary":{"type":"EDDSA","userid":"d <d@x>","usage":["certify"]},)"
                       R"("sub":{"type":"EDDSA","usage":["sign"]}})"),
              RNP_SUCCESS);
    rnp_key_handle_t primary = locate("userid", "d <d@x>");
    ASSERT_NE(primary, nullptr);
    rnp_key_handle_t sub = nullptr;
    ASSERT_EQ(rnp_key_get_subkey_at(primary, 0, &sub), RNP_SUCCESS);
    std::uint32_t expiration = 0;
    EXPECT_EQ(rnp_key_get_expiration(sub, &expiration), RNP_SUCCESS);
    EXPECT_EQ(expiration, 2u * 365 * 86400);
    rnp_key_handle_destroy(sub);
    rnp_key_handle_destroy(primary);
}

// Why the user-ID constructor refuses names that make user IDs over 128 bytes.
TEST_F(RnpGenerationFacts, UserIdsOver128BytesAreRefused) {
    const std::string at_limit = "<" + std::string(126, 'a') + ">";
    CaptureStderr();
    EXPECT_EQ(generate(R"({"primary":{"type":"EDDSA","userid":")" + at_limit + "\"}}"), RNP_SUCCESS);
    EXPECT_NE(generate(R"({"primary":{"type":"EDDSA","userid":"<)" + std::string(127, 'a') + ">\"}}"),
              RNP_SUCCESS);
    GetCapturedStderr();
}

}  // namespace
