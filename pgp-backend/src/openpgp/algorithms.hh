// OpenPGP's algorithm numbers (RFC 4880 §9, RFC 6637) as Botan names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <botan/asn1_obj.h>

namespace openpgp {

// Botan's name of a hash algorithm, or none for one we do not know.
std::optional<std::string> botan_hash_name(std::uint8_t hash_algorithm);

struct SymmetricCipher {
    const char* botan_name;  // "AES-256", ...
    std::size_t key_size;
    std::size_t block_size;
};
// A symmetric-key algorithm (IDEA, TripleDES, CAST5, Blowfish, AES, Twofish, Camellia), or none.
std::optional<SymmetricCipher> symmetric_cipher(std::uint8_t cipher_algorithm);

// The curve OID of an EC key (the bytes without their length octet). Throws
// std::invalid_argument or Botan's decoding error for bytes that are no OID.
Botan::OID curve_oid(std::span<const std::uint8_t> oid_bytes);

// The two curves OpenPGP names by OIDs of its own: Ed25519 for EdDSA, Curve25519 for ECDH.
bool is_ed25519(std::span<const std::uint8_t> oid_bytes);
bool is_curve25519(std::span<const std::uint8_t> oid_bytes);

}  // namespace openpgp
