// What gpg writes, we read: for keys of every suite of key generation, made by gpg and stored
// with their secret parts, gpg encrypts and signs a message and makes detached signatures
// (binary, armored, text mode); pgp_decrypt_and_verify and pgp_verify_text read them. gpg's
// detached signatures by DSA, ECDSA and EdDSA keys over every hash gpg lets them use. And gpg
// encrypts and signs to keys we generated, for every suite, and we decrypt.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_status.hh"
#include "exports.hh"
#include "gpg_home.hh"
#include "key_lifecycle_harness.hh"
#include "message_harness.hh"

namespace {

using namespace tavo_test;

// One gpg home holding the secret keys of every suite, for the whole suite of tests.
class WeReadGpgMessages : public MessageTest, public ::testing::WithParamInterface<const char*> {
protected:
    static void SetUpTestSuite() {
        if (!GpgHome::available()) return;
        home_ = std::make_unique<GpgHome>();
        std::string files;
        for (const char* suite : kSuites) files += std::string(" " TAVO_OPENPGP_FIXTURES "/tsk-") + suite + ".asc";
        EXPECT_EQ(home_->run(std::string("--passphrase ") + kFixturePassphrase + " --import" + files).exit_code, 0);
    }
    static void TearDownTestSuite() { home_.reset(); }

    void SetUp() override {
        if (!home_) GTEST_SKIP() << "gpg is not installed";
        MessageTest::SetUp();
    }

    // Runs gpg with the fixture passphrase and returns what it wrote to `output`.
    static std::string gpg_output(const std::string& args, const std::string& output) {
        const CommandResult result = home_->run(std::string("--yes --passphrase ") + kFixturePassphrase +
                                                " --output " + home_->file(output) + " " + args);
        EXPECT_EQ(result.exit_code, 0) << args;
        return read_file(home_->file(output));
    }
    static std::string file(const std::string& name) { return home_->file(name); }

private:
    static std::unique_ptr<GpgHome> home_;
};

std::unique_ptr<GpgHome> WeReadGpgMessages::home_;

TEST_P(WeReadGpgMessages, EncryptedAndSignedToTheSameKey) {
    const std::string fixture = std::string("tsk-") + GetParam();
    const FixtureKeys own = store_fixture(fixture);
    use_passphrase(kFixturePassphrase);
    const std::string text = "Hello from gpg, " + std::string(GetParam()) + "!\r\n";
    write_file(file("text"), text);

    const std::string message = gpg_output(
        "--trust-model always --armor --sign --encrypt -u " + own.primary + " -r " + own.primary + " " + file("text"),
        "msg.asc");
    const Decrypted decrypted = decrypt(message);
    EXPECT_EQ(decrypted.status, kDecryptedAndVerified);
    EXPECT_EQ(decrypted.plaintext, text);
    EXPECT_EQ(decrypted.keylist, (std::vector<std::string>{own.primary, own.primary}));
    EXPECT_EQ(decrypted.filename, "text");

    for (const std::string options : {"", "--armor", "--textmode"}) {
        SCOPED_TRACE(options);
        const std::string signature =
            gpg_output(options + " -u " + own.primary + " --detach-sign " + file("text"), "text.sig");
        const Verified verified = verify(text, signature);
        EXPECT_EQ(verified.status, kVerified);
        EXPECT_EQ(verified.keylist, std::vector<std::string>{own.primary});
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, WeReadGpgMessages, ::testing::ValuesIn(kSuites));

// A hash longer than a DSA subgroup or an ECDSA curve is cut to its leftmost bits; text mode
// drops the carriage returns that end a line, hashes line feeds as CR LF and keeps carriage
// returns inside a line and trailing blanks.
class WeReadGpgSignatures : public MessageTest {
protected:
    void SetUp() override {
        if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed";
        MessageTest::SetUp();
    }
};

TEST_F(WeReadGpgSignatures, EveryKeyAndHash) {
    GpgHome home;
    const std::string text = "First line  \nsecond\rline\r\nlast line";
    write_file(home.file("text"), text);
    const struct {
        const char* algorithm;
        std::vector<const char*> hashes;
    } keys[] = {
        {"dsa1024", {"SHA1", "SHA256", "SHA512"}}, {"dsa2048", {"SHA256", "SHA512"}},
        {"dsa3072", {"SHA256", "SHA512"}},         {"nistp256", {"SHA256", "SHA512"}},
        {"brainpoolP256r1", {"SHA256", "SHA384"}}, {"ed25519", {"SHA256", "SHA512"}},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.algorithm);
        const std::string user = std::string(key.algorithm) + "@example.org";
        ASSERT_EQ(home.run(std::string("--passphrase '' --quick-gen-key ") + user + " " + key.algorithm + " sign never")
                      .exit_code,
                  0);
        const CommandResult exported = home.run("--armor --export " + user);
        ASSERT_EQ(import(exported.out).status, 0x220);
        for (const char* hash : key.hashes) {
            for (const std::string mode : {"", "--textmode"}) {
                SCOPED_TRACE(std::string(hash) + " " + mode);
                ASSERT_EQ(home.run("--yes -u " + user + " --digest-algo " + hash + " " + mode + " --output " +
                                   home.file("text.sig") + " --detach-sign " + home.file("text"))
                              .exit_code,
                          0);
                const std::string signature = read_file(home.file("text.sig"));
                EXPECT_EQ(verify(text, signature).status, kVerified);
                EXPECT_EQ(verify(text + ".", signature).status, kDecryptSignatureDoesNotMatch);
            }
        }
    }
}

// gpg drops the carriage returns and NUL octets that end a line, or the text, before it makes
// line ends CR LF; carriage returns inside a line and trailing blanks stay. Its text signatures
// over every such shape verify, alone and inside a message, and fail once the text changes.
TEST_F(WeReadGpgSignatures, TextModeLineEnds) {
    using namespace std::string_literals;
    const std::string fixture = "tsk-cv25519";
    const FixtureKeys own = store_fixture(fixture);
    use_passphrase(kFixturePassphrase);
    GpgHome home;
    ASSERT_EQ(home.run(std::string("--passphrase ") + kFixturePassphrase + " --import " TAVO_OPENPGP_FIXTURES "/" +
                       fixture + ".asc")
                  .exit_code,
              0);
    // What gpg writes in text mode, signing with our fixture's key, over `text`.
    const auto gpg = [&](const std::string& args, const std::string& text) {
        write_file(home.file("text"), text);
        EXPECT_EQ(home.run(std::string("--yes --trust-model always --passphrase ") + kFixturePassphrase + " -u " +
                           own.primary + " --textmode --output " + home.file("out") + " " + args + " " +
                           home.file("text"))
                      .exit_code,
                  0);
        return read_file(home.file("out"));
    };
    const std::string texts[] = {
        "a\r\r\nb\r\n",
        "old mac\rline\r",
        "runs\r\r\r\nof\r\r\ncarriage returns\r\r",
        "\r\r\n\r\n\n\r\nempty lines\n\n",
        "the last line a CR alone\n\r",
        "\r",
        "trailing blanks \t\r\nand tabs\t \n  ",
        "a bare\rCR inside a line\r\nstays",
        "no final line end",
        "NUL\0\r\nends\r\0\nlines\0"s,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string signature = gpg("--detach-sign", text);
        EXPECT_EQ(verify(text, signature).status, kVerified);
        EXPECT_EQ(verify(text + "x", signature).status, kDecryptSignatureDoesNotMatch);
    }
    for (const std::string& text : {texts[0], texts[1]}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const Decrypted decrypted = decrypt(gpg("--armor --sign --encrypt -r " + own.primary, text));
        EXPECT_EQ(decrypted.status, kDecryptedAndVerified);
        EXPECT_EQ(decrypted.keylist, (std::vector<std::string>{own.primary, own.primary}));
    }
}

// gpg makes a signature older than its key only when told to ignore the time conflict, and then
// refuses it itself: so do we.
TEST_F(WeReadGpgSignatures, SignatureOlderThanItsKey) {
    GpgHome home;
    const std::string user = "late@example.org";
    ASSERT_EQ(home.run("--passphrase '' --faked-system-time 20250101T000000! --quick-gen-key " + user +
                       " ed25519 sign never")
                  .exit_code,
              0);
    ASSERT_EQ(import(home.run("--armor --export " + user).out).status, 0x220);
    const std::string text = "Signed before the key was made\n";
    write_file(home.file("text"), text);
    const auto signature = [&](const std::string& options) {
        EXPECT_EQ(home.run("--yes " + options + " -u " + user + " --output " + home.file("text.sig") +
                           " --detach-sign " + home.file("text"))
                      .exit_code,
                  0);
        return read_file(home.file("text.sig"));
    };

    const std::string backdated = signature("--faked-system-time 20241201T000000! --ignore-time-conflict");
    const CommandResult gpg_verdict =
        home.run("--status-fd 1 --verify " + home.file("text.sig") + " " + home.file("text"));
    EXPECT_TRUE(gpg_status(gpg_verdict.out, "GOODSIG").empty()) << gpg_verdict.out;
    EXPECT_FALSE(gpg_status(gpg_verdict.out, "ERRSIG").empty()) << gpg_verdict.out;
    EXPECT_EQ(verify(text, backdated).status, kUnencrypted);

    EXPECT_EQ(verify(text, signature("")).status, kVerified);
}

class GpgWritesToKeysWeMade : public KeyLifecycleTest,
                              public ::testing::WithParamInterface<Tavo::Pgp::TavoCipherSuite> {
protected:
    void SetUp() override {
        if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed";
        KeyLifecycleTest::SetUp();
    }
};

// The signer is gpg's (tsk-signers.clear, its certificate stored here); the recipient the key
// we generated for the suite, without a passphrase.
TEST_P(GpgWritesToKeysWeMade, WeDecryptWithOurKey) {
    session.cipher_suite = GetParam();
    const Generated own = generate();
    ASSERT_EQ(own.status, 0);
    const FixtureKeys signer = store(public_part(fixture_cert("tsk-signers.clear")));

    GpgHome home;
    write_file(home.file("own.asc"), exported(own.fpr, false));
    ASSERT_EQ(home.run("--import " TAVO_OPENPGP_FIXTURES "/tsk-signers.clear.asc " + home.file("own.asc")).exit_code, 0);
    const std::string text = "To a key of suite " + std::to_string(GetParam()) + "\n";
    write_file(home.file("text"), text);
    ASSERT_EQ(home.run("--trust-model always --armor --sign --encrypt -u " + signer.primary + " -r " + own.fpr +
                       " --output " + home.file("msg.asc") + " " + home.file("text"))
                  .exit_code,
              0);

    const Decrypted decrypted = decrypt(read_file(home.file("msg.asc")));
    EXPECT_EQ(decrypted.status, kDecryptedAndVerified);
    EXPECT_EQ(decrypted.plaintext, text);
    EXPECT_EQ(decrypted.keylist, (std::vector<std::string>{signer.primary, own.fpr}));
}

INSTANTIATE_TEST_SUITE_P(Suites, GpgWritesToKeysWeMade, ::testing::Range(0, 9));

}  // namespace
