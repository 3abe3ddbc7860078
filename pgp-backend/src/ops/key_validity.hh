// The expiry, revocation and usability tests on a validated certificate, and the exports that
// ask them (expired at a time, revoked now, creation time).
#pragma once

#include <cstdint>
#include <ctime>

#include "error.hh"
#include "openpgp/validity.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// True unless some key of the certificate can sign and some (possibly the same) can encrypt,
// whatever their liveness and revocation.
bool key_broken(const openpgp::ValidCert& cert);

// True when the certificate is revoked, or when it has signing-capable keys and either all of
// them or all of its encryption-capable keys (when there are any) are revoked.
bool key_revoked(const openpgp::ValidCert& cert);

// True when the primary key is not alive, or when the certificate is not broken but its live,
// unrevoked keys cannot both sign and encrypt. Writes its verdict in its own trace scope.
bool key_expired(const openpgp::ValidCert& cert);

// The validated certificate at `time`, or UnknownError "Invalid certificate" after the
// diagnostic record.
Result<openpgp::ValidCert> validate_or_report(const openpgp::Cert& cert, std::int64_t time);

// Seconds since the epoch now.
std::int64_t now_seconds();

// Export bodies.
Outcome key_expired_at(TavoSession* session, const char* fpr, std::time_t when, bool* expired);
Outcome key_revoked_now(TavoSession* session, const char* fpr, bool* revoked);
Outcome key_creation_time(TavoSession* session, const char* fpr, std::time_t* created);
Outcome key_rating(TavoSession* session, const char* fpr, TavoCommType* comm_type);

}  // namespace Tavo::Pgp
