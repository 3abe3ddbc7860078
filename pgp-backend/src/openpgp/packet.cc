/*
 * Handles OpenPGP packet framing. `BodyReader` reads big-endian integers, octet runs and MPIs from
 * a span through a cursor; a short read returns false without moving. `read_body_length` decodes
 * new-format lengths. `PacketReader::read` walks new- and old-format headers and returns each
 * packet's tag and first chunk, together with a `ChunkedBody` over the raw chunk region that later
 * yields the partial-length chunks without copying. `packet_header` writes new-format headers. On
 * any error the reader jumps to the end of its input, so the next call reports the end.
 */
#include "openpgp/packet.hh"

#include <algorithm>
#include <cstdio>

namespace openpgp {

namespace {

// Only these tags may use partial lengths (new format) or indeterminate length (old format); any
// other tag doing so is malformed.
bool may_use_streaming_length(std::uint8_t tag) {
    return tag == tag::kCompressedData || tag == tag::kSymmetricData || tag == tag::kLiteralData ||
           tag == tag::kSeipd || tag == tag::kAead;
}

Error eof(std::string what) { return Error(ErrorKind::UnexpectedEof, "Unexpected EOF", {std::move(what)}); }
Error malformed(std::string what) {
    return Error(ErrorKind::MalformedPacket, "Malformed packet", {std::move(what)});
}

}  // namespace

std::string packet_tag_name(std::uint8_t t) {
    switch (t) {
        case tag::kPkesk: return "public-key encrypted session key";
        case tag::kSignature: return "signature";
        case tag::kSkesk: return "symmetric-key encrypted session key";
        case tag::kOnePassSignature: return "one-pass signature";
        case tag::kSecretKey: return "secret key";
        case tag::kPublicKey: return "public key";
        case tag::kSecretSubkey: return "secret subkey";
        case tag::kCompressedData: return "compressed data";
        case tag::kSymmetricData: return "symmetrically encrypted data";
        case tag::kMarker: return "marker";
        case tag::kLiteralData: return "literal data";
        case tag::kTrust: return "trust";
        case tag::kUserId: return "user ID";
        case tag::kPublicSubkey: return "public subkey";
        case tag::kUserAttribute: return "user attribute";
        case tag::kSeipd: return "sym. encrypted and integrity protected data";
        case tag::kMdc: return "modification detection code";
        case tag::kAead: return "AEAD encrypted data";
        default: break;
    }
    // Example: tag 60 gives "unknown (0x3C)"; the longest result fits the buffer with room to
    // spare.
    char buf[24];
    std::snprintf(buf, sizeof buf, "unknown (0x%02X)", t);
    return buf;
}

// Does not move. Bit 7 must be set. With bit 6 set the tag is the low six bits, otherwise it is
// bits 2–5. Example: 0xC2 and 0x88 both give 2.
std::optional<std::uint8_t> PacketReader::peek_tag() const noexcept {
    if (at_end() || (input_[pos_] & 0x80) == 0) return std::nullopt;
    const std::uint8_t first = input_[pos_];
    return (first & 0x40) ? first & 0x3f : (first >> 2) & 0x0f;
}

// Advances past zero-length chunks until one has octets or none remain.
ChunkedBody::Iterator::Iterator(const ChunkedBody& body) noexcept : body_(body) {
    while (body_.current_ == 0 && body_.next_chunk()) {
    }
}

ChunkedBody::Iterator& ChunkedBody::Iterator::operator++() noexcept {
    while (body_.next_chunk() && body_.current_ == 0) {
    }
    return *this;
}

// Drops what is left of the current chunk and decodes the next length header from `raw_`. It
// clamps the chunk to the octets present and marks it last when its length is not partial or it
// was cut short. Example: 0xE1 starts a partial 2-octet chunk; a following 0x05 starts the final
// 5-octet chunk.
bool ChunkedBody::next_chunk() noexcept {
    raw_ = raw_.subspan(current_);
    size_ -= current_;
    current_ = 0;
    BodyReader in(raw_);
    BodyLength length;
    // Every length was read once before: one that cannot be read now lies past the end of a body
    // that was cut short.
    if (last_ || !read_body_length(in, length)) {
        last_ = true;
        return false;
    }
    raw_ = raw_.subspan(in.offset());
    current_ = std::min<std::size_t>(length.size, raw_.size());
    last_ = !length.partial || current_ < length.size;
    return true;
}

bool ChunkedBody::take(std::size_t n, std::uint8_t* out) noexcept {
    // Fails before consuming anything when `n` exceeds what remains of the whole body.
    if (n > size_) return false;
    // Crosses chunk boundaries. Example: with chunks of 2 and 5 octets, taking 4 copies 2, moves
    // to the next chunk, then copies 2. A null `out` only skips.
    while (n > 0) {
        if (current_ == 0 && !next_chunk()) return false;
        const std::size_t step = std::min(n, current_);
        if (out != nullptr) out = std::copy_n(raw_.begin(), step, out);
        raw_ = raw_.subspan(step);
        current_ -= step;
        size_ -= step;
        n -= step;
    }
    return true;
}

// An octet below 192 is the length itself. 192–223 starts a two-octet length: C5 10 gives
// (5<<8)+16+192 = 1488. 255 is followed by four big-endian octets. 224–254 is a partial chunk of
// 2^(low five bits): 0xE0 gives 1, 0xEA gives 1024.
bool read_body_length(BodyReader& in, BodyLength& out) {
    std::uint8_t o1 = 0;
    if (!in.u8(o1)) return false;
    out.partial = false;
    if (o1 < 192) {
        out.size = o1;
    } else if (o1 < 224) {
        std::uint8_t o2 = 0;
        if (!in.u8(o2)) return false;
        out.size = ((o1 - 192u) << 8) + o2 + 192u;
    } else if (o1 == 255) {
        if (!in.u32(out.size)) return false;
    } else {
        out.size = 1u << (o1 & 0x1f);
        out.partial = true;
    }
    return true;
}

Result<std::optional<PacketSpan>> PacketReader::read(std::optional<ChunkedBody>& body) {
    // Cleared first, so an error before any body is found leaves it empty.
    body.reset();
    if (at_end()) return std::optional<PacketSpan>();
    const std::size_t start = pos_;
    // Moves the cursor to the end of the input, so a caller looping after an error sees the end
    // rather than a resynchronised packet.
    auto fail = [this](Error e) -> Result<std::optional<PacketSpan>> {
        pos_ = input_.size();
        return e;
    };
    BodyReader in(input_.subspan(pos_));
    std::uint8_t first = 0;
    in.u8(first);
    if ((first & 0x80) == 0) return fail(malformed("not a packet header at offset " + std::to_string(start)));

    PacketSpan packet;
    packet.offset = start;
    // A body that ends early: what there is of it stays in `body`.
    auto cut_short = [&](std::span<const std::uint8_t> rest) {
        body = ChunkedBody(rest);
        return fail(eof("packet body"));
    };
    if (first & 0x40) {
        packet.tag = first & 0x3f;
        std::size_t body_start = 0;  // in `in`
        bool first_last = true;      // the first chunk ends the body
        std::size_t size = 0;
        BodyLength length;
        // Runs at least once, then again while the last length read was partial.
        for (bool first_chunk = true; first_chunk || length.partial; first_chunk = false) {
            if (!read_body_length(in, length)) return fail(eof("packet header"));
            if (length.partial && !may_use_streaming_length(packet.tag)) {
                return fail(malformed("partial body length in a " + packet_tag_name(packet.tag) + " packet"));
            }
            if (first_chunk) body_start = in.offset();
            std::span<const std::uint8_t> chunk;
            const bool whole = in.bytes(length.size, chunk);
            if (!whole) chunk = in.rest();
            if (first_chunk) {
                packet.body = chunk;
                first_last = !length.partial || !whole;
            }
            size += chunk.size();
            // Rebuilt after every chunk, so that if a later chunk is cut short `body` still covers
            // every octet read so far. The span starts at the first chunk's data and includes the
            // later length headers, which `next_chunk` decodes.
            body = ChunkedBody(input_.subspan(start + body_start, in.offset() - body_start), packet.body.size(),
                               first_last, size);
            if (!whole) return fail(eof("packet body"));
            if (length.partial) packet.partial = true;
        }
    } else {
        // The low two bits choose a one-, two- or four-octet length, or 3 for an indeterminate
        // length running to the end of the input.
        packet.tag = (first >> 2) & 0x0f;
        std::span<const std::uint8_t> whole;
        switch (first & 0x03) {
            case 0: {
                std::uint8_t length = 0;
                if (!in.u8(length)) return fail(eof("packet header"));
                if (!in.bytes(length, whole)) return cut_short(in.rest());
                break;
            }
            case 1: {
                std::uint16_t length = 0;
                if (!in.u16(length)) return fail(eof("packet header"));
                if (!in.bytes(length, whole)) return cut_short(in.rest());
                break;
            }
            case 2: {
                std::uint32_t length = 0;
                if (!in.u32(length)) return fail(eof("packet header"));
                if (!in.bytes(length, whole)) return cut_short(in.rest());
                break;
            }
            default:
                if (!may_use_streaming_length(packet.tag)) {
                    return fail(malformed("indeterminate length in a " + packet_tag_name(packet.tag) + " packet"));
                }
                whole = in.rest();
                break;
        }
        packet.body = whole;
        body = ChunkedBody(whole);
    }
    // Checked after framing, so a packet with tag 0 also sends the cursor to the end.
    if (packet.tag == 0) return fail(malformed("reserved packet tag 0"));
    pos_ = start + in.offset();
    return std::optional<PacketSpan>(packet);
}

// Joins all chunks into one contiguous body.
Result<std::optional<Packet>> PacketReader::next() {
    std::optional<ChunkedBody> body;
    Result<std::optional<PacketSpan>> read_span = read(body);
    if (!read_span) return std::move(read_span).error();
    if (!read_span->has_value()) return std::optional<Packet>();
    Packet packet{(*read_span)->tag, {}};
    packet.body.reserve(body->size());
    for (std::span<const std::uint8_t> chunk : *body) {
        packet.body.insert(packet.body.end(), chunk.begin(), chunk.end());
    }
    return std::optional<Packet>(std::move(packet));
}

Result<std::optional<PacketSpan>> PacketReader::next_span() {
    std::optional<ChunkedBody> body;
    return read(body);
}

Result<std::optional<PacketSpan>> PacketReader::next_body(std::optional<ChunkedBody>& body) {
    return read(body);
}

// The tag is masked to six bits. Up to 191 octets one length octet is written. Up to 8383 two are
// written: 1000 gives v = 808, so C3 28. Larger lengths get 0xFF and four big-endian octets.
PacketHeader packet_header(std::uint8_t packet_tag, std::size_t n) {
    PacketHeader h;
    auto put = [&h](std::size_t octet) { h.bytes[h.size++] = static_cast<std::uint8_t>(octet); };
    put(0xC0 | (packet_tag & 0x3f));
    if (n < 192) {
        put(n);
    } else if (n < 8384) {
        const std::size_t v = n - 192;
        put((v >> 8) + 192);
        put(v & 0xff);
    } else {
        put(0xff);
        for (int shift = 24; shift >= 0; shift -= 8) put((n >> shift) & 0xff);
    }
    return h;
}

bool BodyReader::u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = body_[pos_++];
    return true;
}

bool BodyReader::u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    // Example: 01 02 gives 258.
    out = static_cast<std::uint16_t>(body_[pos_] << 8 | body_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool BodyReader::u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = std::uint32_t{body_[pos_]} << 24 | std::uint32_t{body_[pos_ + 1]} << 16 |
          std::uint32_t{body_[pos_ + 2]} << 8 | std::uint32_t{body_[pos_ + 3]};
    pos_ += 4;
    return true;
}

bool BodyReader::bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return false;
    out = body_.subspan(pos_, n);
    pos_ += n;
    return true;
}

bool BodyReader::mpi(std::span<const std::uint8_t>& magnitude) {
    bool exact = false;
    return mpi(magnitude, exact);
}

// Reads a two-octet bit count, then (bits+7)/8 octets. On failure it restores the cursor, so the
// count is not consumed.
bool BodyReader::mpi(std::span<const std::uint8_t>& magnitude, bool& exact) {
    std::uint16_t bits = 0;
    const std::size_t start = pos_;
    if (!u16(bits) || !bytes((bits + 7u) / 8u, magnitude)) {
        pos_ = start;
        return false;
    }
    // The top byte holds bits % 8 significant bits (8 when the count is a multiple of 8), and
    // the highest of them must be set.
    const unsigned top_bits = bits % 8 == 0 ? 8 : bits % 8;
    // Example: 9 bits means 2 octets with 1 significant top bit, so exact only when the first
    // octet is 1. Zero bits means no octets and counts as exact.
    exact = bits == 0 || (magnitude.front() >> (top_bits - 1)) == 1;
    return true;
}

std::span<const std::uint8_t> BodyReader::rest() {
    std::span<const std::uint8_t> out = body_.subspan(pos_);
    pos_ = body_.size();
    return out;
}

}  // namespace openpgp
