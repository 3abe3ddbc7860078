#include <gtest/gtest.h>

#include "error.hh"

namespace {

using Tavo::Pgp::BackendError;
using Tavo::Pgp::Cause;

openpgp::KeyHandle fpr_handle() {
    std::vector<std::uint8_t> bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return {openpgp::KeyHandle::Kind::Fingerprint, bytes};
}

struct ErrorCase {
    BackendError error;
    const char* display;
    std::int32_t status;
};

TEST(BackendError, EveryVariantHasItsTextAndStatus) {
    const Cause c("lower");
    const ErrorCase cases[] = {
        {BackendError::StatusOk(), "Success", 0},
        {BackendError::InitCryptoLibInitFailed("t"), "Initializing the crypto library failed: t", 0x111},
        {BackendError::InitCannotOpenDB(c, "t"), "Opening the database failed: t", 0x121},
        {BackendError::UnknownDbError(c, "t"), "Database error: t", 0x1ff},
        {BackendError::KeyNotFound(fpr_handle()),
         "Key A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3 not present in database", 0x201},
        {BackendError::GetKeyFailed(c, "t"), "Getting key: t", 0x203},
        // These two show their cause's own text, not their own.
        {BackendError::KeyUnsuitable(c, "t"), "Key unsuitable: lower", 0x206},
        {BackendError::CannotDeleteKey(c, "t"), "Cannot delete key: lower", 0x212},
        {BackendError::KeyImported(), "Imported key", 0x220},
        {BackendError::NoKeyImported(), "No key imported", 0x221},
        {BackendError::SomeKeysImported(), "Some keys imported", 0x223},
        {BackendError::Unencrypted(), "Message not encrypted and not verified", 0x400},
        {BackendError::Verified(), "Message not encrypted, but verified", 0x401},
        {BackendError::Decrypted(), "Decrypted message", 0x402},
        {BackendError::DecryptedAndVerified(), "Decrypted and verified message", 0x403},
        {BackendError::DecryptWrongFormat(), "Decrypted failed: wrong format", 0x404},
        {BackendError::DecryptNoKey(c), "Decrypted failed: no key", 0x405},
        {BackendError::DecryptSignatureDoesNotMatch(), "Decrypted failed: signature does not match", 0x406},
        {BackendError::VerifyNoKey(c), "Verification failed: no key", 0x407},
        {BackendError::VerifySignerKeyRevoked(), "Signer's key is revoked", 0x40a},
        {BackendError::CannotDecryptUnknown("t"), "Cannot decrypt: t", 0x4ff},
        {BackendError::CannotCreateKey(c, "hidden"), "Cannot create key", 0x601},
        {BackendError::PassphraseRequired(), "Passphrase required", 0xa00},
        {BackendError::WrongPassphrase(c, "hidden"), "Bad passphrase", 0xa01},
        {BackendError::PassphraseForNewKeysRequired(), "Passphrase required for new keys", 0xa02},
        {BackendError::CannotConfig("cipher suite"), "Invalid configuration: cipher suite", 0xff04},
        {BackendError::IllegalValue("session may not be NULL"), "Illegal value: session may not be NULL", -4},
        {BackendError::OutOfMemory("slice", 41), "Out of memory: 41 bytes for slice", -2},
        {BackendError::UnknownError(c, "t"), "Unknown error: t", -1},
    };
    static_assert(std::size(cases) == BackendError::kKindCount);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ErrorCase& row = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(row.error.kind()), i) << "declaration order";
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.status(), row.status) << row.display;
    }
}

TEST(BackendError, CauseChainKeepsTheCertificateLayersOrder) {
    const openpgp::Error lower(openpgp::ErrorKind::MalformedPacket, "Parsing certificate",
                               {"Malformed packet", "Unexpected EOF"});
    const BackendError e = BackendError::GetKeyFailed(Cause::from(lower), "Parsing certificate");
    std::vector<std::string> chain;
    for (const Cause* c = e.cause(); c != nullptr; c = c->inner()) chain.push_back(c->text());
    EXPECT_EQ(chain, (std::vector<std::string>{"Parsing certificate", "Malformed packet", "Unexpected EOF"}));
    EXPECT_EQ(e.cause()->to_string(), "Parsing certificate: Malformed packet: Unexpected EOF");
}

TEST(BackendError, FaultReportFormNamesVariantAndPayload) {
    EXPECT_EQ(BackendError::KeyImported().report(), "KeyImported");
    EXPECT_EQ(BackendError::OutOfMemory("slice", 7).report(), "OutOfMemory(\"slice\", 7)");
    EXPECT_EQ(BackendError::UnknownDbError(Cause("outer", Cause("in\"ner")), "ctx").report(),
              "UnknownDbError(Cause(\"outer\", Cause(\"in\\\"ner\")), \"ctx\")");
    EXPECT_EQ(BackendError::KeyNotFound({openpgp::KeyHandle::Kind::KeyId, {0xAB, 0xCD}}).report(), "KeyNotFound(KeyID(ABCD))");
}

}  // namespace
