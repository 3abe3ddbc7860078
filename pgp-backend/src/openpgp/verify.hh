// Verification of signatures on Botan 2: self-signatures, bindings, revocations and signatures
// of documents.
//
// Supported: RSA (1, 3) with PKCS#1 v1.5, DSA (17) and ECDSA (19), EdDSA (22, Ed25519); each
// checks the digest, hashed once, whatever the size of the data. Any other algorithm, an unknown hash, a v3/v4 signature without a creation
// time, a hashed critical subpacket of an unknown type, or an opaque signature is never valid.
// Hashes: MD5, SHA-1, RIPEMD-160, SHA-2. No policy is applied here (see validity.hh).
//
// Each function checks the cryptography of one signature over the data its type binds
// (RFC 4880 §5.2.4); the caller decides which signature types it asks about. A signature dated
// before the key that made it never verifies, revocations excepted. The error says
// why a signature does not verify ("Unsupported public-key algorithm 20", "Bad signature",
// ...). All functions are pure and thread-safe, apart from the memo they may be given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/key.hh"
#include "openpgp/signature.hh"

namespace Botan {
class HashFunction;
}

namespace openpgp {

// Signature checks that succeeded, remembered by a SHA-256 digest of everything a check reads:
// the signature's body, the signer's public key body and the signed data. Only successes are
// kept, so a failing signature is checked again and reported with its own reason. At most
// `capacity` entries; successes beyond that are not remembered. Requires keys and signatures
// as parsed, whose fields follow from their bytes. Owned by one operation (an import window),
// so nothing outlives it. Thread-safety: none; give each thread its own and `absorb` them
// afterwards.
class VerifiedSignatures {
public:
    using Digest = std::array<std::uint8_t, 32>;

    explicit VerifiedSignatures(std::size_t capacity) : capacity_(capacity) {}

    static Digest digest_of(std::span<const std::uint8_t> sig_body, std::span<const std::uint8_t> signer_body,
                            std::span<const std::uint8_t> data);
    bool contains(const Digest& digest) const { return verified_.count(digest) != 0; }
    void add(const Digest& digest) {
        if (verified_.size() < capacity_) verified_.insert(digest);
    }
    void absorb(const VerifiedSignatures& other) {
        for (const Digest& digest : other.verified_) add(digest);
    }
    std::size_t size() const noexcept { return verified_.size(); }

private:
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    std::unordered_set<Digest, DigestHash> verified_;
    std::size_t capacity_;
};

// Every check below takes an optional `verified`: a success found there is not checked again,
// and a new success is added to it.

// Why no key can check `sig`, a v3 or v4 signature: it has no creation time, a hashed critical
// subpacket of an unknown type, or a hash algorithm not supported here. None when it can be.
std::optional<std::string> uncheckable(const Signature& sig);

// Whether `sig` is dated before `key` was created: `key` cannot have made it, and as a binding
// of `key` it binds nothing.
bool made_before(const Signature& sig, const Key& key);

// Whether signatures made by `signer` can be checked at all: its algorithm is supported (for
// ECDSA and EdDSA, its curve too), its size within bounds, and it is not refused (refused_key).
// When not, every check fails without arithmetic.
bool can_verify_with(const Key& signer);

// The key in the form hashed into signatures: 0x99, a 2-octet length and the public body.
std::vector<std::uint8_t> key_hash_form(const Key& key);

// `sig`, made by `signer`, over `data` (the bytes hashed before the signature's own trailer).
Status verify_signature_over(const Signature& sig, const Key& signer, std::span<const std::uint8_t> data,
                             VerifiedSignatures* verified = nullptr);

// One document as signatures of a binary (0x00) or canonical text (0x01) document hash it: a
// text document with CR LF line ends, as GnuPG makes them: the carriage returns and NUL octets
// that end a line (or the text) are dropped and each line feed becomes CR LF; carriage returns
// inside a line and trailing blanks stay. The document is hashed once per form and hash
// algorithm, however many signatures cover it. `document` must outlive this.
// Thread-safety: none.
class DocumentHashes {
public:
    explicit DocumentHashes(std::span<const std::uint8_t> document);
    ~DocumentHashes();
    DocumentHashes(const DocumentHashes&) = delete;
    DocumentHashes& operator=(const DocumentHashes&) = delete;

    // A new hash `hash_name` (Botan's name) that has taken the document in the form of signature
    // type `type` (0x00 or 0x01). Botan's exceptions pass.
    std::unique_ptr<Botan::HashFunction> start(std::uint8_t type, const std::string& hash_name);

private:
    std::span<const std::uint8_t> document_;
    std::map<std::pair<std::uint8_t, std::string>, std::unique_ptr<Botan::HashFunction>> hashed_;
};

// `sig`, made by `signer`, over the document of `document`. Any signature type other than 0x00
// and 0x01 fails ("Not a document signature: ...").
Status verify_document(const Signature& sig, const Key& signer, DocumentHashes& document);

// A direct-key signature (0x1F) or key revocation (0x20) over `primary`, made by `signer`.
Status verify_direct_key(const Signature& sig, const Key& signer, const Key& primary,
                         VerifiedSignatures* verified = nullptr);

// A certification (0x10–0x13) or certification revocation (0x30) of a user ID.
Status verify_user_id(const Signature& sig, const Key& signer, const Key& primary,
                      std::span<const std::uint8_t> user_id, VerifiedSignatures* verified = nullptr);

// The same over a user attribute (hashed with the 0xD1 prefix).
Status verify_user_attribute(const Signature& sig, const Key& signer, const Key& primary,
                             std::span<const std::uint8_t> attribute, VerifiedSignatures* verified = nullptr);

// A subkey binding (0x18), subkey revocation (0x28) or primary-key binding (0x19, made by the
// subkey) over (primary, subkey). Only the signature itself: see `verify_subkey_binding`.
Status verify_key_binding(const Signature& sig, const Key& signer, const Key& primary, const Key& subkey,
                          VerifiedSignatures* verified = nullptr);

// A 0x18 made by `primary` that binds `subkey`, including, when its key flags include sign
// (0x02), a valid embedded 0x19 back-signature made by the subkey. A binding dated before the
// subkey was created binds nothing.
Status verify_subkey_binding(const Signature& sig, const Key& primary, const Key& subkey,
                             VerifiedSignatures* verified = nullptr);

// A stand-alone key revocation: type 0x20, made by `primary` over itself (no designated
// revokers). Errors name the reason ("Not a key revocation signature", "Bad signature", ...).
Status verify_key_revocation(const Signature& sig, const Key& primary);

// Whether an ECDH key agreement on the curve `curve_oid` can use `point` (an MPI's octets, as a
// key or a PKESK holds it): Curve25519 takes 0x40 and 32 octets; any other curve a point that
// decodes onto it and is not the point at infinity. Unknown curves use nothing.
bool usable_ecdh_point(const std::vector<std::uint8_t>& curve_oid, std::span<const std::uint8_t> point);

}  // namespace openpgp
