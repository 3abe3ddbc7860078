// Secret key material must not outlive its use in freed memory: after an export that carried
// secret keys, and the session's release, no heap block given back holds a secret MPI of those
// keys, nor a piece of the keystream that decrypted a message; nor, once its receiver wiped it,
// any piece of a plaintext handed over, in freed heap or on the stack that returned calls left.
// Freed blocks are kept and searched (freed_blocks.hh); that needs the C library's allocator,
// so the tests skip under sanitizers and run in a build of their own in CI.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <botan/mem_ops.h>
#include <gtest/gtest.h>

#include "engine_harness.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "freed_blocks.hh"
#include "message_harness.hh"
#include "openpgp/armor.hh"
#include "openpgp/encrypted_data.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"
#include "openpgp/secret_material.hh"
#include "openpgp/session_key.hh"

namespace tavo_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The secret MPIs of every unprotected key of `cert`, each also byte-reversed (little-endian
// code keeps some scalars that way). Short MPIs could turn up by chance and are left out.
std::vector<Bytes> secret_mpis(const openpgp::Cert& cert) {
    std::vector<const openpgp::Key*> keys{&cert.primary};
    for (const openpgp::SubkeyComponent& sub : cert.subkeys) keys.push_back(&sub.key);
    std::vector<Bytes> out;
    for (const openpgp::Key* key : keys) {
        if (key->secret_state != openpgp::SecretState::Unprotected) continue;
        openpgp::BodyReader in(key->secret_part);
        std::uint8_t usage = 0;
        in.u8(usage);
        std::span<const std::uint8_t> mpi;
        while (in.remaining() > 2 && in.mpi(mpi)) {
            if (mpi.size() < 16) continue;
            out.emplace_back(mpi.begin(), mpi.end());
            out.emplace_back(mpi.rbegin(), mpi.rend());
        }
    }
    return out;
}

// Pieces of the keystream that decrypts `armored`, a message to a key of `recipient` (whose
// secret keys are unprotected): its container's ciphertext XOR its plaintext, decrypted here with
// the session key of its first PKESK. Taken at both ends and in the middle.
std::vector<Bytes> keystream_pieces(const std::string& armored, const openpgp::Cert& recipient) {
    const openpgp::Result<openpgp::Armored> decoded =
        openpgp::armor_decode(std::span(reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size()));
    if (!decoded) return {};
    const std::span<const std::uint8_t> binary = decoded->data;
    const openpgp::MessageScan scan = openpgp::scan_message(binary);
    if (scan.pkesks.empty()) return {};
    const openpgp::PkeskEntry& pkesk = scan.pkesks.front();
    std::optional<openpgp::SessionKey> key;
    for (const openpgp::SubkeyComponent& sub : recipient.subkeys) {
        if (sub.key.key_id != pkesk.recipient) continue;
        openpgp::Result<openpgp::SecretValues> secret = openpgp::unlock_secret_material(sub.key, std::nullopt);
        if (!secret) return {};
        openpgp::Result<openpgp::SessionKeyDecryptor> decryptor = openpgp::SessionKeyDecryptor::make(sub.key, *secret);
        if (!decryptor) return {};
        openpgp::Result<openpgp::SessionKey> opened = decryptor->decrypt(pkesk.algorithm, pkesk.fields);
        if (opened) key = std::move(*opened);
    }
    const openpgp::Result<openpgp::EncryptedData> container = openpgp::read_encrypted_data(binary.subspan(scan.container_offset));
    if (!key || !container) return {};
    Bytes plain(openpgp::seipd_plaintext_size(*container));
    if (!openpgp::decrypt_seipd(*container, *key, plain)) return {};
    Bytes keystream;
    for (std::span<const std::uint8_t> piece : container->body) keystream.insert(keystream.end(), piece.begin(), piece.end());
    keystream.erase(keystream.begin());  // the version octet
    for (std::size_t i = 0; i < plain.size(); ++i) keystream[i] ^= plain[i];
    constexpr std::size_t kPiece = 32;
    if (keystream.size() < 3 * kPiece) return {};
    std::vector<Bytes> pieces;
    for (std::size_t at : {std::size_t{0}, keystream.size() / 2, keystream.size() - kPiece}) {
        pieces.emplace_back(keystream.begin() + static_cast<std::ptrdiff_t>(at),
                            keystream.begin() + static_cast<std::ptrdiff_t>(at + kPiece));
    }
    return pieces;
}

char* malloc_copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

class SecretMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FreedBlocks::available()) GTEST_SKIP() << "a sanitizer's allocator hides what freed blocks hold";
        // Parsed before any block is watched; these copies stay alive throughout.
        clear_ = fixture_cert("tsk-signers.clear");
        secrets_ = secret_mpis(clear_);
        ASSERT_EQ(secrets_.size(), 8u) << "four keys, each one scalar, both ways round";
        clear_binary_ = to_text(openpgp::serialize(clear_));
        protected_armored_ = fixture_bytes("tsk-signers.first.asc");
        text_ = "a text to sign and encrypt";
    }

    // Attaches a session in a fresh directory, runs `use` on it, releases it, all while freed
    // blocks are kept; then counts the kept blocks that hold one of `secrets`, by who freed
    // them. RNP and SQLite free copies of their own unwiped, which no caller can reach: those
    // are reported, not failed.
    Holders copies_left(const std::function<void(EngineSession&)>& use,
                        const std::function<std::vector<Bytes>(const std::string&)>& secrets_after = nullptr) {
        TempDir dir;
        FreedBlocks freed;
        {
            EngineSession session;
            EXPECT_EQ(attach_session(session, dir.str()), 0);
            use(session);
            EXPECT_EQ(pgp_release(session.handle()), 0);
        }
        freed.stop();
        EXPECT_FALSE(freed.overflowed());
        const std::vector<Bytes> secrets = secrets_after ? secrets_after(dir.str()) : secrets_;
        EXPECT_FALSE(secrets.empty());
        const Holders found = freed.holding(secrets);
        std::cout << "  blocks freed with a secret in them: " << found.ours << " by the backend, " << found.rnp
                  << " by RNP, " << found.sqlite << " by SQLite, " << found.other << " by other libraries\n";
        return found;
    }

    void import_clear(EngineSession& session) { ASSERT_EQ(import_keydata(session, clear_binary_).status, 0x220); }
    void import_protected(EngineSession& session) {
        ASSERT_EQ(import_keydata(session, protected_armored_).status, 0x220);
    }

    std::string encrypt_and_sign(EngineSession& session) {
        StringListItem* keys = make_string_list({clear_.fingerprint_hex()});
        char* out = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(pgp_encrypt_and_sign(session.handle(), keys, text_.data(), text_.size(), &out, &size), 0);
        take_string_list(keys);
        std::string message = out != nullptr ? std::string(out, size) : std::string();
        std::free(out);
        return message;
    }
    void sign(EngineSession& session) {
        char* out = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(pgp_sign_only(session.handle(), clear_.fingerprint_hex().c_str(), text_.data(), text_.size(), &out,
                                &size),
                  0);
        std::free(out);
    }
    void decrypt(EngineSession& session, const std::string& message) { decrypt(session, message, 0x403, text_); }
    // Decrypts `message`, expecting `status` and the plaintext `text`, and wipes the plaintext
    // handed over before freeing it, as a careful caller does. Compared where it is: no copy.
    void decrypt(EngineSession& session, const std::string& message, std::int32_t status, const std::string& text) {
        char* plain = nullptr;
        std::size_t size = 0;
        StringListItem* keylist = nullptr;
        char* filename = nullptr;
        EXPECT_EQ(pgp_decrypt_and_verify(session.handle(), message.data(), message.size(), nullptr, 0, &plain,
                                         &size, &keylist, &filename),
                  status);
        EXPECT_EQ(plain != nullptr ? std::string_view(plain, size) : std::string_view(), text);
        if (plain != nullptr) Botan::secure_scrub_memory(plain, size);
        std::free(plain);
        std::free(filename);
        free_string_list(keylist);
    }

    openpgp::Cert clear_;
    std::vector<Bytes> secrets_;
    std::string clear_binary_;
    std::string protected_armored_;
    std::string text_;
    std::string passphrase_ = "first-passphrase";
};

// A host may release its last session from a static destructor, after the cryptographic
// library's own statics are gone: every buffer of secrets it frees must still be memory that
// exists. (Botan's locked pool, which held them once, is unmapped at exit.)
TEST(SecretMemoryDeathTest, SessionReleasedByAStaticDestructor) {
    EXPECT_EXIT(
        {
            struct Host {
                TempDir dir;
                EngineSession session;
                Host() {
                    if (attach_session(session, dir.str()) != 0) std::_Exit(2);
                }
                ~Host() {
                    if (pgp_release(session.handle()) != 0) std::_Exit(3);
                }
            };
            static Host host;  // made before any secret is, so destroyed after every static made since
            if (import_keydata(host.session, fixture_bytes("tsk-signers.clear.asc")).status != 0x220) std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretMemoryTest, ImportLeavesNoSecretInFreedMemory) {
    const std::string armored =
        openpgp::armor_encode(openpgp::armor_label::kPrivateKeyBlock, {}, to_bytes(clear_binary_));
    EXPECT_EQ(copies_left([&](EngineSession& s) { import_clear(s); }).ours, 0u) << "binary";
    EXPECT_EQ(copies_left([&](EngineSession& s) {
                  ASSERT_EQ(import_keydata(s, armored).status, 0x220);
                  // The same again: compared with what is stored.
                  ASSERT_EQ(import_keydata(s, armored).status, 0x220);
              }).ours,
              0u)
        << "armored, twice";
}

TEST_F(SecretMemoryTest, SigningEncryptionAndDecryptionLeaveNoSecretInFreedMemory) {
    EXPECT_EQ(copies_left([&](EngineSession& s) {
                  import_clear(s);
                  sign(s);
              }).ours,
              0u)
        << "pgp_sign_only";
    EXPECT_EQ(copies_left([&](EngineSession& s) {
                  import_clear(s);
                  encrypt_and_sign(s);
              }).ours,
              0u)
        << "pgp_encrypt_and_sign";
    EXPECT_EQ(copies_left([&](EngineSession& s) {
                  import_clear(s);
                  decrypt(s, encrypt_and_sign(s));
              }).ours,
              0u)
        << "pgp_decrypt_and_verify";
}

// The keystream is as telling as the session key: with the ciphertext it gives the plaintext.
TEST_F(SecretMemoryTest, DecryptionLeavesNoKeystreamInFreedMemory) {
    std::string message;
    {
        // Made before anything is watched.
        TempDir dir;
        EngineSession session;
        ASSERT_EQ(attach_session(session, dir.str()), 0);
        import_clear(session);
        message = encrypt_and_sign(session);
        EXPECT_EQ(pgp_release(session.handle()), 0);
    }
    const std::vector<Bytes> keystream = keystream_pieces(message, clear_);
    ASSERT_EQ(keystream.size(), 3u);
    EXPECT_EQ(copies_left(
                  [&](EngineSession& s) {
                      import_clear(s);
                      decrypt(s, message);
                  },
                  [&](const std::string&) { return keystream; })
                  .ours,
              0u);
}

// What a decompressor made passes through its own windows and buffers, in freed heap once it is
// done, and through its output step on the stack: the marker, in every line of the plaintext,
// must be in none of them.
TEST_F(SecretMemoryTest, DecryptionLeavesNoPlaintextInFreedMemory) {
    const std::string marker = "plaintext marker 5c0e93b1d7a2f846";
    const std::string short_text = "one line with the " + marker + "\n";
    std::string long_text;
    while (long_text.size() < 345000) long_text += std::to_string(long_text.size()) + " " + marker + "\n";
    const std::vector<Bytes> markers{to_bytes(marker)};
    const std::string recipient = fixture_keys(clear_).subkeys.back();  // the encryption subkey
    struct Case {
        const char* what;
        std::uint8_t algorithm;
        const std::string& text;
    };
    const Case cases[] = {
        {"stored, one line", kStored, short_text}, {"stored, 345,000 octets", kStored, long_text},
        {"zip, one line", kZip, short_text},       {"zip, 345,000 octets", kZip, long_text},
        {"zlib, one line", kZlib, short_text},     {"zlib, 345,000 octets", kZlib, long_text},
        {"bzip2, one line", kBzip2, short_text},   {"bzip2, 345,000 octets", kBzip2, long_text},
    };
    for (const Case& c : cases) {
        // Made before anything is watched.
        const std::string message =
            rnp_message_around(clear_, recipient, compressed_packet(c.algorithm, literal_packet("", c.text)));
        std::size_t on_stack = 0;
        const Holders freed = copies_left(
            [&](EngineSession& s) {
                import_clear(s);
                clear_dead_stack();
                decrypt(s, message, kDecrypted, c.text);
                on_stack = dead_stack_holding(markers);
            },
            [&](const std::string&) { return markers; });
        EXPECT_EQ(freed.ours + freed.rnp + freed.sqlite + freed.other, 0u) << c.what;
        EXPECT_EQ(on_stack, 0u) << c.what << ": copies on the stack";
    }
}

TEST_F(SecretMemoryTest, UnlockedKeysLeaveNoSecretInFreedMemory) {
    EXPECT_EQ(copies_left([&](EngineSession& s) {
                  import_protected(s);
                  s.curr_passphrase = passphrase_.data();
                  sign(s);
                  decrypt(s, encrypt_and_sign(s));
              }).ours,
              0u);
}

TEST_F(SecretMemoryTest, KeyGenerationLeavesNoSecretInFreedMemory) {
    std::string fpr;
    // The new secret keys are known only afterwards: read back from keys.db.
    const auto generated_secrets = [&](const std::string& dir) {
        EngineSession session;
        EXPECT_EQ(attach_session(session, dir), 0);
        char* data = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), &data, &size, true), 0);
        std::vector<Bytes> secrets;
        if (data != nullptr) {
            auto cert = openpgp::parse_cert(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
            EXPECT_TRUE(cert.ok());
            if (cert.ok()) secrets = secret_mpis(*cert);
        }
        std::free(data);
        EXPECT_EQ(pgp_release(session.handle()), 0);
        return secrets;
    };
    EXPECT_EQ(copies_left(
                  [&](EngineSession& s) {
                      TavoIdentity identity{};
                      identity.address = malloc_copy("gen@example.org");
                      identity.username = malloc_copy("Gen Erated");
                      identity.fpr = malloc_copy("");
                      s.cipher_suite = 1;  // Curve25519
                      EXPECT_EQ(_pgp_generate_keypair(s.handle(), &identity, 0), 0);
                      fpr = identity.fpr;
                      std::free(identity.address);
                      std::free(identity.username);
                      std::free(identity.fpr);
                  },
                  generated_secrets)
                  .ours,
              0u);
}

}  // namespace
}  // namespace tavo_test
