// The functions the engine calls, with C linkage and the engine's argument types.
//
// Every function returns a TAVO_STATUS. Records and buffers returned through output
// parameters are allocated with the allocation function given to pgp_init_ and become the
// engine's to free. A session is used by one thread at a time.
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
// Always 0; a null session is accepted.
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_release(TAVO_SESSION session);

TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_decrypt_and_verify(TAVO_SESSION session, const char* ctext,
                                                              std::size_t csize, const char* dsigtext,
                                                              std::size_t dsigsize, char** ptext,
                                                              std::size_t* psize,
                                                              Tavo::Pgp::StringListItem** keylist,
                                                              char** filename_ptr);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_verify_text(TAVO_SESSION session, const char* text, std::size_t size,
                                                       const char* signature, std::size_t sig_size,
                                                       Tavo::Pgp::StringListItem** keylist);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_sign_only(TAVO_SESSION session, const char* fpr, const char* ptext,
                                                     std::size_t psize, char** stext, std::size_t* ssize);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_encrypt_only(TAVO_SESSION session, const Tavo::Pgp::StringListItem* keylist,
                                                        const char* ptext, std::size_t psize, char** ctext,
                                                        std::size_t* csize);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_encrypt_and_sign(TAVO_SESSION session,
                                                            const Tavo::Pgp::StringListItem* keylist,
                                                            const char* ptext, std::size_t psize, char** ctext,
                                                            std::size_t* csize);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_generate_keypair(TAVO_SESSION session, Tavo::Pgp::TavoIdentity* identity);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus _pgp_generate_keypair(TAVO_SESSION session, Tavo::Pgp::TavoIdentity* identity,
                                                             std::time_t when);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_delete_keypair(TAVO_SESSION session, const char* fpr);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_import_keydata(TAVO_SESSION session, const char* keydata, std::size_t size,
                                                          Tavo::Pgp::TavoIdentityListItem** private_idents,
                                                          Tavo::Pgp::StringListItem** imported_keys,
                                                          std::uint64_t* changed_key_index);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_export_keydata(TAVO_SESSION session, const char* fpr, char** keydata,
                                                          std::size_t* size, bool secret);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_find_keys(TAVO_SESSION session, const char* pattern,
                                                     Tavo::Pgp::StringListItem** keylist);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_find_private_keys(TAVO_SESSION session, const char* pattern,
                                                             Tavo::Pgp::StringListItem** keylist);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_renew_key(TAVO_SESSION session, const char* fpr,
                                                     const std::tm* expiration);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_revoke_key(TAVO_SESSION session, const char* fpr, const char* reason);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_expired(TAVO_SESSION session, const char* fpr, std::time_t when,
                                                       bool* expired);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_revoked(TAVO_SESSION session, const char* fpr, bool* revoked);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_key_created(TAVO_SESSION session, const char* fpr, std::time_t* created);
TAVO_PGP_EXPORT Tavo::Pgp::TavoStatus pgp_get_key_rating(TAVO_SESSION session, const char* fpr,
                                                          Tavo::Pgp::TavoCommType* comm_type);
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
