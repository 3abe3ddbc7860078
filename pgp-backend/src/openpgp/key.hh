// Public-key and secret-key packets (RFC 4880 §5.5), v4 only.
//
// A `Key` keeps the packet's public part as raw bytes (the fingerprint input) together with
// the parsed public fields, and the secret part raw: this layer never decrypts it. The secret
// state comes from the S2K usage byte; GNU stubs (S2K type 101, "GNU", mode 1 or 2) count as no
// secret material.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/fingerprint.hh"
#include "openpgp/secret_bytes.hh"

namespace openpgp {

namespace pk_algo {
inline constexpr std::uint8_t kRsa = 1;
inline constexpr std::uint8_t kRsaEncryptOnly = 2;
inline constexpr std::uint8_t kRsaSignOnly = 3;
inline constexpr std::uint8_t kElGamalEncryptOnly = 16;
inline constexpr std::uint8_t kDsa = 17;
inline constexpr std::uint8_t kEcdh = 18;
inline constexpr std::uint8_t kEcdsa = 19;
inline constexpr std::uint8_t kElGamal = 20;  // encrypt or sign (deprecated)
inline constexpr std::uint8_t kEdDsa = 22;
}  // namespace pk_algo

// RSA in any of its three algorithm numbers.
inline constexpr bool is_rsa(std::uint8_t algorithm) {
    return algorithm == pk_algo::kRsa || algorithm == pk_algo::kRsaEncryptOnly ||
           algorithm == pk_algo::kRsaSignOnly;
}

enum class SecretState {
    None,         // public-key packet
    GnuStub,      // secret-key packet without material (gnu-dummy or divert-to-card)
    Unprotected,  // S2K usage 0
    Protected,    // S2K usage 254/255 or a legacy cipher byte
};

// The algorithm-specific public fields. MPIs are kept as their magnitude bytes in packet
// order: RSA n, e; DSA p, q, g, y; ElGamal p, g, y; ECDH/ECDSA/EdDSA the point (0x40-prefixed
// for the 25519 curves). An unknown algorithm leaves everything empty.
struct PublicKeyFields {
    std::vector<std::vector<std::uint8_t>> mpis;
    std::vector<std::uint8_t> curve_oid;   // ECDH, ECDSA, EdDSA: the OID bytes without length
    std::vector<std::uint8_t> kdf_params;  // ECDH: the bytes after the length octet
};

struct Key {
    std::uint8_t version = 4;
    std::uint32_t creation_time = 0;  // seconds since 1970, as in the packet
    std::uint8_t algorithm = 0;
    PublicKeyFields fields;
    bool known_algorithm = false;     // false: `fields` is empty, the public part opaque
    bool exact_mpis = true;           // every public MPI states its true bit length

    std::vector<std::uint8_t> public_body;  // version through the end of the public fields
    SecretBytes secret_part;                // the rest of a secret-key packet, raw; empty otherwise
    bool secret_packet = false;             // read from a tag 5/7 packet
    SecretState secret_state = SecretState::None;

    Fingerprint fingerprint;
    KeyId key_id;

    // True when the packet carries real secret material (protected or not).
    bool has_secret() const noexcept {
        return secret_state == SecretState::Unprotected || secret_state == SecretState::Protected;
    }
    // Bits of n (RSA) or p (DSA, ElGamal); 0 for other algorithms.
    unsigned modulus_bits() const noexcept;

    // The packet body: the public part, and the secret part when `with_secret` and the key was
    // read from a secret-key packet. A plain copy, for inspection: serialising writes the parts
    // without it.
    std::vector<std::uint8_t> body(bool with_secret) const;
};

// The longest RSA public exponent, in bits, that any use of a key accepts. Real keys use 65537;
// every bit more lengthens each signature check and each encryption with the key, up to what a
// private-key operation costs when the exponent is as long as an MPI may be.
inline constexpr unsigned kMaxRsaExponentBits = 64;

// Why `key` may not be used at all although its algorithm is known: an RSA public exponent
// longer than kMaxRsaExponentBits ("RSA public exponent longer than 64 bits"). Told without
// arithmetic; none for every other key.
std::optional<std::string> refused_key(const Key& key);

// Number of secret values (MPIs) a key of `algorithm` carries (RFC 4880 §5.5.3, RFC 6637 §9):
// RSA d, p, q, u; one value for the others.
int secret_mpi_count(std::uint8_t algorithm);

// Whether the secret part is whole as far as it can be checked: unprotected material must be
// the algorithm's MPIs, each stating its true bit length, then their checksum, and nothing
// more; protected material must have a known cipher, a complete S2K specifier and IV, and
// encrypted data after them (what that data holds takes the passphrase to check). True for
// keys without material and for GNU stubs.
bool secret_material_sound(const Key& key);

// Parses a key packet body. `secret` says whether it came from a tag 5/7 packet. Errors:
// "Unexpected EOF" (truncated fields), "Malformed packet", and kind Unsupported for a key
// version other than 4 or a secret key of an unknown algorithm.
Result<Key> parse_key(std::span<const std::uint8_t> body, bool secret);

}  // namespace openpgp
