// Session keys of encrypted messages: a public-key encrypted session key packet (PKESK, RFC 4880
// §5.1) opened with the recipient's secret key. RSA and ElGamal carry the session key in
// EME-PKCS1-v1_5; ECDH (NIST and brainpool curves, Curve25519) wraps it with AES key wrap under
// a key derived from the shared point (RFC 6637 §7, §8).
//
// Thread-safety: a SessionKeyDecryptor may be used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/key.hh"
#include "openpgp/secret_bytes.hh"
#include "openpgp/secret_material.hh"

namespace Botan {
class Private_Key;
}

namespace openpgp {

struct SessionKey {
    std::uint8_t cipher = 0;  // symmetric-key algorithm of the encrypted data
    SecretBytes key;
};

// A secret key made ready to open PKESKs: its key object is built once, for any number of
// packets.
class SessionKeyDecryptor {
public:
    // Errors: kind Unsupported for a key of an algorithm or curve that cannot decrypt here,
    // BadSecretKey when the values do not make a key.
    static Result<SessionKeyDecryptor> make(const Key& key, const SecretValues& secret);

    SessionKeyDecryptor(SessionKeyDecryptor&&) noexcept;
    SessionKeyDecryptor& operator=(SessionKeyDecryptor&&) noexcept;
    ~SessionKeyDecryptor();

    // The session key of a PKESK made for this key: `algorithm` is the packet's public-key
    // algorithm and `fields` its algorithm-specific fields (the body after the algorithm octet).
    // Errors: kind CannotDecrypt when the packet does not open with this key or what it holds is
    // no session key (padding, key wrap integrity, length or checksum wrong).
    Result<SessionKey> decrypt(std::uint8_t algorithm, std::span<const std::uint8_t> fields) const;

private:
    SessionKeyDecryptor() = default;

    std::uint8_t algorithm_ = 0;
    std::unique_ptr<Botan::Private_Key> private_key_;
    std::size_t modulus_size_ = 0;           // ElGamal: octets of p
    bool x25519_ = false;
    std::vector<std::uint8_t> kdf_param_;    // ECDH: the key derivation's parameters (RFC 6637 §8)
    std::uint8_t kdf_hash_ = 0;
    std::uint8_t kek_cipher_ = 0;
};

}  // namespace openpgp
