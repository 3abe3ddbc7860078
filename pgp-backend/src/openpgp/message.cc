/*
 * Reads the plaintext of an encryption container as exactly one OpenPGP message. A `MessageReader`
 * walks the packets through `PacketReader`, skipping markers, counting one-pass signatures and
 * noting signatures in front. It then takes either the literal data or a compressed packet, which
 * it inflates through the caller's `Inflate` and reads again one level deeper. Finally it matches
 * trailing signatures against the one-pass count. All levels write into one shared `contents_`.
 * `read_message` makes one reader, calls `read` at depth 0, and moves the contents out with
 * `take`.
 */
#include "openpgp/message.hh"

#include <optional>
#include <string>

#include "openpgp/packet.hh"

namespace openpgp {

namespace {

// Legitimate messages compress once; each level takes memory of its own.
constexpr int kMaxCompressionDepth = 8;

Error malformed(std::string what) { return Error(ErrorKind::MalformedMessage, "Malformed message", {std::move(what)}); }

// Containers and session key packets; finding any of them inside the message means double
// encryption.
bool is_encryption_packet(std::uint8_t packet_tag) {
    return packet_tag == tag::kPkesk || packet_tag == tag::kSkesk || packet_tag == tag::kSymmetricData ||
           packet_tag == tag::kSeipd || packet_tag == tag::kAead;
}

// Holds a reference to the caller's `Inflate`, which must outlive it. The literal data is set
// once, at the innermost level. Each level appends its signature runs: the front run before
// recursing, the trailing run after.
class MessageReader {
public:
    explicit MessageReader(const Inflate& inflate) : inflate_(inflate) {}

    Status read(std::span<const std::uint8_t> data, int depth);
    // Moves the contents out; meant for a single call after `read` succeeded.
    MessageContents take() { return std::move(contents_); }

private:
    // The next packet that is not a marker; none at the end of the data.
    struct Next {
        std::uint8_t tag = 0;
        std::size_t offset = 0;  // of its header
        ChunkedBody body;
    };
    Result<std::optional<Next>> next(PacketReader& packets);
    Status take_literal(ChunkedBody body);
    Status take_compressed(ChunkedBody body, int depth);

    const Inflate& inflate_;
    MessageContents contents_;
};

// Loops past marker packets. Any packet error becomes MalformedMessage, prefixed with the tag name
// when the header octet could be peeked. Past the last packet it returns an empty optional.
Result<std::optional<MessageReader::Next>> MessageReader::next(PacketReader& packets) {
    for (;;) {
        const std::optional<std::uint8_t> peeked = packets.peek_tag();
        const std::size_t start = packets.offset();
        std::optional<ChunkedBody> body;
        Result<std::optional<PacketSpan>> packet = packets.next_body(body);
        if (!packet) {
            const Error& e = packet.error();
            return malformed((peeked ? packet_tag_name(*peeked) + " packet: " : std::string()) + e.to_string());
        }
        if (!packet->has_value()) return std::optional<Next>();
        if ((*packet)->tag == tag::kMarker) continue;
        // `body` was set by `next_body` because a packet was returned.
        return std::optional<Next>(Next{(*packet)->tag, start, *body});
    }
}

Status MessageReader::read(std::span<const std::uint8_t> data, int depth) {
    PacketReader packets(data);
    // Signatures and one-pass signatures, up to the literal data or what holds it.
    std::size_t one_pass = 0;
    bool signed_in_front = false;
    for (bool core = false; !core;) {
        Result<std::optional<Next>> read = next(packets);
        if (!read) return std::move(read).error();
        if (!read->has_value()) return malformed("the message ends before its literal data");
        Next& packet = **read;
        // Tested before the switch, so a session key or container packet gets NestedEncryption
        // rather than a placement error.
        if (is_encryption_packet(packet.tag)) {
            return Error(ErrorKind::NestedEncryption, "Nested encryption containers not supported");
        }
        switch (packet.tag) {
            case tag::kOnePassSignature:
                ++one_pass;
                break;
            case tag::kSignature:
                signed_in_front = true;
                break;
            case tag::kLiteralData:
            case tag::kCompressedData: {
                // Ahead of the signatures a compressed message holds.
                if (signed_in_front) contents_.signatures.push_back(data.first(packet.offset));
                Status taken = packet.tag == tag::kLiteralData ? take_literal(packet.body)
                                                               : take_compressed(packet.body, depth);
                if (!taken) return taken;
                core = true;
                break;
            }
            default:
                return malformed("a " + packet_tag_name(packet.tag) + " packet where the message belongs");
        }
    }
    // One signature for each one-pass signature, then nothing.
    const std::size_t after = packets.offset();
    bool signed_after = false;
    for (;;) {
        Result<std::optional<Next>> read = next(packets);
        if (!read) return std::move(read).error();
        if (!read->has_value()) break;
        const Next& packet = **read;
        // A signature is accepted only while an unmatched one-pass remains. Example: two one-pass
        // packets followed by three signatures fail at the third.
        if (one_pass == 0 || packet.tag != tag::kSignature) {
            return malformed("a " + packet_tag_name(packet.tag) + " packet after the end of the message");
        }
        signed_after = true;
        --one_pass;
    }
    if (one_pass > 0) return malformed("a one-pass signature without its signature");
    // The trailing run goes from after the core packet to the end, markers included.
    if (signed_after) contents_.signatures.push_back(data.subspan(after));
    return success();
}

// Reads the format octet, the name length, the name and a 4-octet big-endian date. Example: date
// octets 00 00 01 00 give 256. What remains of the body stays chunked as the content, without
// copying.
Status MessageReader::take_literal(ChunkedBody body) {
    LiteralData& literal = contents_.literal;
    std::uint8_t name_size = 0;
    std::uint8_t date[4];
    if (!body.take(1, &literal.format) || !body.take(1, &name_size)) {
        return malformed("literal data packet cut short");
    }
    // Sized first so `take` can write straight into it; a length of 0 takes nothing.
    literal.file_name.resize(name_size);
    if (!body.take(name_size, literal.file_name.data()) || !body.take(4, date)) {
        return malformed("literal data packet cut short");
    }
    literal.date = std::uint32_t{date[0]} << 24 | std::uint32_t{date[1]} << 16 | std::uint32_t{date[2]} << 8 | date[3];
    literal.content = body;
    return success();
}

Status MessageReader::take_compressed(ChunkedBody body, int depth) {
    // With `read` starting at depth 0, compressed packets at depths 0 through 7 are accepted, so
    // eight nested levels. The ninth is refused before it is inflated.
    if (depth >= kMaxCompressionDepth) return malformed("compressed data nested too deeply");
    std::uint8_t algorithm = 0;
    if (!body.take(1, &algorithm)) return malformed("compressed data packet cut short");
    // `body` no longer holds the algorithm octet. Errors from `inflate` are returned unchanged.
    Result<std::span<const std::uint8_t>> inner = inflate_(algorithm, body);
    if (!inner) return std::move(inner).error();
    // The inner bytes are read as a complete message of their own, so their trailing signatures
    // must match their own one-pass packets.
    return read(*inner, depth + 1);
}

}  // namespace

Result<MessageContents> read_message(std::span<const std::uint8_t> data, const Inflate& inflate) {
    MessageReader reader(inflate);
    if (Status read = reader.read(data, 0); !read) return std::move(read).error();
    return reader.take();
}

}  // namespace openpgp
