// With tracing off, decryption, verification and signing write nothing to standard error where
// their outcome is no failure of the backend's own (a message for someone else, a missing
// passphrase, input that is not OpenPGP, a revoked signer, any signature that does not
// verify). RNP writes its diagnostics to standard error whatever log descriptor its context
// has, so these cases never reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "rnp/ffi.hh"

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: off for this program, whatever the environment says.
const bool kTraceSwitchedOff = [] { return unsetenv("TAVO_TRACE") == 0; }();

class QuietFailures : public MessageTest {};

TEST_F(QuietFailures, NothingOnStandardError) {
    ASSERT_TRUE(kTraceSwitchedOff);
    const FixtureKeys protected_key = store_fixture("tsk-cv25519");  // "fixture-passphrase"
    const std::string text = message_fixture("signed-text.txt");
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t status;
    };
    const Case before_own_key[] = {
        {"a message for someone else", [&] { return decrypt(message_fixture("encrypted.asc")).status; }, 0x405},
        {"a hidden recipient none of ours fits without its passphrase",
         [&] { return decrypt(message_fixture("hidden-recipient.asc")).status; }, 0xa00},
        {"a key behind a passphrase that was not given",
         [&] { return decrypt(message_fixture("protected-recipient.asc")).status; }, 0xa00},
        {"a message that is text", [&] { return decrypt("Dear peer, this is no message.\n").status; }, 0x405},
        {"a signature that is text", [&] { return verify(text, "not a signature at all").status; }, 0x407},
    };
    const auto expect_quiet = [](std::span<const Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            CaptureStderr();
            const std::int32_t status = c.call();
            EXPECT_EQ(GetCapturedStderr(), "");
            EXPECT_EQ(status, c.status);
        }
    };
    expect_quiet(before_own_key);

    // The recipient of every message; then the signer behind the passphrase, revoked as a whole
    // while its signing subkey's own binding still stands.
    const FixtureKeys own = store_fixture("tsk-signers.clear");
    CaptureStderr();
    EXPECT_EQ(decrypt(message_fixture("hidden-recipient.asc")).status, 0x402);
    EXPECT_EQ(GetCapturedStderr(), "") << "a hidden recipient";
    use_passphrase(kFixturePassphrase);
    ASSERT_EQ(pgp_revoke_key(session.handle(), protected_key.primary.c_str(), "retired"), 0);
    const Case revoked_signer[] = {
        {"signing", [&] { return sign(protected_key.primary, "text").status; }, -1},
        {"encrypting and signing", [&] { return encrypt({protected_key.primary, own.primary}, "text", true).status; },
         -1},
    };
    expect_quiet(revoked_signer);
}

// Signatures are checked by our own code, whatever is wrong with them: a signer keys.db does not
// hold, changed text, damaged packets and times out of force write nothing.
TEST_F(QuietFailures, CheckingSignaturesWritesNothing) {
    ASSERT_TRUE(kTraceSwitchedOff);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t yesterday = now - 86400;
    const BuiltKey signer = store_made_signer(yesterday);
    for (const SignatureCase& c : hand_made_signatures(signer, ed25519_key(yesterday), now)) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        const Verified verified = verify(c.text, c.signature);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(verified.status, c.status);
    }

    // Inside a message: signed by a key keys.db does not hold.
    store_fixture("tsk-signers.clear");
    CaptureStderr();
    EXPECT_EQ(decrypt(message_fixture("unknown-signer.asc")).status, kDecrypted);
    EXPECT_EQ(GetCapturedStderr(), "") << "a message signed by a stranger";
}

// Why the cases above never reach RNP: its diagnostics go to standard error even though every
// context has its own log descriptor (a newer RNP that honours it would let this fail).
TEST(RnpDiagnostics, GoToStandardErrorWhateverTheLogDescriptor) {
    auto context = Tavo::Pgp::rnp::Context::create();
    ASSERT_TRUE(context.ok());
    const std::vector<std::uint8_t> junk = to_bytes("not OpenPGP");  // read in place: kept alive
    auto input = Tavo::Pgp::rnp::input_from(junk);
    ASSERT_TRUE(input.ok());
    rnp_output_t raw_output = nullptr;
    ASSERT_EQ(rnp_output_to_null(&raw_output), RNP_SUCCESS);
    const Tavo::Pgp::rnp::OutputPtr output(raw_output);
    rnp_op_verify_t raw_op = nullptr;
    ASSERT_EQ(rnp_op_verify_create(&raw_op, context.value().get(), input.value().get(), output.get()), RNP_SUCCESS);
    const std::unique_ptr<std::remove_pointer_t<rnp_op_verify_t>, decltype(&rnp_op_verify_destroy)> op(
        raw_op, &rnp_op_verify_destroy);
    CaptureStderr();
    EXPECT_EQ(rnp_op_verify_execute(op.get()), RNP_ERROR_BAD_FORMAT);
    EXPECT_THAT(GetCapturedStderr(), ::testing::HasSubstr("not an OpenPGP data provided"));
}

}  // namespace
