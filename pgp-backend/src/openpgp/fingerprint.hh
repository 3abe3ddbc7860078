// Fingerprints, key IDs and key handles.
//
// `Fingerprint` is the 20-byte SHA-1 fingerprint of a v4 key, the only key version this layer
// parses. `KeyId` is its last 8 bytes. `KeyHandle` is what arrives from outside (the engine, an
// issuer subpacket): a fingerprint of any length or a key ID, kept as bytes. Text forms are
// upper-case hexadecimal without separators everywhere.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openpgp/error.hh"

namespace openpgp {

// Upper-case hexadecimal of `bytes`, two digits per byte.
std::string hex_upper(std::span<const std::uint8_t> bytes);

class KeyId {
public:
    static constexpr std::size_t kSize = 8;

    KeyId() = default;
    explicit KeyId(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

    const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
    std::string hex() const { return hex_upper(bytes_); }  // 16 digits
    bool is_wildcard() const noexcept;                     // all zeros (RFC 4880 §5.1)

    auto operator<=>(const KeyId&) const = default;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

class Fingerprint {
public:
    static constexpr std::size_t kSize = 20;

    Fingerprint() = default;
    explicit Fingerprint(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

    const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
    std::string hex() const { return hex_upper(bytes_); }  // 40 digits
    KeyId key_id() const;                                  // the last 8 bytes

    auto operator<=>(const Fingerprint&) const = default;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// A fingerprint (any length: 20 bytes is v4, 32 bytes v5) or a key ID, as given from outside.
class KeyHandle {
public:
    enum class Kind { Fingerprint, KeyId };

    KeyHandle(Kind kind, std::vector<std::uint8_t> bytes) : kind_(kind), bytes_(std::move(bytes)) {}
    explicit KeyHandle(const openpgp::Fingerprint& fpr);
    explicit KeyHandle(const openpgp::KeyId& id);

    Kind kind() const noexcept { return kind_; }
    bool is_fingerprint() const noexcept { return kind_ == Kind::Fingerprint; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::string hex() const { return hex_upper(bytes_); }

    // 4 for a 20-byte fingerprint, 5 for a 32-byte one, 0 for any other length or a key ID.
    int fingerprint_version() const noexcept;

    // The key ID of this handle: a key ID unchanged; a fingerprint's last 8 bytes, or all of
    // them when it has fewer.
    KeyHandle key_id() const;

    bool operator==(const KeyHandle&) const = default;

private:
    Kind kind_;
    std::vector<std::uint8_t> bytes_;
};

// Reads a fingerprint leniently: white space is ignored anywhere, an optional leading "0x" or
// "0X" is skipped, hex digits may be of either case. Errors (kind InvalidFingerprint):
// "Invalid hex digit '<c>'" and "Odd number of hex digits". Any whole number of bytes is
// accepted (20 make v4, 32 v5); the result is always of kind Fingerprint.
Result<KeyHandle> parse_fingerprint_lenient(std::string_view text);

}  // namespace openpgp
