// The bodies of the exports that make an own key, extend it and revoke it. Each runs inside its
// export's frame; the outcome is what the frame turns into the status. None of them stores
// anything unless it succeeds: the one write is the final Keystore::cert_save.
#pragma once

#include <ctime>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// _pgp_generate_keypair: a new certificate for the identity, with a certify-only primary key
// (valid for 1092 days), a signing subkey and an encryption subkey of the session's cipher
// suite, and one user ID made from the identity's user name and address. The secret keys are
// protected with the session's generation passphrase when the session asks for one and the
// identity's flags are below 0x400. `when` > 0 is the creation time of the keys. On success
// the certificate is stored with its secret keys and identity->fpr holds its fingerprint (the
// old text released with free, the new one engine memory); on failure nothing is stored and
// identity->fpr is unchanged.
Outcome generate_keypair(TavoSession* session, TavoIdentity* identity, std::time_t when);

// pgp_renew_key: new self-signatures with the expiration time `expiration` (read as a UTC
// calendar time) for every key of the certificate stored with secret key material under `fpr`
// that is bound now and not revoked, signed by its primary key (and each subkey that can
// certify, sign or authenticate signing its own back-signature where it signs). All keys or
// none: the certificate is stored only when every key got its signatures.
Outcome renew_key(TavoSession* session, const char* fpr, const std::tm* expiration);

// pgp_revoke_key: a key revocation signature (reason code 0, `reason` as its bytes, null for
// none) by the primary key over the certificate stored with secret key material under `fpr`.
// Stored only when the certificate counts as revoked afterwards.
Outcome revoke_key(TavoSession* session, const char* fpr, const char* reason);

}  // namespace Tavo::Pgp
