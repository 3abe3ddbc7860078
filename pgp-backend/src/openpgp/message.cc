#include "openpgp/message.hh"

#include <algorithm>
#include <optional>
#include <string>

#include "openpgp/packet.hh"

namespace openpgp {

namespace {

// Legitimate messages compress once; each level takes memory of its own.
constexpr int kMaxCompressionDepth = 8;

Error malformed(std::string what) { return Error(ErrorKind::MalformedMessage, "Malformed message", {std::move(what)}); }

bool is_encryption_packet(std::uint8_t packet_tag) {
    return packet_tag == tag::kPkesk || packet_tag == tag::kSkesk || packet_tag == tag::kSymmetricData ||
           packet_tag == tag::kSeipd || packet_tag == tag::kAead;
}

// Reads across the pieces of a packet body as if they were one.
class PieceCursor {
public:
    explicit PieceCursor(const std::vector<std::span<const std::uint8_t>>& pieces) : pieces_(pieces) {}

    bool read(std::size_t n, std::uint8_t* out) {
        while (n > 0) {
            if (index_ >= pieces_.size()) return false;
            const std::span<const std::uint8_t> piece = pieces_[index_];
            const std::size_t take = std::min(n, piece.size() - offset_);
            if (out != nullptr) out = std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(offset_), take, out);
            n -= take;
            offset_ += take;
            if (offset_ == piece.size()) {
                ++index_;
                offset_ = 0;
            }
        }
        return true;
    }
    // What is left, in pieces.
    std::vector<std::span<const std::uint8_t>> rest() const {
        std::vector<std::span<const std::uint8_t>> out;
        for (std::size_t i = index_; i < pieces_.size(); ++i) {
            const std::span<const std::uint8_t> piece = i == index_ ? pieces_[i].subspan(offset_) : pieces_[i];
            if (!piece.empty()) out.push_back(piece);
        }
        return out;
    }

private:
    const std::vector<std::span<const std::uint8_t>>& pieces_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

class MessageReader {
public:
    explicit MessageReader(const Inflate& inflate) : inflate_(inflate) {}

    Status read(std::span<const std::uint8_t> data, int depth);
    MessageContents take() { return std::move(contents_); }

private:
    // The next packet that is not a marker, with its body in pieces; none at the end of the data.
    struct Next {
        std::uint8_t tag = 0;
        std::span<const std::uint8_t> whole;  // header and body
        std::vector<std::span<const std::uint8_t>> body;
    };
    Result<std::optional<Next>> next(PacketReader& packets);
    Status take_literal(const std::vector<std::span<const std::uint8_t>>& body);
    Status take_compressed(const std::vector<std::span<const std::uint8_t>>& body, int depth);

    const Inflate& inflate_;
    std::span<const std::uint8_t> data_;  // of the message being read
    MessageContents contents_;
};

Result<std::optional<MessageReader::Next>> MessageReader::next(PacketReader& packets) {
    for (;;) {
        const std::optional<std::uint8_t> peeked = packets.peek_tag();
        const std::size_t start = packets.offset();
        Next next;
        Result<std::optional<PacketSpan>> packet = packets.next_chunks(next.body);
        if (!packet) {
            const Error& e = packet.error();
            return malformed((peeked ? packet_tag_name(*peeked) + " packet: " : std::string()) + e.to_string());
        }
        if (!packet->has_value()) return std::optional<Next>();
        next.tag = (*packet)->tag;
        if (next.tag == tag::kMarker) continue;
        next.whole = data_.subspan(start, packets.offset() - start);
        return std::optional<Next>(std::move(next));
    }
}

Status MessageReader::read(std::span<const std::uint8_t> data, int depth) {
    data_ = data;
    PacketReader packets(data);
    // Signatures and one-pass signatures, up to the literal data or what holds it.
    std::size_t one_pass = 0;
    for (bool core = false; !core;) {
        Result<std::optional<Next>> read = next(packets);
        if (!read) return std::move(read).error();
        if (!read->has_value()) return malformed("the message ends before its literal data");
        Next& packet = **read;
        if (is_encryption_packet(packet.tag)) {
            return Error(ErrorKind::NestedEncryption, "Nested encryption containers not supported");
        }
        switch (packet.tag) {
            case tag::kOnePassSignature:
                ++one_pass;
                break;
            case tag::kSignature:
                contents_.signatures.push_back(packet.whole);
                break;
            case tag::kLiteralData:
                if (Status taken = take_literal(packet.body); !taken) return taken;
                core = true;
                break;
            case tag::kCompressedData:
                if (Status taken = take_compressed(packet.body, depth); !taken) return taken;
                data_ = data;  // the compressed message was read in between
                core = true;
                break;
            default:
                return malformed("a " + packet_tag_name(packet.tag) + " packet where the message belongs");
        }
    }
    // One signature for each one-pass signature, then nothing.
    for (;;) {
        Result<std::optional<Next>> read = next(packets);
        if (!read) return std::move(read).error();
        if (!read->has_value()) break;
        const Next& packet = **read;
        if (one_pass == 0 || packet.tag != tag::kSignature) {
            return malformed("a " + packet_tag_name(packet.tag) + " packet after the end of the message");
        }
        contents_.signatures.push_back(packet.whole);
        --one_pass;
    }
    if (one_pass > 0) return malformed("a one-pass signature without its signature");
    return success();
}

Status MessageReader::take_literal(const std::vector<std::span<const std::uint8_t>>& body) {
    PieceCursor cursor(body);
    LiteralData& literal = contents_.literal;
    std::uint8_t name_size = 0;
    std::uint8_t date[4];
    if (!cursor.read(1, &literal.format) || !cursor.read(1, &name_size)) return malformed("literal data packet cut short");
    literal.file_name.resize(name_size);
    if (!cursor.read(name_size, literal.file_name.data()) || !cursor.read(4, date)) {
        return malformed("literal data packet cut short");
    }
    literal.date = std::uint32_t{date[0]} << 24 | std::uint32_t{date[1]} << 16 | std::uint32_t{date[2]} << 8 | date[3];
    literal.content = cursor.rest();
    return success();
}

Status MessageReader::take_compressed(const std::vector<std::span<const std::uint8_t>>& body, int depth) {
    if (depth >= kMaxCompressionDepth) return malformed("compressed data nested too deeply");
    PieceCursor cursor(body);
    std::uint8_t algorithm = 0;
    if (!cursor.read(1, &algorithm)) return malformed("compressed data packet cut short");
    Result<std::span<const std::uint8_t>> inner = inflate_(algorithm, cursor.rest());
    if (!inner) return std::move(inner).error();
    return read(*inner, depth + 1);
}

}  // namespace

Result<MessageContents> read_message(std::span<const std::uint8_t> data, const Inflate& inflate) {
    MessageReader reader(inflate);
    if (Status read = reader.read(data, 0); !read) return std::move(read).error();
    return reader.take();
}

}  // namespace openpgp
