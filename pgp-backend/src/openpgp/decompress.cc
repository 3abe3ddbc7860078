#include "openpgp/decompress.hh"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>

#include <botan/mem_ops.h>
#include <bzlib.h>
#include <zlib.h>

namespace openpgp {

namespace {

constexpr std::uint8_t kUncompressed = 0;
constexpr std::uint8_t kZip = 1;
constexpr std::uint8_t kZlib = 2;
constexpr std::uint8_t kBzip2 = 3;

// zlib and libbz2 count input and output in unsigned int.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;
constexpr std::size_t kOutputStep = 64 * 1024;

Error malformed(std::string what) { return Error(ErrorKind::MalformedPacket, "Malformed compressed data", {std::move(what)}); }
Error stopped() { return Error(ErrorKind::TooLarge, "Decompressed data refused"); }

// zlib's window and libbz2's blocks hold the plaintext they made: their memory is wiped before
// it is freed, like every buffer of plaintext. Neither library says how much it frees, so each
// block carries its size in front.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;
};

void* wiping_alloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) ||
        bytes > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) {
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (header == nullptr) return nullptr;
    header->size = bytes;
    return header + 1;
}

void wiping_free(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    Botan::secure_scrub_memory(block, header->size);
    std::free(header);
}

voidpf zlib_alloc(voidpf /*opaque*/, uInt items, uInt size) { return wiping_alloc(items, size); }
void zlib_free(voidpf /*opaque*/, voidpf block) { wiping_free(block); }
void* bzip2_alloc(void* /*opaque*/, int count, int size) {
    if (count < 0 || size < 0) return nullptr;
    return wiping_alloc(static_cast<std::size_t>(count), static_cast<std::size_t>(size));
}
void bzip2_free(void* /*opaque*/, void* block) { wiping_free(block); }

// The output step, where a piece of plaintext waits for `piece`: wiped when it goes.
struct OutputStep {
    std::array<std::uint8_t, kOutputStep> bytes;
    ~OutputStep() { Botan::secure_scrub_memory(bytes.data(), bytes.size()); }
};

// One decompressor's steps: feed input, take what it wrote; zlib and libbz2 alike.
template <class Stream>
struct Engine;

template <>
struct Engine<z_stream> {
    static int step(z_stream& s) { return inflate(&s, Z_NO_FLUSH); }
    static bool ended(int result) { return result == Z_STREAM_END; }
    static bool stuck(int result) { return result == Z_BUF_ERROR; }  // needs more input
    static bool ok(int result) { return result == Z_OK; }
};

template <>
struct Engine<bz_stream> {
    static int step(bz_stream& s) { return BZ2_bzDecompress(&s); }
    static bool ended(int result) { return result == BZ_STREAM_END; }
    static bool stuck(int) { return false; }
    static bool ok(int result) { return result == BZ_OK; }
};

// Runs `stream` over the body; the stream's end must be the body's end.
template <class Stream>
Status run(Stream& stream, const ChunkedBody& body, const DecompressedPiece& piece) {
    OutputStep step;  // wiped on every way out
    const std::span<std::uint8_t> out = step.bytes;
    bool ended = false;
    for (std::span<const std::uint8_t> chunk : body) {
        while (!chunk.empty()) {
            if (ended) return malformed("data after the end of the compressed stream");
            const std::size_t take = std::min(chunk.size(), kMaxStep);
            stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<std::uint8_t*>(chunk.data()));
            stream.avail_in = static_cast<unsigned>(take);
            // Until this input is used up, or the stream ends.
            for (;;) {
                const unsigned in_before = stream.avail_in;
                stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data());
                stream.avail_out = static_cast<unsigned>(out.size());
                const int result = Engine<Stream>::step(stream);
                const std::size_t made = out.size() - stream.avail_out;
                if (made > 0 && !piece(std::span<const std::uint8_t>(out.data(), made))) return stopped();
                if (Engine<Stream>::ended(result)) {
                    ended = true;
                    break;
                }
                if (!Engine<Stream>::ok(result) && !Engine<Stream>::stuck(result)) {
                    return malformed("error " + std::to_string(result));
                }
                if (made == out.size()) continue;  // more output may be waiting
                if (stream.avail_in == 0) break;    // the next input, please
                if (made == 0 && stream.avail_in == in_before) return malformed("no progress");
            }
            chunk = chunk.subspan(take - stream.avail_in);
        }
    }
    if (!ended) return malformed("the compressed stream ends early");
    return success();
}

// Ends a started stream however `run` is left, an exception from `piece` included, so that its
// buffers are wiped and freed.
template <class Stream, auto End>
struct StreamEnd {
    Stream& stream;
    ~StreamEnd() { End(&stream); }
};

Status inflate_body(bool raw, const ChunkedBody& body, const DecompressedPiece& piece) {
    z_stream stream{};
    stream.zalloc = zlib_alloc;
    stream.zfree = zlib_free;
    if (inflateInit2(&stream, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) {
        return Error(ErrorKind::Unsupported, "Cannot start decompressing");
    }
    const StreamEnd<z_stream, inflateEnd> end{stream};
    return run(stream, body, piece);
}

Status bunzip_body(const ChunkedBody& body, const DecompressedPiece& piece) {
    bz_stream stream{};
    stream.bzalloc = bzip2_alloc;
    stream.bzfree = bzip2_free;
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return Error(ErrorKind::Unsupported, "Cannot start decompressing");
    const StreamEnd<bz_stream, BZ2_bzDecompressEnd> end{stream};
    return run(stream, body, piece);
}

}  // namespace

Status decompress(std::uint8_t algorithm, const ChunkedBody& body, const DecompressedPiece& piece) {
    switch (algorithm) {
        case kUncompressed:
            for (std::span<const std::uint8_t> chunk : body) {
                if (!piece(chunk)) return stopped();
            }
            return success();
        case kZip:
            return inflate_body(true, body, piece);
        case kZlib:
            return inflate_body(false, body, piece);
        case kBzip2:
            return bunzip_body(body, piece);
        default:
            return Error(ErrorKind::Unsupported, "Unsupported compression algorithm " + std::to_string(algorithm));
    }
}

}  // namespace openpgp
