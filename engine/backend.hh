// The OpenPGP backend as the engine reaches it: its exports, found by name at run time, so that
// the backend stays a library of its own that the engine neither links nor needs.
#pragma once

#include "tavo_engine.h"

namespace tavo_engine {

// The exports the engine calls, with the backend's C signatures.
struct Backend {
    TAVO_STATUS (*init)(TAVO_SESSION session, uintptr_t unused2, const char *per_user_directory,
                        void *(*alloc)(size_t), void (*release)(void *), uint32_t session_size,
                        uint32_t session_cookie_offset, uint32_t session_curr_passphrase_offset,
                        uint32_t session_new_key_pass_enable,
                        uint32_t session_generation_passphrase_offset,
                        uint32_t session_cipher_suite_offset, uint32_t tavo_status_size,
                        uint32_t tavo_comm_type_size, uint32_t tavo_enc_format_size,
                        uint32_t tavo_identity_flags_size, uint32_t tavo_cipher_suite_size,
                        uint32_t string_list_item_size, uint32_t tavo_identity_size,
                        uint32_t tavo_identity_list_item_size, uint32_t timestamp_size,
                        uint32_t unused21, uint32_t unused22, uint32_t magic);
    TAVO_STATUS (*release)(TAVO_SESSION session);
    TAVO_STATUS (*decrypt_and_verify)(TAVO_SESSION session, const char *ctext, size_t csize,
                                      const char *dsigtext, size_t dsigsize, char **ptext,
                                      size_t *psize, stringlist_t **keylist, char **filename_ptr);
    TAVO_STATUS (*sign_only)(TAVO_SESSION session, const char *fpr, const char *ptext,
                             size_t psize, char **stext, size_t *ssize);
    TAVO_STATUS (*encrypt_and_sign)(TAVO_SESSION session, const stringlist_t *keylist,
                                    const char *ptext, size_t psize, char **ctext, size_t *csize);
    TAVO_STATUS (*generate_keypair)(TAVO_SESSION session, Tavo_identity *identity);
    TAVO_STATUS (*delete_keypair)(TAVO_SESSION session, const char *fpr);
    TAVO_STATUS (*import_keydata)(TAVO_SESSION session, const char *keydata, size_t size,
                                  identity_list **private_idents, stringlist_t **imported_keys,
                                  uint64_t *changed_key_index);
    TAVO_STATUS (*export_keydata)(TAVO_SESSION session, const char *fpr, char **keydata,
                                  size_t *size, bool secret);
    TAVO_STATUS (*find_keys)(TAVO_SESSION session, const char *pattern, stringlist_t **keylist);
    TAVO_STATUS (*find_private_keys)(TAVO_SESSION session, const char *pattern,
                                     stringlist_t **keylist);
    TAVO_STATUS (*renew_key)(TAVO_SESSION session, const char *fpr, const timestamp *expiration);
    TAVO_STATUS (*revoke_key)(TAVO_SESSION session, const char *fpr, const char *reason);
    TAVO_STATUS (*key_expired)(TAVO_SESSION session, const char *fpr, time_t when, bool *expired);
    TAVO_STATUS (*key_revoked)(TAVO_SESSION session, const char *fpr, bool *revoked);
    TAVO_STATUS (*get_key_rating)(TAVO_SESSION session, const char *fpr,
                                  TAVO_comm_type *comm_type);
    TAVO_STATUS (*contains_priv_key)(TAVO_SESSION session, const char *fpr, bool *has_private);
};

// The backend's exports: from the process when it has loaded the backend already, else, when
// may_load, from libtavo_pgp_backend.so beside this library, loaded now and kept for the life
// of the process. NULL when the backend cannot be found or lacks one of the exports; a failed
// search is tried again at the next call.
const Backend *find_backend(bool may_load);

// Where find_backend loads the backend from while it has not loaded it yet (NULL: beside the
// engine).
void set_backend_path(const char *path);

// Attaches the backend to a new session: pgp_init_ with the session record's layout and the
// per-user directory. Its status; on success release() detaches again.
TAVO_STATUS attach_backend(TAVO_SESSION session, const Backend &backend);

} // namespace tavo_engine
