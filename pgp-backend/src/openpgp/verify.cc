/*
 * Checks OpenPGP v3 and v4 signatures with Botan. Each public check builds the bytes its signature
 * type covers (the primary key's hash form, then a user ID, attribute or subkey), and
 * verify_signature_over may consult a VerifiedSignatures memo, keyed by a SHA-256 over signature
 * body, signer body and data, before any hashing. verify_fed applies the shared preconditions
 * (version, algorithm, critical subpackets, creation date, algorithm family), finishes the hash
 * with the v4 trailer, compares the stored two-octet prefix and passes the digest to check_crypto,
 * which rebuilds the Botan public key for the signer's algorithm. Document signatures take their
 * started hash from DocumentHashes, which hashes the document once per (type, hash name) and hands
 * out copies. Exceptions thrown while hashing or checking become BadSignature errors.
 */
#include "openpgp/verify.hh"

#include <botan/bigint.h>
#include <botan/dl_group.h>
#include <botan/dsa.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <botan/sha2_32.h>
#include <botan/sodium.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "openpgp/algorithms.hh"

namespace openpgp {

namespace {

// Every failure in this file has kind BadSignature; only the message tells the reasons apart.
Error bad(std::string message) { return Error(ErrorKind::BadSignature, std::move(message)); }

// Used by verify_fed to exempt these three types from the rule that a signature dated before its
// signer never verifies.
bool is_revocation(std::uint8_t type) {
    return type == sig_type::kKeyRevocation || type == sig_type::kSubkeyRevocation ||
           type == sig_type::kCertRevocation;
}

// Writes the low 32 bits of `v` big-endian: 300 becomes 00 00 01 2C.
void append_u32(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// `value` left-padded with zeros to `size` bytes; false when it is longer (after dropping
// leading zeros, which an MPI never has but a hostile packet may).
bool pad_left(std::span<const std::uint8_t> value, std::size_t size, std::vector<std::uint8_t>& out) {
    while (!value.empty() && value.front() == 0) value = value.subspan(1);
    // Example: value 00 00 AB with size 2 drops the zeros to AB, then pads one zero, giving 00 AB;
    // a 3-byte value with size 2 fails.
    if (value.size() > size) return false;
    out.insert(out.end(), size - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    return true;
}

// The bytes are read as an unsigned big-endian magnitude, as MPIs store them.
Botan::BigInt big(const std::vector<std::uint8_t>& magnitude) {
    return Botan::BigInt(magnitude.data(), magnitude.size());
}

// r‖s, each padded to `size` bytes.
std::optional<std::vector<std::uint8_t>> two_part_signature(const Signature& sig, std::size_t size) {
    std::vector<std::uint8_t> out;
    // Fails unless there are exactly two MPIs and each fits, so a result always holds 2 × size
    // bytes, r first.
    if (sig.mpis.size() != 2 || !pad_left(sig.mpis[0], size, out) || !pad_left(sig.mpis[1], size, out)) {
        return std::nullopt;
    }
    return out;
}

// Why no signature made by `signer` can be checked here, or none when some can.
std::optional<Error> unverifiable(const Key& signer) {
    if (!signer.known_algorithm) return bad("Unsupported public-key algorithm " + std::to_string(signer.algorithm));
    const auto& pub = signer.fields.mpis;
    // Bounds the work one hostile signature can cause: exponentiation cost grows with the
    // cube of the size, and MPIs may have up to 65535 bits. No real OpenPGP key comes near.
    constexpr std::size_t kMaxKeyBytes = 16384 / 8;
    // 512 bits is 64 bytes for the DSA subgroup order q; 16384 bits above is 2048 bytes for any
    // key MPI.
    constexpr std::size_t kMaxDsaQBytes = 512 / 8;
    // Every public MPI is bounded, not only the modulus or prime, so a DSA p, g or y cannot exceed
    // the limit either.
    for (const auto& mpi : pub) {
        if (mpi.size() > kMaxKeyBytes) return bad("Key too large to verify");
    }
    switch (signer.algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
            // The refusal text from refused_key becomes the error message unchanged.
            if (std::optional<std::string> refused = refused_key(signer)) return bad(*std::move(refused));
            return std::nullopt;
        case pk_algo::kDsa:
            // pub[1] is q; it is bounded only when present, and the MPI count is checked later in
            // check_crypto.
            if (pub.size() > 1 && pub[1].size() > kMaxDsaQBytes) return bad("DSA subgroup too large to verify");
            return std::nullopt;
        case pk_algo::kEcdsa:
            // The group is built only to learn whether Botan knows the curve, and is thrown away.
            try {
                (void)Botan::EC_Group(curve_oid(signer.fields.curve_oid));
            } catch (const std::exception&) {
                return bad("Unsupported ECDSA curve");
            }
            return std::nullopt;
        case pk_algo::kEdDsa:
            if (!is_ed25519(signer.fields.curve_oid)) return bad("Unsupported EdDSA curve");
            return std::nullopt;
        default:
            return bad("Unsupported public-key algorithm " + std::to_string(signer.algorithm));
    }
}

// `digest` truncated to `size` octets, as DSA and ECDSA sign the leftmost bits of a longer hash.
std::span<const std::uint8_t> leftmost(std::span<const std::uint8_t> digest, std::size_t size) {
    // Example: a 64-byte SHA-512 digest with a 32-byte curve order keeps its first 32 bytes; a
    // 20-byte SHA-1 digest is kept whole.
    return digest.first(std::min(digest.size(), size));
}

// The cryptographic check proper, over `digest`, the `hash` of what the signature covers. Botan
// throws on key material it cannot use; the caller turns that into an invalid signature.
Status check_crypto(const Signature& sig, const Key& signer, const std::string& hash,
                    std::span<const std::uint8_t> digest) {
    const auto& pub = signer.fields.mpis;
    // Runs the bounds before any Botan key is built, so no exponentiation happens on an oversized
    // key.
    if (std::optional<Error> unusable = unverifiable(signer)) return *std::move(unusable);
    switch (signer.algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly: {
            // An RSA key holds n and e; an RSA signature holds one MPI.
            if (pub.size() != 2 || sig.mpis.size() != 1) return bad("Malformed RSA signature");
            const Botan::RSA_PublicKey key(big(pub[0]), big(pub[1]));
            std::vector<std::uint8_t> s;
            // The signature is padded to the modulus length: for a 2048-bit n, 256 bytes; a longer
            // value fails.
            if (!pad_left(sig.mpis[0], (key.get_n().bits() + 7) / 8, s)) return bad("Malformed RSA signature");
            // The message passed is already the digest; the hash name only selects the PKCS#1 v1.5
            // DigestInfo prefix to expect.
            Botan::PK_Verifier verifier(key, "EMSA3(Raw," + hash + ")");
            if (!verifier.verify_message(digest.data(), digest.size(), s.data(), s.size())) return bad("Bad signature");
            return success();
        }
        case pk_algo::kDsa: {
            // p, q, g and y, in that order.
            if (pub.size() != 4) return bad("Malformed DSA key");
            const Botan::DL_Group group(big(pub[0]), big(pub[1]), big(pub[2]));
            const Botan::DSA_PublicKey key(group, big(pub[3]));
            // r and s are each padded to the byte length of q.
            const auto rs = two_part_signature(sig, group.q_bytes());
            if (!rs) return bad("Malformed DSA signature");
            // "Raw" makes the verifier take the given value as already hashed, matching the
            // truncated digest below.
            Botan::PK_Verifier verifier(key, "Raw");
            const std::span<const std::uint8_t> signed_value = leftmost(digest, group.q_bytes());
            if (!verifier.verify_message(signed_value.data(), signed_value.size(), rs->data(), rs->size())) {
                return bad("Bad signature");
            }
            return success();
        }
        case pk_algo::kEcdsa: {
            if (pub.size() != 1) return bad("Malformed ECDSA key");
            const Botan::EC_Group group(curve_oid(signer.fields.curve_oid));
            // OS2ECP throws on a point that does not decode onto the curve; verify_fed catches
            // that as an unusable key.
            const Botan::ECDSA_PublicKey key(group, group.OS2ECP(pub[0]));
            const auto rs = two_part_signature(sig, group.get_order_bytes());
            if (!rs) return bad("Malformed ECDSA signature");
            Botan::PK_Verifier verifier(key, "Raw");
            const std::span<const std::uint8_t> signed_value = leftmost(digest, group.get_order_bytes());
            if (!verifier.verify_message(signed_value.data(), signed_value.size(), rs->data(), rs->size())) {
                return bad("Bad signature");
            }
            return success();
        }
        case pk_algo::kEdDsa: {
            // Ed25519 keys are stored as 0x40 followed by the 32-byte public key, hence the +1
            // below.
            if (pub.size() != 1 || pub[0].size() != 33 || pub[0][0] != 0x40) return bad("Malformed EdDSA key");
            // Ed25519 r and s are 32 bytes each, forming the 64-byte detached signature.
            const auto rs = two_part_signature(sig, 32);
            if (!rs) return bad("Malformed EdDSA signature");
            // OpenPGP signs the digest, not the data. Called directly: a PK_Verifier would only
            // add set-up work to every signature of an import.
            if (Botan::Sodium::crypto_sign_ed25519_verify_detached(rs->data(), digest.data(), digest.size(),
                                                                   pub[0].data() + 1) != 0) {
                return bad("Bad signature");
            }
            return success();
        }
        default:
            return bad("Unsupported public-key algorithm " + std::to_string(signer.algorithm));
    }
}

void append_key(std::vector<std::uint8_t>& out, const Key& key) {
    // The subkey in a binding is hashed in the same 0x99 form as the primary.
    const std::vector<std::uint8_t> form = key_hash_form(key);
    out.insert(out.end(), form.begin(), form.end());
}

// A hash of the given name that has taken the data a signature covers, up to its own trailer.
using StartHash = std::function<std::unique_ptr<Botan::HashFunction>(const std::string& hash_name)>;

// The `start` callback is the only difference between key checks, which hash fresh data, and
// document checks, which reuse a cached hash.
Status verify_fed(const Signature& sig, const Key& signer, const StartHash& start) {
    if (!sig.parsed || (sig.version != 3 && sig.version != 4)) return bad("Unsupported signature version");
    if (!signer.known_algorithm) return bad("Unsupported public-key algorithm " + std::to_string(signer.algorithm));
    // The key's public body is hashed with a 2-octet length.
    if (signer.public_body.size() > 0xFFFF) return bad("Key too large");
    // Checked before made_before, so a signature without a creation time is reported as such.
    if (std::optional<std::string> why = uncheckable(sig)) return bad(*std::move(why));
    // A misdated revocation still revokes: ignoring it would bring a revoked key back.
    if (!is_revocation(sig.type) && made_before(sig, signer)) {
        return bad("Signature made before its key was created");
    }
    const bool same_family = sig.pk_algorithm == signer.algorithm ||
                             (is_rsa(sig.pk_algorithm) && is_rsa(signer.algorithm));
    // Any two algorithms that is_rsa accepts count as one family; otherwise the signature's
    // algorithm must equal the key's exactly.
    if (!same_family) return bad("Signature algorithm does not match the key");
    // Cannot be empty here: uncheckable already refused any hash without a Botan name.
    const std::optional<std::string> hash = botan_hash_name(sig.hash_algorithm);

    try {
        const std::unique_ptr<Botan::HashFunction> h = start(*hash);
        const std::span<const std::uint8_t> hashed = sig.hashed_part();
        h->update(hashed.data(), hashed.size());
        // The v4 trailer is 0x04 0xFF and the hashed part's length in four octets: a 40-byte
        // hashed part adds 04 FF 00 00 00 28. v3 gets no trailer.
        if (sig.version == 4) {
            std::vector<std::uint8_t> trailer = {0x04, 0xFF};
            append_u32(trailer, hashed.size());
            h->update(trailer);
        }
        const Botan::secure_vector<std::uint8_t> digest = h->final();
        // The two octets stored in the signature reject most mismatches without public-key
        // arithmetic.
        if (digest.size() < 2 || digest[0] != sig.hash_prefix[0] || digest[1] != sig.hash_prefix[1]) {
            return bad("Bad signature (hash prefix mismatch)");
        }
        return check_crypto(sig, signer, *hash, digest);
    } catch (const std::exception& e) {
        // Reached by Botan's exceptions from hash creation, key construction or point decoding,
        // and the message keeps Botan's text.
        return bad(std::string("Unusable key or signature: ") + e.what());
    }
}

Status verify_uncached(const Signature& sig, const Key& signer, std::span<const std::uint8_t> data) {
    // Each call creates and feeds a new hash, so nothing is shared between checks.
    return verify_fed(sig, signer, [data](const std::string& hash_name) {
        std::unique_ptr<Botan::HashFunction> h = Botan::HashFunction::create_or_throw(hash_name);
        h->update(data.data(), data.size());
        return h;
    });
}

// Hashes `text` as a canonical text document the way GnuPG does: each line loses the carriage
// returns and NUL octets at its end, and its line feed becomes CR LF; the last line, without a
// line feed, loses them too. Carriage returns inside a line and trailing blanks stay. So a
// text written with CR CR LF or old Mac line ends verifies as GnuPG signed it.
void update_canonical_text(Botan::HashFunction& h, std::span<const std::uint8_t> text) {
    static constexpr std::uint8_t kCrLf[] = {'\r', '\n'};
    for (;;) {
        // Example: "ab\r\r\n" hashes as "ab\r\n", "a\rb\n" as "a\rb\r\n", and a final "x\0"
        // without a line feed as "x".
        const auto line_end = std::find(text.begin(), text.end(), std::uint8_t{'\n'});
        std::size_t kept = static_cast<std::size_t>(line_end - text.begin());
        while (kept > 0 && (text[kept - 1] == '\r' || text[kept - 1] == '\0')) --kept;
        // Only the kept part is hashed; the dropped CR and NUL octets never enter the hash.
        h.update(text.data(), kept);
        if (line_end == text.end()) return;
        h.update(kCrLf, sizeof kCrLf);
        // Continues after the line feed; an empty remainder then hashes nothing and returns.
        text = text.subspan(static_cast<std::size_t>(line_end - text.begin()) + 1);
    }
}

}  // namespace

std::optional<std::string> uncheckable(const Signature& sig) {
    // The reasons are tested in this order, and the first that applies is returned.
    if (!sig.creation_time()) return "Signature has no creation time";
    if (sig.has_unknown_critical()) return "Unknown critical subpacket";
    if (!botan_hash_name(sig.hash_algorithm)) return "Unsupported hash algorithm " + std::to_string(sig.hash_algorithm);
    return std::nullopt;
}

bool made_before(const Signature& sig, const Key& key) {
    const std::optional<std::uint32_t> created = sig.creation_time();
    // A signature without a creation time is never "before"; uncheckable refuses it separately.
    return created && *created < key.creation_time;
}

bool can_verify_with(const Key& signer) { return !unverifiable(signer).has_value(); }

std::vector<std::uint8_t> key_hash_form(const Key& key) {
    std::vector<std::uint8_t> out;
    // Three header octets: the tag 0x99 and a two-octet length.
    out.reserve(3 + key.public_body.size());
    out.push_back(0x99);
    // Only the low 16 bits of the size are written; verify_fed refuses signer bodies above 0xFFFF.
    out.push_back(static_cast<std::uint8_t>(key.public_body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(key.public_body.size()));
    out.insert(out.end(), key.public_body.begin(), key.public_body.end());
    return out;
}

VerifiedSignatures::Digest VerifiedSignatures::digest_of(std::span<const std::uint8_t> sig_body,
                                                        std::span<const std::uint8_t> signer_body,
                                                        std::span<const std::uint8_t> data) {
    // Lengths first, so that moving bytes from one part to the next changes the digest.
    std::vector<std::uint8_t> lengths;
    // Only the first two lengths are needed: data's length is whatever remains.
    append_u32(lengths, sig_body.size());
    append_u32(lengths, signer_body.size());
    Botan::SHA_256 sha256;
    sha256.update(lengths.data(), lengths.size());
    sha256.update(sig_body.data(), sig_body.size());
    sha256.update(signer_body.data(), signer_body.size());
    sha256.update(data.data(), data.size());
    Digest d;
    sha256.final(d.data());
    return d;
}

Status verify_signature_over(const Signature& sig, const Key& signer, std::span<const std::uint8_t> data,
                             VerifiedSignatures* verified) {
    // Without a memo every call hashes and does the arithmetic.
    if (verified == nullptr) return verify_uncached(sig, signer, data);
    const VerifiedSignatures::Digest digest = VerifiedSignatures::digest_of(sig.body, signer.public_body, data);
    // A hit skips all work; since only successes are stored, a failing signature is checked and
    // explained each time.
    if (verified->contains(digest)) return success();
    Status status = verify_uncached(sig, signer, data);
    // add stops storing once the memo's capacity is reached, so a full memo only costs repeated
    // checks.
    if (status) verified->add(digest);
    return status;
}

Status verify_direct_key(const Signature& sig, const Key& signer, const Key& primary, VerifiedSignatures* verified) {
    return verify_signature_over(sig, signer, key_hash_form(primary), verified);
}

Status verify_user_id(const Signature& sig, const Key& signer, const Key& primary,
                      std::span<const std::uint8_t> user_id, VerifiedSignatures* verified) {
    std::vector<std::uint8_t> data = key_hash_form(primary);
    // v4 hashes 0xB4 and a four-octet length before the user ID; v3 hashes the bare bytes.
    if (sig.version == 4) {  // v3 certifications hash the user ID without a header
        data.push_back(0xB4);
        append_u32(data, user_id.size());
    }
    data.insert(data.end(), user_id.begin(), user_id.end());
    return verify_signature_over(sig, signer, data, verified);
}

Status verify_user_attribute(const Signature& sig, const Key& signer, const Key& primary,
                             std::span<const std::uint8_t> attribute, VerifiedSignatures* verified) {
    std::vector<std::uint8_t> data = key_hash_form(primary);
    // Same layout as user IDs, with 0xD1 as the prefix octet.
    if (sig.version == 4) {
        data.push_back(0xD1);
        append_u32(data, attribute.size());
    }
    data.insert(data.end(), attribute.begin(), attribute.end());
    return verify_signature_over(sig, signer, data, verified);
}

Status verify_key_binding(const Signature& sig, const Key& signer, const Key& primary, const Key& subkey,
                          VerifiedSignatures* verified) {
    std::vector<std::uint8_t> data = key_hash_form(primary);
    append_key(data, subkey);
    return verify_signature_over(sig, signer, data, verified);
}

Status verify_subkey_binding(const Signature& sig, const Key& primary, const Key& subkey,
                             VerifiedSignatures* verified) {
    if (sig.type != sig_type::kSubkeyBinding) return bad("Not a subkey binding signature");
    // verify_fed compares the date with the signer, the primary; this compares it with the subkey
    // being bound.
    if (made_before(sig, subkey)) return bad("Binding made before the subkey was created");
    // The primary signs the (primary, subkey) data.
    Status binding = verify_key_binding(sig, primary, primary, subkey, verified);
    if (!binding) return binding;
    const std::optional<std::uint8_t> flags = sig.key_flags();
    // No key flags, or flags without sign (0x02), need no back-signature.
    if (!flags || (*flags & 0x02) == 0) return success();
    const std::optional<std::vector<std::uint8_t>> embedded = sig.embedded_signature();
    if (!embedded) return bad("Signing subkey has no primary key binding signature");
    const Signature back = parse_signature(*embedded);
    if (back.type != sig_type::kPrimaryKeyBinding) return bad("Embedded signature is not a primary key binding");
    // The back-signature is made by the subkey over the same (primary, subkey) data, through the
    // same memo.
    Status backsig = verify_key_binding(back, subkey, primary, subkey, verified);
    // The inner reason stays under the added context.
    if (!backsig) return std::move(backsig).error().wrap("Invalid primary key binding signature");
    return success();
}

Status verify_key_revocation(const Signature& sig, const Key& primary) {
    if (sig.type != sig_type::kKeyRevocation) return bad("Not a key revocation signature");
    // Uses no memo, so each call does the full check.
    return verify_direct_key(sig, primary, primary);
}

DocumentHashes::DocumentHashes(std::span<const std::uint8_t> document) : document_(document) {}
DocumentHashes::~DocumentHashes() = default;

std::unique_ptr<Botan::HashFunction> DocumentHashes::start(std::uint8_t type, const std::string& hash_name) {
    // operator[] creates an empty slot on first use of a (type, hash name) pair, which is then
    // filled below.
    std::unique_ptr<Botan::HashFunction>& hashed = hashed_[{type, hash_name}];
    if (!hashed) {
        hashed = Botan::HashFunction::create_or_throw(hash_name);
        // Only type 0x01 is canonicalised; 0x00 is hashed byte for byte.
        if (type == sig_type::kText) {
            update_canonical_text(*hashed, document_);
        } else {
            hashed->update(document_.data(), document_.size());
        }
    }
    // Each caller gets an independent copy to add its own trailer to, while the cached state stays
    // at the end of the document.
    return hashed->copy_state();
}

Status verify_document(const Signature& sig, const Key& signer, DocumentHashes& document) {
    if (sig.type != sig_type::kBinary && sig.type != sig_type::kText) {
        return bad("Not a document signature: " + signature_type_name(sig.type));
    }
    // The document hash comes from the cache for this signature's type and hash.
    return verify_fed(sig, signer, [&](const std::string& hash_name) { return document.start(sig.type, hash_name); });
}

bool usable_ecdh_point(const std::vector<std::uint8_t>& curve_oid_bytes, std::span<const std::uint8_t> point) {
    // 1.3.6.1.4.1.3029.1.5.1
    static constexpr std::uint8_t kCurve25519Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
    if (std::equal(curve_oid_bytes.begin(), curve_oid_bytes.end(), std::begin(kCurve25519Oid), std::end(kCurve25519Oid))) {
        // Curve25519 points are checked only by form: 0x40 and 32 octets.
        return point.size() == 33 && point[0] == 0x40;
    }
    try {
        const Botan::EC_Group group(curve_oid(curve_oid_bytes));
        // Decoding rejects points off the curve; is_zero rejects the point at infinity.
        return !group.OS2ECP(point.data(), point.size()).is_zero();
    } catch (const std::exception&) {
        return false;  // not on the curve, malformed, or a curve Botan does not know
    }
}

}  // namespace openpgp
