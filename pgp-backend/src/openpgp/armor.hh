// ASCII armor (RFC 4880 §6.2).
//
// The writer emits "-----BEGIN PGP <LABEL>-----", "Key: value" headers, an empty line, base64
// in 64-column lines, "=" and the CRC24, and the END line, every line ending in LF, with no
// Version header. The decoder finds the first BEGIN line anywhere in its input and tolerates
// CRLF, trailing blanks, header lines, a missing empty line after the headers and white space
// inside the base64. A CRC line, when present, must match; a missing one is accepted. A
// clear-signed block ("SIGNED MESSAGE") is refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/secret_bytes.hh"

namespace openpgp {

namespace armor_label {
inline constexpr std::string_view kMessage = "MESSAGE";
inline constexpr std::string_view kPublicKeyBlock = "PUBLIC KEY BLOCK";
inline constexpr std::string_view kPrivateKeyBlock = "PRIVATE KEY BLOCK";
inline constexpr std::string_view kSignature = "SIGNATURE";
}  // namespace armor_label

using ArmorHeaders = std::vector<std::pair<std::string, std::string>>;

struct Armored {
    std::string label;  // "PUBLIC KEY BLOCK", ...
    ArmorHeaders headers;
    std::vector<std::uint8_t> data;
};

// The marker every armored block starts with. It counts only where it begins a line: the same
// text inside a line (a header, a user ID, any text before the block) starts nothing.
inline constexpr std::string_view kArmorMarker = "-----BEGIN PGP";

// The offset of the first armor marker at or after `from` that begins a line (at offset 0, after
// a UTF-8 byte-order mark there, or after a line feed), or std::string_view::npos.
std::size_t find_armor_marker(std::string_view text, std::size_t from = 0);

// True when `input` holds an armor marker and does not start like binary OpenPGP (a first
// non-blank byte with the high bit set, as every packet header has).
bool looks_armored(std::span<const std::uint8_t> input);

// Decodes the first armored block of `input`, which starts at its first armor marker. Header
// lines are headers whatever text they hold. Errors have kind MalformedArmor.
Result<Armored> armor_decode(std::span<const std::uint8_t> input);

namespace detail {
class LineCursor;
class Base64Stream;
}  // namespace detail

// Decodes the first armored block of an input as its data is read, so that a large block need
// not be held decoded in memory: `open` reads the BEGIN line and the headers, `read` decodes on,
// and `finish` reads whatever is left and checks the END line, the base64 and the checksum
// (armor_decode is open, read to the end, finish). The input must outlive the reader.
// Thread-safety: none.
class ArmorReader {
public:
    static Result<ArmorReader> open(std::span<const std::uint8_t> input);
    ArmorReader(ArmorReader&&) noexcept;
    ArmorReader& operator=(ArmorReader&&) noexcept;
    ~ArmorReader();

    const std::string& label() const noexcept { return label_; }
    const ArmorHeaders& headers() const noexcept { return headers_; }

    // Decodes up to `out.size()` more octets into `out`; fewer only at the end of the data or
    // after a fault, which `finish` reports.
    std::size_t read(std::span<std::uint8_t> out);
    // Whether a fault has been met (the data may end early).
    bool failed() const noexcept;
    // Reads to the end and reports the first fault, or success when the whole block is sound.
    Status finish();

private:
    explicit ArmorReader(std::string_view text);
    void take_line(std::string_view line);
    // Fetches the next data line; false (and the last octets pending) where the data ends.
    bool next_data_line();

    std::unique_ptr<detail::LineCursor> lines_;
    std::unique_ptr<detail::Base64Stream> base64_;
    std::string label_;
    ArmorHeaders headers_;
    std::string_view data_;                   // what is left of the current data line
    std::array<std::uint8_t, 3 * 1024> pending_{};  // decoded, not yet read
    std::size_t pending_begin_ = 0, pending_end_ = 0;
    std::uint32_t crc_;                       // the CRC-24 of what was decoded, in the top 24 bits
    std::optional<std::string_view> crc_text_;
    bool data_ended_ = false;
    bool ended_ = false;                      // the END line was read
    std::optional<Error> structure_error_;    // in the lines after the data
    std::optional<Error> end_error_;          // of the data's last group
};

std::string armor_encode(std::string_view label, const ArmorHeaders& headers,
                         std::span<const std::uint8_t> data);
// The same text written in one pass into memory of the caller's: `out` must hold exactly
// armor_encoded_size(label, headers, data.size()) chars.
std::size_t armor_encoded_size(std::string_view label, const ArmorHeaders& headers, std::size_t data_size);
void armor_encode_into(std::span<char> out, std::string_view label, const ArmorHeaders& headers,
                       std::span<const std::uint8_t> data);

// The OpenPGP CRC-24 (RFC 4880 §6.1).
std::uint32_t crc24(std::span<const std::uint8_t> data);

// The binary packets of `input`: decoded from armor when it is armored, else a copy of `input`.
// Key blocks may hold secret key material, so the bytes wipe themselves when released.
Result<SecretBytes> dearmor_if_armored(std::span<const std::uint8_t> input);

}  // namespace openpgp
