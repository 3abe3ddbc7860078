#include "openpgp/validity.hh"

#include <algorithm>
#include <cstdio>

#include "openpgp/userid.hh"
#include "openpgp/verify.hh"

namespace openpgp {

namespace {

// 2023-02-01 00:00:00 UTC: the standard policy's cut-off for SHA-1 self-signatures.
constexpr std::int64_t kSha1CutOff = 1675209600;
constexpr std::uint8_t kHashMd5 = 1;
constexpr std::uint8_t kHashSha1 = 2;

std::int64_t created(const Signature& sig) { return static_cast<std::int64_t>(sig.creation_time().value_or(0)); }

bool policy_accepts(const Signature& sig, Policy policy) {
    if (policy == Policy::Permissive) return true;
    if (sig.hash_algorithm == kHashMd5) return false;
    return !(sig.hash_algorithm == kHashSha1 && created(sig) >= kSha1CutOff);
}

// Whether `sig` is worth checking as a self-signature: one that names only other keys as its
// issuers is theirs, and checking it against the primary key would only fail, on every use.
bool is_own(const Signature& sig, const Key& primary, Policy policy) {
    return sig.may_be_issued_by(primary) && policy_accepts(sig, policy);
}

// A verified signature's place in time: made no later than t and not expired at t.
bool in_force(const Signature& sig, std::int64_t t) {
    const std::int64_t creation = created(sig);
    if (creation > t) return false;
    const std::uint32_t validity = sig.expiration_time().value_or(0);
    return validity == 0 || creation + std::int64_t{validity} > t;
}

// Newer wins; of two made at the same second, the later in the certificate.
bool newer_or_same(const Signature& a, const Signature& b) { return created(a) >= created(b); }

bool is_certification(std::uint8_t type) {
    return type >= sig_type::kGenericCert && type <= sig_type::kPositiveCert;
}

// Hard revocations (no reason, or a reason saying the key may be compromised or unknown)
// revoke at every time; soft ones (superseded, retired, user ID no longer valid) from their
// creation on.
bool revokes_at(const Signature& revocation, std::int64_t t) {
    const std::optional<RevocationReason> reason = revocation.revocation_reason();
    const bool soft = reason && (reason->code == 1 || reason->code == 3 || reason->code == 32);
    return !soft || created(revocation) <= t;
}

bool issued_by_other(const Signature& sig, const Key& key) {
    const std::vector<KeyHandle> issuers = sig.issuers();
    if (issuers.empty()) return true;
    const KeyHandle own_fpr(key.fingerprint);
    const KeyHandle own_id(key.key_id);
    return std::any_of(issuers.begin(), issuers.end(),
                       [&](const KeyHandle& h) { return !(h == own_fpr || h == own_id); });
}

// Revocation status from revocation signatures of one type over one component. `verifies`
// says whether a signature is a valid self-revocation.
template <class Verifies>
RevocationStatus revocation_of(const std::vector<Signature>& signatures, std::uint8_t type, const Key& primary,
                               std::int64_t t, Policy policy, Verifies&& verifies) {
    RevocationStatus status = RevocationStatus::NotRevoked;
    for (const Signature& sig : signatures) {
        if (sig.type != type) continue;
        if (!sig.may_be_issued_by(primary)) {
            status = RevocationStatus::CouldBeRevoked;
        } else if (policy_accepts(sig, policy) && verifies(sig)) {
            if (revokes_at(sig, t)) return RevocationStatus::Revoked;
        } else if (issued_by_other(sig, primary)) {
            status = RevocationStatus::CouldBeRevoked;
        }
    }
    return status;
}

bool alive_at(const Key& key, std::optional<std::uint32_t> expiration, std::int64_t t) {
    const std::int64_t creation = key.creation_time;
    if (creation > t) return false;
    const std::uint32_t lifetime = expiration.value_or(0);
    return lifetime == 0 || t < creation + std::int64_t{lifetime};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `limit` scalar values of valid UTF-8 `text`, or none when one of them is a
// control character.
std::optional<std::string> comment_prefix(const std::string& text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
        if (is_control(c)) return std::nullopt;
        pos += len;
    }
    return text.substr(0, pos);
}

// What every step of validating one certificate checks against.
struct Checking {
    const Key& primary;
    std::int64_t time;
    Policy policy;
    VerifiedSignatures* verified;
};

// The newest direct-key self-signature in force, and whether any direct-key self-signature
// verifies at all.
struct DirectKeyBinding {
    const Signature* in_force = nullptr;
    bool any_verifies = false;
};

DirectKeyBinding direct_key_binding(const Cert& cert, const Checking& c) {
    DirectKeyBinding out;
    for (const Signature& sig : cert.primary_signatures) {
        if (sig.type != sig_type::kDirectKey || !is_own(sig, c.primary, c.policy)) continue;
        if (!verify_direct_key(sig, c.primary, c.primary, c.verified)) continue;
        out.any_verifies = true;
        if (in_force(sig, c.time) && (!out.in_force || newer_or_same(sig, *out.in_force))) out.in_force = &sig;
    }
    return out;
}

// The user IDs with a self-certification in force, in certificate order, and whether any
// self-certification verifies at all.
struct BoundUserIds {
    std::vector<ValidUserId> bound;
    bool any_verifies = false;
};

BoundUserIds bound_user_ids(const Cert& cert, const Checking& c) {
    BoundUserIds out;
    for (std::size_t i = 0; i < cert.user_ids.size(); ++i) {
        const UserIdComponent& uid = cert.user_ids[i];
        const Signature* binding = nullptr;
        for (const Signature& sig : uid.signatures) {
            if (!is_certification(sig.type) || !is_own(sig, c.primary, c.policy)) continue;
            if (!verify_user_id(sig, c.primary, c.primary, uid.value, c.verified)) continue;
            out.any_verifies = true;
            if (in_force(sig, c.time) && (!binding || newer_or_same(sig, *binding))) binding = &sig;
        }
        if (!binding) continue;
        ValidUserId& valid = out.bound.emplace_back();
        valid.index = i;
        valid.binding = binding;
        valid.revocation = revocation_of(uid.signatures, sig_type::kCertRevocation, c.primary, c.time, c.policy,
                                         [&](const Signature& s) {
                                             return verify_user_id(s, c.primary, c.primary, uid.value, c.verified).ok();
                                         });
    }
    return out;
}

// The index of the primary user ID among `bound`, none when it is empty. A revoked user ID's
// self-signature no longer speaks for the key: renewal leaves it as it was, so its old key
// expiration would outlive every renewal. Unrevoked user IDs come first; only when every user
// ID is revoked and no direct-key signature speaks does one of them.
std::optional<std::size_t> primary_user_id_of(const std::vector<ValidUserId>& bound) {
    std::optional<std::size_t> best_index;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (!best_index) {
            best_index = i;
            continue;
        }
        const ValidUserId& best_uid = bound[*best_index];
        const Signature& best = *best_uid.binding;
        const Signature& candidate = *bound[i].binding;
        const bool best_revoked = best_uid.revocation == RevocationStatus::Revoked;
        const bool candidate_revoked = bound[i].revocation == RevocationStatus::Revoked;
        if (candidate_revoked != best_revoked) {
            if (!candidate_revoked) best_index = i;
        } else if (candidate.primary_user_id() != best.primary_user_id()) {
            if (candidate.primary_user_id()) best_index = i;
        } else if (created(candidate) > created(best)) {
            best_index = i;
        }
    }
    return best_index;
}

// The primary key as bound by the primary user ID's binding (`uid_binding`, none when no user
// ID may speak for it), what that lacks taken from the direct-key signature `direct`.
ValidKey valid_primary(const Cert& cert, const Checking& c, const Signature* uid_binding, const Signature* direct) {
    ValidKey pk;
    pk.key = &c.primary;
    pk.binding = uid_binding ? uid_binding : direct;
    std::optional<std::uint8_t> flags = uid_binding ? uid_binding->key_flags() : std::nullopt;
    std::optional<std::uint32_t> expiration = uid_binding ? uid_binding->key_expiration_time() : std::nullopt;
    if (direct) {
        if (!flags) flags = direct->key_flags();
        if (!expiration) expiration = direct->key_expiration_time();
    }
    pk.flags = flags.value_or(0);
    pk.expiration = expiration;
    pk.alive = alive_at(c.primary, expiration, c.time);
    pk.revocation = revocation_of(cert.primary_signatures, sig_type::kKeyRevocation, c.primary, c.time, c.policy,
                                  [&](const Signature& s) {
                                      return verify_direct_key(s, c.primary, c.primary, c.verified).ok();
                                  });
    return pk;
}

// Subkey `i` with its newest binding in force, or none when it has none.
std::optional<ValidKey> valid_subkey(const Cert& cert, std::size_t i, const Checking& c, bool primary_alive) {
    const SubkeyComponent& sub = cert.subkeys[i];
    const Signature* binding = nullptr;
    for (const Signature& sig : sub.signatures) {
        if (sig.type != sig_type::kSubkeyBinding || !is_own(sig, c.primary, c.policy)) continue;
        if (!in_force(sig, c.time) || (binding && !newer_or_same(sig, *binding))) continue;
        if (verify_subkey_binding(sig, c.primary, sub.key, c.verified)) binding = &sig;
    }
    if (!binding) return std::nullopt;
    ValidKey key;
    key.key = &sub.key;
    key.subkey = i;
    key.binding = binding;
    key.flags = binding->key_flags().value_or(0);
    key.expiration = binding->key_expiration_time();
    key.alive = primary_alive && alive_at(sub.key, key.expiration, c.time);
    key.revocation = revocation_of(sub.signatures, sig_type::kSubkeyRevocation, c.primary, c.time, c.policy,
                                   [&](const Signature& s) {
                                       return verify_key_binding(s, c.primary, c.primary, sub.key, c.verified).ok();
                                   });
    return key;
}

}  // namespace

std::string format_time(std::int64_t t) { return std::to_string(t) + ".000000000"; }

Result<ValidCert> ValidCert::make(const Cert& cert, std::int64_t time, Policy policy,
                                  VerifiedSignatures* verified) {
    const Checking checking{cert.primary, time, policy, verified};
    const DirectKeyBinding direct = direct_key_binding(cert, checking);
    BoundUserIds user_ids = bound_user_ids(cert, checking);
    if (!direct.in_force && user_ids.bound.empty()) {
        if (!direct.any_verifies && !user_ids.any_verifies) {
            return Error(ErrorKind::InvalidCertificate, "Primary key has no valid self-signature");
        }
        return Error(ErrorKind::InvalidCertificate, "No binding signature at time " + format_time(time));
    }

    ValidCert vc(cert, time, policy);
    vc.user_ids_ = std::move(user_ids.bound);
    vc.primary_user_id_ = primary_user_id_of(vc.user_ids_);
    const Signature* uid_binding = nullptr;
    if (vc.primary_user_id_) {
        const ValidUserId& uid = vc.user_ids_[*vc.primary_user_id_];
        if (uid.revocation != RevocationStatus::Revoked || !direct.in_force) uid_binding = uid.binding;
    }
    vc.keys_.reserve(1 + cert.subkeys.size());
    vc.keys_.push_back(valid_primary(cert, checking, uid_binding, direct.in_force));
    const bool primary_alive = vc.keys_.front().alive;
    for (std::size_t i = 0; i < cert.subkeys.size(); ++i) {
        if (std::optional<ValidKey> key = valid_subkey(cert, i, checking, primary_alive)) vc.keys_.push_back(*key);
    }
    return vc;
}

bool has_third_party_revocation(const Cert& cert) {
    return std::any_of(cert.primary_signatures.begin(), cert.primary_signatures.end(), [&](const Signature& sig) {
        return sig.type == sig_type::kKeyRevocation && issued_by_other(sig, cert.primary);
    });
}

ArmorHeaders export_comment_headers(const Cert& cert, std::int64_t now) {
    ArmorHeaders headers;
    const std::string hex = cert.fingerprint_hex();
    std::string grouped;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (i != 0) grouped += (i == hex.size() / 2) ? "  " : " ";
        grouped += hex.substr(i, 4);
    }
    headers.emplace_back("Comment", grouped);

    const Result<ValidCert> valid = ValidCert::make(cert, now, Policy::Standard);
    if (!valid) return headers;
    for (const ValidUserId& uid : valid->user_ids()) {
        const std::vector<std::uint8_t>& raw = cert.user_ids[uid.index].value;
        const std::string text(raw.begin(), raw.end());
        if (!is_utf8(text)) continue;
        if (std::optional<std::string> prefix = comment_prefix(text, 55)) headers.emplace_back("Comment", *prefix);
    }
    return headers;
}

ExportForm export_form(const Cert& cert, bool with_secret, std::int64_t now) {
    return {with_secret ? armor_label::kPrivateKeyBlock : armor_label::kPublicKeyBlock,
            export_comment_headers(cert, now), serialize<SecretBytes>(cert, with_secret)};
}

}  // namespace openpgp
