// The bodies of the exports that write OpenPGP messages. Each runs inside its export's frame;
// the outcome is what the frame turns into the status.
#pragma once

#include <cstddef>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// pgp_encrypt_only (sign false) and pgp_encrypt_and_sign (sign true): one armored message
// (label MESSAGE) encrypted to every usable encryption key (flag 0x04, alive, not revoked) of
// the listed certificates, in list order, and with `sign` signed inside the encryption by a
// signing key of the first listed certificate. AES-256 in a SEIPD v1 packet with MDC, no
// compression, literal data 'b' with an empty name and date 0, SHA-512 signatures.
// On success *ctext is engine memory holding the text and a NUL, *csize its length without
// the NUL; on failure *ctext is null and *csize 0 once the arguments have passed their checks.
Outcome encrypt_sign_optional(TavoSession* session, const StringListItem* keylist, const char* ptext, std::size_t psize,
                              char** ctext, std::size_t* csize, bool sign);

// pgp_sign_only: one detached SHA-512 signature over the `psize` bytes at `ptext` by a signing
// key of the certificate stored with secret key material under `fpr`, armored with the label
// MESSAGE. Outputs as for encrypt_sign_optional (*stext, *ssize).
Outcome sign_only(TavoSession* session, const char* fpr, const char* ptext, std::size_t psize, char** stext,
                  std::size_t* ssize);

}  // namespace Tavo::Pgp
