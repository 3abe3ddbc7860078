// pgp_decrypt_and_verify over data packets in partial lengths as small as RFC 4880 allows: after
// a first chunk of 512 octets, every chunk may be one octet. Such messages decrypt to their
// plaintext, and the backend's own heap, counted here by replacing operator new, stays within
// the data it decrypts and decompresses however many chunks or packets that data comes in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "openpgp/packet.hh"

namespace {

// The heap in use through operator new, and the most it came to: blocks counted by usable size.
struct HeapMeter {
    static inline std::atomic<std::size_t> live{0};
    static inline std::atomic<std::size_t> peak{0};

    static void* allocate(std::size_t size) noexcept {
        void* block = std::malloc(size == 0 ? 1 : size);
        if (block == nullptr) return nullptr;
        const std::size_t now = live += malloc_usable_size(block);
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        return block;
    }
    static void release(void* block) noexcept {
        if (block == nullptr) return;
        live -= malloc_usable_size(block);
        std::free(block);
    }
    static void restart() { peak = live.load(); }
};

}  // namespace

void* operator new(std::size_t size) {
    void* block = HeapMeter::allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return HeapMeter::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return HeapMeter::allocate(size); }
void operator delete(void* block) noexcept { HeapMeter::release(block); }
void operator delete[](void* block) noexcept { HeapMeter::release(block); }
void operator delete(void* block, std::size_t) noexcept { HeapMeter::release(block); }
void operator delete[](void* block, std::size_t) noexcept { HeapMeter::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { HeapMeter::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { HeapMeter::release(block); }

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kSigners = "tsk-signers.clear";  // unprotected; the recipient of signed-encrypted.asc

// The body of a binary literal data packet without a file name or date.
std::string literal_body(const std::string& data) { return std::string("b\0\0\0\0\0", 6) + data; }

// `size` octets that compress badly, so that compressed data is as long as what it holds.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// A literal data packet in chunks of one octet after the first 512.
std::string literal_in_octets(const std::string& data) {
    return partial_packet(openpgp::tag::kLiteralData, literal_body(data), 512, 1);
}

class DecryptChunks : public MessageTest {
protected:
    void SetUp() override {
        MessageTest::SetUp();
        store_fixture(kSigners);
        const std::string binary = dearmored(message_fixture("signed-encrypted.asc"));
        head_ = split(binary).head;
        key_ = session_key_of(binary, fixture_cert(kSigners).subkeys.back().key);
    }

    // An encrypted message to tsk-signers.clear around `packets`, its container in chunks of
    // `chunk` octets after the first 512 (0: in one length).
    std::string encrypted(const std::string& packets, std::size_t chunk = 0) const {
        const std::string body = seipd_body(key_, packets);
        if (chunk == 0) return head_ + packet(openpgp::tag::kSeipd, body);
        return head_ + partial_packet(openpgp::tag::kSeipd, body, 512, chunk);
    }

private:
    std::string head_;  // the session key packet of signed-encrypted.asc
    openpgp::SessionKey key_;
};

// Small chunks of every data packet, alone and together: the literal data, the compressed data
// around it, and the container, with signatures in front of and after the literal data.
TEST_F(DecryptChunks, SmallPartialLengthsDecrypt) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const BuiltKey signer = store_made_signer(now - 86400);
    const std::string text = noise(1000);
    SigSpec binary;
    binary.type = 0x00;
    binary.created = now - 3600;
    const std::string signature = detached_signature(signer, text, binary);
    // Only counted: one for the signature after the literal data.
    const std::string one_pass = packet(openpgp::tag::kOnePassSignature, std::string("\x03\x00\x08\x16", 4) +
                                                                            std::string(8, '\0') + "\x01");
    const std::string literal = literal_in_octets(text);
    const auto compressed_in = [](std::uint8_t algorithm, const std::string& inner, std::size_t chunk) {
        return partial_packet(openpgp::tag::kCompressedData, compressed_body(algorithm, inner), 512, chunk);
    };

    const struct {
        const char* what;
        const char* seed;  // of the decryption fuzzer, or empty
        std::string packets;
        std::size_t container_chunk;
        bool is_signed;
    } rows[] = {
        {"literal data in octets", "", literal, 0, false},
        {"literal data in octets, compressed", "", compressed_packet(kZlib, literal), 0, false},
        {"literal data and compressed data in octets", "chunks-compressed", compressed_in(kZlib, literal, 1), 0,
         false},
        {"literal data in octets in two levels of compression", "",
         compressed_in(kBzip2, compressed_in(kZlib, literal, 2), 1), 0, false},
        {"container in octets", "chunks-container", packet(openpgp::tag::kLiteralData, literal_body(text)), 1,
         false},
        {"everything in octets", "", compressed_in(kZlib, literal, 1), 1, false},
        {"signed in front", "", signature + literal, 1, true},
        {"signed after, compressed", "chunks-signed", compressed_in(kZlib, one_pass + literal + signature, 1), 2,
         true},
        {"signed in front and after, in two levels", "",
         one_pass + signature + compressed_in(kStored, one_pass + signature + literal + signature, 4) + signature,
         1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string message = encrypted(row.packets, row.container_chunk);
        if (*row.seed != '\0') write_seed(row.seed, message);
        CaptureStderr();
        const Decrypted out = decrypt(message);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(out.status, row.is_signed ? kDecryptedAndVerified : kDecrypted) << err;
        ASSERT_TRUE(out.plaintext.has_value()) << err;
        EXPECT_TRUE(*out.plaintext == text) << "a plaintext of " << out.plaintext->size() << " octets";
        if (row.is_signed) {
            EXPECT_THAT(out.keylist, ::testing::Contains(signer.key.fingerprint.hex()));
        }
    }
}

// However its data is cut up, a decryption holds little of the backend's own heap beyond the
// data: no more than the octets decrypted and decompressed, and 4 MiB. Each row's data is 1 to
// 8 MiB, in hundreds of thousands or millions of chunks or packets.
TEST_F(DecryptChunks, HeapStaysWithinTheData) {
    std::string content(4 * kMiB, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    std::string empty_signatures;
    for (std::size_t i = 0; i < kMiB / 2; ++i) empty_signatures += std::string("\xC2\x00", 2);
    const std::string small_literal = packet(openpgp::tag::kLiteralData, literal_body("data"));

    const struct {
        const char* what;
        std::string message;
        std::size_t data;  // octets decrypted and decompressed
        std::string plaintext;
    } rows[] = {
        {"literal data in octets", encrypted(literal_in_octets(content)), 2 * content.size(), content},
        {"literal data in octets, compressed", encrypted(compressed_packet(kZlib, literal_in_octets(content))),
         2 * content.size(), content},
        {"container in octets", encrypted(packet(openpgp::tag::kLiteralData, literal_body(content)), 1),
         content.size(), content},
        {"half a million signature packets of two octets, compressed",
         encrypted(compressed_packet(kZlib, empty_signatures + small_literal)), empty_signatures.size(), "data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        CaptureStderr();
        const std::size_t before = HeapMeter::live;
        HeapMeter::restart();
        const std::string& message = row.message;
        const std::int32_t status = pgp_decrypt_and_verify(session.handle(), message.data(), message.size(), nullptr,
                                                           0, &ptext, &psize, &keylist, nullptr);
        const std::size_t peak = HeapMeter::peak - before;
        const std::string err = GetCapturedStderr();
        std::cout << "  " << row.what << ": heap peak " << peak / kMiB << " MiB (" << peak << " octets) for "
                  << row.data / kMiB << " MiB of data\n";
        EXPECT_EQ(status, kDecrypted) << err;
        EXPECT_TRUE(ptext != nullptr && std::string(ptext, psize) == row.plaintext);
        EXPECT_LE(peak, row.data + 4 * kMiB);
        std::free(ptext);
        free_string_list(keylist);
    }
}

}  // namespace
