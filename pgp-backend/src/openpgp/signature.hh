// Signature packets (RFC 4880 §5.2): v3 and v4 are parsed; other versions are kept opaque.
//
// Parsing never rejects a signature body: one that cannot be read is kept opaque
// (`parsed == false`) and can never be valid. So a third party cannot make a certificate
// unreadable by attaching a broken signature to it. Identity of a signature is its raw body;
// `signed_part` leaves out the unhashed area, which anyone can change without breaking it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/fingerprint.hh"

namespace openpgp {

struct Key;

namespace sig_type {
inline constexpr std::uint8_t kBinary = 0x00;
inline constexpr std::uint8_t kText = 0x01;
inline constexpr std::uint8_t kGenericCert = 0x10;
inline constexpr std::uint8_t kPersonaCert = 0x11;
inline constexpr std::uint8_t kCasualCert = 0x12;
inline constexpr std::uint8_t kPositiveCert = 0x13;
inline constexpr std::uint8_t kSubkeyBinding = 0x18;
inline constexpr std::uint8_t kPrimaryKeyBinding = 0x19;
inline constexpr std::uint8_t kDirectKey = 0x1F;
inline constexpr std::uint8_t kKeyRevocation = 0x20;
inline constexpr std::uint8_t kSubkeyRevocation = 0x28;
inline constexpr std::uint8_t kCertRevocation = 0x30;
}  // namespace sig_type

namespace subpacket {
inline constexpr std::uint8_t kCreationTime = 2;
inline constexpr std::uint8_t kExpirationTime = 3;
inline constexpr std::uint8_t kKeyExpirationTime = 9;
inline constexpr std::uint8_t kRevocationKey = 12;
inline constexpr std::uint8_t kIssuer = 16;
inline constexpr std::uint8_t kPrimaryUserId = 25;
inline constexpr std::uint8_t kKeyFlags = 27;
inline constexpr std::uint8_t kReasonForRevocation = 29;
inline constexpr std::uint8_t kEmbeddedSignature = 32;
inline constexpr std::uint8_t kIssuerFingerprint = 33;
}  // namespace subpacket

// RFC 4880 name of a signature type in lower case ("binary document", "subkey binding"), or
// "unknown (0xNN)".
std::string signature_type_name(std::uint8_t type);

// A subpacket's place in its signature's body (see `Signature::subpacket_body`); offsets keep
// parsing free of per-subpacket allocations.
struct Subpacket {
    std::uint8_t type = 0;  // without the critical bit
    bool critical = false;
    bool hashed = false;
    std::uint32_t offset = 0;  // of the subpacket's data (after the type octet) in the body
    std::uint32_t size = 0;
};

struct RevocationReason {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> reason;  // raw bytes, not necessarily UTF-8
};

struct Signature {
    std::vector<std::uint8_t> body;  // the raw packet body; the fields below describe it
    bool parsed = false;             // false: opaque (unknown version or unreadable)
    // Parsed, every MPI states its true bit length, and the last one ends the body. (The
    // fields of an unknown public-key algorithm are opaque and cannot be checked.)
    bool exact = false;

    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint8_t pk_algorithm = 0;
    std::uint8_t hash_algorithm = 0;
    std::vector<Subpacket> subpackets;  // v4: hashed area first, then unhashed, each in order
    std::size_t hashed_end = 0;       // v4: body offset after the hashed area
    std::size_t unhashed_end = 0;     // v4: body offset after the unhashed area
    std::uint8_t hash_prefix[2] = {0, 0};
    std::vector<std::vector<std::uint8_t>> mpis;  // algorithm-specific; empty when unknown

    std::optional<std::uint32_t> v3_creation_time;  // v3 only
    std::optional<KeyId> v3_issuer;                 // v3 only

    // Subpacket 2 from the hashed area (v4), or the v3 creation time.
    std::optional<std::uint32_t> creation_time() const;
    // Subpacket 3, hashed; std::nullopt when absent (0 also means "never").
    std::optional<std::uint32_t> expiration_time() const;
    // Subpacket 9, hashed.
    std::optional<std::uint32_t> key_expiration_time() const;
    // First octet of subpacket 27, hashed; std::nullopt when absent.
    std::optional<std::uint8_t> key_flags() const;
    // Subpacket 25, hashed and non-zero.
    bool primary_user_id() const;
    std::optional<RevocationReason> revocation_reason() const;
    // Issuers from subpackets 33 and 16 (hashed area first, then unhashed), or the v3 issuer.
    // Duplicates are kept in subpacket order.
    std::vector<KeyHandle> issuers() const;
    // The first key ID among the issuer subpackets (16, or the v3 issuer).
    std::optional<KeyId> issuer_key_id() const;
    // Body of the first embedded signature subpacket (32), either area.
    std::optional<std::vector<std::uint8_t>> embedded_signature() const;
    // A critical subpacket of a type this layer does not know in the hashed area: such a
    // signature is invalid (RFC 4880 §5.2.3.1).
    bool has_unknown_critical() const;
    // Designated revoker subpackets (12) are present.
    bool has_revocation_key() const;
    // Whether `key` may have made this signature: it names `key` among its issuers (by
    // fingerprint or key ID), or names no issuer at all. A signature that names only other keys
    // is someone else's, whatever its bytes say otherwise.
    bool may_be_issued_by(const Key& key) const;
    // The body without the unhashed subpacket area (v4), else the whole body: two signatures
    // with the same signed part make the same statement.
    std::vector<std::uint8_t> signed_part() const;

    // The data of `sp` (empty if `body` was changed so that it no longer holds it).
    std::span<const std::uint8_t> subpacket_body(const Subpacket& sp) const {
        if (std::size_t{sp.offset} + sp.size > body.size()) return {};
        return std::span<const std::uint8_t>(body).subspan(sp.offset, sp.size);
    }
    // The first hashed subpacket of `type`, or nullptr.
    const Subpacket* hashed_subpacket(std::uint8_t subpacket_type) const;
    // The hashed part that goes into the digest before the trailer (v4: version through the
    // hashed subpackets; v3: type and time). Empty for an opaque signature.
    std::span<const std::uint8_t> hashed_part() const;
};

// Parses a signature packet body; never fails (see the header comment).
Signature parse_signature(std::span<const std::uint8_t> body);

}  // namespace openpgp
