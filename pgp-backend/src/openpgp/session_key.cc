/*
 * Opens public-key encrypted session key packets with a recipient's secret key.
 * SessionKeyDecryptor::make builds a Botan private key once from the Key's public MPIs and the
 * unlocked SecretValues. It also records what decrypt will need for that algorithm: the ElGamal
 * modulus size, whether the ECDH key is Curve25519, and the ECDH KDF hash, wrap cipher and
 * parameter string. decrypt parses the packet's algorithm fields, runs the Botan operation and
 * hands the recovered octets to session_key_from, which checks the cipher, length and checksum.
 * Botan exceptions thrown in either method are caught and turned into BadSecretKey or
 * CannotDecrypt errors.
 */
#include "openpgp/session_key.hh"

#include <algorithm>
#include <exception>
#include <string>

#include <botan/curve25519.h>
#include <botan/dl_group.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/elgamal.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rfc3394.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>

#include "openpgp/algorithms.hh"
#include "openpgp/packet.hh"

namespace openpgp {

namespace {

using Botan::BigInt;

Error cannot_decrypt(std::string message) { return Error(ErrorKind::CannotDecrypt, std::move(message)); }

// Reads the octets as a big-endian unsigned magnitude.
BigInt big(std::span<const std::uint8_t> magnitude) { return BigInt(magnitude.data(), magnitude.size()); }

// The session key in a decoded PKESK payload: the symmetric algorithm, the key, and the 16-bit
// sum of the key's octets (RFC 4880 §5.1).
Result<SessionKey> session_key_from(std::span<const std::uint8_t> m) {
    // Three octets is the least a payload can have: the algorithm octet and two checksum octets.
    // The key between them is then held to the cipher's key size, so an empty key fails at the
    // length check.
    if (m.size() < 3) return cannot_decrypt("Session key too short");
    const std::optional<SymmetricCipher> cipher = symmetric_cipher(m[0]);
    if (!cipher) return cannot_decrypt("Unknown session key algorithm " + std::to_string(m[0]));
    // For a cipher with 16-octet keys, m holds 19 octets: m[0], the key in m[1..16], and the
    // checksum in m[17] and m[18].
    const std::span<const std::uint8_t> key = m.subspan(1, m.size() - 3);
    if (key.size() != cipher->key_size) return cannot_decrypt("Session key of the wrong length");
    std::uint16_t sum = 0;
    // The sum wraps modulo 65536. Key octets 0x01 and 0xFF add to 0x0100, so the payload must end
    // with 0x01 0x00.
    for (std::uint8_t b : key) sum = static_cast<std::uint16_t>(sum + b);
    if (m[m.size() - 2] != (sum >> 8) || m[m.size() - 1] != (sum & 0xFF)) return cannot_decrypt("Session key checksum mismatch");
    return SessionKey{m[0], SecretBytes(key.begin(), key.end())};
}

// `magnitude` left-padded with zeros to `size` octets; empty when it does not fit.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> magnitude, std::size_t size) {
    // A magnitude longer than the modulus cannot be a component, and returning empty lets the
    // caller reject it. For size 4 and magnitude AB CD EF the result is 00 AB CD EF.
    if (magnitude.size() > size) return {};
    std::vector<std::uint8_t> out(size - magnitude.size(), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

// The sender's parameters of the key derivation, without the shared point (RFC 6637 §8): the
// curve, the algorithm, the KDF parameters as the key writes them, a fixed text and the
// recipient's fingerprint.
std::vector<std::uint8_t> kdf_param(const Key& key) {
    std::vector<std::uint8_t> param;
    // The OID length and the KDF-parameter length are each written as a single octet ahead of
    // their bytes. The shared secret is not part of this string; decrypt hashes it separately,
    // before this string.
    param.push_back(static_cast<std::uint8_t>(key.fields.curve_oid.size()));
    param.insert(param.end(), key.fields.curve_oid.begin(), key.fields.curve_oid.end());
    param.push_back(pk_algo::kEcdh);
    param.push_back(static_cast<std::uint8_t>(key.fields.kdf_params.size()));
    param.insert(param.end(), key.fields.kdf_params.begin(), key.fields.kdf_params.end());
    // The fixed text is 20 octets, its four trailing spaces included. Any change to it changes the
    // derived key-encryption key, and every unwrap then fails.
    static constexpr std::string_view kSender = "Anonymous Sender    ";
    param.insert(param.end(), kSender.begin(), kSender.end());
    // Ties the derivation to this recipient key: a different fingerprint gives a different hash
    // input.
    param.insert(param.end(), key.fingerprint.bytes().begin(), key.fingerprint.bytes().end());
    return param;
}

// PKCS #5 padding taken off (RFC 6637 §8): n octets of value n.
std::optional<std::span<const std::uint8_t>> unpadded(std::span<const std::uint8_t> m) {
    if (m.empty()) return std::nullopt;
    const std::uint8_t n = m.back();
    // The last octet gives the pad length n. An n of 0, or one larger than the message, is
    // rejected. An n equal to the size leaves an empty payload, which session_key_from rejects as
    // too short. For example, a message ending in 05 05 05 05 05 loses those five octets.
    if (n == 0 || n > m.size()) return std::nullopt;
    if (!std::all_of(m.end() - n, m.end(), [n](std::uint8_t b) { return b == n; })) return std::nullopt;
    return m.first(m.size() - n);
}

}  // namespace

// These are defined here rather than in the header because private_key_ is a unique_ptr to
// Botan::Private_Key, which the header only declares. Its deleter needs the complete type, which
// this file gets from the Botan headers.
SessionKeyDecryptor::SessionKeyDecryptor(SessionKeyDecryptor&&) noexcept = default;
SessionKeyDecryptor& SessionKeyDecryptor::operator=(SessionKeyDecryptor&&) noexcept = default;
SessionKeyDecryptor::~SessionKeyDecryptor() = default;

Result<SessionKeyDecryptor> SessionKeyDecryptor::make(const Key& key, const SecretValues& secret) {
    // Each case fills only the fields that its algorithm's branch in decrypt reads.
    SessionKeyDecryptor out;
    out.algorithm_ = key.algorithm;
    const auto& pub = key.fields.mpis;
    const auto& values = secret.values();
    try {
        switch (key.algorithm) {
            case pk_algo::kRsa:
            case pk_algo::kRsaEncryptOnly:
                // The public MPIs are n and e, and the secret values are d, p, q and u in that
                // order. Botan's constructor takes p, q, e, d and n, so values[3] is not passed.
                if (pub.size() != 2 || values.size() != 4) return Error(ErrorKind::BadSecretKey, "Malformed RSA key");
                // OpenPGP's u is p^-1 mod q; Botan computes what it needs itself.
                out.private_key_ = std::make_unique<Botan::RSA_PrivateKey>(values[1], values[2], big(pub[1]), values[0],
                                                                           big(pub[0]));
                return out;
            case pk_algo::kElGamalEncryptOnly:
            case pk_algo::kElGamal: {
                // The ElGamal public MPIs are p, g and y; only p and g build the group, and the
                // single secret value is x.
                if (pub.size() != 3 || values.size() != 1) return Error(ErrorKind::BadSecretKey, "Malformed ElGamal key");
                const Botan::DL_Group group(big(pub[0]), big(pub[1]));
                // Kept because decrypt pads both ciphertext halves to exactly this many octets.
                out.modulus_size_ = group.p_bytes();
                out.private_key_ = std::make_unique<Botan::ElGamal_PrivateKey>(Botan::system_rng(), group, values[0]);
                return out;
            }
            case pk_algo::kEcdh: {
                if (values.size() != 1) return Error(ErrorKind::BadSecretKey, "Malformed ECDH key");
                const auto& kdf = key.fields.kdf_params;
                // The stored KDF parameters must start with octet 1. The next two octets name the
                // KDF hash and the key-wrap cipher, which are only validated when a packet is
                // decrypted.
                if (kdf.size() < 3 || kdf[0] != 1) return Error(ErrorKind::Unsupported, "Unsupported ECDH KDF parameters");
                out.kdf_hash_ = kdf[1];
                out.kek_cipher_ = kdf[2];
                // Depends only on the key, so it is built once here and reused for every packet.
                out.kdf_param_ = kdf_param(key);
                if (is_curve25519(key.fields.curve_oid)) {
                    // OpenPGP writes the native little-endian scalar reversed.
                    if (values[0].bytes() > 32) return Error(ErrorKind::BadSecretKey, "Malformed Curve25519 key");
                    // Encoding into a fixed 32-octet buffer left-pads a short scalar with zeros
                    // before the reversal. The size check above ensures the value fits the buffer.
                    Botan::secure_vector<std::uint8_t> scalar(32);
                    values[0].binary_encode(scalar.data(), scalar.size());
                    std::reverse(scalar.begin(), scalar.end());
                    out.x25519_ = true;
                    out.private_key_ = std::make_unique<Botan::Curve25519_PrivateKey>(scalar);
                    return out;
                }
                // Anything Botan throws while building the group or the key is caught below and
                // reported as BadSecretKey.
                const Botan::EC_Group group(curve_oid(key.fields.curve_oid));
                out.private_key_ = std::make_unique<Botan::ECDH_PrivateKey>(Botan::system_rng(), group, values[0]);
                return out;
            }
            default:
                return Error(ErrorKind::Unsupported, "Public-key algorithm " + std::to_string(key.algorithm) +
                                                         " cannot decrypt");
        }
    } catch (const std::exception& e) {
        return Error(ErrorKind::BadSecretKey, std::string("Not a usable key: ") + e.what());
    }
}

Result<SessionKey> SessionKeyDecryptor::decrypt(std::uint8_t algorithm, std::span<const std::uint8_t> fields) const {
    BodyReader in(fields);
    try {
        // algorithm_ picks the branch. A packet whose algorithm belongs to another family breaks
        // out of the switch to the mismatch error at the end.
        switch (algorithm_) {
            case pk_algo::kRsa:
            case pk_algo::kRsaEncryptOnly: {
                std::span<const std::uint8_t> c;
                // A key of either RSA algorithm ID accepts packets of either RSA ID.
                if (algorithm != pk_algo::kRsa && algorithm != pk_algo::kRsaEncryptOnly) break;
                // The fields must be exactly one MPI; trailing octets make the packet malformed.
                if (!in.mpi(c) || in.remaining() != 0) return cannot_decrypt("Malformed RSA session key packet");
                const Botan::PK_Decryptor_EME decryptor(*private_key_, Botan::system_rng(), "PKCS1v15");
                const Botan::secure_vector<std::uint8_t> m = decryptor.decrypt(c.data(), c.size());
                return session_key_from(m);
            }
            case pk_algo::kElGamalEncryptOnly:
            case pk_algo::kElGamal: {
                std::span<const std::uint8_t> a, b;
                if (algorithm != pk_algo::kElGamal && algorithm != pk_algo::kElGamalEncryptOnly) break;
                if (!in.mpi(a) || !in.mpi(b) || in.remaining() != 0) {
                    return cannot_decrypt("Malformed ElGamal session key packet");
                }
                // Botan's ElGamal decryption takes a and b as one buffer of two equal halves, each
                // exactly the modulus size. With a 256-octet p, an a of 255 octets gets one
                // leading zero. A half longer than p makes padded return empty, and the packet is
                // rejected.
                std::vector<std::uint8_t> ab = padded(a, modulus_size_);
                const std::vector<std::uint8_t> b_padded = padded(b, modulus_size_);
                if (ab.empty() || b_padded.empty()) return cannot_decrypt("Malformed ElGamal session key packet");
                ab.insert(ab.end(), b_padded.begin(), b_padded.end());
                const Botan::PK_Decryptor_EME decryptor(*private_key_, Botan::system_rng(), "PKCS1v15");
                const Botan::secure_vector<std::uint8_t> m = decryptor.decrypt(ab.data(), ab.size());
                return session_key_from(m);
            }
            case pk_algo::kEcdh: {
                std::span<const std::uint8_t> point, wrapped;
                std::uint8_t wrapped_size = 0;
                if (algorithm != pk_algo::kEcdh) break;
                // The ECDH fields are the ephemeral point as an MPI, then one octet giving the
                // wrapped key's length, then that many octets, with nothing after them.
                if (!in.mpi(point) || !in.u8(wrapped_size) || !in.bytes(wrapped_size, wrapped) || in.remaining() != 0) {
                    return cannot_decrypt("Malformed ECDH session key packet");
                }
                // Curve25519 points carry a 0x40 prefix; the agreement takes the native point.
                if (x25519_) {
                    // The 33 octets are the prefix plus the 32-octet native point.
                    if (point.size() != 33 || point[0] != 0x40) return cannot_decrypt("Malformed Curve25519 point");
                    point = point.subspan(1);
                }
                const Botan::PK_Key_Agreement agreement(*private_key_, Botan::system_rng(), "Raw");
                // With the Raw KDF, derive_key yields the raw shared secret; the OpenPGP key
                // derivation is done by hand below.
                const Botan::secure_vector<std::uint8_t> shared = agreement.derive_key(0, point.data(), point.size()).bits_of();

                const std::optional<std::string> hash_name = botan_hash_name(kdf_hash_);
                const std::optional<SymmetricCipher> kek_cipher = symmetric_cipher(kek_cipher_);
                // Beyond both IDs having to be known here, only wrap-cipher IDs 7 through 9 are
                // accepted.
                if (!hash_name || !kek_cipher || kek_cipher_ < 7 || kek_cipher_ > 9) {
                    return cannot_decrypt("Unsupported ECDH KDF parameters");
                }
                const std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw(*hash_name);
                // The derivation computes a single hash block, so the digest must be at least as
                // long as the key-encryption key. A 32-octet digest can feed a 32-octet key; a
                // 20-octet digest cannot.
                if (hash->output_length() < kek_cipher->key_size) return cannot_decrypt("Unsupported ECDH KDF parameters");
                // The derivation is a single round: hash(00 00 00 01, shared secret, kdf_param_),
                // truncated to the wrap cipher's key size. Any other order of the three updates
                // gives another key, and the unwrap fails.
                static constexpr std::uint8_t kCounter[] = {0, 0, 0, 1};
                hash->update(kCounter, sizeof kCounter);
                hash->update(shared);
                hash->update(kdf_param_);
                Botan::secure_vector<std::uint8_t> kek = hash->final();
                kek.resize(kek_cipher->key_size);
                const Botan::secure_vector<std::uint8_t> m = Botan::rfc3394_keyunwrap(
                    Botan::secure_vector<std::uint8_t>(wrapped.begin(), wrapped.end()), Botan::SymmetricKey(kek));
                // The unwrapped octets are the session key payload plus padding. The padding comes
                // off before session_key_from checks the checksum.
                const std::optional<std::span<const std::uint8_t>> payload = unpadded(m);
                if (!payload) return cannot_decrypt("Malformed session key padding");
                return session_key_from(*payload);
            }
            default:
                break;
        }
    } catch (const std::exception& e) {
        // Botan refuses what does not open: bad padding, a failed key unwrap, a point off the curve.
        return cannot_decrypt(std::string("Session key does not decrypt: ") + e.what());
    }
    // Reached when the packet's algorithm is of another family than the key, for example an
    // ElGamal packet for an RSA key.
    return cannot_decrypt("Session key packet of algorithm " + std::to_string(algorithm) + " for a key of algorithm " +
                          std::to_string(algorithm_));
}

}  // namespace openpgp
