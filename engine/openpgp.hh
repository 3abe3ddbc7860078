// The engine's key and message operations in OpenPGP mode, carried out by the backend's exports.
// Each runs after its operation's preamble (call log, forced and in-band statuses) and argument
// checks. A passphrase status (0xa00, 0xa01, 0xa02) comes back with no output written and the
// in/out records unchanged, so that the caller can configure a passphrase and call again.
#pragma once

#include "backend.hh"

namespace tavo_engine::openpgp {

// The identity's own key while it is fit for use, else the first fit key among the secret keys
// stored for its address, else a new one; then the same visible changes as outside OpenPGP mode.
TAVO_STATUS myself(TAVO_SESSION session, const Backend &b, Tavo_identity *ident);
// Another person's identity with the first key for its address whose rating allows encryption,
// and that rating as comm_type. Own identities stay as myself() left them.
TAVO_STATUS update_identity(TAVO_SESSION session, const Backend &b, Tavo_identity *ident);
TAVO_STATUS generate_keypair(TAVO_SESSION session, const Backend &b, Tavo_identity *ident);
// Null out pointers are not asked of the backend.
TAVO_STATUS import_keys(TAVO_SESSION session, const Backend &b, const char *key_data, size_t size,
                        identity_list **private_idents, stringlist_t **imported_fprs,
                        uint64_t *changed_key_index);
TAVO_STATUS export_key(TAVO_SESSION session, const Backend &b, const char *fpr, char **key_data,
                       size_t *size, bool secret);
TAVO_STATUS find_keys(TAVO_SESSION session, const Backend &b, const char *pattern,
                      stringlist_t **keylist);
// OK when the configured passphrase lets the key sign.
TAVO_STATUS probe_encrypt(TAVO_SESSION session, const Backend &b, const char *fpr);

// An inline OpenPGP body, encrypted to the sender's own key (which signs) and every recipient's,
// or 0x400 and no *dst: for format 0, for a message without recipients and when the sender or
// any recipient has no usable key, so that nothing goes out partly in clear.
TAVO_STATUS encrypt_message(TAVO_SESSION session, const Backend &b, message *src,
                            stringlist_t *extra, message **dst, TAVO_enc_format enc_format);
// The plaintext of an armored OpenPGP body; a message without one is unencrypted (0x400). A good
// signature verifies the message only when a user ID of the signing key holds the From address;
// any other good signature counts as one by an unknown key (0x402, unreliable).
TAVO_STATUS decrypt_message(TAVO_SESSION session, const Backend &b, message *src, message **dst,
                            stringlist_t **keylist, TAVO_rating *rating);

} // namespace tavo_engine::openpgp
