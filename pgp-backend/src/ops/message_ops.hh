// The bodies of the exports that write and read OpenPGP messages. Each runs inside its export's frame;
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

// pgp_decrypt_and_verify: decrypts a message (armored or binary) with the stored secret keys,
// judges every signature inside by our certificate model now, and returns the outcome as the
// status (Decrypted, DecryptedAndVerified, DecryptSignatureDoesNotMatch,
// VerifySignerKeyRevoked) or the failure. Once the arguments have passed their checks *ptext
// is null and *psize 0. On a status of a decrypted message: *ptext is engine memory holding the
// plaintext and a NUL (*psize without it); *keylist the fingerprints of the certificates that
// made good signatures (or one empty text), then those of the stored certificates the message
// is addressed to; *filename_ptr, when not null, the literal data's file name (NULs as '_')
// or null. Plaintext is handed out only after the whole message, its integrity code included,
// was read and checked; otherwise nothing of it is kept. A plaintext that would grow past
// plaintext_limit(csize) (256 MiB, or 64 times the message) is refused with UnknownError, and
// input with anything after its encryption container with DecryptNoKey. Should the file name
// not fit into engine memory, plaintext and key list are already the caller's.
Outcome decrypt_and_verify(TavoSession* session, const char* ctext, std::size_t csize, const char* dsigtext,
                           char** ptext, std::size_t* psize, StringListItem** keylist, char** filename_ptr);

// pgp_verify_text: checks a detached signature (armored or binary) over `size` bytes at `text`.
// Status Verified, Unencrypted (no usable verdict), Decrypted (expired or unusable signer),
// DecryptSignatureDoesNotMatch, VerifySignerKeyRevoked, or the failure. On those statuses
// *keylist (when keylist is not null) gets the certificates that made good signatures, or one
// empty text; it is written on no other outcome.
Outcome verify_text(TavoSession* session, const char* text, std::size_t size, const char* signature,
                    std::size_t sig_size, StringListItem** keylist);

}  // namespace Tavo::Pgp
