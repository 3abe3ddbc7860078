// The body of a compressed-data packet (RFC 4880 §5.6) decompressed: algorithm 0 (stored as
// it is), 1 (ZIP: raw deflate), 2 (ZLIB) and 3 (BZip2), with zlib and libbz2.
//
// The output goes out piece by piece as it is made, so that the caller decides how much of it
// to keep: a few hundred octets can decompress to gigabytes.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "openpgp/error.hh"
#include "openpgp/packet.hh"

namespace openpgp {

// Takes the next piece of output; false stops the decompression.
using DecompressedPiece = std::function<bool(std::span<const std::uint8_t>)>;

// Decompresses `body` with `algorithm`, handing the output to `piece`.
// The compressed stream must end exactly where the body does. Errors: kind Unsupported for an
// algorithm not known; MalformedPacket for data that does not decompress, that ends before
// its stream does, or that goes on after it; TooLarge when `piece` stopped it.
Status decompress(std::uint8_t algorithm, const ChunkedBody& body, const DecompressedPiece& piece);

}  // namespace openpgp
