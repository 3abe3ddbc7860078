#include "openpgp/decompress.hh"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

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
    std::array<std::uint8_t, kOutputStep> out;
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

Status inflate_body(bool raw, const ChunkedBody& body, const DecompressedPiece& piece) {
    z_stream stream{};
    if (inflateInit2(&stream, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) {
        return Error(ErrorKind::Unsupported, "Cannot start decompressing");
    }
    Status status = run(stream, body, piece);
    inflateEnd(&stream);
    return status;
}

Status bunzip_body(const ChunkedBody& body, const DecompressedPiece& piece) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return Error(ErrorKind::Unsupported, "Cannot start decompressing");
    Status status = run(stream, body, piece);
    BZ2_bzDecompressEnd(&stream);
    return status;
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
