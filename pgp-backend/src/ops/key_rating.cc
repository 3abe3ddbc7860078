// How far a stored certificate can serve for OpenPGP, as an engine communication type.
#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "ops/key_validity.hh"
#include "records.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

namespace ct = comm_type;
// No key of a kind rated yet; a value no rating takes.
inline constexpr TavoCommType kNoKeySeen = ct::kNoEncryption;

// Rates RSA, ElGamal and DSA keys by modulus size: under 1024 bits is too short, exactly 1024 is
// weak, anything above is plain unconfirmed. For example, 2048-bit RSA gives kOpenPgpUnconfirmed.
// Every other algorithm is rated unconfirmed without looking at its size.
TavoCommType key_strength(const openpgp::Key& key) {
    switch (key.algorithm) {
        case openpgp::pk_algo::kRsa:
        case openpgp::pk_algo::kRsaEncryptOnly:
        case openpgp::pk_algo::kRsaSignOnly:
        case openpgp::pk_algo::kElGamalEncryptOnly:
        case openpgp::pk_algo::kElGamal:
        case openpgp::pk_algo::kDsa: {
            const unsigned bits = key.modulus_bits();
            if (bits < 1024) return ct::kKeyTooShort;
            return bits == 1024 ? ct::kOpenPgpWeakUnconfirmed : ct::kOpenPgpUnconfirmed;
        }
        default:
            return ct::kOpenPgpUnconfirmed;
    }
}

// The first rating simply replaces the sentinel. Without that check, std::min could keep the
// sentinel value itself. Later ratings keep the smaller value.
void lower_to(TavoCommType& worst, TavoCommType strength) {
    worst = worst == kNoKeySeen ? strength : std::min(worst, strength);
}

// Falls back to the decimal value when comm_type_name has no name for it.
std::string name_of(TavoCommType value) {
    const char* name = comm_type_name(value);
    return name ? name : std::to_string(value);
}

}  // namespace

// The output is set to kUnknown only once the arguments are valid, so any failure in lookup or
// validation leaves kUnknown behind.
Outcome key_rating(TavoSession* session, const char* fpr, TavoCommType* comm_type) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (comm_type == nullptr) return BackendError::IllegalValue("comm_typep must not be NULL");
    *comm_type = ct::kUnknown;

    BackendState& state = backend_state(session);
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), false);
    if (!found.ok()) return std::move(found).error();
    const openpgp::Cert& cert = found.value().cert;
    Result<openpgp::ValidCert> validated = validate_or_report(cert, now_seconds());
    if (!validated.ok()) return std::move(validated).error();
    const openpgp::ValidCert& valid = validated.value();

    *comm_type = ct::kOpenPgpUnconfirmed;
    // Revoked, broken and expired are checked in that order, and the first one that matches
    // decides the rating.
    if (valid.revoked() || key_revoked(valid)) {
        *comm_type = ct::kKeyRevoked;
        return kSuccess;
    }
    if (key_broken(valid)) {
        *comm_type = ct::kKeyB0rken;
        return kSuccess;
    }
    if (key_expired(valid)) {
        *comm_type = ct::kKeyExpired;
        return kSuccess;
    }

    TavoCommType worst_encryption = kNoKeySeen, worst_signing = kNoKeySeen;
    for (const openpgp::ValidKey& key : valid.keys()) {
        // A refused key serves for nothing, as the recipients of a message and signature checks
        // leave it out.
        if (!key.alive || key.revoked() || openpgp::refused_key(*key.key)) continue;
        const TavoCommType strength = key_strength(*key.key);
        if (key.can_encrypt()) lower_to(worst_encryption, strength);
        if (key.can_sign()) lower_to(worst_signing, strength);
    }
    if (trace_enabled()) {
        trace_in_scope("pgp_get_key_rating",
                       "worse enc: " + name_of(worst_encryption) + ", worst sig: " + name_of(worst_signing));
    }
    // When no usable key can encrypt, or none can sign, the certificate is rated broken. Otherwise
    // the smaller of the two worst values is used, so the weaker role sets the rating.
    const TavoCommType rating = (worst_encryption == kNoKeySeen || worst_signing == kNoKeySeen)
                                    ? ct::kKeyB0rken
                                    : std::min(worst_encryption, worst_signing);
    *comm_type = rating;
    if (trace_enabled()) {
        trace_in_scope("pgp_get_key_rating", cert.fingerprint_hex() + "'s rating is " + name_of(rating));
    }
    return kSuccess;
}

}  // namespace Tavo::Pgp
