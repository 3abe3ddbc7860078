// The RNP layer and the facts of librnp 0.16.3 it is built on. A newer RNP that changes one of
// them fails here first, naming the fact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "key_store_harness.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "ops/secret_keys.hh"
#include "rnp/ffi.hh"

namespace {

using namespace tavo_test;
using Tavo::Pgp::Passphrase;
using Tavo::Pgp::rnp::Context;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

Context new_context() {
    auto created = Context::create();
    if (!created.ok()) throw std::runtime_error(created.error().text());
    return std::move(created).value();
}

Passphrase passphrase(std::string_view text) { return Passphrase(text.begin(), text.end()); }

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

bool locked(const Context& context, const openpgp::Key& key) {
    auto handle = context.locate(key.fingerprint);
    bool result = false;
    EXPECT_TRUE(handle.ok());
    EXPECT_EQ(rnp_key_is_locked(handle.value().get(), &result), RNP_SUCCESS);
    return result;
}

TEST(RnpFacts, Version) { EXPECT_STREQ(rnp_version_string(), "0.16.3"); }

// Why empty texts go through a callback input.
TEST(RnpFacts, EmptyMemoryInputIsRefused) {
    rnp_input_t input = nullptr;
    const std::uint8_t byte = 0;
    EXPECT_EQ(rnp_input_from_memory(&input, &byte, 0, false), RNP_ERROR_SHORT_BUFFER);
    EXPECT_EQ(input, nullptr);
    auto ours = Tavo::Pgp::rnp::input_from({});
    ASSERT_TRUE(ours.ok());
    EXPECT_NE(ours.value().get(), nullptr);
}

// Why each context gets a descriptor of its own, and never standard error.
TEST(RnpFacts, DestroyingAContextClosesItsLogDescriptor) {
    rnp_ffi_t ffi = nullptr;
    ASSERT_EQ(rnp_ffi_create(&ffi, "GPG", "GPG"), RNP_SUCCESS);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rnp_ffi_set_log_fd(ffi, fd), RNP_SUCCESS);
    rnp_ffi_destroy(ffi);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    const std::size_t before = open_descriptors();
    for (int i = 0; i < 10; ++i) new_context();
    EXPECT_EQ(open_descriptors(), before) << "no context leaves a descriptor behind";
    EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1) << "standard error stays open";
}

// Without the overrides RNP refuses SHA-1 key signatures made now; with them it accepts SHA-1,
// MD5 and RIPEMD-160 at every time.
TEST(RnpFacts, OldHashesAreAcceptedAtEveryTime) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    rnp_ffi_t plain = nullptr;
    ASSERT_EQ(rnp_ffi_create(&plain, "GPG", "GPG"), RNP_SUCCESS);
    std::uint32_t flags = RNP_SECURITY_VERIFY_KEY, level = 0;
    std::uint64_t from = 0;
    ASSERT_EQ(rnp_get_security_rule(plain, RNP_FEATURE_HASH_ALG, "SHA1", now, &flags, &from, &level), RNP_SUCCESS);
    EXPECT_EQ(level, RNP_SECURITY_INSECURE);
    rnp_ffi_destroy(plain);

    const Context context = new_context();
    for (const char* hash : {"SHA1", "MD5", "RIPEMD160"}) {
        for (const std::uint32_t usage : {RNP_SECURITY_VERIFY_KEY, RNP_SECURITY_VERIFY_DATA}) {
            SCOPED_TRACE(std::string(hash) + " " + std::to_string(usage));
            flags = usage;
            level = 0;
            ASSERT_EQ(rnp_get_security_rule(context.get(), RNP_FEATURE_HASH_ALG, hash, now, &flags, &from, &level),
                      RNP_SUCCESS);
            EXPECT_EQ(level, RNP_SECURITY_DEFAULT);
        }
    }
}

// Why certificates reach RNP without their unknown packets.
TEST(RnpFacts, UnknownPacketsMakeRnpRefuseACertificate) {
    openpgp::Cert cert = fixture_cert("ed25519");
    cert.user_ids.at(0).unknown.push_back({60, {1, 2, 3}});
    Context context = new_context();
    const std::vector<std::uint8_t> as_stored = openpgp::serialize(cert, false);
    auto input = Tavo::Pgp::rnp::input_from(as_stored);
    ASSERT_TRUE(input.ok());
    EXPECT_NE(rnp_import_keys(context.get(), input.value().get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr), RNP_SUCCESS);
    EXPECT_FALSE(context.import(cert, false).has_value());
    EXPECT_TRUE(context.locate(cert.subkeys.at(0).key.fingerprint).ok());
}

// Why RNP never unlocks a key: a secret key handed over unprotected is usable as imported (RNP
// derives nothing), while material that stays protected stays locked.
TEST(RnpFacts, KeysHandedOverUnlockedNeedNoPassphrase) {
    const openpgp::Cert cert = fixture_cert("tsk-signers.first");
    const openpgp::Key& first = cert.subkeys.at(0).key;
    const openpgp::Key& second = cert.subkeys.at(1).key;
    auto unlocked = Tavo::Pgp::get_decrypted_key(first, passphrase("first-passphrase"));
    ASSERT_TRUE(unlocked.ok());
    Context context = new_context();
    ASSERT_FALSE(Tavo::Pgp::hand_over_unlocked(context, cert, std::span(&unlocked.value(), 1)).has_value());
    EXPECT_FALSE(locked(context, first));
    EXPECT_TRUE(locked(context, second));
    auto handle = context.locate(first.fingerprint);
    ASSERT_TRUE(handle.ok());
    bool is_protected = true;
    EXPECT_EQ(rnp_key_is_protected(handle.value().get(), &is_protected), RNP_SUCCESS);
    EXPECT_FALSE(is_protected);
}

// A detached signature over an empty text by the first signing key of tsk-signers.clear.
std::vector<std::uint8_t> detached_signature(Context& context, const openpgp::Cert& cert) {
    auto handle = context.locate(cert.subkeys.at(0).key.fingerprint);
    auto input = Tavo::Pgp::rnp::input_from({});
    auto output = Tavo::Pgp::rnp::MemoryOutput::create();
    if (!handle.ok() || !input.ok() || !output.ok()) return {};
    rnp_op_sign_t raw = nullptr;
    if (rnp_op_sign_detached_create(&raw, context.get(), input.value().get(), output.value().get()) != RNP_SUCCESS) {
        return {};
    }
    const Tavo::Pgp::rnp::SignPtr op(raw);
    if (rnp_op_sign_add_signature(op.get(), handle.value().get(), nullptr) != RNP_SUCCESS ||
        rnp_op_sign_execute(op.get()) != RNP_SUCCESS) {
        return {};
    }
    const auto bytes = output.value().bytes();
    return {bytes.begin(), bytes.end()};
}

// The password provider answers only key generation's requests while a generation passphrase
// is set; the unlocking of a key for signing is never answered.
TEST(RnpFacts, PasswordProviderAnswersOnlyForNewKeys) {
    constexpr const char* kRequest = R"({"primary":{"type":"EDDSA","userid":"new","usage":["certify"],)"
                                     R"("protection":{"cipher":"AES256","hash":"SHA256"}}})";
    Context context = new_context();
    char* results = nullptr;
    EXPECT_NE(rnp_generate_key_json(context.get(), kRequest, &results), RNP_SUCCESS) << "no passphrase set";
    rnp_buffer_destroy(results);
    results = nullptr;

    const Passphrase generation = passphrase("generation-passphrase");
    context.answer_generation_passwords(&generation);
    ASSERT_EQ(rnp_generate_key_json(context.get(), kRequest, &results), RNP_SUCCESS);
    const Tavo::Pgp::rnp::RnpBuffer owned(results);

    const openpgp::Cert cert = fixture_cert("tsk-signers.first");
    ASSERT_FALSE(context.import(cert, true).has_value());
    EXPECT_TRUE(locked(context, cert.subkeys.at(0).key));
    EXPECT_TRUE(detached_signature(context, cert).empty()) << "signing with a locked key is not answered";
    context.answer_generation_passwords(nullptr);
}

}  // namespace
