// OpenPGP packet framing (RFC 4880 §4.2): a bounds-checked reader and the header writer.
//
// The reader yields each packet's tag and body. It never reads past a length: a length that
// points beyond the input is "Unexpected EOF", a header that breaks the grammar is "Malformed
// packet". Partial body lengths are accepted only for the data packets 8, 9, 11, 18 and 20, whose
// bodies are read in place as a ChunkedBody; an old-format indeterminate length runs to the end of
// the input.
// The writer always emits new-format headers with the shortest length encoding, so identity of
// packets is tag + body, never the header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/error.hh"

namespace openpgp {

namespace tag {
inline constexpr std::uint8_t kPkesk = 1;
inline constexpr std::uint8_t kSignature = 2;
inline constexpr std::uint8_t kSkesk = 3;
inline constexpr std::uint8_t kOnePassSignature = 4;
inline constexpr std::uint8_t kSecretKey = 5;
inline constexpr std::uint8_t kPublicKey = 6;
inline constexpr std::uint8_t kSecretSubkey = 7;
inline constexpr std::uint8_t kCompressedData = 8;
inline constexpr std::uint8_t kSymmetricData = 9;
inline constexpr std::uint8_t kMarker = 10;
inline constexpr std::uint8_t kLiteralData = 11;
inline constexpr std::uint8_t kTrust = 12;
inline constexpr std::uint8_t kUserId = 13;
inline constexpr std::uint8_t kPublicSubkey = 14;
inline constexpr std::uint8_t kUserAttribute = 17;
inline constexpr std::uint8_t kSeipd = 18;
inline constexpr std::uint8_t kMdc = 19;
inline constexpr std::uint8_t kAead = 20;
}  // namespace tag

// RFC 4880 name of a packet tag in lower case ("user ID", "literal data"), or "unknown (0xNN)".
std::string packet_tag_name(std::uint8_t tag);

struct Packet {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> body;

    bool operator==(const Packet&) const = default;
};

// Where a packet lies in the input, read without copying its body.
struct PacketSpan {
    std::uint8_t tag = 0;
    std::size_t offset = 0;               // of the packet header in the input
    std::span<const std::uint8_t> body;   // the whole body; with partial lengths, the first chunk
    bool partial = false;                 // the body came in chunks (data packets only)
};

// A packet body where it lies in the input: in one piece, or in chunks of partial lengths with
// the length octets of each next chunk between them. Only the place of the first chunk is kept:
// the others are found again from their lengths whenever the body is walked, so that a body takes
// the same few octets however many chunks it comes in (RFC 4880 lets every chunk after the first
// be a single octet). The input must outlive the body and stay unchanged, except that what lies
// in front of the chunk being walked may be overwritten (PlaintextOutput::keep moves the chunks
// to the front of their buffer so). A copy walks on its own. Thread-safety: none.
class ChunkedBody {
public:
    class Iterator;

    // An empty body.
    ChunkedBody() = default;
    // A body in one piece.
    explicit ChunkedBody(std::span<const std::uint8_t> whole) noexcept
        : raw_(whole), current_(whole.size()), size_(whole.size()) {}

    // The chunks in order, empty ones left out; each a span of the input.
    Iterator begin() const noexcept;
    std::default_sentinel_t end() const noexcept { return {}; }

    // Octets of the body, without the lengths between its chunks.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The part of the input from the body's first octet to its last, lengths between included.
    std::span<const std::uint8_t> raw() const noexcept { return raw_; }

    // Copies the first `n` octets to `out` (unless it is null) and drops them from the body;
    // false, changing nothing, when the body is shorter.
    bool take(std::size_t n, std::uint8_t* out) noexcept;

private:
    friend class PacketReader;
    ChunkedBody(std::span<const std::uint8_t> raw, std::size_t first_chunk, bool last, std::size_t size) noexcept
        : raw_(raw), current_(first_chunk), last_(last), size_(size) {}

    std::span<const std::uint8_t> chunk() const noexcept { return raw_.first(current_); }
    // Moves on to the chunk after the current one; false at the end of the body.
    bool next_chunk() noexcept;

    std::span<const std::uint8_t> raw_;  // from the current chunk to the end of the body
    std::size_t current_ = 0;            // octets of the current chunk
    bool last_ = true;                   // the current chunk ends the body
    std::size_t size_ = 0;               // octets from the current chunk to the end
};

class ChunkedBody::Iterator {
public:
    using value_type = std::span<const std::uint8_t>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    std::span<const std::uint8_t> operator*() const noexcept { return body_.chunk(); }
    Iterator& operator++() noexcept;
    void operator++(int) noexcept { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return body_.chunk().empty(); }

private:
    friend class ChunkedBody;
    explicit Iterator(const ChunkedBody& body) noexcept;

    ChunkedBody body_;  // from the current chunk on
};

inline ChunkedBody::Iterator ChunkedBody::begin() const noexcept { return Iterator(*this); }

// Reads packets one after the other from a byte range it does not own; the range must outlive
// the reader. Thread-safety: none (one reader per thread).
class PacketReader {
public:
    explicit PacketReader(std::span<const std::uint8_t> input) : input_(input) {}

    // The next packet, std::nullopt at the clean end of the input, or an error. After an error
    // the reader stays at the end (every further call yields std::nullopt).
    Result<std::optional<Packet>> next();
    // The same without copying the body: the packet's place in the input.
    Result<std::optional<PacketSpan>> next_span();
    // The same, with the whole body, in partial lengths or not, in `body`. When the body ends
    // before its length says, `body` holds what there is of it, and stays empty when not even
    // the length of its first chunk could be read.
    Result<std::optional<PacketSpan>> next_body(std::optional<ChunkedBody>& body);

    // Tag of the next packet without reading it; std::nullopt at the end or when the next byte
    // is not a packet header.
    std::optional<std::uint8_t> peek_tag() const noexcept;

    // Offset of the next unread byte.
    std::size_t offset() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= input_.size(); }

private:
    Result<std::optional<PacketSpan>> read(std::optional<ChunkedBody>& body);

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

// The new-format header of a packet with this tag and body length (shortest length encoding).
struct PacketHeader {
    std::array<std::uint8_t, 6> bytes{};
    std::size_t size = 0;
};
PacketHeader packet_header(std::uint8_t tag, std::size_t body_length);

// Appends a new-format header for (tag, body length) and the body to `out`, a vector of bytes
// (plain, or one that wipes itself). The body may come in two parts, written one after the
// other: a key's public and secret parts need not be joined in a buffer of their own first.
template <class Bytes>
void write_packet(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> body,
                  std::span<const std::uint8_t> body_rest = {}) {
    const PacketHeader header = packet_header(tag, body.size() + body_rest.size());
    out.insert(out.end(), header.bytes.begin(), header.bytes.begin() + static_cast<std::ptrdiff_t>(header.size));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), body_rest.begin(), body_rest.end());
}
template <class Bytes>
void write_packet(Bytes& out, const Packet& packet) {
    write_packet(out, packet.tag, packet.body);
}

// Bounds-checked big-endian cursor over a packet body. Every read checks the remaining length
// first; a short read sets no value and returns false.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

    std::size_t remaining() const noexcept { return body_.size() - pos_; }
    std::size_t offset() const noexcept { return pos_; }
    bool u8(std::uint8_t& out);
    bool u16(std::uint16_t& out);
    bool u32(std::uint32_t& out);
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out);
    // An MPI (RFC 4880 §3.2): 2-octet bit count and the magnitude bytes it implies.
    bool mpi(std::span<const std::uint8_t>& magnitude);
    // The same; `exact` says whether the count is the magnitude's true bit length (no leading
    // zero bits, none beyond the count), as RFC 4880 requires and every OpenPGP writer does.
    bool mpi(std::span<const std::uint8_t>& magnitude, bool& exact);
    std::span<const std::uint8_t> rest();

private:
    std::span<const std::uint8_t> body_;
    std::size_t pos_ = 0;
};

// The length octets of a new-format packet, or of the next chunk of its body: the length, and
// whether it is a partial length, after which another chunk follows. False when the octets end
// first.
struct BodyLength {
    std::uint32_t size = 0;
    bool partial = false;
};
bool read_body_length(BodyReader& in, BodyLength& out);

}  // namespace openpgp
