/* tavo_engine_testing.h: test controls of the engine stand-in.
 *
 * OpenPGP mode: a session made while the mode is on (the default; TAVO_ENGINE_OPENPGP=0 at first
 * use, or tavo_test_set_openpgp(0), turns it off for the sessions made afterwards) is attached
 * to the OpenPGP backend at init (pgp_init_ with the record's layout and per_user_directory();
 * the backend keeps "keys.db" there) and detached by release
 * (pgp_release). The backend's exports are found by name: in the process when it has loaded
 * libtavo_pgp_backend.so already, else in that library beside libTavoEngine, which init loads
 * then; when it cannot, init fails with TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB, as it fails with
 * pgp_init_'s status, leaving *session unchanged. Such a session hands its key and message
 * operations to the backend: generate_keypair, myself (the stored own key while it has secret
 * material and is neither expired nor revoked, else the first such key found for the address,
 * else a new one), update_identity (the first key found for the address whose rating allows
 * encryption, the rating as comm_type; own identities stay as myself left them), import_key,
 * import_key_with_fpr_return, export_key, export_secret_key, delete_keypair, find_keys,
 * get_key_rating, key_expired, renew_key, revoke_key, probe_encrypt (a detached signature),
 * encrypt_message and decrypt_message. encrypt_message encrypts longmsg, signed by the sender's
 * own key, to that key, the keys of to, cc and bcc as update_identity finds them and the extra
 * keys; *dst is a copy of src with the armored text as longmsg and enc_format inline, for
 * formats 1 and 3. Format 0, a message without recipients, and a sender or any recipient
 * without a usable key give TAVO_UNENCRYPTED and *dst NULL; other formats, attachments and a
 * formatted body give TAVO_ILLEGAL_VALUE. The subject stays in clear. decrypt_message decrypts
 * an armored PGP MESSAGE in longmsg: the backend's status and key list, *dst a copy of src with
 * the plaintext as longmsg, the rating reliable for TAVO_DECRYPTED_AND_VERIFIED, unreliable for
 * TAVO_DECRYPTED (a good signature whose key has no user ID with the From address gives
 * TAVO_DECRYPTED too; the key list stays the backend's, signer first), b0rken for a bad or revoked signature, cannot_decrypt (no *dst) for
 * TAVO_DECRYPT_NO_KEY; a plaintext holding a NUL octet gives TAVO_DECRYPT_WRONG_FORMAT. Without
 * such a body: TAVO_UNENCRYPTED, *dst NULL, rating unencrypted. Passphrases are the backend's
 * business: the gate below is off, and passphrase statuses come back with no output written
 * and the records unchanged. Everything else, and every session made with the mode off, behaves as
 * described below. Outside OpenPGP mode the stand-in calls no backend function but pgp_init_
 * and pgp_release, through tavo_test_attach_backend.
 *
 * Tests reach these directly (C, C++, ctypes in the same process) or, where only environment
 * and input can be set (tests over HTTP), through environment variables read at first use and
 * through in-band "status:<n>" texts. All functions are thread-safe.
 *
 * Environment variables:
 *   TAVO_HOME                per_user_directory(); created with mode 0700 if missing.
 *                            Unset: $HOME/.tavo.
 *   TAVO_HOME_NULL=1         per_user_directory() returns NULL.
 *   TAVO_ENGINE_MACHINE_DIR  per_machine_directory() (unset: NULL).
 *   TAVO_ENGINE_TRACE=file   each call-log line is also appended to file and flushed.
 *   TAVO_ENGINE_INIT_STATUS=n   init() fails with status n (writing nothing).
 *   TAVO_ENGINE_PASSPHRASE=text every key is gated by this passphrase (see below).
 *   TAVO_ENGINE_BINARY_PATH  get_binary_path(): a text to return, "null" (OK with NULL path)
 *                            or "status:<n>" (returns n). Unset: OK and a fixed text.
 *   TAVO_ENGINE_OPENPGP=0    echo mode (OpenPGP mode off) for the sessions made from then on;
 *                            unset or any other value: OpenPGP mode (see above).
 * tavo_test_reset() forgets what was read, so the variables are read again at the next use.
 *
 * In-band status: when the first text argument of an operation begins with "status:", the
 * operation returns the number after it at once and writes no output. The first text argument
 * is the first `const char *` parameter (key data, MIME text and codec input included); for
 * operations without one, the address of the first identity parameter; for message
 * operations, the shortmsg of the first message parameter. Forced statuses are checked first.
 *
 * Call log: one line per call of an engine function other than the record constructors, list
 * functions and free functions, in the form
 *     <session id> <function>[ <name>=<value>]...\n
 * Session id 0 stands for "no session". Text values are written as they are, with '\\', '\n',
 * '\r' and ' ' escaped as "\\\\", "\\n", "\\r" and "\\s"; a NULL text is written as (null).
 * Identities are written as their address, messages as their shortmsg. A failed init is logged
 * as "0 init status=<n>". The engine's own steps appear as lines too: "callback:messageToSend",
 * "callback:notifyHandshake", "callback:inject_sync_event" and "callback:ensure_passphrase"
 * (with the callback's status or result), "sync_event kind=<timeout|handshake|passphrase>" for
 * each event the protocol handles, and "do_sync_protocol_ended". Passphrases appear in the
 * clear: this is test equipment.
 *
 * Passphrase gate: a key whose fpr has a gate passphrase (tavo_test_set_key_passphrase, or
 * every key when TAVO_ENGINE_PASSPHRASE is set) makes the gated operations that use it answer
 * TAVO_PASSPHRASE_REQUIRED when the session has no passphrase configured (NULL or "") and
 * TAVO_WRONG_PASSPHRASE when it differs, writing no output. Gated operations and the key each
 * uses: decrypt_message (src->recv_by, else the first of src->to), encrypt_message,
 * encrypt_message_and_add_priv_key and encrypt_message_for_self (src->from), export_secret_key,
 * revoke_key, renew_key and probe_encrypt (fpr), key_reset_identity (fpr, else the identity's),
 * key_reset_user (fpr, else the keys of the user's identities), key_reset_all_own_keys (the key
 * of every own identity; with TAVO_ENGINE_PASSPHRASE also when there is none). An identity's
 * key is its fpr, or, without one, the fpr myself() would give its address. probe_encrypt
 * answers OK when the key is not gated or the configured passphrase matches.
 * generate_keypair answers TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED when passphrases for new keys
 * are enabled, ident->flags < 0x400 and no passphrase for new keys is configured.
 * config_passphrase(session, "reject") returns TAVO_ILLEGAL_VALUE and changes nothing.
 *
 * Keys: the stand-in's keys are text blocks, as export_key writes them and import_key reads
 * them (several blocks may follow one another; a block without fpr counts as malformed):
 *     -----BEGIN TAVO TEST KEY-----
 *     fpr: <fingerprint>
 *     address: <address>
 *     secret: yes|no
 *     -----END TAVO TEST KEY-----
 * myself() gives an identity without fpr a 40-hex-digit fpr derived from its address;
 * generate_keypair and the key resets give new ones.
 */
#ifndef TAVO_ENGINE_TESTING_H
#define TAVO_ENGINE_TESTING_H

#include "tavo_engine.h"

/* The library is built with hidden visibility; what is declared here is its interface. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of synchronisation event the stand-in knows. */
typedef enum {
    TAVO_TEST_EVENT_TIMEOUT = 0,   /* freed without effect */
    TAVO_TEST_EVENT_HANDSHAKE = 1, /* calls notifyHandshake(own copy or NULL, partner or NULL, signal) */
    TAVO_TEST_EVENT_PASSPHRASE = 2 /* calls messageToSend(NULL) on the loop's thread */
} tavo_test_event_kind;

/* How encrypt_message and friends fill *dst (set per function name, or "*" for all). */
typedef enum {
    TAVO_TEST_DST_NEW = 0,  /* a new message (default) */
    TAVO_TEST_DST_NULL = 1, /* *dst = NULL, status still OK */
    TAVO_TEST_DST_SRC = 2,  /* *dst = src (encrypt functions only; never use it over HTTP) */
    TAVO_TEST_DST_UNENCRYPTED = 3 /* *dst = NULL and TAVO_UNENCRYPTED, as for a message that is
                                   * not encrypted; decrypt_message also gives *keylist NULL
                                   * (freeing the old list) and TAVO_rating_unencrypted */
} tavo_test_dst_mode;

/* Clears the call log, the identity and key stores and every test control (forced statuses,
 * key passphrases, allocation failure, dst modes, ensure_passphrase use, directory override,
 * sync threshold) and forgets the environment values read so far. Sessions stay alive and live
 * counters keep counting. */
void tavo_test_reset(void);

/* The call log so far, as one malloc'd text (release with free); "" when empty. NULL only when
 * out of memory. */
char *tavo_test_call_log(void);

/* The small id (1, 2, ...) of session as it appears in the call log; 0 for NULL. */
unsigned int tavo_test_session_id(TAVO_SESSION session);
/* The live session whose id is `id` (as in the call log), or NULL: so that a test can reach a
 * session that the code under test created. */
TAVO_SESSION tavo_test_session(unsigned int id);

/* The next `count` calls of operation `fn` ("*": any operation returning TAVO_STATUS except
 * init, which must be named) return `status` at once, writing no output. count -1: until
 * reset; count 0 removes the entry for fn. An entry for fn is used before one for "*". */
void tavo_test_force_status(const char *fn, TAVO_STATUS status, int count);

/* Gates the key fpr by passphrase; NULL passphrase removes the gate. */
void tavo_test_set_key_passphrase(const char *fpr, const char *passphrase);

/* Non-zero: before answering TAVO_PASSPHRASE_REQUIRED or TAVO_WRONG_PASSPHRASE, a gated
 * operation calls the session's ensure_passphrase(session, fpr) once and checks again. */
void tavo_test_use_ensure_passphrase(int enable);

/* Hands a new outgoing message to the session's messageToSend (which then owns it), as
 * key_reset_all_own_keys, send_ping and leave_device_group do. Returns the callback's status,
 * TAVO_SEND_FUNCTION_NOT_REGISTERED without a callback, or TAVO_OUT_OF_MEMORY. */
TAVO_STATUS tavo_test_emit_message(TAVO_SESSION session);

/* Makes an event of `kind` (with `signal` for handshakes) and gives it to the session's
 * inject_sync_event callback; a refused event is freed. Returns OK when it was taken,
 * TAVO_SYNC_NO_INJECT_CALLBACK without a callback, TAVO_SYNC_CANNOT_START when refused. */
TAVO_STATUS tavo_test_inject_event(TAVO_SESSION session, tavo_test_event_kind kind,
                                   sync_handshake_signal signal);

/* A new event, owned by the caller (free_Sync_event or hand it to the engine); NULL only when
 * out of memory. */
SYNC_EVENT tavo_test_new_event(tavo_test_event_kind kind, sync_handshake_signal signal);
/* The kind of event, or -1 for NULL. */
int tavo_test_event_kind_of(SYNC_EVENT event);

/* The threshold (seconds) do_sync_protocol passes to retrieve; default 1. */
void tavo_test_set_sync_threshold(unsigned int seconds);

/* Overrides per_user_directory(): a path (created if missing) or NULL (returns NULL) until
 * reset. */
void tavo_test_set_per_user_directory(const char *path);

/* After n more successful allocations, constructors, *_dup and output-building operations fail
 * (NULL or TAVO_OUT_OF_MEMORY) until reset; n < 0 turns it off. */
void tavo_test_fail_alloc_after(long n);

/* Live counts of the engine's records: "sessions", "messages", "identities", "list_nodes"
 * (nodes of every list type) or "events". -1 for an unknown kind. */
long tavo_test_live(const char *kind);

/* Sets how `fn` ("encrypt_message", "encrypt_message_and_add_priv_key",
 * "encrypt_message_for_self", "decrypt_message" or "*") fills *dst. */
void tavo_test_set_dst_mode(const char *fn, tavo_test_dst_mode mode);

/* Attaches the OpenPGP backend to session without OpenPGP mode: looks up pgp_init_ in the
 * process and calls it with the session record's layout. Returns its status (OK when the session
 * is attached already), or TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB when the backend is not loaded.
 * release() detaches it again. */
TAVO_STATUS tavo_test_attach_backend(TAVO_SESSION session);

/* OpenPGP mode for the sessions made from now on: 1 on, 0 off, -1 as TAVO_ENGINE_OPENPGP says
 * (on unless it is "0"; the default, restored by tavo_test_reset). Sessions keep the mode they
 * were made in. */
void tavo_test_set_openpgp(int mode);

/* Where OpenPGP mode loads the backend from while the process has not loaded it (a path to the
 * library; NULL: libtavo_pgp_backend.so beside libTavoEngine, the default). Not undone by
 * tavo_test_reset. */
void tavo_test_set_backend_path(const char *path);

#ifdef __cplusplus
} /* extern "C" */
#endif

#pragma GCC visibility pop

#endif /* TAVO_ENGINE_TESTING_H */
