/*
 * Unlocks the secret values of an OpenPGP key and proves that they belong to its public key.
 * Unprotected material is read directly with its 16-bit sum. Protected material is first decrypted
 * in CFB mode with a key derived from the passphrase by the packet's S2K, then read with a SHA-1
 * or sum check. Each algorithm then has its own check of the values against the public MPIs,
 * bounded in cost before any arithmetic. Exceptions raised by Botan are turned into BadSecretKey
 * errors, and unprotected_secret_part rebuilds the stored form from unlocked values.
 */
#include "openpgp/secret_material.hh"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <botan/bigint.h>
#include <botan/cipher_mode.h>
#include <botan/curve25519.h>
#include <botan/ec_group.h>
#include <botan/ed25519.h>
#include <botan/hash.h>
#include <botan/numthry.h>
#include <botan/pgp_s2k.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include "openpgp/algorithms.hh"
#include "openpgp/packet.hh"

namespace openpgp {

namespace {

using Botan::BigInt;
constexpr const char* kMismatch = "Secret key material does not match the public key";

// Bounds the work one hostile key can cause: no real OpenPGP key is larger, and one check costs
// at most about one full exponentiation modulo 4096 bits (exponentiation grows with the square
// of the modulus times the exponent's length).
constexpr std::size_t kMaxKeyBits = 16384;
// The limit is 4096³ = 2^36. It is compared with p_bits² · x_bits, so a 4096-bit modulus with a
// 4096-bit exponent just reaches it, while an 8192-bit modulus allows an exponent of at most 1024
// bits.
constexpr std::uint64_t kMaxExponentiationWork = std::uint64_t{4096} * 4096 * 4096;

Error bad_secret(std::string message) { return Error(ErrorKind::BadSecretKey, std::move(message)); }
Status mismatch() { return bad_secret(kMismatch); }
Status matches_if(bool matches) { return matches ? success() : mismatch(); }

// The MPI magnitude is read as an unsigned big-endian integer.
BigInt big(std::span<const std::uint8_t> magnitude) { return BigInt(magnitude.data(), magnitude.size()); }

// The sum wraps modulo 65536, as the 16-bit checksum is defined.
std::uint16_t sum16(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

// Secret values as the packet holds them: the values and the octets of their MPIs.
struct ReadValues {
    std::vector<BigInt> values;
    std::span<const std::uint8_t> mpis;
};

// The algorithm's secret values followed by their check (a SHA-1 digest of them, or the 16-bit
// sum of their octets), with nothing after it. `damaged` is the error for values that do not
// read or fail their check.
Result<ReadValues> read_secret_values(std::span<const std::uint8_t> bytes, std::uint8_t algorithm, bool sha1_check,
                                      const Error& damaged) {
    BodyReader in(bytes);
    ReadValues read;
    // The number of MPIs comes from the algorithm. `read.mpis` then spans all of them, length
    // octets included, because those octets are what the check covers.
    for (int i = 0; i < secret_mpi_count(algorithm); ++i) {
        std::span<const std::uint8_t> m;
        if (!in.mpi(m)) return damaged;
        read.values.push_back(big(m));
    }
    read.mpis = bytes.first(in.offset());
    std::span<const std::uint8_t> check;
    // The check must be exactly 20 or 2 octets and end the input; trailing octets count as damage.
    if (!in.bytes(sha1_check ? 20 : 2, check) || in.remaining() != 0) return damaged;
    bool intact = false;
    if (sha1_check) {
        const Botan::secure_vector<std::uint8_t> digest =
            Botan::HashFunction::create_or_throw("SHA-1")->process(read.mpis.data(), read.mpis.size());
        // The digest is compared in constant time, so timing does not reveal how many octets
        // matched.
        intact = Botan::constant_time_compare(digest.data(), check.data(), digest.size());
    } else {
        // Big-endian sum of the MPI octets: for MPI octets 00 01 FF the sum is 0x0100, so the
        // check must read 01 00.
        intact = check[0] == (sum16(read.mpis) >> 8) && check[1] == (sum16(read.mpis) & 0xFF);
    }
    if (!intact) return damaged;
    return read;
}

Error cannot_unlock(std::string message) { return Error(ErrorKind::CannotUnlock, std::move(message)); }

// Protected material decrypted with `passphrase` (RFC 4880 §5.5.3): the values and their check.
Result<SecretBytes> decrypt_material(const Key& key, std::span<const std::uint8_t> passphrase) {
    BodyReader in(key.secret_part);
    // `hash` starts at 1 for the legacy form, which never reads a hash octet.
    std::uint8_t usage = 0, cipher = 0, s2k_type = 0, hash = 1, count = 0;
    std::span<const std::uint8_t> salt;
    if (!in.u8(usage)) return cannot_unlock("Malformed secret key material");
    // Usage 254 or 255 is followed by a cipher octet and an S2K specifier.
    if (usage == 254 || usage == 255) {
        if (!in.u8(cipher) || !in.u8(s2k_type) || !in.u8(hash)) return cannot_unlock("Malformed secret key material");
        // Only salted (1) and iterated (3) S2K carry an 8-octet salt; with simple S2K the salt
        // stays empty.
        if ((s2k_type == 1 || s2k_type == 3) && !in.bytes(8, salt)) return cannot_unlock("Malformed secret key material");
        if (s2k_type == 3 && !in.u8(count)) return cannot_unlock("Malformed secret key material");
        // Unsupported S2K types are refused only after the octets common to all types have been
        // read.
        if (s2k_type != 0 && s2k_type != 1 && s2k_type != 3) return cannot_unlock("Unsupported S2K specifier");
    } else {
        cipher = usage;  // a legacy packet: the cipher in place of the usage octet, simple S2K over MD5
    }
    const std::optional<SymmetricCipher> algorithm = symmetric_cipher(cipher);
    const std::optional<std::string> hash_name = botan_hash_name(hash);
    if (!algorithm || !hash_name) return cannot_unlock("Unsupported protection of secret key material");
    std::span<const std::uint8_t> iv;
    // The IV is one cipher block; everything after it is the encrypted values and their check.
    if (!in.bytes(algorithm->block_size, iv)) return cannot_unlock("Malformed secret key material");
    const std::span<const std::uint8_t> encrypted = in.rest();

    // The passphrase as a C string, as every OpenPGP implementation takes it.
    const auto end = std::find(passphrase.begin(), passphrase.end(), std::uint8_t{0});
    // An iterated S2K decodes its one-octet count; simple and salted S2K hash once.
    const std::size_t iterations = s2k_type == 3 ? Botan::RFC4880_decode_count(count) : 1;
    const Botan::RFC4880_S2K s2k(Botan::HashFunction::create_or_throw(*hash_name).release(), iterations);
    SecretBytes symmetric_key(algorithm->key_size);
    s2k.derive_key(symmetric_key.data(), symmetric_key.size(), reinterpret_cast<const char*>(passphrase.data()),
                   static_cast<std::size_t>(end - passphrase.begin()), salt.data(), salt.size());
    const std::unique_ptr<Botan::Cipher_Mode> cfb =
        Botan::Cipher_Mode::create_or_throw(std::string(algorithm->botan_name) + "/CFB", Botan::DECRYPTION);
    cfb->set_key(symmetric_key);
    cfb->start(iv.data(), iv.size());
    Botan::secure_vector<std::uint8_t> plain(encrypted.begin(), encrypted.end());  // Botan's own, for this call only
    // A wrong passphrase does not fail here: it yields garbage that read_secret_values then
    // rejects as a bad password.
    cfb->finish(plain);
    // The plaintext is copied into a wiping buffer before it leaves this function.
    return SecretBytes(plain.begin(), plain.end());
}

Status check_rsa(const Key& key, const std::vector<BigInt>& secret) {
    const auto& pub = key.fields.mpis;
    if (pub.size() != 2) return bad_secret("Malformed RSA key");
    const BigInt n = big(pub[0]), e = big(pub[1]);
    const BigInt &d = secret[0], &p = secret[1], &q = secret[2], &u = secret[3];
    // Both primes must be at least 2, and their product must be the public modulus.
    if (p < 2 || q < 2 || p * q != n) return mismatch();
    const BigInt l = Botan::lcm(p - 1, q - 1);
    // Requires d·e ≡ 1 mod lcm(p−1, q−1) and u·p ≡ 1 mod q. For example, with p=3, q=5 and e=3:
    // l=4, d=3 passes since 9 mod 4 = 1, and u=2 passes since 6 mod 5 = 1.
    return matches_if((d * e) % l == 1 && (u * p) % q == 1);
}

// y = g^x mod p with 0 < x < `x_limit`.
Status check_discrete_log(const BigInt& p, const BigInt& g, const BigInt& y, const BigInt& x,
                          const BigInt& x_limit) {
    if (p < 3 || p.is_even() || x < 1 || x >= x_limit) return mismatch();
    const std::uint64_t p_bits = p.bits();
    // The cost bound is checked before power_mod, so an oversized exponent fails without being
    // computed.
    if (p_bits * p_bits * x.bits() > kMaxExponentiationWork) return bad_secret("Secret key too large to check");
    return matches_if(Botan::power_mod(g, x, p) == y);
}

Status check_dsa(const Key& key, const BigInt& x) {
    const auto& pub = key.fields.mpis;
    if (pub.size() != 4) return bad_secret("Malformed DSA key");
    // The DSA public MPIs are p, q, g, y, and x must lie below q.
    return check_discrete_log(big(pub[0]), big(pub[2]), big(pub[3]), x, big(pub[1]));
}

Status check_elgamal(const Key& key, const BigInt& x) {
    const auto& pub = key.fields.mpis;
    if (pub.size() != 3) return bad_secret("Malformed ElGamal key");
    const BigInt p = big(pub[0]);
    // The ElGamal public MPIs are p, g, y, and x must lie below p−1.
    return check_discrete_log(p, big(pub[1]), big(pub[2]), x, p - 1);
}

// The point of a 25519 key without its 0x40 prefix, or empty.
std::span<const std::uint8_t> native_point(const Key& key) {
    const auto& pub = key.fields.mpis;
    // The point must be exactly 33 octets: the 0x40 prefix and 32 native octets.
    if (pub.size() != 1 || pub[0].size() != 33 || pub[0][0] != 0x40) return {};
    return std::span<const std::uint8_t>(pub[0]).subspan(1);
}

// The scalar as 32 octets, big-endian as OpenPGP writes it; empty when it does not fit.
SecretBytes octets32(const BigInt& x) {
    // A scalar longer than 32 octets yields an empty result, which the callers treat as a
    // mismatch.
    if (x.bytes() > 32) return {};
    SecretBytes out(32);
    x.binary_encode(out.data(), out.size());
    return out;
}

Status check_ed25519(const Key& key, const BigInt& x) {
    const std::span<const std::uint8_t> point = native_point(key);
    const SecretBytes seed = octets32(x);
    if (point.empty() || seed.empty()) return mismatch();
    Botan::secure_vector<std::uint8_t> botan_seed(seed.begin(), seed.end());
    // The 32 octets serve as the Ed25519 seed, and the public key derived from them must equal the
    // key's point.
    const Botan::Ed25519_PrivateKey derived(botan_seed);
    const std::vector<std::uint8_t> computed = derived.get_public_key();
    return matches_if(std::equal(computed.begin(), computed.end(), point.begin(), point.end()));
}

Status check_x25519(const Key& key, const BigInt& x) {
    const std::span<const std::uint8_t> point = native_point(key);
    SecretBytes scalar = octets32(x);
    if (point.empty() || scalar.empty()) return mismatch();
    std::reverse(scalar.begin(), scalar.end());  // OpenPGP writes the native little-endian scalar reversed
    std::uint8_t computed[32];
    Botan::curve25519_basepoint(computed, scalar.data());
    return matches_if(std::equal(std::begin(computed), std::end(computed), point.begin(), point.end()));
}

Status check_ec(const Key& key, const BigInt& x) {
    if (key.fields.mpis.size() != 1) return bad_secret("Malformed EC key");
    const Botan::EC_Group group(curve_oid(key.fields.curve_oid));
    // The scalar must lie in [1, order).
    if (x < 1 || x >= group.get_order()) return mismatch();
    // Decoding the public point may throw for a malformed or off-curve point; the exception
    // reaches the handler in unlock_secret_material.
    const Botan::PointGFp expected = group.OS2ECP(key.fields.mpis[0]);
    std::vector<BigInt> workspace;
    // The public key must equal the scalar times the base point, computed with blinding and the
    // system RNG.
    return matches_if(group.blinded_base_point_multiply(x, Botan::system_rng(), workspace) == expected);
}

Status check_values(const Key& key, const std::vector<BigInt>& secret) {
    // Each public MPI is limited to 16384 bits (2048 octets) before any arithmetic starts.
    for (const auto& mpi : key.fields.mpis) {
        if (mpi.size() * 8 > kMaxKeyBits) return bad_secret("Key too large to check");
    }
    switch (key.algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
            return check_rsa(key, secret);
        case pk_algo::kDsa:
            return check_dsa(key, secret[0]);
        case pk_algo::kElGamalEncryptOnly:
        case pk_algo::kElGamal:
            return check_elgamal(key, secret[0]);
        case pk_algo::kEcdsa:
            return check_ec(key, secret[0]);
        case pk_algo::kEcdh:
            // Curve25519 ECDH keys are checked against their native point; ECDH on other curves
            // goes through the generic EC check.
            return is_curve25519(key.fields.curve_oid) ? check_x25519(key, secret[0]) : check_ec(key, secret[0]);
        case pk_algo::kEdDsa:
            if (!is_ed25519(key.fields.curve_oid)) return bad_secret("Unsupported EdDSA curve");
            return check_ed25519(key, secret[0]);
        default:
            return bad_secret("Unsupported public-key algorithm " + std::to_string(key.algorithm));
    }
}

}  // namespace

Result<SecretValues> unlock_secret_material(const Key& key, std::optional<std::span<const std::uint8_t>> passphrase) {
    try {
        switch (key.secret_state) {
            case SecretState::None:
            case SecretState::GnuStub:
                return bad_secret("No secret key material");
            case SecretState::Unprotected: {
                // After the usage octet: the values and their 16-bit sum.
                const std::span<const std::uint8_t> stored = std::span<const std::uint8_t>(key.secret_part).subspan(1);
                Result<ReadValues> read =
                    read_secret_values(stored, key.algorithm, false, bad_secret("Secret key material fails its checksum"));
                if (!read) return read.error();
                if (Status checked = check_values(key, read->values); !checked) return checked.error();
                // The values and a wiping copy of their MPI octets go out together;
                // unprotected_secret_part rebuilds the stored form from those octets.
                return SecretValues(std::move(read->values), SecretBytes(read->mpis.begin(), read->mpis.end()));
            }
            case SecretState::Protected: {
                if (!passphrase) return cannot_unlock("No passphrase");
                const Result<SecretBytes> plain = decrypt_material(key, *passphrase);
                if (!plain) return plain.error();
                // Values that do not read or fail their check: the passphrase did not open them.
                Result<ReadValues> read =
                    read_secret_values(*plain, key.algorithm, key.secret_part[0] == 254, cannot_unlock("Bad password"));
                if (!read) return read.error();
                if (Status checked = check_values(key, read->values); !checked) return checked.error();
                return SecretValues(std::move(read->values), SecretBytes(read->mpis.begin(), read->mpis.end()));
            }
        }
    } catch (const std::exception& e) {
        // Botan refuses what it cannot compute with: an unknown curve, a point off it, ...
        return bad_secret(std::string("Secret key material cannot be checked: ") + e.what());
    }
    // Reached only for a secret_state outside the cases above.
    return mismatch().error();
}

// Rebuilds the unprotected form: usage octet 0, the MPIs, then their big-endian sum. MPI octets 00
// 01 FF become 00 00 01 FF 01 00.
SecretBytes unprotected_secret_part(const SecretValues& secret) {
    const std::span<const std::uint8_t> mpis = secret.mpis();
    const std::uint16_t sum = sum16(mpis);
    SecretBytes part;
    part.reserve(1 + mpis.size() + 2);
    part.push_back(0);
    part.insert(part.end(), mpis.begin(), mpis.end());
    part.push_back(static_cast<std::uint8_t>(sum >> 8));
    part.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return part;
}

Status check_secret_material(const Key& key, std::optional<std::span<const std::uint8_t>> passphrase) {
    // Succeeds without checking when there is no secret material, or when the material is
    // protected and no passphrase was given.
    if (!key.has_secret() || (key.secret_state == SecretState::Protected && !passphrase)) return success();
    Result<SecretValues> unlocked = unlock_secret_material(key, passphrase);
    // The unlocked values are dropped here; only the outcome of the check is returned.
    if (!unlocked) return unlocked.error();
    return success();
}

}  // namespace openpgp
