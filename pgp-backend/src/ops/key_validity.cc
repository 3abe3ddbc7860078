/*
 * Tests a validated certificate for being broken, revoked or expired, and runs the export bodies
 * that answer those questions for a stored certificate. Each export checks its arguments in a
 * fixed order (session, fpr, the parsed fingerprint, then the output pointer), looks the
 * certificate up by fingerprint and validates it at a time before applying one test. Any lookup or
 * validation error is returned as it is, and the output is then left unwritten. key_expired
 * depends on key_broken, and key_rating in key_rating.cc applies key_revoked, key_broken and
 * key_expired in that order.
 */
#include "ops/key_validity.hh"

#include <algorithm>
#include <chrono>

#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

using openpgp::ValidCert;
using openpgp::ValidKey;

// Only keys that pass this count towards key_expired's sign and encrypt capabilities.
bool live_and_unrevoked(const ValidKey& key) { return key.alive && !key.revoked(); }

// None of the keys that pass `filter` is unrevoked; false when no key passes.
template <class Filter>
bool all_revoked(const ValidCert& cert, Filter&& filter) {
    // Stays false when no key passes the filter, so a certificate without keys of that kind is
    // never reported as all revoked.
    bool any = false;
    for (const ValidKey& key : cert.keys()) {
        if (!filter(key)) continue;
        if (!key.revoked()) return false;
        any = true;
    }
    return any;
}

}  // namespace

// Wall-clock seconds, used as the validation time for checks made against the present.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Liveness and revocation are ignored here, and the scan stops as soon as both capabilities are
// found. An empty key list yields true.
bool key_broken(const ValidCert& cert) {
    bool sign = false, encrypt = false;
    for (const ValidKey& key : cert.keys()) {
        sign = sign || key.can_sign();
        encrypt = encrypt || key.can_encrypt();
        if (sign && encrypt) return false;
    }
    return true;
}

// Example: the certificate itself is not revoked, its one signing key is unrevoked and its only
// encryption subkey is revoked; the signing test fails, the encryption test succeeds, so the
// result is true. With no signing-capable keys at all, the result is false even if every
// encryption key is revoked.
bool key_revoked(const ValidCert& cert) {
    if (cert.revoked()) return true;
    const auto signs = [](const ValidKey& k) { return k.can_sign(); };
    if (std::none_of(cert.keys().begin(), cert.keys().end(), signs)) return false;
    if (all_revoked(cert, signs)) return true;
    return all_revoked(cert, [](const ValidKey& k) { return k.can_encrypt(); });
}

// A dead primary key decides the result before the broken test. A broken certificate is therefore
// reported as not expired, which leaves it to be rated broken instead.
bool key_expired(const ValidCert& cert) {
    TraceScope scope("_pgp_key_expired");
    if (!cert.primary_alive()) return true;
    if (key_broken(cert)) return false;
    bool can_encrypt = false, can_sign = false;
    for (const ValidKey& key : cert.keys()) {
        if (!live_and_unrevoked(key)) continue;
        // A key that can both encrypt and sign sets both flags at once.
        if (key.can_encrypt()) {
            can_encrypt = true;
            can_sign = can_sign || key.can_sign();
        } else if (key.can_sign()) {
            can_sign = true;
        }
        if (can_encrypt && can_sign) break;
    }
    // Example: a live signing primary key whose only encryption subkey has expired gives
    // can_encrypt false, so the result is expired.
    const bool expired = !(can_encrypt && can_sign);
    scope.trace([&] {
        return std::string("Key can") + (can_encrypt ? "" : "not") + " encrypt, can" + (can_sign ? "" : "not") +
               " sign => " + (expired ? "" : "not") + " expired";
    });
    return expired;
}

// Turns a validation failure into a recorded UnknownError, keeping the openpgp error as its cause.
Result<ValidCert> validate_or_report(const openpgp::Cert& cert, std::int64_t time) {
    openpgp::Result<ValidCert> valid = ValidCert::make(cert, time);
    if (valid) return std::move(valid).value();
    return recorded_unknown_error(Cause::from(valid.error()), "Invalid certificate");
}

Outcome key_expired_at(TavoSession* session, const char* fpr, std::time_t when, bool* expired) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (expired == nullptr) return BackendError::IllegalValue("expiredp must not be NULL");
    // A negative time is answered as expired without looking in the store.
    if (when < 0) {
        *expired = true;
        return kSuccess;
    }
    BackendState& state = backend_state(session);
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), false);
    if (!found.ok()) return std::move(found).error();
    const openpgp::Cert& cert = found.value().cert;
    // Validating at `when` instead of now lets liveness and expiry be judged as of that moment.
    Result<ValidCert> valid = validate_or_report(cert, static_cast<std::int64_t>(when));
    if (!valid.ok()) return std::move(valid).error();
    const bool result = key_expired(valid.value());
    *expired = result;
    if (trace_enabled()) {
        trace_in_scope("pgp_key_expired", cert.fingerprint_hex() + " is " + (result ? "" : "not ") + "expired as of " +
                                              openpgp::format_time(when));
    }
    return kSuccess;
}

Outcome key_revoked_now(TavoSession* session, const char* fpr, bool* revoked) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (revoked == nullptr) return BackendError::IllegalValue("revokedp must not be NULL");
    BackendState& state = backend_state(session);
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), false);
    if (!found.ok()) return std::move(found).error();
    const openpgp::Cert& cert = found.value().cert;
    // Revocation is judged at the present time only.
    Result<ValidCert> valid = validate_or_report(cert, now_seconds());
    if (!valid.ok()) return std::move(valid).error();
    const bool result = key_revoked(valid.value());
    *revoked = result;
    if (trace_enabled()) {
        trace_in_scope("pgp_key_revoked", cert.fingerprint_hex() + " is " + (result ? "" : "not ") + "revoked");
    }
    return kSuccess;
}

Outcome key_creation_time(TavoSession* session, const char* fpr, std::time_t* created) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (created == nullptr) return BackendError::IllegalValue("createdp must not be NULL");
    BackendState& state = backend_state(session);
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), false);
    if (!found.ok()) return std::move(found).error();
    *created = static_cast<std::time_t>(found.value().cert.primary.creation_time);
    return kSuccess;
}

}  // namespace Tavo::Pgp
