// The certificate model and its parser (RFC 4880 §11.1, §11.2).
//
// A certificate is the primary key with its direct-key and revocation signatures, then its user
// IDs, user attributes and subkeys, each a component with the signatures that follow it.
// Packets of unknown tags are kept raw after the component they follow; marker and trust
// packets are dropped. Nothing is validated here: signatures are kept as read, and validity is
// a later question asked at a reference time.
//
// A `Cert` is a plain value: copies are independent, and const use from several threads is
// safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/fingerprint.hh"
#include "openpgp/key.hh"
#include "openpgp/packet.hh"
#include "openpgp/signature.hh"

namespace openpgp {

class VerifiedSignatures;

struct UserIdComponent {
    std::vector<std::uint8_t> value;  // raw packet body, not necessarily UTF-8
    std::vector<Signature> signatures;
    std::vector<Packet> unknown;

    std::string text() const;  // `value` with invalid UTF-8 replaced by U+FFFD
};

struct UserAttributeComponent {
    std::vector<std::uint8_t> value;  // raw packet body
    std::vector<Signature> signatures;
    std::vector<Packet> unknown;
};

struct SubkeyComponent {
    Key key;
    std::vector<Signature> signatures;
    std::vector<Packet> unknown;
};

struct Cert {
    Key primary;
    std::vector<Signature> primary_signatures;  // direct-key, key revocation, and any other
    std::vector<Packet> primary_unknown;
    std::vector<UserIdComponent> user_ids;
    std::vector<UserAttributeComponent> user_attributes;
    std::vector<SubkeyComponent> subkeys;

    const Fingerprint& fingerprint() const noexcept { return primary.fingerprint; }
    std::string fingerprint_hex() const { return primary.fingerprint.hex(); }
    const KeyId& key_id() const noexcept { return primary.key_id; }

    // True when the primary or any subkey carries real secret material (GNU stubs do not).
    bool has_secret() const noexcept;

    // The key (primary or subkey) with this fingerprint or key ID, or nullptr.
    const Key* find_key(const Fingerprint& fpr) const noexcept;
    const Key* find_key(const KeyId& id) const noexcept;
};

// Serialises the certificate in the stored form: every packet as parsed, in canonical order
// (primary, its signatures and unknown packets, user IDs, user attributes, subkeys, each
// followed by its signatures and unknown packets), with new-format headers. Secret-key packets
// are written for keys read from secret-key packets when `with_secret`, else public-key ones.
// A form that may hold secret key material belongs in SecretBytes (serialize<SecretBytes>).
template <class Bytes = std::vector<std::uint8_t>>
Bytes serialize(const Cert& cert, bool with_secret = true);
extern template std::vector<std::uint8_t> serialize(const Cert& cert, bool with_secret);
extern template SecretBytes serialize(const Cert& cert, bool with_secret);

// The form a strict OpenPGP reader accepts (RNP refuses a certificate with an unknown packet):
// `serialize` without unknown packets and without signatures of versions other than 3 and 4.
SecretBytes serialize_for_toolkit(const Cert& cert, bool with_secret);

// Merges `offered` into `stored` (both of one primary key; else kind MergeMismatch).
// Components are matched by identity: keys by fingerprint, user IDs and user attributes by
// bytes. Signatures count as the same when their signed parts are (see
// Signature::signed_part), unknown packets when their bytes are. What `stored` has keeps its
// place, and what only `offered` has is appended in offered order, so an offer that adds
// nothing leaves the stored form byte for byte. Secret material: real material beats none or a
// GNU stub; when both sides have real material, the stored side wins (for the primary key and
// for subkeys alike).
Result<Cert> merge(Cert offered, const Cert& stored);

// What of `cert` may be stored. Damaged or forged packets must never reach a key store, where
// they would spoil the certificate for every reader of it and be checked again on every save.
// Kept are:
// * signatures that parse exactly (Signature::exact) and belong where they are: direct-key
//   signatures and key revocations on the primary key, certifications and certification
//   revocations on user IDs and user attributes, subkey bindings and revocations on subkeys;
// * of those, the ones the primary key may have made (Signature::may_be_issued_by) only when
//   they verify, a subkey binding with the back-signature of a signing subkey; the ones that
//   name only other keys as they are, except subkey bindings: they cannot all be checked, and
//   validity never rests on them;
// * user IDs and user attributes with a kept certification by the primary key, subkeys whose
//   MPIs state their bit lengths and that have a kept binding;
// * sound secret material (secret_material_sound) that, when unprotected, belongs to its public
//   key (check_secret_material); other material is removed, leaving the public key.
// Unknown packets are dropped. Of signatures on one component that say the same (equal signed
// parts), the first stays. When no signature of the primary key can be checked at all
// (can_verify_with), damage cannot be told from soundness, so its own signatures stay like
// those of other keys. The primary key itself is kept as it is: a caller that reads it from
// outside checks `exact_mpis`. Checks go through `verified` when given.
Cert keep_sound(Cert cert, VerifiedSignatures* verified = nullptr);

// At most this many signatures made by other keys stay on one component of a certificate, so
// that nobody can grow a stored certificate, and the work of every later use of it, at will.
inline constexpr std::size_t kMaxThirdPartySignatures = 100;

// The keys a key store holds under an issuer's key handle; none when it holds none. The keys
// must stay valid while the call that was given the lookup runs.
using StoredKeys = std::function<std::vector<const Key*>(const KeyHandle& issuer)>;

// Bounds the signatures other keys made on each component of `cert` (those that do not name
// its primary key as their issuer: certifications and their revocations on user IDs and user
// attributes, direct-key signatures and revocations on the primary key, revocations on
// subkeys) to kMaxThirdPartySignatures. A component that has more keeps, first, every one that
// verifies with a key `stored_keys` finds under one of its issuers (those are kept whatever
// their number), then the others in the order the component holds them, as long as the bound
// leaves room. Signatures by the primary key are neither counted nor touched. Returns how many
// signatures were dropped. Checks go through `verified` when given.
std::size_t bound_third_party_signatures(Cert& cert, const StoredKeys& stored_keys,
                                         VerifiedSignatures* verified = nullptr);

// Whether two certificates of one primary key differ for the purpose of saving. When both
// carry secret material, their stored forms are compared packet by packet. Otherwise they are
// equal when they have the same keys, user IDs and user attributes, each with the same set of
// signatures and unknown packets, order ignored (a re-export that reorders is no change).
// Secret material itself is not compared in that case: callers test `has_secret` first.
bool certs_differ(const Cert& a, const Cert& b);

// Whether `offered` has a key, user ID, user attribute, signature or unknown packet that
// `stored` lacks (compared as certs_differ compares, order ignored). Secret material is not
// looked at: callers test `has_secret` first.
bool adds_to(const Cert& stored, const Cert& offered);

// Adds a self-signature to the component it belongs to: 0x1F and 0x20 to the primary key;
// 0x18 and 0x28 to the subkey it verifies for; 0x10–0x13 and 0x30 to the user ID (or user
// attribute) it verifies for. True when added, false when the same bytes are already there.
// Error (kind BadSignature) when no component fits, e.g. a signature by another key.
Result<bool> insert_signature(Cert& cert, Signature sig);

// Reads certificates one after the other from binary packets; a new primary key packet starts
// the next one. The bytes must outlive the reader. Thread-safety: none.
class CertReader {
public:
    explicit CertReader(std::span<const std::uint8_t> packets) : packets_(packets) {}

    // The next certificate, std::nullopt at the end, or an error (a stream that does not start
    // with a primary key, a malformed packet, a key packet that cannot be parsed). Damage after
    // a primary key ends that certificate at the last good packet: the certificate comes first,
    // the error with the next call. After an error the reader is at the end.
    Result<std::optional<Cert>> next();

private:
    Result<std::optional<Cert>> fail(Error error);

    PacketReader packets_;
    std::optional<Error> deferred_;  // damage met after the certificate returned last
    bool failed_ = false;
};

// Parses exactly one certificate from binary or armored bytes. Fails with kind NoCertificate
// on empty input and MultipleCertificates when more than one follows.
Result<Cert> parse_cert(std::span<const std::uint8_t> input);

// Parses every certificate from binary or armored bytes (the first armored block only).
Result<std::vector<Cert>> parse_certs(std::span<const std::uint8_t> input);

}  // namespace openpgp
