// Whether the secret material of a key belongs to its public key.
//
// A secret-key packet carries the public key and, beside it, secret values that only their own
// 16-bit checksum (or, when protected, a SHA-1 digest under the passphrase) holds together.
// Made-up values with a right checksum read as well as real ones; such a key would sign with one
// key while naming another, so that every signature it makes fails to verify. Before material is
// stored or used, the public key is therefore computed again from the secret values and
// compared: RSA n = p·q, d·e ≡ 1 (mod lcm(p−1, q−1)) and u·p ≡ 1 (mod q); DSA and ElGamal
// y = g^x mod p; ECDSA, ECDH and EdDSA the point from the scalar.
//
// Pure and thread-safe. Secret values live only in memory that is wiped when freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "openpgp/error.hh"
#include "openpgp/key.hh"

namespace openpgp {

// Success when the material of `key` belongs to its public key, and for keys without material
// (public keys, GNU stubs). Unprotected material is read as it stands; protected material is
// decrypted with `passphrase` first and taken as it is without one (it cannot be judged before
// it is unlocked). Otherwise an error of kind BadSecretKey: "Secret key material does not match
// the public key", or why it cannot be read or checked (damaged values, a passphrase that does
// not open it, an algorithm or curve this layer cannot compute, keys beyond the size bounds).
Status check_secret_material(const Key& key, std::optional<std::span<const std::uint8_t>> passphrase);

}  // namespace openpgp
