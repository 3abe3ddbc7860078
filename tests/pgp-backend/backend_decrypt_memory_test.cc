// The memory pgp_decrypt_and_verify takes for a compressed message. A few hundred octets can
// decompress to gigabytes: such a message is refused at the plaintext limit (256 MiB for every
// message here) having held not much more than the limit at any moment, however deep its
// compression is nested, and a plaintext of exactly the limit is still handed over. Signatures
// that fill the decompressed data take no more: they are checked where they lie. The harness
// plays an engine whose allocation functions count the octets the backend holds, and counts the
// heap through operator new beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "engine_status.hh"
#include "exports.hh"
#include "message_harness.hh"
#include "openpgp/packet.hh"
#include "ops/plaintext_output.hh"

namespace {

// The memory in use and the most it came to, counted by usable size: the engine's blocks, and
// the heap through operator new (replaced below). Blocks the backend hands over are freed with
// free and stay counted: a measurement starts from what is in use then.
struct MemoryMeter {
    static inline std::atomic<std::size_t> engine{0};
    static inline std::atomic<std::size_t> heap{0};
    static inline std::atomic<std::size_t> peak{0};  // of both together

    static void* allocate(std::atomic<std::size_t>& live, std::size_t size) noexcept {
        void* block = std::malloc(size == 0 ? 1 : size);
        if (block == nullptr) return nullptr;
        live += malloc_usable_size(block);
        const std::size_t now = engine + heap;
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        return block;
    }
    // Out of line: inlined into operator delete, its free would look to the compiler like the
    // wrong partner of operator new.
    [[gnu::noinline]] static void release(std::atomic<std::size_t>& live, void* block) noexcept {
        if (block == nullptr) return;
        live -= malloc_usable_size(block);
        std::free(block);
    }
    static void* engine_alloc(std::size_t size) { return allocate(engine, size); }
    static void engine_release(void* block) { release(engine, block); }
    static void restart() { peak = engine + heap; }
};

}  // namespace

void* operator new(std::size_t size) {
    void* block = MemoryMeter::allocate(MemoryMeter::heap, size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return MemoryMeter::allocate(MemoryMeter::heap, size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return MemoryMeter::allocate(MemoryMeter::heap, size);
}
void operator delete(void* block) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }
void operator delete[](void* block) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }
void operator delete(void* block, std::size_t) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }
void operator delete[](void* block, std::size_t) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { MemoryMeter::release(MemoryMeter::heap, block); }

namespace {

using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kLimit = 256 * kMiB;  // of every message here: none is near 4 MiB

// Everything that comes out of deflate until it wants no more room.
std::string deflated(z_stream& stream, std::span<const std::uint8_t> in, int flush) {
    std::string out;
    std::vector<std::uint8_t> room(256 * 1024);
    stream.next_in = const_cast<std::uint8_t*>(in.data());
    stream.avail_in = static_cast<unsigned>(in.size());
    do {
        stream.next_out = room.data();
        stream.avail_out = static_cast<unsigned>(room.size());
        EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
        out.append(reinterpret_cast<const char*>(room.data()), room.size() - stream.avail_out);
    } while (stream.avail_out == 0 || stream.avail_in != 0);
    return out;
}

// A piece of data that a zlib stream holds `times` times over.
struct Repeated {
    std::string_view bytes;
    std::size_t times = 1;
};

// A zlib stream of `pieces`, one after the other, made without compressing every repetition:
// after a full flush deflate starts afresh, so each further repetition of a piece compresses to
// the same octets. Level 1 matches far back, which inflates quickly.
std::string zlib_of(const std::vector<Repeated>& pieces) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string raw;
    uLong adler = adler32(0, nullptr, 0);
    for (const Repeated& piece : pieces) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece.bytes.data()),
                                                  piece.bytes.size());
        const uLong piece_adler = adler32(1, bytes.data(), static_cast<uInt>(bytes.size()));
        std::vector<std::string> made;  // the first repetitions, compressed for real
        for (std::size_t i = 0; i < piece.times; ++i) {
            if (made.size() < 3) made.push_back(deflated(stream, bytes, Z_FULL_FLUSH));
            raw += made.back();
            adler = adler32_combine(adler, piece_adler, static_cast<z_off_t>(bytes.size()));
        }
        if (made.size() == 3) {
            EXPECT_EQ(made[1], made[2]) << "a repetition after a full flush";
        }
    }
    raw += deflated(stream, {}, Z_FINISH);
    deflateEnd(&stream);
    std::string out{'\x78', '\x01'};
    out += raw;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
    return out;
}

// A literal data packet of `size` zeros, compressed with zlib, then wrapped in compressed data
// packets of `outer` (innermost first).
std::string zeros_message(std::size_t size, const std::vector<std::uint8_t>& outer) {
    const std::string literal_body_head("b\0\0\0\0\0", 6);  // binary, no file name, no date
    const openpgp::PacketHeader header = openpgp::packet_header(openpgp::tag::kLiteralData, 6 + size);
    const std::string head =
        std::string(reinterpret_cast<const char*>(header.bytes.data()), header.size) + literal_body_head;
    const std::string mib(kMiB, '\0');
    std::string packets = packet(openpgp::tag::kCompressedData,
                                 std::string(1, static_cast<char>(kZlib)) +
                                     zlib_of({{head}, {mib, size / kMiB}, {std::string_view(mib).substr(0, size % kMiB)}}));
    for (std::uint8_t algorithm : outer) packets = compressed_packet(algorithm, packets);
    return packets;
}

class DecryptMemory : public MessageTest {
public:
    // What pgp_decrypt_and_verify did with a message, and the engine memory it took.
    struct Outcome {
        std::int32_t status;
        bool handed_out;          // a plaintext
        std::size_t size;         // of the plaintext
        bool zeros;               // the plaintext holds nothing else
        std::string start;        // of the plaintext
        std::size_t peak;         // of engine memory and heap held at once during the call
        std::size_t kept;         // engine memory still held afterwards, what was handed out included
        std::string err;
    };

protected:
    DecryptMemory() { allocator = {&MemoryMeter::engine_alloc, &MemoryMeter::engine_release}; }

    void SetUp() override {
        MessageTest::SetUp();
        keys_ = store_fixture("tsk-signers.clear");
    }

    std::string message_around(const std::string& packets) {
        return rnp_message_around(fixture_cert("tsk-signers.clear"), keys_.subkeys.back(), packets);
    }

    // pgp_decrypt_and_verify on `message`, measured.
    Outcome decrypt_measured(const std::string& message) {
        char* ptext = nullptr;
        std::size_t psize = 0;
        StringListItem* keylist = nullptr;
        CaptureStderr();
        const std::size_t engine_before = MemoryMeter::engine;
        const std::size_t before = MemoryMeter::engine + MemoryMeter::heap;
        MemoryMeter::restart();
        const std::int32_t status = pgp_decrypt_and_verify(session.handle(), message.data(), message.size(), nullptr,
                                                           0, &ptext, &psize, &keylist, nullptr);
        Outcome out{status, ptext != nullptr, psize, false, "", MemoryMeter::peak - before,
                    MemoryMeter::engine - engine_before, GetCapturedStderr()};
        if (ptext != nullptr) {
            out.zeros = std::all_of(ptext, ptext + psize, [](char c) { return c == '\0'; });
            out.start.assign(ptext, std::min<std::size_t>(psize, 64));
        }
        std::free(ptext);
        free_string_list(keylist);
        std::cout << "  peak of engine memory and heap: " << out.peak / kMiB << " MiB (" << out.peak << " octets)\n";
        return out;
    }

private:
    FixtureKeys keys_;
};

// The most memory a decryption may hold at once: a quarter more than the limit, and a
// little for the message itself and its key list.
constexpr std::size_t kPeakBound = kLimit + kLimit / 4 + 4 * kMiB;

// What standard error gets for the refusal, whatever the trace switch.
const std::string kTooLarge =
    "Error: Plaintext larger than 268435456 octets, 256 MiB or 64 times the message's size: read_to_end\n";

// Refused as too large, with nothing handed out, every block released, and never much more than
// the limit held.
void expect_refused(const DecryptMemory::Outcome& out) {
    EXPECT_EQ(out.status, kUnknownError) << out.err;
    EXPECT_THAT(out.err, HasSubstr(kTooLarge));
    EXPECT_FALSE(out.handed_out);
    EXPECT_EQ(out.kept, 0u);
    EXPECT_LE(out.peak, kPeakBound);
}

// 300 MiB of zeros passes the limit while it is decompressed, whatever holds it: each level of
// compression keeps its own data while the next is read, and every level counts towards the
// limit.
TEST_F(DecryptMemory, NestedCompressionRefusedWithinTheLimit) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> outer;
    } rows[] = {
        {"zlib", {}},
        {"zlib in zlib", {kZlib}},
        {"zlib in zlib in zlib", {kZlib, kZlib}},
        {"zlib in stored in bzip2", {kStored, kBzip2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string message = message_around(zeros_message(300 * kMiB, row.outer));
        ASSERT_LT(message.size(), 4 * kMiB);
        expect_refused(decrypt_measured(message));
    }
}

// A plaintext of exactly the limit is handed over, one octet more is refused once the literal
// data is read; neither holds much more than the limit on the way.
TEST_F(DecryptMemory, PlaintextAtTheLimit) {
    const Outcome at = decrypt_measured(message_around(zeros_message(kLimit, {})));
    EXPECT_EQ(at.status, kDecrypted) << at.err;
    EXPECT_EQ(at.size, kLimit);
    EXPECT_TRUE(at.zeros);
    EXPECT_LE(at.peak, kPeakBound);

    SCOPED_TRACE("one octet past the limit");
    expect_refused(decrypt_measured(message_around(zeros_message(kLimit + 1, {kZlib}))));
}

// Signatures that fill the decompressed data in front of and after a short literal data packet,
// over a million of them, copies of one good signature: the message is accepted without taking
// more memory than a plaintext of that size would (the first 100 are checked, the others counted
// as too many, and none is copied). So is one signature packet of 250 MiB, a good signature and
// then octets its fields do not reach.
TEST_F(DecryptMemory, SignaturesTakeNoMoreThanAPlaintext) {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const BuiltKey signer = store_made_signer(now - 86400);
    SigSpec binary;
    binary.type = 0x00;
    binary.created = now - 3600;
    const std::string signature = detached_signature(signer, "hello", binary);
    const std::string one_pass = packet(openpgp::tag::kOnePassSignature, std::string("\x03\x00\x08\x16", 4) +
                                                                            std::string(8, '\0') + "\x01");
    const std::string literal = packet(openpgp::tag::kLiteralData, std::string("b\0\0\0\0\0hello", 11));
    // About a MiB of whole packets, to repeat.
    const auto mib_of = [](const std::string& packet) {
        std::string out;
        while (out.size() + packet.size() <= kMiB) out += packet;
        return out;
    };
    const std::string signatures = mib_of(signature);
    const std::string one_passes(mib_of(one_pass).substr(0, signatures.size() / signature.size() * one_pass.size()));
    // The good signature's body, then 250 MiB of zeros, in one packet.
    const std::string zeros(kMiB, '\0');
    const std::vector<openpgp::Packet> parsed = message_packets(armored_message(signature));
    ASSERT_EQ(parsed.size(), 1u);
    const std::string body = to_text(parsed[0].body);
    const openpgp::PacketHeader header = openpgp::packet_header(openpgp::tag::kSignature, body.size() + 250 * kMiB);
    const std::string huge_head = std::string(reinterpret_cast<const char*>(header.bytes.data()), header.size) + body;

    const struct {
        const char* what;
        std::vector<Repeated> pieces;
    } rows[] = {
        {"250 MiB of signatures, then the literal data", {{signatures, 250}, {literal}}},
        {"one-pass signatures, the literal data, 225 MiB of signatures",
         {{one_passes, 225}, {literal}, {signatures, 225}}},
        {"one signature packet of 250 MiB, then the literal data", {{huge_head}, {zeros, 250}, {literal}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string message =
            message_around(packet(openpgp::tag::kCompressedData, std::string(1, static_cast<char>(kZlib)) + zlib_of(row.pieces)));
        ASSERT_LT(message.size(), 4 * kMiB);
        const Outcome out = decrypt_measured(message);
        EXPECT_EQ(out.status, kDecryptedAndVerified) << out.err;
        EXPECT_EQ(out.start, "hello");
        EXPECT_LE(out.peak, kPeakBound);
    }
}

// A plaintext grows in blocks of engine memory that are never copied while it grows, so a large
// one costs one copy in all: when it is joined into one block of its size and a NUL, each block
// wiped and released as it is copied.
TEST(PlaintextOutput, GrowsWithoutCopiesAndIsJoinedOnce) {
    static std::size_t allocated = 0;
    static std::vector<std::string> released;  // the first octets of each released block
    const Tavo::Pgp::EngineMemory mem{[](std::size_t size) {
                                          allocated += size;
                                          return std::malloc(size);
                                      },
                                      [](void* block) {
                                          released.emplace_back(static_cast<const char*>(block), 8);
                                          std::free(block);
                                      }};
    constexpr std::size_t kSize = 20 * kMiB;
    std::vector<std::uint8_t> piece(64 * 1024);
    {
        Tavo::Pgp::PlaintextOutput output(mem, piece.size(), kLimit);
        for (std::size_t at = 0; at < kSize; at += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>((at + i) % 251 + 1);
            ASSERT_TRUE(output.append(piece));
        }
        EXPECT_TRUE(released.empty()) << "nothing copied while it grows";
        EXPECT_LE(allocated, kSize + 4 * kMiB);
        EXPECT_EQ(output.size(), kSize);
        EXPECT_EQ(output.capacity(), allocated);
        ASSERT_FALSE(output.whole());

        const std::size_t blocks_allocated = allocated;
        ASSERT_TRUE(output.join());
        EXPECT_TRUE(output.whole());
        EXPECT_EQ(allocated - blocks_allocated, kSize + 1) << "one block of the data and a NUL";
        EXPECT_GT(released.size(), 1u);
        for (const std::string& block : released) EXPECT_EQ(block, std::string(8, '\0')) << "wiped";
        const std::span<const std::uint8_t> bytes = output.bytes();
        ASSERT_EQ(bytes.size(), kSize);
        for (std::size_t i = 0; i < kSize; ++i) {
            if (bytes[i] != static_cast<std::uint8_t>(i % 251 + 1)) FAIL() << "octet " << i;
        }
        released.clear();
        std::size_t size = 0;
        char* plaintext = output.release(size);
        EXPECT_TRUE(released.empty()) << "handed over as it is";
        EXPECT_EQ(size, kSize);
        std::free(plaintext);
    }
}

}  // namespace
