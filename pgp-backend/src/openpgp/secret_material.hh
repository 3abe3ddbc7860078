// The secret material of a key: read, unlocked with a passphrase, and checked against its public
// key.
//
// A secret-key packet carries the public key and, beside it, secret values that only their own
// 16-bit checksum (or, when protected, a SHA-1 digest under the passphrase) holds together.
// Made-up values with a right checksum read as well as real ones; such a key would sign with one
// key while naming another, so that every signature it makes fails to verify. Before material is
// stored or used, the public key is therefore computed again from the secret values and
// compared: RSA n = p·q, d·e ≡ 1 (mod lcm(p−1, q−1)) and u·p ≡ 1 (mod q); DSA and ElGamal
// y = g^x mod p; ECDSA, ECDH and EdDSA the point from the scalar.
//
// Unlocking protected material derives the key from the passphrase once (RFC 4880 §3.7, the
// costly part) and decrypts; what it yields is kept in the clear only in memory that is wiped
// when freed, and can be handed on as an unprotected packet, so that nothing derives it again.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <botan/bigint.h>

#include "openpgp/error.hh"
#include "openpgp/key.hh"
#include "openpgp/secret_bytes.hh"

namespace openpgp {

// A key's secret values in the clear (RSA d, p, q, u; the one value of the other algorithms),
// and their MPIs as the packet writes them. Both wipe themselves when released.
class SecretValues {
public:
    SecretValues(std::vector<Botan::BigInt> values, SecretBytes mpis)
        : values_(std::move(values)), mpis_(std::move(mpis)) {}

    const std::vector<Botan::BigInt>& values() const noexcept { return values_; }
    std::span<const std::uint8_t> mpis() const noexcept { return mpis_; }

private:
    std::vector<Botan::BigInt> values_;
    SecretBytes mpis_;
};

// The secret values of `key`, once they are known to belong to its public key. Unprotected
// material is read as it stands (the passphrase is not looked at); protected material is
// decrypted with `passphrase`. Errors: kind CannotUnlock when protected material does not open
// with the passphrase, or not at all ("Bad password" for a passphrase whose result fails its
// check; a missing passphrase, an unsupported or damaged protection); kind BadSecretKey for
// material that does not belong ("Secret key material does not match the public key"), that
// cannot be read, or that this layer cannot compute with (an algorithm or curve it does not
// know, keys beyond the size bounds); also for a key without material.
Result<SecretValues> unlock_secret_material(const Key& key, std::optional<std::span<const std::uint8_t>> passphrase);

// The secret part of an unprotected secret-key packet holding `secret`: S2K usage 0, the MPIs
// and their 16-bit checksum (RFC 4880 §5.5.3).
SecretBytes unprotected_secret_part(const SecretValues& secret);

// Success when the material of `key` belongs to its public key, and for keys without material
// (public keys, GNU stubs). Protected material is taken as it is without a passphrase (it
// cannot be judged before it is unlocked). Otherwise the error of unlock_secret_material.
Status check_secret_material(const Key& key, std::optional<std::span<const std::uint8_t>> passphrase);

}  // namespace openpgp
