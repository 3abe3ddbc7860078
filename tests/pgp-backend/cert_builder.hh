// Makes certificates gpg cannot make: any key flags, times, subpackets and RSA sizes (768 bits
// included), signed with Botan. Keys are fresh per run, so tests judge structure, never bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <botan/bigint.h>
#include <botan/dl_group.h>
#include <botan/pk_keys.h>

#include "openpgp/cert.hh"

namespace tavo_test {

struct BuiltKey {
    openpgp::Key key;  // the public-key packet as parsed
    std::shared_ptr<Botan::Private_Key> secret;
    std::vector<Botan::BigInt> rsa_primes = {};  // instead of `secret`: an RSA key of more than two primes
};

// RSA with the public exponent `e` (odd): Botan's generator for the usual one, else primes
// chosen to fit it.
BuiltKey rsa_key(std::size_t bits, std::uint32_t created, const Botan::BigInt& e = 65537);
// RSA over `primes` primes of equal size: a large modulus without the search for large primes.
// Signs (sign()), but Botan cannot hold it, so it has no `secret`.
BuiltKey multi_prime_rsa_key(std::size_t bits, std::size_t primes, const Botan::BigInt& e, std::uint32_t created);
BuiltKey ed25519_key(std::uint32_t created);
BuiltKey dsa_key(std::uint32_t created);                              // DSA-2048
BuiltKey dsa_key(std::uint32_t created, const Botan::DL_Group& group);
// A DSA group with a `p_bits` modulus and a `q_bits` subgroup in which signatures verify, quick to
// make at any size: p is not prime but a prime that q divides times a random odd number, and g
// has order q.
Botan::DL_Group composite_dsa_group(std::size_t p_bits, std::size_t q_bits);
BuiltKey ecdsa_key(const std::string& curve, std::uint32_t created);  // a curve Botan names
BuiltKey elgamal_key(std::uint32_t created);                          // ElGamal-2048
BuiltKey nist_p256_key(std::uint8_t algorithm, std::uint32_t created);  // ECDSA (19) or ECDH (18)
BuiltKey x25519_key(std::uint32_t created);                           // ECDH over Curve25519

// The OpenPGP secret values of `built`: RSA d, p, q, u; for the others the one secret number
// (a Curve25519 scalar in OpenPGP's reversed order, an Ed25519 seed).
std::vector<Botan::BigInt> secret_values(const BuiltKey& built);
// `key` as read from a secret-key packet that carries `values` (real or made up): unprotected
// with their checksum, or, with a passphrase, protected as gpg protects keys (AES in CFB mode
// under an iterated and salted SHA-256 S2K, with a SHA-1 check), a quick S2K count.
openpgp::Key with_secret(const openpgp::Key& key, const std::vector<Botan::BigInt>& values,
                         const std::optional<std::string>& passphrase = std::nullopt);
// The key of `built` as read from a secret-key packet with its own unprotected material.
openpgp::Key with_unprotected_secret(const BuiltKey& built);

// What goes into a signature's hashed area besides the creation time.
struct SigSpec {
    std::uint8_t type = 0x13;
    std::uint32_t created = 0;
    std::uint8_t hash = 8;  // SHA-256
    std::optional<std::uint8_t> flags;
    std::optional<std::uint32_t> key_expiration;
    std::optional<std::uint32_t> signature_expiration;
    std::optional<std::pair<std::uint8_t, std::string>> reason;
    bool primary_user_id = false;
    bool unknown_critical = false;  // adds critical subpacket 100
    std::optional<std::vector<std::uint8_t>> embedded;  // body of an embedded signature (hashed)
};

// A v4 signature by `signer` over `data` (the hash input before the signature's own fields).
openpgp::Signature sign(const BuiltKey& signer, const std::vector<std::uint8_t>& data, const SigSpec& spec);

// The data hashed for each kind of self-signature.
std::vector<std::uint8_t> user_id_data(const openpgp::Key& primary, const std::string& user_id);
std::vector<std::uint8_t> key_data(const openpgp::Key& primary);
std::vector<std::uint8_t> binding_data(const openpgp::Key& primary, const openpgp::Key& subkey);

// A certificate in the making.
class CertBuilder {
public:
    explicit CertBuilder(BuiltKey primary) : primary_(std::move(primary)) { cert_.primary = primary_.key; }

    const BuiltKey& primary() const { return primary_; }
    // A user ID with a self-certification per spec (type 0x13 unless given).
    CertBuilder& user_id(const std::string& text, std::vector<SigSpec> certifications);
    CertBuilder& direct_key(const SigSpec& spec);
    // A subkey with one 0x18 binding per spec; a signing binding (flags with 0x02) gets a
    // back-signature made at the same time unless `backsig` is false.
    CertBuilder& subkey(const BuiltKey& subkey, std::vector<SigSpec> bindings, bool backsig = true);
    // A 0x28 for the subkey at `index`, or a 0x20 for the primary key.
    CertBuilder& subkey_revocation(std::size_t index, SigSpec spec);
    CertBuilder& key_revocation(SigSpec spec);

    const openpgp::Cert& cert() const { return cert_; }

private:
    BuiltKey primary_;
    std::vector<BuiltKey> subkeys_;
    openpgp::Cert cert_;
};

}  // namespace tavo_test
