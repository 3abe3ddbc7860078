/*
 * Builds OpenPGP v4 keys, secret key material and signatures for tests, using Botan for the
 * cryptography. Each key generator writes a public key body by hand and reparses it through
 * openpgp::parse_key into a BuiltKey, which holds the Botan private key or, for multi-prime RSA,
 * the primes. sign assembles a v4 signature around a SigSpec: it hashes the given data with the
 * hashed part and the trailer, then signs with Botan or with the CRT routine for multi-prime keys.
 * CertBuilder collects user IDs, subkeys and their signatures, with the primary key signing over
 * the hash inputs built by user_id_data, key_data and binding_data.
 */
#include "cert_builder.hh"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <botan/cipher_mode.h>
#include <botan/curve25519.h>
#include <botan/der_enc.h>
#include <botan/dsa.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/elgamal.h>
#include <botan/pgp_s2k.h>
#include <botan/hash.h>
#include <botan/numthry.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>

#include "openpgp/verify.hh"

namespace tavo_test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits of v, most significant octet first.
void put_u16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, v >> 16);
    put_u16(out, v & 0xFFFF);
}

// Leading zero octets are dropped, and the bit count is the octet count times 8 less the leading
// zero bits of the top octet. For {0x00, 0x01, 0x00}: two octets, top 0x01, so 16 - 7 = 9 bits. An
// empty or all-zero value gives 0 bits and no octets.
void put_mpi(Bytes& out, Bytes magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    magnitude.erase(magnitude.begin(), magnitude.begin() + static_cast<long>(skip));
    std::size_t bits = magnitude.empty() ? 0 : magnitude.size() * 8;
    for (std::uint8_t top = magnitude.empty() ? 0 : magnitude[0]; bits > 0 && (top & 0x80) == 0; top <<= 1) --bits;
    put_u16(out, bits);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
}

void put_subpacket(Bytes& out, std::uint8_t type, const Bytes& data) {
    // The length counts the type octet. A 4-octet creation time gives length 5.
    const std::size_t length = data.size() + 1;
    if (length < 192) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        // Every length of 192 or more uses the five-octet form; the two-octet form is never
        // written.
        out.push_back(255);
        put_u32(out, static_cast<std::uint32_t>(length));
    }
    out.push_back(type);
    out.insert(out.end(), data.begin(), data.end());
}

Bytes u32_bytes(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

// The body is parsed as a public key, so a malformed body throws here rather than in the test that
// uses it.
BuiltKey finish(Bytes body, std::shared_ptr<Botan::Private_Key> secret) {
    auto key = openpgp::parse_key(body, false);
    if (!key) throw std::runtime_error("built key does not parse: " + key.error().to_string());
    return BuiltKey{*std::move(key), std::move(secret)};
}

// A prime p of `bits` bits with p - 1 coprime to `e`, which Botan's generator takes only when it
// is shorter than p.
Botan::BigInt prime_for_exponent(Botan::RandomNumberGenerator& rng, std::size_t bits, const Botan::BigInt& e) {
    // random_prime's coprime argument is used only when e is shorter than the prime. Otherwise
    // primes are drawn until p - 1 shares no factor with e.
    if (e.bits() < bits) return Botan::random_prime(rng, bits, e);
    for (;;) {
        Botan::BigInt p = Botan::random_prime(rng, bits);
        if (Botan::gcd(p - 1, e) == 1) return p;
    }
}

std::string botan_hash(std::uint8_t id) {
    // Every other id, SHA-256's included, hashes with SHA-256.
    switch (id) {
        case 1: return "MD5";
        case 2: return "SHA-1";
        case 10: return "SHA-512";
        default: return "SHA-256";
    }
}

}  // namespace

BuiltKey rsa_key(std::size_t bits, std::uint32_t created, const Botan::BigInt& e) {
    Botan::System_RNG rng;
    // Botan generates keys of 1024 bits and more with word-sized exponents only, but takes any
    // primes it is given.
    std::shared_ptr<Botan::RSA_PrivateKey> secret;
    // Only this case uses Botan's own generator; every other size or exponent goes through chosen
    // primes.
    if (bits >= 1024 && e == 65537) {
        secret = std::make_shared<Botan::RSA_PrivateKey>(rng, bits);
    } else {
        for (;;) {
            const Botan::BigInt p = prime_for_exponent(rng, bits / 2, e);
            const Botan::BigInt q = prime_for_exponent(rng, bits - bits / 2, e);
            // Two primes of half the size can multiply to one bit short, for example 1023 bits for
            // a 1024-bit key, so such pairs are drawn again, as are equal primes.
            if (p == q || (p * q).bits() != bits) continue;
            secret = std::make_shared<Botan::RSA_PrivateKey>(p, q, e);
            break;
        }
    }
    // Version octet 4, then the creation time and the algorithm octet; 1 is the value that sign
    // handles with Botan's RSA signer.
    Bytes body{4};
    put_u32(body, created);
    body.push_back(1);
    put_mpi(body, Botan::BigInt::encode(secret->get_n()));
    put_mpi(body, Botan::BigInt::encode(secret->get_e()));
    return finish(std::move(body), secret);
}

// The key has no Botan private key. Its primes are kept so that sign can use the CRT routine, and
// secret_values throws for such a key.
BuiltKey multi_prime_rsa_key(std::size_t bits, std::size_t primes, const Botan::BigInt& e, std::uint32_t created) {
    Botan::System_RNG rng;
    BuiltKey built;
    Botan::BigInt n = 1;
    for (std::size_t i = 0; i + 1 < primes; ++i) {
        built.rsa_primes.push_back(prime_for_exponent(rng, bits / primes, e));
        n *= built.rsa_primes.back();
    }
    // The last prime makes the modulus `bits` long, which a product of equal primes rarely is: one
    // of `rest` bits makes it that long or a bit longer, one a bit shorter that long or shorter.
    const std::size_t rest = bits - n.bits() + 1;
    for (std::size_t attempt = 0;; ++attempt) {
        const Botan::BigInt last = prime_for_exponent(rng, rest - attempt % 2, e);
        if ((n * last).bits() != bits) continue;
        built.rsa_primes.push_back(last);
        n *= last;
        Bytes body{4};
        put_u32(body, created);
        body.push_back(1);
        put_mpi(body, Botan::BigInt::encode(n));
        put_mpi(body, Botan::BigInt::encode(e));
        // Only the parsed public key is kept; built.secret stays empty.
        built.key = finish(std::move(body), nullptr).key;
        return built;
    }
}

BuiltKey ed25519_key(std::uint32_t created) {
    Botan::System_RNG rng;
    auto secret = std::make_shared<Botan::Ed25519_PrivateKey>(rng);
    Bytes body{4};
    put_u32(body, created);
    // 22 is the algorithm value for which sign uses Botan's "Pure" signer.
    body.push_back(22);
    const Bytes oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    body.push_back(static_cast<std::uint8_t>(oid.size()));
    body.insert(body.end(), oid.begin(), oid.end());
    // The 32-octet public key goes after one 0x40 prefix octet, and the whole point is written as
    // an MPI.
    Bytes point{0x40};
    const Bytes pub = secret->get_public_key();
    point.insert(point.end(), pub.begin(), pub.end());
    put_mpi(body, point);
    return finish(std::move(body), secret);
}

namespace {

Bytes encoded(const Botan::BigInt& n) { return Botan::BigInt::encode(n); }

// The fields every v4 key body starts with.
Bytes key_head(std::uint32_t created, std::uint8_t algorithm) {
    Bytes body{4};
    put_u32(body, created);
    body.push_back(algorithm);
    return body;
}

// A length octet followed by the raw OID octets, not an MPI.
void put_oid(Bytes& body, const Bytes& oid) {
    body.push_back(static_cast<std::uint8_t>(oid.size()));
    body.insert(body.end(), oid.begin(), oid.end());
}

const Bytes kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kCurve25519Oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
const Bytes kEcdhKdf = {0x03, 0x01, 0x08, 0x07};  // SHA-256, AES-128

}  // namespace

BuiltKey dsa_key(std::uint32_t created) { return dsa_key(created, Botan::DL_Group("dsa/botan/2048")); }

BuiltKey dsa_key(std::uint32_t created, const Botan::DL_Group& group) {
    Botan::System_RNG rng;
    auto secret = std::make_shared<Botan::DSA_PrivateKey>(rng, group);
    Bytes body = key_head(created, 17);
    // The group's p, q and g are followed by the public value y.
    for (const Botan::BigInt& n : {secret->group_p(), secret->group_q(), secret->group_g(), secret->get_y()}) {
        put_mpi(body, encoded(n));
    }
    return finish(std::move(body), secret);
}

// The group has composite p = p1 * m, with q dividing p1 - 1 and g of order q modulo p.
Botan::DL_Group composite_dsa_group(std::size_t p_bits, std::size_t q_bits) {
    Botan::System_RNG rng;
    const Botan::BigInt q = Botan::random_prime(rng, q_bits);
    // A prime p1 = 2kq + 1 of twice q's size, and g1 of order q modulo p1.
    Botan::BigInt p1;
    do {
        // k is drawn with q_bits bits, so p1 = 2kq + 1 has about 2 * q_bits + 1 bits.
        const Botan::BigInt k(rng, q_bits);
        p1 = 2 * q * k + 1;
    } while (!Botan::is_prime(p1, rng, 64));
    Botan::BigInt g1;
    // h is raised to (p1 - 1) / q, counting up from 2 until the result is not 1. Since q is prime,
    // the first such g1 has order q.
    for (Botan::BigInt h = 2; (g1 = Botan::power_mod(h, (p1 - 1) / q, p1)) == 1; ++h) {
    }
    // p = p1 * m, and g of order q: g1 modulo p1, 1 modulo m.
    for (;;) {
        // m is forced odd and sized so that p1 * m can have exactly p_bits bits. A draw that
        // misses that length, or shares a factor with p1, is thrown away.
        Botan::BigInt m(rng, p_bits - p1.bits() + 1);
        m.set_bit(0);
        const Botan::BigInt p = p1 * m;
        if (p.bits() != p_bits || Botan::gcd(p1, m) != 1) continue;
        // g is 1 modulo m because of the factor m. Modulo p1, the multiplier (g1 - 1) * m^-1 makes
        // g equal to g1. The inverse exists because gcd(p1, m) is 1.
        const Botan::BigInt g = 1 + m * ((g1 - 1) * Botan::inverse_mod(m % p1, p1) % p1);
        return Botan::DL_Group(p, q, g);
    }
}

BuiltKey ecdsa_key(const std::string& curve, std::uint32_t created) {
    Botan::System_RNG rng;
    const Botan::EC_Group group(curve);
    auto secret = std::make_shared<Botan::ECDSA_PrivateKey>(rng, group);
    Bytes body = key_head(created, 19);
    Bytes der;
    Botan::DER_Encoder(der).encode(group.get_curve_oid());
    // Dropping two octets assumes a one-octet DER length, which holds for any OID shorter than 128
    // octets.
    put_oid(body, Bytes(der.begin() + 2, der.end()));  // without the tag and length
    put_mpi(body, secret->public_point().encode(Botan::PointGFp::UNCOMPRESSED));
    return finish(std::move(body), secret);
}

BuiltKey elgamal_key(std::uint32_t created) {
    Botan::System_RNG rng;
    auto secret = std::make_shared<Botan::ElGamal_PrivateKey>(rng, Botan::DL_Group("modp/ietf/2048"));
    Bytes body = key_head(created, 16);
    // The group's p and g are followed by the public value y.
    for (const Botan::BigInt& n : {secret->group_p(), secret->group_g(), secret->get_y()}) put_mpi(body, encoded(n));
    return finish(std::move(body), secret);
}

BuiltKey nist_p256_key(std::uint8_t algorithm, std::uint32_t created) {
    Botan::System_RNG rng;
    const Botan::EC_Group group("secp256r1");
    std::shared_ptr<Botan::EC_PrivateKey> secret;
    // 19 makes an ECDSA key and any other value an ECDH key. The KDF field is appended only for
    // 18.
    if (algorithm == 19) {
        secret = std::make_shared<Botan::ECDSA_PrivateKey>(rng, group);
    } else {
        secret = std::make_shared<Botan::ECDH_PrivateKey>(rng, group);
    }
    Bytes body = key_head(created, algorithm);
    put_oid(body, kP256Oid);
    put_mpi(body, secret->public_point().encode(Botan::PointGFp::UNCOMPRESSED));
    if (algorithm == 18) put_oid(body, kEcdhKdf);
    return finish(std::move(body), secret);
}

BuiltKey x25519_key(std::uint32_t created) {
    Botan::System_RNG rng;
    auto secret = std::make_shared<Botan::Curve25519_PrivateKey>(rng);
    Bytes body = key_head(created, 18);
    put_oid(body, kCurve25519Oid);
    // As for Ed25519, one 0x40 octet precedes the native public value inside the MPI.
    Bytes point{0x40};
    const Bytes pub = secret->public_value();
    point.insert(point.end(), pub.begin(), pub.end());
    put_mpi(body, point);
    put_oid(body, kEcdhKdf);
    return finish(std::move(body), secret);
}

// The secret MPIs in the order each key type's secret part lists them. For RSA the last one is
// p^-1 mod q. A key with no secret, such as a multi-prime one, or of any other type throws.
std::vector<Botan::BigInt> secret_values(const BuiltKey& built) {
    const Botan::Private_Key* secret = built.secret.get();
    if (const auto* rsa = dynamic_cast<const Botan::RSA_PrivateKey*>(secret)) {
        return {rsa->get_d(), rsa->get_p(), rsa->get_q(), Botan::inverse_mod(rsa->get_p(), rsa->get_q())};
    }
    if (const auto* dl = dynamic_cast<const Botan::DL_Scheme_PrivateKey*>(secret)) return {dl->get_x()};
    if (const auto* ec = dynamic_cast<const Botan::EC_PrivateKey*>(secret)) return {ec->private_value()};
    if (const auto* x25519 = dynamic_cast<const Botan::Curve25519_PrivateKey*>(secret)) {
        Botan::secure_vector<std::uint8_t> scalar = x25519->get_x();
        std::reverse(scalar.begin(), scalar.end());  // OpenPGP writes the native scalar reversed
        return {Botan::BigInt(scalar)};
    }
    if (const auto* ed25519 = dynamic_cast<const Botan::Ed25519_PrivateKey*>(secret)) {
        const auto& seed_and_public = ed25519->get_private_key();
        // Only the first 32 octets are used: the seed, without the public half.
        return {Botan::BigInt(seed_and_public.data(), 32)};
    }
    throw std::runtime_error("no secret values for this key type");
}

openpgp::Key with_secret(const openpgp::Key& key, const std::vector<Botan::BigInt>& values,
                         const std::optional<std::string>& passphrase) {
    Bytes mpis;
    for (const Botan::BigInt& value : values) put_mpi(mpis, encoded(value));
    Bytes body = key.public_body;
    if (!passphrase) {
        std::uint16_t checksum = 0;
        // Unprotected form: the 16-bit sum of every MPI octet, taken modulo 65536.
        for (std::uint8_t b : mpis) checksum = static_cast<std::uint16_t>(checksum + b);
        body.push_back(0);
        body.insert(body.end(), mpis.begin(), mpis.end());
        put_u16(body, checksum);
    } else {
        Botan::System_RNG rng;
        constexpr std::uint8_t kCount = 96;  // 65536 octets hashed: quick, as tests want
        const auto salt = rng.random_vec(8);
        const auto iv = rng.random_vec(16);
        Botan::secure_vector<std::uint8_t> plain(mpis.begin(), mpis.end());
        // With a passphrase, the SHA-1 digest of the plain MPIs is appended before encryption, so
        // the digest is encrypted with them.
        const auto digest = Botan::HashFunction::create_or_throw("SHA-1")->process(mpis);
        plain.insert(plain.end(), digest.begin(), digest.end());
        const Botan::RFC4880_S2K s2k(Botan::HashFunction::create_or_throw("SHA-256").release(),
                                     Botan::RFC4880_decode_count(kCount));
        Botan::secure_vector<std::uint8_t> aes_key(16);
        // The 8-octet salt and the iterated SHA-256 S2K turn the passphrase into the 16-octet AES
        // key.
        s2k.derive_key(aes_key.data(), aes_key.size(), passphrase->data(), passphrase->size(), salt.data(),
                       salt.size());
        auto cfb = Botan::Cipher_Mode::create_or_throw("AES-128/CFB", Botan::ENCRYPTION);
        cfb->set_key(aes_key);
        cfb->start(iv);
        cfb->finish(plain);
        body.insert(body.end(), {254, 7, 3, 8});  // SHA-1 check, AES-128, iterated and salted S2K, SHA-256
        body.insert(body.end(), salt.begin(), salt.end());
        body.push_back(kCount);
        body.insert(body.end(), iv.begin(), iv.end());
        body.insert(body.end(), plain.begin(), plain.end());
    }
    // The full body is reparsed as a secret key, so a malformed secret part throws here.
    auto secret = openpgp::parse_key(body, true);
    if (!secret) throw std::runtime_error("secret key does not parse: " + secret.error().to_string());
    return *std::move(secret);
}

openpgp::Key with_unprotected_secret(const BuiltKey& built) {
    return with_secret(built.key, secret_values(built));
}

namespace {

// The PKCS #1 v1.5 signature of `digest` (by `hash`) with the RSA key of `primes`, whose public
// part is `key`: computed modulo each prime, then put together (CRT).
Bytes multi_prime_rsa_signature(const std::vector<Botan::BigInt>& primes, const openpgp::Key& key,
                                std::uint8_t hash, const Botan::secure_vector<std::uint8_t>& digest) {
    // DER prefixes of the DigestInfo (RFC 8017 §9.2, note 1).
    static const std::map<std::uint8_t, Bytes> kDigestInfo = {
        {8, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
             0x04, 0x20}},
        {10, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
              0x04, 0x40}},
    };
    // n and e are the key's first two MPIs.
    const Botan::BigInt n(key.fields.mpis.at(0).data(), key.fields.mpis.at(0).size());
    const Botan::BigInt e(key.fields.mpis.at(1).data(), key.fields.mpis.at(1).size());
    const Bytes& prefix = kDigestInfo.at(hash);
    Bytes encoded{0x00, 0x01};
    // The 0xFF padding brings the encoding to exactly n's octet length. For a 2048-bit n with
    // SHA-256: 256 - 3 - 19 - 32 = 202 octets. kDigestInfo.at throws for any hash id except 8 and
    // 10.
    encoded.insert(encoded.end(), n.bytes() - 3 - prefix.size() - digest.size(), 0xFF);
    encoded.push_back(0x00);
    encoded.insert(encoded.end(), prefix.begin(), prefix.end());
    encoded.insert(encoded.end(), digest.begin(), digest.end());
    const Botan::BigInt m(encoded.data(), encoded.size());
    Botan::BigInt s = 0, modulus = 1;
    for (const Botan::BigInt& p : primes) {
        // The signature modulo p, with the exponent e^-1 taken modulo p - 1.
        const Botan::BigInt s_p = Botan::power_mod(m % p, Botan::inverse_mod(e, p - 1), p);
        // step makes s + modulus * step equal to s_p modulo p while leaving s unchanged modulo
        // every earlier prime. After the loop, s is the CRT signature modulo the product of all
        // the primes.
        const Botan::BigInt step = ((s_p + p - s % p) % p) * Botan::inverse_mod(modulus % p, p) % p;
        s += modulus * step;
        modulus *= p;
    }
    return Botan::BigInt::encode(s);
}

}  // namespace

openpgp::Signature sign(const BuiltKey& signer, const Bytes& data, const SigSpec& spec) {
    // Every signature gets the creation time and, last in the hashed area, the signer's
    // fingerprint after a version octet 4. Each optional SigSpec field adds its subpacket only
    // when set.
    Bytes hashed_area;
    put_subpacket(hashed_area, 2, u32_bytes(spec.created));
    if (spec.signature_expiration) put_subpacket(hashed_area, 3, u32_bytes(*spec.signature_expiration));
    if (spec.key_expiration) put_subpacket(hashed_area, 9, u32_bytes(*spec.key_expiration));
    if (spec.primary_user_id) put_subpacket(hashed_area, 25, {1});
    if (spec.flags) put_subpacket(hashed_area, 27, {*spec.flags});
    if (spec.reason) {
        Bytes reason{spec.reason->first};
        reason.insert(reason.end(), spec.reason->second.begin(), spec.reason->second.end());
        put_subpacket(hashed_area, 29, reason);
    }
    if (spec.embedded) put_subpacket(hashed_area, 32, *spec.embedded);
    if (spec.unknown_critical) put_subpacket(hashed_area, 0x80 | 100, {0});
    Bytes fingerprint{4};
    fingerprint.insert(fingerprint.end(), signer.key.fingerprint.bytes().begin(), signer.key.fingerprint.bytes().end());
    put_subpacket(hashed_area, 33, fingerprint);

    Bytes body{4, spec.type, signer.key.algorithm, spec.hash};
    put_u16(body, hashed_area.size());
    body.insert(body.end(), hashed_area.begin(), hashed_area.end());
    // hashed_size covers the header and the hashed area; the trailer states it.
    const std::size_t hashed_size = body.size();

    // The hash input is the signed data, then the hashed part of the body, then the trailer: 4,
    // 0xFF and hashed_size as four octets.
    Bytes message = data;
    message.insert(message.end(), body.begin(), body.end());
    message.push_back(4);
    message.push_back(0xFF);
    put_u32(message, static_cast<std::uint32_t>(hashed_size));
    auto hash = Botan::HashFunction::create_or_throw(botan_hash(spec.hash));
    hash->update(message);
    const Botan::secure_vector<std::uint8_t> digest = hash->final();

    // The unhashed area holds only the signer's key ID.
    Bytes unhashed;
    const auto& id = signer.key.key_id.bytes();
    put_subpacket(unhashed, 16, Bytes(id.begin(), id.end()));
    put_u16(body, unhashed.size());
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    // The digest's first two octets are the prefix that hash_prefix reads back.
    body.push_back(digest[0]);
    body.push_back(digest[1]);

    Botan::System_RNG rng;
    if (!signer.rsa_primes.empty()) {
        put_mpi(body, multi_prime_rsa_signature(signer.rsa_primes, signer.key, spec.hash, digest));
    } else if (signer.key.algorithm == 1) {
        // The RSA signer is given the whole message and hashes it itself, so it signs the same
        // digest.
        Botan::PK_Signer signer_op(*signer.secret, rng, "EMSA3(" + botan_hash(spec.hash) + ")");
        put_mpi(body, signer_op.sign_message(message, rng));
    } else {
        // EdDSA signs the digest; DSA and ECDSA its leftmost bits, as Botan's raw signers take them.
        Botan::PK_Signer signer_op(*signer.secret, rng, signer.key.algorithm == 22 ? "Pure" : "Raw");
        // Botan returns r and s joined, with equal lengths, so each half becomes one MPI.
        const Bytes rs = signer_op.sign_message(digest.data(), digest.size(), rng);
        const auto half = static_cast<std::ptrdiff_t>(rs.size() / 2);
        put_mpi(body, Bytes(rs.begin(), rs.begin() + half));
        put_mpi(body, Bytes(rs.begin() + half, rs.end()));
    }
    return openpgp::parse_signature(body);
}

Bytes user_id_data(const openpgp::Key& primary, const std::string& user_id) {
    // The hash input for a certification: the key, then octet 0xB4, the user ID's length as four
    // octets, and the user ID.
    Bytes data = openpgp::key_hash_form(primary);
    data.push_back(0xB4);
    put_u32(data, static_cast<std::uint32_t>(user_id.size()));
    data.insert(data.end(), user_id.begin(), user_id.end());
    return data;
}

Bytes key_data(const openpgp::Key& primary) { return openpgp::key_hash_form(primary); }

Bytes binding_data(const openpgp::Key& primary, const openpgp::Key& subkey) {
    // The primary's hash form followed by the subkey's. It serves binding signatures, back
    // signatures and subkey revocations alike.
    Bytes data = openpgp::key_hash_form(primary);
    const Bytes sub = openpgp::key_hash_form(subkey);
    data.insert(data.end(), sub.begin(), sub.end());
    return data;
}

CertBuilder& CertBuilder::user_id(const std::string& text, std::vector<SigSpec> certifications) {
    openpgp::UserIdComponent& uid = cert_.user_ids.emplace_back();
    uid.value.assign(text.begin(), text.end());
    // Each SigSpec gives one signature by the primary key, with the signature type taken unchanged
    // from the spec.
    for (const SigSpec& spec : certifications) uid.signatures.push_back(sign(primary_, user_id_data(primary_.key, text), spec));
    return *this;
}

CertBuilder& CertBuilder::direct_key(const SigSpec& spec) {
    SigSpec direct = spec;
    direct.type = 0x1F;
    cert_.primary_signatures.push_back(sign(primary_, key_data(primary_.key), direct));
    return *this;
}

CertBuilder& CertBuilder::subkey(const BuiltKey& subkey, std::vector<SigSpec> bindings, bool backsig) {
    subkeys_.push_back(subkey);
    // The certificate keeps only the subkey's public part, while subkeys_ keeps the BuiltKey with
    // its secret.
    openpgp::SubkeyComponent& sub = cert_.subkeys.emplace_back();
    sub.key = subkey.key;
    sub.key.secret_state = openpgp::SecretState::None;
    for (SigSpec spec : bindings) {
        spec.type = 0x18;
        // The back signature is made by the subkey before the primary signs. Embedded in the
        // hashed area, it is covered by the binding signature. Specs with no flags, or without
        // 0x02, get none.
        if (backsig && spec.flags && (*spec.flags & 0x02)) {
            SigSpec back;
            back.type = 0x19;
            back.created = spec.created;
            spec.embedded = sign(subkey, binding_data(primary_.key, subkey.key), back).body;
        }
        sub.signatures.push_back(sign(primary_, binding_data(primary_.key, subkey.key), spec));
    }
    return *this;
}

CertBuilder& CertBuilder::subkey_revocation(std::size_t index, SigSpec spec) {
    spec.type = 0x28;
    // at throws when index is out of range; subkeys are counted in the order they were added.
    openpgp::SubkeyComponent& sub = cert_.subkeys.at(index);
    sub.signatures.push_back(sign(primary_, binding_data(primary_.key, sub.key), spec));
    return *this;
}

CertBuilder& CertBuilder::key_revocation(SigSpec spec) {
    spec.type = 0x20;
    cert_.primary_signatures.push_back(sign(primary_, key_data(primary_.key), spec));
    return *this;
}

}  // namespace tavo_test
