// GnuPG reads what pgp_encrypt_and_sign and pgp_sign_only write, for keys of every suite of
// key generation made by gpg: it decrypts, verifies (SHA-512 binary signatures by the signing
// subkey) and lists the packets we promise: one PKESK per chosen key, SEIPD with MDC, AES-256,
// no compression, literal data 'b' without name or date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "exports.hh"
#include "gpg_home.hh"
#include "message_harness.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> status(const std::string& out, const std::string& keyword) { return gpg_status(out, keyword); }

// VALIDSIG <signing key fpr> <date> <time> <expiry> <version> <reserved> <pk algo> <hash> <class> <primary>
void expect_valid_signature(const std::string& out, const FixtureKeys& signer, const std::string& signing_key) {
    // GOODSIG carries the signer's long key ID as its second word; for a v4 key that is the last
    // 16 hex digits of the 40-digit fingerprint, so substr(24) picks them out. A missing or
    // one-word GOODSIG line compares as an empty string, so the check fails instead of reading out
    // of range.
    EXPECT_EQ(status(out, "GOODSIG").size() > 1 ? status(out, "GOODSIG")[1] : "", signing_key.substr(24));
    const std::vector<std::string> valid = status(out, "VALIDSIG");
    // Eleven words: the keyword plus the ten fields listed above. The indexes below are read only
    // after this count holds, and the whole status output is printed when it does not.
    ASSERT_EQ(valid.size(), 11u) << out;
    EXPECT_EQ(valid[1], signing_key);
    EXPECT_EQ(valid[8], "10") << "SHA-512";
    EXPECT_EQ(valid[9], "00") << "binary document";
    EXPECT_EQ(valid[10], signer.primary);
}

class GpgReadsOurMessages : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        // Skipping in SetUp ends the test before its body, so no test here runs gpg commands
        // without gpg.
        if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed";
    }

    // gpg's decryption of `message`: status lines, and the plaintext in `plaintext`.
    CommandResult gpg_decrypt(const GpgHome& home, const std::string& passphrase, const std::string& message,
                              std::string& plaintext) {
        write_file(home.file("msg.asc"), message);
        const std::string out = home.file("msg.out");
        // --status-fd 1 puts gpg's machine-readable status lines on standard output, which is
        // where the status() lookups read them. --yes lets gpg overwrite msg.out without asking.
        const CommandResult result = home.run("--status-fd 1 --passphrase " + passphrase + " --yes --output " + out +
                                              " --decrypt " + home.file("msg.asc"));
        // The output file is read even when decryption failed, so `plaintext` always reflects what
        // gpg wrote, possibly nothing.
        plaintext = read_file(out);
        return result;
    }

    CommandResult gpg_verify(const GpgHome& home, const std::string& signature, const std::string& data) {
        write_file(home.file("sig.asc"), signature);
        write_file(home.file("data"), data);
        return home.run("--status-fd 1 --verify " + home.file("sig.asc") + " " + home.file("data"));
    }
};

class EverySuite : public GpgReadsOurMessages, public ::testing::WithParamInterface<const char*> {};

TEST_P(EverySuite, GpgDecryptsAndVerifies) {
    // Each suite names its own secret-key fixture: a suite "x" uses "tsk-x", both for our store
    // and for gpg's import.
    const std::string fixture = std::string("tsk-") + GetParam();
    const FixtureKeys own = store_fixture(fixture);
    use_passphrase(kFixturePassphrase);
    GpgHome home;
    ASSERT_EQ(home.run(std::string("--passphrase ") + kFixturePassphrase + " --import " + TAVO_OPENPGP_FIXTURES "/" +
                       fixture + ".asc")
                  .exit_code,
              0);
    const std::string text = "Hello, " + std::string(GetParam()) + "!\n";

    // Encrypted to the primary fingerprint and signed; the same certificate's signing subkey
    // (subkeys[0]) is expected to have made the signature.
    const Written message = encrypt({own.primary}, text, true);
    ASSERT_EQ(message.status, 0);
    std::string plaintext;
    const CommandResult decrypted = gpg_decrypt(home, kFixturePassphrase, message.text, plaintext);
    EXPECT_EQ(decrypted.exit_code, 0) << decrypted.out;
    EXPECT_FALSE(status(decrypted.out, "DECRYPTION_OKAY").empty()) << decrypted.out;
    // The PLAINTEXT fields are hex format byte 62 (ASCII 'b') and timestamp 0. A file name would
    // add a third field.
    EXPECT_EQ(status(decrypted.out, "PLAINTEXT"), (std::vector<std::string>{"PLAINTEXT", "62", "0"}))
        << "literal data 'b', date 0, no file name";
    expect_valid_signature(decrypted.out, own, own.subkeys[0]);
    EXPECT_EQ(plaintext, text);

    // The detached signature is made over the same text, so the same signing subkey must verify in
    // both the encrypted and the detached form.
    const Written signature = sign(own.primary, text);
    ASSERT_EQ(signature.status, 0);
    const CommandResult verified = gpg_verify(home, signature.text, text);
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    expect_valid_signature(verified.out, own, own.subkeys[0]);
}

INSTANTIATE_TEST_SUITE_P(Suites, EverySuite, ::testing::ValuesIn(kSuites));

TEST_F(GpgReadsOurMessages, PacketsForEveryChosenKey) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    const FixtureKeys peer = store_fixture("tsk-rsa2048");
    use_passphrase(kFixturePassphrase);
    // peer appears twice on purpose: a repeated recipient gets a PKESK per entry, as the expected
    // list below shows.
    const Written message = encrypt({own.primary, peer.primary, peer.primary}, "to three keys\n", true);
    ASSERT_EQ(message.status, 0);

    // Each side decrypts with its own secret key and knows the other's certificate.
    for (const auto& [reader, other] : {std::pair{own, peer}, std::pair{peer, own}}) {
        SCOPED_TRACE(reader.primary);
        GpgHome home;
        const std::string name = reader.primary == own.primary ? "tsk-cv25519" : "tsk-rsa2048";
        ASSERT_EQ(home.run(std::string("--passphrase ") + kFixturePassphrase + " --import " +
                           TAVO_OPENPGP_FIXTURES "/" + name + ".asc")
                      .exit_code,
                  0);
        write_file(home.file("msg.asc"), message.text);
        const CommandResult listed =
            home.run(std::string("--passphrase ") + kFixturePassphrase +
                     " --status-fd 1 --show-session-key --list-packets " + home.file("msg.asc"));
        EXPECT_EQ(listed.exit_code, 0) << listed.out;
        std::vector<std::string> pkesk_ids;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(":pubkey enc packet:");
            // The key ID is the last space-separated word of gpg's PKESK line, so rfind(' ') + 1
            // cuts it out. Lines of other packet types are skipped.
            if (at != std::string::npos) pkesk_ids.push_back(line.substr(line.rfind(' ') + 1));
        }
        // subkey_ids[1] is each certificate's encryption subkey, in recipient order, with peer's
        // ID repeated for its second entry.
        EXPECT_EQ(pkesk_ids, (std::vector<std::string>{own.subkey_ids[1], peer.subkey_ids[1], peer.subkey_ids[1]}));
        EXPECT_THAT(listed.out, HasSubstr("mdc_method: 2"));
        EXPECT_THAT(listed.out, Not(HasSubstr("compressed packet")));
        EXPECT_THAT(listed.out, HasSubstr(":onepass_sig packet:"));
        const std::vector<std::string> session_key = status(listed.out, "SESSION_KEY");
        ASSERT_EQ(session_key.size(), 2u) << listed.out;
        // SESSION_KEY's value is "<algorithm>:<hex key>", so the prefix names the cipher.
        EXPECT_TRUE(session_key[1].starts_with("9:")) << "AES-256: " << session_key[1];
    }
}

TEST_F(GpgReadsOurMessages, EmptyText) {
    const FixtureKeys own = store_fixture("tsk-cv25519");
    use_passphrase(kFixturePassphrase);
    GpgHome home;
    ASSERT_EQ(home.run(std::string("--passphrase ") + kFixturePassphrase +
                       " --import " TAVO_OPENPGP_FIXTURES "/tsk-cv25519.asc")
                  .exit_code,
              0);
    const Written message = encrypt({own.primary}, "", true);
    ASSERT_EQ(message.status, 0);
    // Preset to something non-empty, so the check below proves that gpg's output file was read
    // back and is empty, not left untouched.
    std::string plaintext = "not empty";
    const CommandResult decrypted = gpg_decrypt(home, kFixturePassphrase, message.text, plaintext);
    EXPECT_EQ(decrypted.exit_code, 0) << decrypted.out;
    EXPECT_EQ(plaintext, "");
    expect_valid_signature(decrypted.out, own, own.subkeys[0]);

    const Written signature = sign(own.primary, "");
    ASSERT_EQ(signature.status, 0);
    const CommandResult verified = gpg_verify(home, signature.text, "");
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    expect_valid_signature(verified.out, own, own.subkeys[0]);
}

// The first signing subkey rejects the passphrase, the second takes it and signs.
TEST_F(GpgReadsOurMessages, SecondSigningKeySigns) {
    const FixtureKeys keys = store(signers_cert("first", "second"));
    // Only the second signing subkey's passphrase is configured, so the first subkey fails to
    // unlock and the signature must come from subkeys[1].
    use_passphrase("second-passphrase");
    const Written message = encrypt({keys.primary}, "signed by the second key\n", true);
    ASSERT_EQ(message.status, 0);
    GpgHome home;
    ASSERT_EQ(
        home.run("--passphrase first-passphrase --import " TAVO_OPENPGP_FIXTURES "/tsk-signers.first.asc").exit_code,
        0);
    std::string plaintext;
    // gpg imports and decrypts with "first-passphrase"; what is checked is that the signature by
    // the second subkey verifies.
    const CommandResult decrypted = gpg_decrypt(home, "first-passphrase", message.text, plaintext);
    EXPECT_FALSE(status(decrypted.out, "DECRYPTION_OKAY").empty()) << decrypted.out;
    expect_valid_signature(decrypted.out, keys, keys.subkeys[1]);
}

}  // namespace
