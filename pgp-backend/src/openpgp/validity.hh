// The validated certificate: a certificate taken at a reference time under a policy.
//
// Times are signed 64-bit seconds since the epoch; OpenPGP's 32-bit times are widened first.
//
// * A signature is in force at t when it verifies, was created no later than t and has not
//   expired at t (no subpacket 3, value 0, or creation + value > t).
// * A user ID's binding at t is its newest in-force self-certification (0x10–0x13). The
//   primary user ID: among bound user IDs, unrevoked ones first, then those flagged primary,
//   then the newest binding, then certificate order.
// * The certificate is valid at t when an in-force direct-key signature or user-ID binding
//   exists; revocation and expiry do not matter. Otherwise `ValidCert::make` fails.
// * The primary key's flags and key expiration come from the primary user ID's binding; what
//   that lacks is taken from the newest in-force direct-key signature. A revoked user ID's
//   binding counts only when every bound user ID is revoked and no direct-key signature is in
//   force.
// * A subkey belongs to the validated certificate when it has an in-force 0x18 by the primary
//   (with a valid back-signature when it signs); the newest such is its binding.
// * A self-signature dated before the primary key, or a subkey binding dated before its
//   subkey, does not verify (verify.hh): it binds nothing, at any time.
// * Key flags: the first octet of subpacket 27; absent means no capability.
// * Alive at t: created no later than t and t < creation + key expiration (0 or absent:
//   never expires); a subkey also needs the primary alive.
// * Revoked at t: a verifying self-revocation (0x20 for the certificate, 0x28 by the primary
//   for a subkey). Hard (no reason, or a code other than 1, 3 and 32) applies at every t;
//   soft (codes 1, 3, 32) only from the revocation's creation on. A revocation made by
//   another key gives "could be revoked", which never counts as revoked.
//
// Policies: permissive accepts every algorithm, size and hash. Standard (for the Comment
// headers of exported keys only) also refuses MD5, and SHA-1 for self-signatures created on or
// after 2023-02-01.
//
// A ValidCert refers to the Cert it was made from: the Cert must outlive it and stay
// unchanged. It is immutable, so const use from several threads is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/error.hh"
#include "openpgp/key.hh"
#include "openpgp/signature.hh"
#include "openpgp/verify.hh"

namespace openpgp {

enum class Policy { Permissive, Standard };

enum class RevocationStatus { NotRevoked, CouldBeRevoked, Revoked };

namespace key_flag {
inline constexpr std::uint8_t kCertify = 0x01;
inline constexpr std::uint8_t kSign = 0x02;
inline constexpr std::uint8_t kEncryptCommunications = 0x04;
inline constexpr std::uint8_t kEncryptStorage = 0x08;
inline constexpr std::uint8_t kAuthenticate = 0x20;
}  // namespace key_flag

// "<seconds>.000000000", the rendering of a reference time in texts.
std::string format_time(std::int64_t t);

// A key of the validated certificate with its state at the reference time.
struct ValidKey {
    const Key* key = nullptr;               // into the Cert
    std::optional<std::size_t> subkey;      // index in Cert::subkeys; none for the primary
    const Signature* binding = nullptr;     // primary: the signature flags come from
    std::uint8_t flags = 0;                 // first octet of subpacket 27; 0 when absent
    std::optional<std::uint32_t> expiration;  // key expiration (seconds after creation), 0 = never
    bool alive = false;
    RevocationStatus revocation = RevocationStatus::NotRevoked;

    bool can_sign() const noexcept { return (flags & key_flag::kSign) != 0; }
    bool can_encrypt() const noexcept {
        return (flags & (key_flag::kEncryptCommunications | key_flag::kEncryptStorage)) != 0;
    }
    bool can_certify() const noexcept { return (flags & key_flag::kCertify) != 0; }
    bool can_authenticate() const noexcept { return (flags & key_flag::kAuthenticate) != 0; }
    bool revoked() const noexcept { return revocation == RevocationStatus::Revoked; }
};

// A user ID with a binding in force at the reference time.
struct ValidUserId {
    std::size_t index = 0;               // in Cert::user_ids
    const Signature* binding = nullptr;  // the newest in-force self-certification
    RevocationStatus revocation = RevocationStatus::NotRevoked;  // by a verifying 0x30
};

class ValidCert {
public:
    // Fails (kind InvalidCertificate) when the primary key has no binding self-signature in
    // force at `time`: "Primary key has no valid self-signature" when none verifies at all,
    // else "No binding signature at time <t>". Signature checks go through `verified` when given.
    static Result<ValidCert> make(const Cert& cert, std::int64_t time, Policy policy = Policy::Permissive,
                                  VerifiedSignatures* verified = nullptr);

    const Cert& cert() const noexcept { return *cert_; }
    std::int64_t time() const noexcept { return time_; }
    Policy policy() const noexcept { return policy_; }

    // The certificate's own revocation status (that of the primary key).
    RevocationStatus revocation_status() const noexcept { return keys_.front().revocation; }
    bool revoked() const noexcept { return revocation_status() == RevocationStatus::Revoked; }
    bool primary_alive() const noexcept { return keys_.front().alive; }

    // The primary key first, then each bound subkey in certificate order; never empty.
    const std::vector<ValidKey>& keys() const noexcept { return keys_; }
    const ValidKey& primary() const noexcept { return keys_.front(); }
    // The user IDs with a binding in force, in certificate order.
    const std::vector<ValidUserId>& user_ids() const noexcept { return user_ids_; }
    // Index into `user_ids()` of the primary user ID; none without bound user IDs.
    std::optional<std::size_t> primary_user_id() const noexcept { return primary_user_id_; }

private:
    ValidCert(const Cert& cert, std::int64_t time, Policy policy) : cert_(&cert), time_(time), policy_(policy) {}

    const Cert* cert_;
    std::int64_t time_;
    Policy policy_;
    std::vector<ValidKey> keys_;
    std::vector<ValidUserId> user_ids_;
    std::optional<std::size_t> primary_user_id_;
};

// True when `cert` holds a revocation of its primary key made by another key (designated
// revoker or third party) that could apply; reported, never counted.
bool has_third_party_revocation(const Cert& cert);

// The Comment headers of an exported certificate: the fingerprint in 10 groups of 4
// upper-case hex digits (two blanks between the halves), then the first 55 Unicode scalar
// values of each user ID whose binding is in force at `now` under the standard policy, in
// certificate order; a user ID that is not valid UTF-8 or has U+0000–U+001F or U+007F–U+009F
// among those 55 gets none (nor do user IDs when the certificate is not valid at `now`).
ArmorHeaders export_comment_headers(const Cert& cert, std::int64_t now);

// The exported form of a certificate, to be armored: "PUBLIC KEY BLOCK" around the public
// form, or, with `with_secret`, "PRIVATE KEY BLOCK" around the stored form (secret material as
// stored, still protected), with the Comment headers above. The armored text of a secret form
// is secret key material too: write it straight where it goes (armor_encode_into).
struct ExportForm {
    std::string_view label;
    ArmorHeaders headers;
    SecretBytes packets;
};
ExportForm export_form(const Cert& cert, bool with_secret, std::int64_t now);

}  // namespace openpgp
