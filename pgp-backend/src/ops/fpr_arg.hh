// Fingerprint arguments of the exports and the lookup of the certificate they name.
#pragma once

#include "error.hh"
#include "frame.hh"
#include "keystore/keystore.hh"
#include "openpgp/fingerprint.hh"

namespace Tavo::Pgp {

// Parses the engine's fingerprint text leniently (invalid UTF-8 replaced first). Failure:
// UnknownError, context "Not a fingerprint", cause the parse error, after the diagnostic record
// on standard error.
Result<openpgp::KeyHandle> parse_fpr_arg(const char* fpr);

// The certificate stored under `handle`. Only a 20-byte fingerprint can name a stored
// certificate; any other handle is KeyNotFound as given.
Result<CertLookup> find_cert_by_fpr(Keystore& keystore, const openpgp::KeyHandle& handle, bool secret_only);

}  // namespace Tavo::Pgp
