// The functions the engine calls, with C linkage and the engine's argument types.
//
// Every function returns a TAVO_STATUS: 0 on success, else the status of the outcome (which may
// report success in the engine's terms, such as KeyImported or DecryptedAndVerified). A null
// session, or a null pointer where an output is required, gives IllegalValue (-4). A `fpr`
// argument is a fingerprint in hexadecimal (white space and a "0x" prefix allowed); anything else
// gives UnknownError "Not a fingerprint", and a fingerprint with no stored certificate
// KeyNotFound. Records and buffers returned through output parameters are allocated with the
// allocation function given to pgp_init_ and become the engine's to free, with everything they
// point to; input records stay the engine's. Nothing is handed over on failure unless the
// function says so. A fault (a broken engine record, a missing state) is reported on standard
// error and aborts the process. Thread-safety: a session is used by one thread at a time;
// sessions on several threads share keys.db through SQLite's locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tavo/engine_records.hh"

#define TAVO_PGP_EXPORT extern "C" __attribute__((visibility("default")))

namespace Tavo::Pgp {
struct StringPairListItem;  // the engine's key/value list; never read by the backend
}

using TAVO_SESSION = Tavo::Pgp::TavoSession*;

// Attaches the backend to `session`: opens (creating when missing) "keys.db" in
// `per_user_directory` and stores the backend's state in the session's cookie, for pgp_release to
// free. `alloc` and `release` are the engine's allocation functions; `alloc` must be
// malloc-compatible, since identity texts are replaced with free. The remaining numbers describe
// the engine's records; any that differs from this backend's view, or a wrong `magic`, is a fault,
// as is a session with state already attached. InitCannotOpenDB when the database cannot be opened
// or set up.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_init_(
    TAVO_SESSION session, std::uintptr_t unused2, const char* per_user_directory, void* (*alloc)(std::size_t),
    void (*release)(void*), std::uint32_t session_size, std::uint32_t session_cookie_offset,
    std::uint32_t session_curr_passphrase_offset, std::uint32_t session_new_key_pass_enable,
    std::uint32_t session_generation_passphrase_offset, std::uint32_t session_cipher_suite_offset,
    std::uint32_t tavo_status_size, std::uint32_t tavo_comm_type_size, std::uint32_t tavo_enc_format_size,
    std::uint32_t tavo_identity_flags_size, std::uint32_t tavo_cipher_suite_size,
    std::uint32_t string_list_item_size, std::uint32_t tavo_identity_size,
    std::uint32_t tavo_identity_list_item_size, std::uint32_t timestamp_size, std::uint32_t unused21,
    std::uint32_t unused22, std::uint32_t magic);
// Frees the state pgp_init_ attached and clears the cookie. Always 0; a null session is
// accepted, a session without state is a fault.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_release(TAVO_SESSION session);

// Decrypts a message (armored or binary, `csize` bytes at `ctext`) with the stored secret keys
// (unlocked with the session's passphrase), judges every signature inside by the certificate model
// now, and returns Decrypted, DecryptedAndVerified, DecryptSignatureDoesNotMatch or
// VerifySignerKeyRevoked, or the failure. `dsigtext` must be null: detached signatures go to
// pgp_verify_text (IllegalValue otherwise). Once the arguments have passed their checks *ptext is
// null and *psize 0. On a status of a decrypted message: *ptext holds the plaintext and a NUL
// (*psize without it); *keylist the fingerprints of the certificates that made good signatures (or
// one empty text), then those of the stored certificates the message is addressed to;
// *filename_ptr, when filename_ptr is not null, the literal data's file name (NULs as '_') or null.
// Plaintext is handed out only after the whole message, its integrity code included, was read and
// checked; otherwise nothing of it is kept. A plaintext that would grow past 256 MiB, or 64 times
// the message, is refused with UnknownError, and input with anything after its encryption container
// with DecryptNoKey. Should the file name not fit into engine memory, plaintext and key list are
// already the engine's.

TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_decrypt_and_verify(TAVO_SESSION session, const char* ctext,
                                                              std::size_t csize, const char* dsigtext,
                                                              std::size_t dsigsize, char** ptext,
                                                              std::size_t* psize,
                                                              Tavo::Pgp::StringListItem** keylist,
                                                              char** filename_ptr);
// Checks a detached signature (armored or binary, `sig_size` bytes at `signature`) over the
// `size` bytes at `text`. Verified, Unencrypted (no usable verdict), Decrypted (expired or
// unusable signer), DecryptSignatureDoesNotMatch, VerifySignerKeyRevoked, or the failure. On
// those statuses *keylist (when keylist is not null) gets the fingerprints of the certificates
// that made good signatures, or one empty text; it is written on no other outcome.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_verify_text(TAVO_SESSION session, const char* text, std::size_t size,
                                                       const char* signature, std::size_t sig_size,
                                                       Tavo::Pgp::StringListItem** keylist);
// One detached SHA-512 signature over the `psize` bytes at `ptext` by a signing key of the
// certificate stored with secret key material under `fpr`, armored with the label MESSAGE.
// On success *stext holds the text and a NUL, *ssize its length without the NUL; on failure
// *stext is null and *ssize 0 once the arguments have passed their checks.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_sign_only(TAVO_SESSION session, const char* fpr, const char* ptext,
                                                     std::size_t psize, char** stext, std::size_t* ssize);
// One armored message (label MESSAGE) encrypted to every usable encryption key (flag 0x04,
// alive, not revoked) of the certificates whose fingerprints `keylist` holds, in list order;
// pgp_encrypt_and_sign also signs inside the encryption with a signing key of the first listed
// certificate, which must be stored with secret key material. AES-256 in a SEIPD v1 packet with
// MDC, no compression, literal data 'b' with an empty name and date 0, SHA-512 signatures.
// On success *ctext holds the text and a NUL, *csize its length without the NUL; on failure
// *ctext is null and *csize 0 once the arguments have passed their checks.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_encrypt_only(TAVO_SESSION session, const Tavo::Pgp::StringListItem* keylist,
                                                        const char* ptext, std::size_t psize, char** ctext,
                                                        std::size_t* csize);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_encrypt_and_sign(TAVO_SESSION session,
                                                            const Tavo::Pgp::StringListItem* keylist,
                                                            const char* ptext, std::size_t psize, char** ctext,
                                                            std::size_t* csize);
// A new certificate for `identity`, with a certify-only primary key (valid for 1092 days), a
// signing subkey and an encryption subkey of the session's cipher suite, and one user ID made
// from the identity's user name and address. The secret keys are protected with the session's
// generation passphrase when the session asks for one and the identity's flags are below
// 0x400 (PassphraseForNewKeysRequired when it has none). `when` > 0 (only
// _pgp_generate_keypair) is the creation time of the keys, else now. On success the
// certificate is stored with its secret keys and identity->fpr holds its fingerprint in
// upper-case hex (the old text released with free, the new one the engine's); on failure
// (CannotCreateKey for anything the generation refuses) nothing is stored and identity->fpr is
// unchanged.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_generate_keypair(TAVO_SESSION session, Tavo::Pgp::TavoIdentity* identity);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus _pgp_generate_keypair(TAVO_SESSION session, Tavo::Pgp::TavoIdentity* identity,
                                                             std::time_t when);
// Deletes the certificate stored under `fpr`, secret key material included, with its key and
// address rows. KeyNotFound when none is stored; CannotDeleteKey when the database refuses.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_delete_keypair(TAVO_SESSION session, const char* fpr);
// Imports the `size` bytes at `keydata`: certificates (with or without secret key material)
// and key revocations, binary or armored, possibly several armored blocks. Always ends in
// KeyImported, NoKeyImported, SomeKeysImported or the failure. Each output may be null
// (changed_key_index only together with imported_keys), and each is written whatever the
// outcome once the arguments have passed their checks: *private_idents gets, in front of the
// engine's items, one new identity for each imported certificate with secret key material
// that has a valid user ID with an address (last imported first); *imported_keys the
// fingerprint of each certificate saved, appended after the engine's items (filling an empty
// list's placeholder first); bit i of *changed_key_index is set when the i-th of those (for i
// below 64) changed what was stored.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_import_keydata(TAVO_SESSION session, const char* keydata, std::size_t size,
                                                          Tavo::Pgp::TavoIdentityListItem** private_idents,
                                                          Tavo::Pgp::StringListItem** imported_keys,
                                                          std::uint64_t* changed_key_index);
// The certificate stored under `fpr` as armored text with Comment headers: public, or with
// `secret` its secret key material as stored (still protected; KeyNotFound when none is
// stored). On success *keydata holds the text and a NUL, *size its length without the NUL; on
// failure neither is written.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_export_keydata(TAVO_SESSION session, const char* fpr, char** keydata,
                                                          std::size_t* size, bool secret);
// The fingerprints of the stored certificates `pattern` names, in the order SQLite yields them:
// an address (anything with ':' or '@'; retried with the dots of the local part removed when
// nothing matches), a fingerprint or key ID in hexadecimal, or every certificate for an empty
// pattern. pgp_find_private_keys finds only certificates stored with secret key material.
// On success *keylist is a new list, null when nothing matched; nothing is written on failure.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_find_keys(TAVO_SESSION session, const char* pattern,
                                                     Tavo::Pgp::StringListItem** keylist);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_find_private_keys(TAVO_SESSION session, const char* pattern,
                                                             Tavo::Pgp::StringListItem** keylist);
// New self-signatures with the expiration time `expiration` (read as a UTC calendar time) for
// every key of the certificate stored with secret key material under `fpr` that is bound now
// and not revoked, signed by its primary key (and each subkey that can certify, sign or
// authenticate signing its own back-signature where it signs). All keys or none: the
// certificate is stored only when every key got its signatures.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_renew_key(TAVO_SESSION session, const char* fpr,
                                                     const std::tm* expiration);
// A key revocation signature (reason code 0, `reason` as its bytes, null for none) by the
// primary key over the certificate stored with secret key material under `fpr`. Stored only
// when the certificate counts as revoked afterwards.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_revoke_key(TAVO_SESSION session, const char* fpr, const char* reason);
// The questions about the certificate stored under `fpr`; each writes its output on success.
// Where the answer needs the certificate's validity, a certificate that is not valid at the
// time asked about gives UnknownError "Invalid certificate".
// *expired: whether it is expired at `when` (true for a negative `when`): its primary key is
// not alive then, or it is not broken but its live, unrevoked keys cannot both sign and encrypt.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_expired(TAVO_SESSION session, const char* fpr, std::time_t when,
                                                       bool* expired);
// *revoked: whether it is revoked now, or has signing-capable keys and either all of them or all
// of its encryption-capable keys (when there are any) are revoked.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_revoked(TAVO_SESSION session, const char* fpr, bool* revoked);
// *created: the creation time of its primary key.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_created(TAVO_SESSION session, const char* fpr, std::time_t* created);
// *comm_type: how far it can serve now, as a communication type: KeyRevoked, KeyB0rken,
// KeyExpired, or the weakest of its keys' strengths (KeyTooShort, OpenPgpWeakUnconfirmed,
// OpenPgpUnconfirmed). Set to Unknown once the arguments have passed their checks.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_get_key_rating(TAVO_SESSION session, const char* fpr,
                                                          Tavo::Pgp::TavoCommType* comm_type);
// *has_private: whether it is stored with secret key material (false, and success, when no
// certificate is stored under `fpr`).
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_contains_priv_key(TAVO_SESSION session, const char* fpr,
                                                             bool* has_private);

// Stores suites 0 to 7 in the session record; anything else stores RSA 2048 (5) and fails
// with CannotConfig.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_config_cipher_suite(TAVO_SESSION session, Tavo::Pgp::TavoCipherSuite suite);
// 0 for suites 0 to 7, CannotConfig otherwise; the record is not touched.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_cipher_suite_is_supported(TAVO_SESSION session,
                                                                     Tavo::Pgp::TavoCipherSuite suite);
// *path is set to null: the backend runs no external program.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_binary(const char** path);
// Fills exactly `len` bytes from the operating system's random source.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_random(char* buffer, std::size_t len);

// Not offered by this backend: -1, arguments unread.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_list_keyinfo(TAVO_SESSION session, const char* pattern,
                                                        Tavo::Pgp::StringPairListItem** keyinfo);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_recv_key(TAVO_SESSION session, const char* pattern);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_send_key(TAVO_SESSION session, const char* pattern);

// bzip2's error hook: reports the code and stops the process.
TAVO_PGP_EXPORT void bz_internal_error(int errcode);
