// What forged session-key packets cost pgp_decrypt_and_verify: each try of a stored secret key
// on a packet is one private-key operation, counted here by the trace line of each failed try.
// A call makes at most 100 of them, whatever the message holds, and a hidden recipient's
// packets are tried only with the keys that may encrypt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <botan/auto_rng.h>

#include "engine_status.hh"
#include "message_harness.hh"
#include "openpgp/algorithms.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// RSA throughout: a forged packet's random value fails its padding only after the whole
// private-key operation. The primary key certifies, the first subkey signs, the last encrypts.
constexpr const char* kRsa = "tsk-rsa2048";
constexpr const char* kSpent = " Helper::decrypt: Not trying the remaining PKESKs: 100 private-key operations done\n";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A PKESK for `key_id` (eight zero octets: a hidden recipient) whose RSA value is random.
std::string forged_pkesk(const std::string& key_id) {
    Botan::AutoSeeded_RNG rng;
    std::string value(255, '\0');
    rng.randomize(reinterpret_cast<std::uint8_t*>(value.data()), value.size());
    value[0] = static_cast<char>(value[0] | 0x80);  // 2,040 bits: below any 2,048-bit modulus
    const std::string body = std::string("\x03", 1) + key_id + std::string(1, static_cast<char>(openpgp::pk_algo::kRsa)) +
                             "\x07\xF8" + value;
    return packet(openpgp::tag::kPkesk, body);
}

// The 8 octets of a key ID from its hexadecimal form.
std::string key_id_octets(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class DecryptCost : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        keys_ = store_fixture(kRsa);
        use_passphrase(kFixturePassphrase);
        const Written written = encrypt({keys_.primary}, "text", false);
        ASSERT_EQ(written.status, 0);
        message_ = split(dearmored(written.text));
    }

    std::string encryption_key_id() const { return key_id_octets(keys_.subkey_ids.back()); }
    // The real packet, to our encryption subkey or to a hidden recipient.
    std::string real_pkesk(bool hidden) const {
        std::string pkesk = message_.head;
        const openpgp::MessageScan scan = openpgp::scan_message(to_bytes(pkesk));
        EXPECT_EQ(scan.pkesks.size(), 1u);
        if (hidden) pkesk.replace(scan.pkesks.at(0).key_id_offset, 8, std::string(8, '\0'));
        return pkesk;
    }
    std::string container() const { return message_.joined().substr(message_.head.size()); }

    FixtureKeys keys_;
    SplitMessage message_;
};

// Forged packets in front of the real one, addressed to our encryption subkey or hidden: up to
// 100 tries in all the real one is reached and decrypts; past them the rest are not tried, and
// the message is one without a packet for us. A real packet first decides at once.
TEST_F(DecryptCost, AtMost100PrivateKeyOperations) {
    const std::string addressed = forged_pkesk(encryption_key_id());
    const std::string hidden = forged_pkesk(std::string(8, '\0'));
    const struct {
        std::size_t addressed;  // forged packets to our key, first
        std::size_t hidden;     // then forged packets to a hidden recipient
        bool real_hidden;       // then the real packet, hidden or to our key
        bool real_first;        // the real packet in front of all of them instead
        std::int32_t status;
        std::size_t failed;  // private-key operations that failed
    } rows[] = {
        {99, 0, false, false, kDecrypted, 99},
        {100, 0, false, false, kDecryptNoKey, 100},
        {300, 0, false, false, kDecryptNoKey, 100},
        {0, 99, true, false, kDecrypted, 99},
        {0, 100, true, false, kDecryptNoKey, 100},
        {0, 1200, true, false, kDecryptNoKey, 100},
        {50, 49, true, false, kDecrypted, 99},
        {50, 50, true, false, kDecryptNoKey, 100},
        {300, 300, false, true, kDecrypted, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.addressed) + " addressed, " + std::to_string(row.hidden) + " hidden");
        std::string forged;
        for (std::size_t i = 0; i < row.addressed; ++i) forged += addressed;
        for (std::size_t i = 0; i < row.hidden; ++i) forged += hidden;
        const std::string real = real_pkesk(row.real_hidden);
        const std::string message = (row.real_first ? real + forged : forged + real) + container();
        CaptureStderr();
        const Decrypted out = decrypt(message);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(out.status, row.status) << err.substr(err.size() - std::min<std::size_t>(err.size(), 2000));
        EXPECT_EQ(count_of(err, " Helper::decrypt: Failed to decrypt PKESK for "), row.failed);
        EXPECT_EQ(count_of(err, kSpent), row.status == kDecryptNoKey ? 1u : 0u);
        if (row.status == kDecrypted) {
            EXPECT_EQ(out.plaintext, "text");
        } else {
            EXPECT_FALSE(out.plaintext.has_value());
            EXPECT_THAT(err, HasSubstr("pgp_decrypt_and_verify: -> error: Decrypted failed: no key\n"
                                       "  because: No key\n"));
        }
    }
}

// A hidden recipient's packet is tried with the encryption subkey only: neither the certifying
// primary key nor the signing subkey, which hold secret material too, is unlocked or tried.
TEST_F(DecryptCost, HiddenRecipientsAreTriedWithEncryptionKeysOnly) {
    const std::string message = forged_pkesk(std::string(8, '\0')) + real_pkesk(true) + container();
    const std::string encryption = keys_.subkeys.back();
    CaptureStderr();
    Decrypted out = decrypt(message);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(out.status, kDecrypted) << err;
    EXPECT_EQ(out.plaintext, "text");
    EXPECT_EQ(count_of(err, " Helper::decrypt: Failed to decrypt PKESK for " + encryption + "\n"), 1u);
    EXPECT_EQ(count_of(err, "Failed to decrypt PKESK for "), 1u);

    // Without the passphrase, only the key that would be tried asks for it.
    use_passphrase(std::nullopt);
    CaptureStderr();
    out = decrypt(message);
    err = GetCapturedStderr();
    EXPECT_EQ(out.status, kPassphraseRequired) << err;
    EXPECT_EQ(count_of(err, "_pgp_get_decrypted_key: Can't decrypt "), 1u) << err;
    EXPECT_THAT(err, HasSubstr("_pgp_get_decrypted_key: Can't decrypt " + encryption + ": no password configured\n"));
}

}  // namespace
