/* tavo_engine.h: the surface of libTavoEngine, the project's stand-in for the privacy engine.
 *
 * The real engine is not available here; this library offers the records, enumerations,
 * callback types and functions that the JSON server, the Python binding and the OpenPGP backend
 * use, with the exact C types and record layouts they are built against. It keeps a little
 * shared state (identities, keys, sessions) and answers deterministically; test controls live
 * in tavo_engine_testing.h.
 *
 * Memory: every record, list node, text and buffer handed out is allocated with malloc and may
 * be released with free; the free_* functions release whole records and accept NULL.
 * Constructors and *_dup return NULL only when out of memory (and *_dup(NULL) returns NULL).
 *
 * Threads: all functions are thread-safe. One mutex guards the shared state; callbacks are
 * called without it held, so they may call back into the engine. A session is meant to be used
 * by one thread at a time.
 */
#ifndef TAVO_ENGINE_H
#define TAVO_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* The library is built with hidden visibility; what is declared here is its interface. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#define TAVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------------
 * Enumerations. Each is a distinct type; the __MIN/__MAX sentinels keep it 4 bytes wide with
 * underlying type int and let any 32-bit value travel through it unchecked.
 * ------------------------------------------------------------------------------------------- */

typedef enum {
    TAVO_STATUS__MIN = INT32_MIN,

    TAVO_VERSION_MISMATCH = -9,
    TAVO_UNBOUND_ENVIRONMENT_VARIABLE = -8,
    TAVO_PATH_SYNTAX_ERROR = -7,
    TAVO_RECORD_NOT_FOUND = -6,
    TAVO_CANNOT_CREATE_TEMP_FILE = -5,
    TAVO_ILLEGAL_VALUE = -4,
    TAVO_BUFFER_TOO_SMALL = -3,
    TAVO_OUT_OF_MEMORY = -2,
    TAVO_UNKNOWN_ERROR = -1,
    TAVO_STATUS_OK = 0,

    TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB = 0x110,
    TAVO_INIT_CRYPTO_LIB_INIT_FAILED = 0x111,
    TAVO_INIT_NO_CRYPTO_HOME = 0x112,
    TAVO_INIT_CANNOT_DETERMINE_CRYPTO_VERSION = 0x114,
    TAVO_INIT_UNSUPPORTED_CRYPTO_VERSION = 0x115,
    TAVO_INIT_CANNOT_CONFIG_CRYPTO_AGENT = 0x116,
    TAVO_INIT_SQLITE3_WITHOUT_MUTEX = 0x120,
    TAVO_INIT_CANNOT_OPEN_DB = 0x121,
    TAVO_INIT_CANNOT_OPEN_SYSTEM_DB = 0x122,
    TAVO_INIT_DB_DOWNGRADE_VIOLATION = 0x123,
    TAVO_UNKNOWN_DB_ERROR = 0x1ff,

    TAVO_KEY_NOT_FOUND = 0x201,
    TAVO_KEY_HAS_AMBIG_NAME = 0x202,
    TAVO_GET_KEY_FAILED = 0x203,
    TAVO_CANNOT_EXPORT_KEY = 0x204,
    TAVO_CANNOT_EDIT_KEY = 0x205,
    TAVO_KEY_UNSUITABLE = 0x206,
    TAVO_MALFORMED_KEY_RESET_MSG = 0x210,
    TAVO_KEY_NOT_RESET = 0x211,
    TAVO_CANNOT_DELETE_KEY = 0x212,
    TAVO_KEY_IMPORTED = 0x220,
    TAVO_NO_KEY_IMPORTED = 0x221,
    TAVO_KEY_IMPORT_STATUS_UNKNOWN = 0x222,
    TAVO_SOME_KEYS_IMPORTED = 0x223,

    TAVO_CANNOT_FIND_IDENTITY = 0x301,
    TAVO_CANNOT_SET_PERSON = 0x381,
    TAVO_CANNOT_SET_PGP_KEYPAIR = 0x382,
    TAVO_CANNOT_SET_IDENTITY = 0x383,
    TAVO_CANNOT_SET_TRUST = 0x384,
    TAVO_KEY_BLACKLISTED = 0x385,
    TAVO_CANNOT_FIND_PERSON = 0x386,
    TAVO_CANNOT_SET_TAVO_PROTOCOL_VERSION = 0x387,
    TAVO_CANNOT_FIND_ALIAS = 0x391,
    TAVO_CANNOT_SET_ALIAS = 0x392,
    TAVO_NO_OWN_USERID_FOUND = 0x393,

    TAVO_UNENCRYPTED = 0x400,
    TAVO_VERIFIED = 0x401,
    TAVO_DECRYPTED = 0x402,
    TAVO_DECRYPTED_AND_VERIFIED = 0x403,
    TAVO_DECRYPT_WRONG_FORMAT = 0x404,
    TAVO_DECRYPT_NO_KEY = 0x405,
    TAVO_DECRYPT_SIGNATURE_DOES_NOT_MATCH = 0x406,
    TAVO_VERIFY_NO_KEY = 0x407,
    TAVO_VERIFIED_AND_TRUSTED = 0x408,
    TAVO_CANNOT_REENCRYPT = 0x409,
    TAVO_VERIFY_SIGNER_KEY_REVOKED = 0x40a,
    TAVO_CANNOT_DECRYPT_UNKNOWN = 0x4ff,

    TAVO_TRUSTWORD_NOT_FOUND = 0x501,
    TAVO_TRUSTWORDS_FPR_WRONG_LENGTH = 0x502,
    TAVO_TRUSTWORDS_DUPLICATE_FPR = 0x503,

    TAVO_CANNOT_CREATE_KEY = 0x601,
    TAVO_CANNOT_SEND_KEY = 0x602,

    TAVO_PHRASE_NOT_FOUND = 0x701,

    TAVO_SEND_FUNCTION_NOT_REGISTERED = 0x801,
    TAVO_CONTRAINTS_VIOLATED = 0x802,
    TAVO_CANNOT_ENCODE = 0x803,

    TAVO_SYNC_NO_NOTIFY_CALLBACK = 0x901,
    TAVO_SYNC_ILLEGAL_MESSAGE = 0x902,
    TAVO_SYNC_NO_INJECT_CALLBACK = 0x903,
    TAVO_SYNC_NO_CHANNEL = 0x904,
    TAVO_SYNC_CANNOT_ENCRYPT = 0x905,
    TAVO_SYNC_NO_MESSAGE_SEND_CALLBACK = 0x906,
    TAVO_SYNC_CANNOT_START = 0x907,
    TAVO_CANNOT_INCREASE_SEQUENCE = 0x971,

    TAVO_STATEMACHINE_ERROR = 0x980,
    TAVO_NO_TRUST = 0x981,
    TAVO_STATEMACHINE_INVALID_STATE = 0x982,
    TAVO_STATEMACHINE_INVALID_EVENT = 0x983,
    TAVO_STATEMACHINE_INVALID_CONDITION = 0x984,
    TAVO_STATEMACHINE_INVALID_ACTION = 0x985,
    TAVO_STATEMACHINE_INHIBITED_EVENT = 0x986,
    TAVO_STATEMACHINE_CANNOT_SEND = 0x987,

    TAVO_PASSPHRASE_REQUIRED = 0xa00,
    TAVO_WRONG_PASSPHRASE = 0xa01,
    TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED = 0xa02,

    TAVO_CANNOT_CREATE_GROUP = 0xb00,
    TAVO_CANNOT_FIND_GROUP_ENTRY = 0xb01,
    TAVO_GROUP_EXISTS = 0xb02,
    TAVO_GROUP_NOT_FOUND = 0xb03,
    TAVO_CANNOT_ENABLE_GROUP = 0xb04,
    TAVO_CANNOT_DISABLE_GROUP = 0xb05,
    TAVO_CANNOT_ADD_GROUP_MEMBER = 0xb06,
    TAVO_CANNOT_DEACTIVATE_GROUP_MEMBER = 0xb07,
    TAVO_NO_MEMBERSHIP_STATUS_FOUND = 0xb08,
    TAVO_CANNOT_LEAVE_GROUP = 0xb09,
    TAVO_CANNOT_JOIN_GROUP = 0xb0a,
    TAVO_CANNOT_RETRIEVE_MEMBERSHIP_INFO = 0xb0b,

    TAVO_DISTRIBUTION_ILLEGAL_MESSAGE = 0x1002,
    TAVO_STORAGE_ILLEGAL_MESSAGE = 0x1102,
    TAVO_TAVOMESSAGE_ILLEGAL_MESSAGE = 0x1202,

    TAVO_TRANSPORT_CANNOT_INIT = 0x2000,
    TAVO_TRANSPORT_CANNOT_INIT_SEND = 0x2001,
    TAVO_TRANSPORT_CANNOT_INIT_RECV = 0x2002,
    TAVO_TRANSPORT_DOWN = 0x2003,
    TAVO_TRANSPORT_ERROR = 0x20ff,

    TAVO_COMMIT_FAILED = 0xff01,
    TAVO_MESSAGE_CONSUME = 0xff02,
    TAVO_MESSAGE_IGNORE = 0xff03,
    TAVO_CANNOT_CONFIG = 0xff04,

    TAVO_STATUS__MAX = INT32_MAX
} TAVO_STATUS;

typedef enum {
    TAVO_rating__MIN = INT32_MIN,
    TAVO_rating_under_attack = -3,
    TAVO_rating_b0rken = -2,
    TAVO_rating_mistrust = -1,
    TAVO_rating_undefined = 0,
    TAVO_rating_cannot_decrypt = 1,
    TAVO_rating_have_no_key = 2,
    TAVO_rating_unencrypted = 3,
    TAVO_rating_unreliable = 4,
    TAVO_rating_reliable = 6,
    TAVO_rating_trusted = 7,
    TAVO_rating_trusted_and_anonymized = 8,
    TAVO_rating_fully_anonymous = 9,
    TAVO_rating__MAX = INT32_MAX
} TAVO_rating;

typedef enum {
    TAVO_color__MIN = INT32_MIN,
    TAVO_color_red = -1,
    TAVO_color_no_color = 0,
    TAVO_color_yellow = 1,
    TAVO_color_green = 2,
    TAVO_color__MAX = INT32_MAX
} TAVO_color;

/* A type counts as "not Tavo" when (ct | 0x80) < 0xff. */
typedef enum {
    TAVO_comm_type__MIN = INT32_MIN,
    TAVO_ct_unknown = 0,
    TAVO_ct_no_encryption = 1,
    TAVO_ct_no_encrypted_channel = 2,
    TAVO_ct_key_not_found = 3,
    TAVO_ct_key_expired = 4,
    TAVO_ct_key_revoked = 5,
    TAVO_ct_key_b0rken = 6,
    TAVO_ct_key_expired_but_confirmed = 7,
    TAVO_ct_my_key_not_included = 9,
    TAVO_ct_security_by_obscurity = 10,
    TAVO_ct_b0rken_crypto = 11,
    TAVO_ct_key_too_short = 12,
    TAVO_ct_compromised = 14,
    TAVO_ct_mistrusted = 15,
    TAVO_ct_unconfirmed_encryption = 16,
    TAVO_ct_OpenPGP_weak_unconfirmed = 17,
    TAVO_ct_to_be_checked = 32,
    TAVO_ct_SMIME_unconfirmed = 33,
    TAVO_ct_CMS_unconfirmed = 34,
    TAVO_ct_strong_but_unconfirmed = 48,
    TAVO_ct_OpenPGP_unconfirmed = 56,
    TAVO_ct_OTR_unconfirmed = 58,
    TAVO_ct_unconfirmed_enc_anon = 64,
    TAVO_ct_Tavo_unconfirmed = 127,
    TAVO_ct_confirmed = 128,
    TAVO_ct_confirmed_encryption = 144,
    TAVO_ct_OpenPGP_weak = 145,
    TAVO_ct_to_be_checked_confirmed = 160,
    TAVO_ct_SMIME = 161,
    TAVO_ct_CMS = 162,
    TAVO_ct_strong_encryption = 176,
    TAVO_ct_OpenPGP = 184,
    TAVO_ct_OTR = 186,
    TAVO_ct_confirmed_enc_anon = 192,
    TAVO_ct_Tavo = 255,
    TAVO_comm_type__MAX = INT32_MAX
} TAVO_comm_type;

typedef enum {
    TAVO_enc_format__MIN = INT32_MIN,
    TAVO_enc_none = 0,
    TAVO_enc_inline = 1,
    TAVO_enc_S_MIME = 2,
    TAVO_enc_PGP_MIME = 3,
    TAVO_enc_Tavo = 4, /* the engine's own format */
    TAVO_enc_format__MAX = INT32_MAX
} TAVO_enc_format;

typedef enum {
    TAVO_msg_direction__MIN = INT32_MIN,
    TAVO_dir_incoming = 0,
    TAVO_dir_outgoing = 1,
    TAVO_msg_direction__MAX = INT32_MAX
} TAVO_msg_direction;

typedef enum {
    TAVO_CIPHER_SUITE__MIN = INT32_MIN,
    TAVO_CIPHER_SUITE_DEFAULT = 0,
    TAVO_CIPHER_SUITE_CV25519 = 1,
    TAVO_CIPHER_SUITE_P256 = 2,
    TAVO_CIPHER_SUITE_P384 = 3,
    TAVO_CIPHER_SUITE_P521 = 4,
    TAVO_CIPHER_SUITE_RSA2K = 5,
    TAVO_CIPHER_SUITE_RSA3K = 6,
    TAVO_CIPHER_SUITE_RSA4K = 7,
    TAVO_CIPHER_SUITE_RSA8K = 8,
    TAVO_CIPHER_SUITE__MAX = INT32_MAX
} TAVO_CIPHER_SUITE;

/* Values of Tavo_identity.flags (whose field type is identity_flags_t). */
typedef enum {
    identity_flags__MIN = INT32_MIN,
    TAVO_idf_not_for_sync = 0x1,
    TAVO_idf_list = 0x2,
    TAVO_idf_devicegroup = 0x100,
    identity_flags__MAX = INT32_MAX
} identity_flags;

typedef unsigned int identity_flags_t;

/* 126 and 127 are the adapter's own start and stop signals; there is no 4. */
typedef enum {
    sync_handshake_signal__MIN = INT32_MIN,
    SYNC_NOTIFY_UNDEFINED = 0,
    SYNC_NOTIFY_INIT_ADD_OUR_DEVICE = 1,
    SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE = 2,
    SYNC_NOTIFY_INIT_FORM_GROUP = 3,
    SYNC_NOTIFY_TIMEOUT = 5,
    SYNC_NOTIFY_ACCEPTED_DEVICE_ADDED = 6,
    SYNC_NOTIFY_ACCEPTED_GROUP_CREATED = 7,
    SYNC_NOTIFY_ACCEPTED_DEVICE_ACCEPTED = 8,
    SYNC_NOTIFY_START = 126,
    SYNC_NOTIFY_STOP = 127,
    SYNC_NOTIFY_SOLE = 254,
    SYNC_NOTIFY_IN_GROUP = 255,
    sync_handshake_signal__MAX = INT32_MAX
} sync_handshake_signal;

typedef enum {
    sync_handshake_result__MIN = INT32_MIN,
    SYNC_HANDSHAKE_CANCEL = -1,
    SYNC_HANDSHAKE_ACCEPTED = 0,
    SYNC_HANDSHAKE_REJECTED = 1,
    sync_handshake_result__MAX = INT32_MAX
} sync_handshake_result;

typedef enum {
    TAVO_cryptotech__MIN = INT32_MIN,
    TAVO_crypt_none = 0,
    TAVO_crypt_OpenPGP = 1,
    TAVO_cryptotech__MAX = INT32_MAX
} TAVO_cryptotech;

typedef enum {
    content_disposition_type__MIN = INT32_MIN,
    TAVO_disp_attachment = 0,
    TAVO_disp_inline = 1,
    content_disposition_type__MAX = INT32_MAX
} content_disposition_type;

/* Encryption flags (unsigned int): 1 forces encryption. Decryption flags are in/out. */
#define TAVO_encrypt_flag_force_encryption 0x1u

/* The user id the engine gives own identities. */
#define TAVO_OWN_USERID "Tavo_own_userId"

/* Checked by the backend at attachment. */
#define TAVO_INTERFACE_MAGIC 0xdeadbeefu

/* ---------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------- */

/* Broken-down UTC time; carries tm_gmtoff. */
typedef struct tm timestamp;

/* The engine's session record. Callers treat it as opaque; its layout is fixed because the
 * OpenPGP backend reads and writes the fields from offset 8 on. */
struct _TavoSession {
    void *engine_private;        /* the engine's own per-session state */
    void *cookie;                /* NULL at init; written only by the backend */
    char *curr_passphrase;       /* malloc'd copy from config_passphrase; NULL or "" = none */
    bool new_key_pass_enable;    /* config_passphrase_for_new_keys */
    char *generation_passphrase; /* config_passphrase_for_new_keys */
    TAVO_CIPHER_SUITE cipher_suite;
};
typedef struct _TavoSession *TAVO_SESSION;

typedef struct Sync_event *SYNC_EVENT;

typedef struct _Tavo_identity {
    char *address;
    char *fpr;      /* malloc'd */
    char *user_id;  /* own identities: TAVO_OWN_USERID */
    char *username;
    TAVO_comm_type comm_type;
    char lang[3];   /* two letters and NUL; all zero when unset */
    bool me;
    unsigned int major_ver;
    unsigned int minor_ver;
    TAVO_enc_format enc_format;
    identity_flags_t flags;
} Tavo_identity;

/* List conventions: a node whose item is NULL is an "empty head" and exists only as the first
 * node of an otherwise empty list. free_*list frees from the given node to the end, items too. */
typedef struct _stringlist_t {
    char *value;
    struct _stringlist_t *next;
} stringlist_t;

typedef struct _identity_list {
    Tavo_identity *ident;
    struct _identity_list *next;
} identity_list;

typedef struct _stringpair_t {
    char *key;   /* may be NULL */
    char *value; /* may be NULL */
} stringpair_t;

typedef struct _stringpair_list_t {
    stringpair_t *value;
    struct _stringpair_list_t *next;
} stringpair_list_t;

typedef struct _bloblist_t {
    char *value; /* data, size bytes, freed with free */
    size_t size;
    char *mime_type;
    char *filename;
    content_disposition_type disposition; /* untouched by callers */
    void (*release_value)(char *);         /* always NULL in this engine */
    struct _bloblist_t *next;
} bloblist_t;

struct _message;

/* Nodes are owned by the message holding the list; the messages they point to are not. */
typedef struct _message_ref_list {
    struct _message *msg_ref;
    struct _message_ref_list *next;
} message_ref_list;

typedef struct _message {
    TAVO_msg_direction dir;
    char *id;
    char *shortmsg;
    char *longmsg;
    char *longmsg_formatted;
    bloblist_t *attachments;
    const char *rawmsg_ref;            /* borrowed, never freed */
    size_t rawmsg_size;
    timestamp *sent;
    timestamp *recv;
    Tavo_identity *from;
    identity_list *to;
    Tavo_identity *recv_by;
    identity_list *cc;
    identity_list *bcc;
    identity_list *reply_to;
    stringlist_t *in_reply_to;
    struct _message *refering_msg_ref; /* borrowed, never freed */
    stringlist_t *references;
    message_ref_list *refered_by;      /* nodes owned, messages borrowed */
    stringlist_t *keywords;
    char *comments;
    stringpair_list_t *opt_fields;
    TAVO_enc_format enc_format;
    TAVO_rating rating;
    char *_sender_fpr;
} message;

/* Group records: read by record dumps; no constructors (callers may fill them with calloc). */
typedef struct _Tavo_member {
    Tavo_identity *ident;
    bool joined;
} Tavo_member;

typedef struct _member_list {
    Tavo_member *member;
    struct _member_list *next;
} member_list;

typedef struct _Tavo_group {
    Tavo_identity *group_identity;
    Tavo_identity *manager;
    bool active;
    member_list *members;
} Tavo_group;

/* Layout checks (LP64). The backend is handed these numbers and refuses other values. */
TAVO_STATIC_ASSERT(sizeof(struct _TavoSession) == 48, "session record is 48 bytes");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, engine_private) == 0, "session: engine_private");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, cookie) == 8, "session: cookie");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, curr_passphrase) == 16, "session: passphrase");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, new_key_pass_enable) == 24,
                   "session: new_key_pass_enable");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, generation_passphrase) == 32,
                   "session: generation_passphrase");
TAVO_STATIC_ASSERT(offsetof(struct _TavoSession, cipher_suite) == 40, "session: cipher_suite");
TAVO_STATIC_ASSERT(sizeof(TAVO_STATUS) == 4, "TAVO_STATUS is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(TAVO_comm_type) == 4, "TAVO_comm_type is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(TAVO_enc_format) == 4, "TAVO_enc_format is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(TAVO_CIPHER_SUITE) == 4, "TAVO_CIPHER_SUITE is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(TAVO_rating) == 4, "TAVO_rating is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(sync_handshake_signal) == 4, "sync_handshake_signal is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(identity_flags_t) == 4, "identity_flags_t is 4 bytes");
TAVO_STATIC_ASSERT(sizeof(timestamp) == 56, "timestamp is 56 bytes");
TAVO_STATIC_ASSERT(sizeof(Tavo_identity) == 56, "Tavo_identity is 56 bytes");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, address) == 0, "identity: address");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, fpr) == 8, "identity: fpr");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, user_id) == 16, "identity: user_id");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, username) == 24, "identity: username");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, comm_type) == 32, "identity: comm_type");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, lang) == 36, "identity: lang");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, me) == 39, "identity: me");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, major_ver) == 40, "identity: major_ver");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, minor_ver) == 44, "identity: minor_ver");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, enc_format) == 48, "identity: enc_format");
TAVO_STATIC_ASSERT(offsetof(Tavo_identity, flags) == 52, "identity: flags");
TAVO_STATIC_ASSERT(sizeof(stringlist_t) == 16, "stringlist_t is 16 bytes");
TAVO_STATIC_ASSERT(offsetof(stringlist_t, value) == 0, "stringlist_t: value");
TAVO_STATIC_ASSERT(offsetof(stringlist_t, next) == 8, "stringlist_t: next");
TAVO_STATIC_ASSERT(sizeof(identity_list) == 16, "identity_list is 16 bytes");
TAVO_STATIC_ASSERT(offsetof(identity_list, ident) == 0, "identity_list: ident");
TAVO_STATIC_ASSERT(offsetof(identity_list, next) == 8, "identity_list: next");

/* ---------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------- */

/* msg becomes the callee's. A NULL msg, on the synchronisation thread, asks for a passphrase. */
typedef TAVO_STATUS (*messageToSend_t)(message *msg);

/* Either identity may be NULL; both stay the engine's (the callee copies what it keeps). */
typedef TAVO_STATUS (*notifyHandshake_t)(Tavo_identity *me, Tavo_identity *partner,
                                         sync_handshake_signal signal);

/* 0: ev was taken. Non-zero: not queued, and the engine frees ev itself. */
typedef int (*inject_sync_event_t)(SYNC_EVENT ev, void *management);

/* threshold in seconds. NULL means shut down. The returned event becomes the engine's. */
typedef SYNC_EVENT (*retrieve_next_sync_event_t)(void *management, unsigned int threshold);

/* Asks the caller to configure a passphrase that unlocks fpr on session. */
typedef TAVO_STATUS (*ensure_passphrase_t)(TAVO_SESSION session, const char *fpr);

/* ---------------------------------------------------------------------------------------------
 * Sessions
 * ------------------------------------------------------------------------------------------- */

/* On 0, *session holds a new record (cookie NULL) that keeps the callbacks; release it with
 * release(). On any other status *session is left unchanged. */
TAVO_STATUS init(TAVO_SESSION *session, messageToSend_t messageToSend,
                 inject_sync_event_t inject_sync_event, ensure_passphrase_t ensure_passphrase);
/* NULL is a no-op. Detaches the backend first when attached. */
void release(TAVO_SESSION session);
/* Callers pass management NULL. */
TAVO_STATUS register_sync_callbacks(TAVO_SESSION session, void *management,
                                    notifyHandshake_t notifyHandshake,
                                    retrieve_next_sync_event_t retrieve);
void unregister_sync_callbacks(TAVO_SESSION session);

/* ---------------------------------------------------------------------------------------------
 * Synchronisation
 * ------------------------------------------------------------------------------------------- */

/* Takes events from the registered retrieve callback until it returns NULL; frees each one.
 * Without a retrieve callback: TAVO_SYNC_NO_NOTIFY_CALLBACK at once. */
TAVO_STATUS do_sync_protocol(TAVO_SESSION session);
/* Takes event (NULL: nothing happens, OK). */
TAVO_STATUS do_sync_protocol_step(TAVO_SESSION session, SYNC_EVENT event);
/* NULL only when out of memory. */
SYNC_EVENT new_sync_timeout_event(void);
void free_Sync_event(SYNC_EVENT event);
/* identities may be NULL (all); not kept. */
TAVO_STATUS deliverHandshakeResult(TAVO_SESSION session, sync_handshake_result result,
                                   const identity_list *identities);
TAVO_STATUS leave_device_group(TAVO_SESSION session);
TAVO_STATUS enable_identity_for_sync(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS disable_identity_for_sync(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS disable_all_sync_channels(TAVO_SESSION session);

/* ---------------------------------------------------------------------------------------------
 * Passphrases and configuration
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS config_passphrase(TAVO_SESSION session, const char *passphrase);
TAVO_STATUS probe_encrypt(TAVO_SESSION session, const char *fpr);
TAVO_STATUS config_passphrase_for_new_keys(TAVO_SESSION session, bool enable,
                                           const char *passphrase);
void config_passive_mode(TAVO_SESSION session, bool enable);
void config_unencrypted_subject(TAVO_SESSION session, bool enable);
void config_service_log(TAVO_SESSION session, bool enable);
/* 0..8 are stored; other values give TAVO_CANNOT_CONFIG and change nothing. */
TAVO_STATUS config_cipher_suite(TAVO_SESSION session, TAVO_CIPHER_SUITE suite);

/* ---------------------------------------------------------------------------------------------
 * Records, lists, texts and timestamps
 * ------------------------------------------------------------------------------------------- */

message *new_message(TAVO_msg_direction dir);
void free_message(message *msg);
message *message_dup(const message *src);

/* Copies the four texts (NULL stays NULL); everything else zero. */
Tavo_identity *new_identity(const char *address, const char *fpr, const char *user_id,
                            const char *username);
void free_identity(Tavo_identity *ident);
Tavo_identity *identity_dup(const Tavo_identity *src);

/* The *_add functions: a NULL list gives a new one-node list; a NULL item adds nothing and
 * returns the last node; a head without item is filled; otherwise the item is appended. They
 * return the node that holds the item. identity_list and stringpair_list take their items;
 * stringlist copies. When out of memory they return NULL, change nothing and take nothing. */
identity_list *new_identity_list(Tavo_identity *ident);
identity_list *identity_list_add(identity_list *list, Tavo_identity *ident);
identity_list *identity_list_dup(const identity_list *src);
void free_identity_list(identity_list *list);

stringlist_t *new_stringlist(const char *value);
stringlist_t *stringlist_add(stringlist_t *list, const char *value);
stringlist_t *stringlist_dup(const stringlist_t *src);
void free_stringlist(stringlist_t *list);

stringpair_t *new_stringpair(const char *key, const char *value);
void free_stringpair(stringpair_t *pair);
stringpair_list_t *new_stringpair_list(stringpair_t *pair);
stringpair_list_t *stringpair_list_add(stringpair_list_t *list, stringpair_t *pair);
stringpair_list_t *stringpair_list_dup(const stringpair_list_t *src);
void free_stringpair_list(stringpair_list_t *list);

/* Takes blob (not when it returns NULL); copies both texts. (NULL, 0, NULL, NULL) gives the
 * empty head. */
bloblist_t *new_bloblist(char *blob, size_t size, const char *mime_type, const char *filename);
/* NULL list: a new one-node list. A head without data is filled; otherwise appended. */
bloblist_t *bloblist_add(bloblist_t *list, char *blob, size_t size, const char *mime_type,
                         const char *filename);
void free_bloblist(bloblist_t *list);

/* Copies exactly len bytes and a NUL; src NULL gives len + 1 zero bytes. */
char *new_string(const char *src, size_t len);
void free_string(char *s);
void Tavo_free(void *p);

/* UTC, tm_gmtoff 0; NULL when clock cannot be represented (or out of memory). */
timestamp *new_timestamp(time_t clock);
timestamp *timestamp_dup(const timestamp *src);
void free_timestamp(timestamp *ts);
/* Seconds since 1970 UTC, applying the record's own tm_gmtoff. */
time_t timegm_with_gmtoff(const timestamp *ts);

/* ---------------------------------------------------------------------------------------------
 * Identities and keys
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS update_identity(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS myself(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS get_identity(TAVO_SESSION session, const char *address, const char *user_id,
                         Tavo_identity **ident);
TAVO_STATUS set_identity(TAVO_SESSION session, const Tavo_identity *ident);
TAVO_STATUS set_identity_flags(TAVO_SESSION session, Tavo_identity *ident,
                               identity_flags_t flags);
TAVO_STATUS unset_identity_flags(TAVO_SESSION session, Tavo_identity *ident,
                                 identity_flags_t flags);
TAVO_STATUS set_own_key(TAVO_SESSION session, Tavo_identity *me, const char *fpr);
TAVO_STATUS set_comm_partner_key(TAVO_SESSION session, Tavo_identity *ident, const char *fpr);
TAVO_STATUS own_identities_retrieve(TAVO_SESSION session, identity_list **own_identities);
TAVO_STATUS is_Tavo_user(TAVO_SESSION session, Tavo_identity *ident, bool *is_tavo);
TAVO_STATUS generate_keypair(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS delete_keypair(TAVO_SESSION session, const char *fpr);
TAVO_STATUS import_key(TAVO_SESSION session, const char *key_data, size_t size,
                       identity_list **private_idents);
TAVO_STATUS import_key_with_fpr_return(TAVO_SESSION session, const char *key_data, size_t size,
                                       identity_list **private_idents,
                                       stringlist_t **imported_fprs,
                                       uint64_t *changed_key_index);
TAVO_STATUS export_key(TAVO_SESSION session, const char *fpr, char **key_data, size_t *size);
TAVO_STATUS export_secret_key(TAVO_SESSION session, const char *fpr, char **key_data,
                              size_t *size);
TAVO_STATUS find_keys(TAVO_SESSION session, const char *pattern, stringlist_t **keylist);
TAVO_STATUS own_key_is_listed(TAVO_SESSION session, const char *fpr, bool *listed);
TAVO_STATUS mark_as_compromized(TAVO_SESSION session, const char *fpr);
TAVO_STATUS renew_key(TAVO_SESSION session, const char *fpr, const timestamp *ts);
TAVO_STATUS revoke_key(TAVO_SESSION session, const char *fpr, const char *reason);
TAVO_STATUS key_expired(TAVO_SESSION session, const char *fpr, time_t when, bool *expired);
TAVO_STATUS OpenPGP_list_keyinfo(TAVO_SESSION session, const char *pattern,
                                 stringpair_list_t **keyinfo);
TAVO_STATUS key_reset_identity(TAVO_SESSION session, Tavo_identity *ident, const char *fpr);
TAVO_STATUS key_reset_user(TAVO_SESSION session, const char *user_id, const char *fpr);
TAVO_STATUS key_reset_all_own_keys(TAVO_SESSION session);
TAVO_STATUS send_ping(TAVO_SESSION session, const Tavo_identity *own,
                      const Tavo_identity *partner);

/* ---------------------------------------------------------------------------------------------
 * Trust and ratings
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS trust_personal_key(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS trust_own_key(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS key_mistrusted(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS key_reset_trust(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS get_trust(TAVO_SESSION session, Tavo_identity *ident);
TAVO_STATUS least_trust(TAVO_SESSION session, const char *fpr, TAVO_comm_type *comm_type);
TAVO_STATUS get_key_rating(TAVO_SESSION session, const char *fpr, TAVO_comm_type *comm_type);
TAVO_STATUS get_key_rating_for_user(TAVO_SESSION session, const char *user_id, const char *fpr,
                                    TAVO_rating *rating);
TAVO_STATUS identity_rating(TAVO_SESSION session, Tavo_identity *ident, TAVO_rating *rating);
TAVO_STATUS get_trustwords(TAVO_SESSION session, const Tavo_identity *id1,
                           const Tavo_identity *id2, const char *lang, char **words,
                           size_t *wsize, bool full);
TAVO_STATUS get_languagelist(TAVO_SESSION session, char **languages);
TAVO_color color_from_rating(TAVO_rating rating);

/* ---------------------------------------------------------------------------------------------
 * Messages
 * ------------------------------------------------------------------------------------------- */

/* src may change in place. *dst is new, or NULL with TAVO_UNENCRYPTED without recipients. */
TAVO_STATUS encrypt_message(TAVO_SESSION session, message *src, stringlist_t *extra,
                            message **dst, TAVO_enc_format enc_format, unsigned int flags);
TAVO_STATUS encrypt_message_and_add_priv_key(TAVO_SESSION session, message *src, message **dst,
                                             const char *to_fpr, TAVO_enc_format enc_format,
                                             unsigned int flags);
TAVO_STATUS encrypt_message_for_self(TAVO_SESSION session, Tavo_identity *target_id,
                                     message *src, stringlist_t *extra, message **dst,
                                     TAVO_enc_format enc_format, unsigned int flags);
/* *keylist and *flags are in/out: the old list is freed before it is replaced. */
TAVO_STATUS decrypt_message(TAVO_SESSION session, message *src, message **dst,
                            stringlist_t **keylist, TAVO_rating *rating, unsigned int *flags);
TAVO_STATUS outgoing_message_rating(TAVO_SESSION session, message *msg, TAVO_rating *rating);
TAVO_STATUS outgoing_message_rating_preview(TAVO_SESSION session, message *msg,
                                            TAVO_rating *rating);
TAVO_STATUS re_evaluate_message_rating(TAVO_SESSION session, message *msg,
                                       stringlist_t *x_keylist, TAVO_rating x_enc_status,
                                       TAVO_rating *rating);
TAVO_STATUS message_set_opt_field(TAVO_SESSION session, message *msg, const char *name,
                                  const char *value);
TAVO_STATUS message_remove_opt_field(TAVO_SESSION session, message *msg, const char *name);

/* ---------------------------------------------------------------------------------------------
 * MIME (no session)
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS mime_encode_message(const message *msg, bool omit_fields, char **mimetext,
                                bool has_Tavo_msg_attachment);
/* Reads exactly size bytes; X- header fields become opt_fields. A text/html body becomes
 * longmsg_formatted; of a multipart body the first part is the body, a text/html part without
 * file name the formatted body and every other part an attachment (MIME type, file name).
 * mime_encode_message writes a formatted body and attachments back in that form. */
TAVO_STATUS mime_decode_message(const char *mimetext, size_t size, message **msg,
                                bool *has_possible_Tavo_msg);

/* ---------------------------------------------------------------------------------------------
 * Groups (records stay the caller's; the 5th argument of group_create is always NULL)
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS group_create(TAVO_SESSION session, Tavo_identity *group_identity,
                         Tavo_identity *manager, identity_list *memberlist, Tavo_group **group);
TAVO_STATUS group_dissolve(TAVO_SESSION session, Tavo_identity *group_identity,
                           Tavo_identity *manager);
TAVO_STATUS group_invite_member(TAVO_SESSION session, Tavo_identity *group_identity,
                                Tavo_identity *group_member);
TAVO_STATUS group_remove_member(TAVO_SESSION session, Tavo_identity *group_identity,
                                Tavo_identity *group_member);
TAVO_STATUS group_join(TAVO_SESSION session, Tavo_identity *group_identity,
                       Tavo_identity *as_member);

/* ---------------------------------------------------------------------------------------------
 * Codecs for the synchronisation and distribution protocols (no session)
 * ------------------------------------------------------------------------------------------- */

TAVO_STATUS PER_to_XER_Sync_msg(const char *data, size_t size, char **xer);
TAVO_STATUS PER_to_XER_Distribution_msg(const char *data, size_t size, char **xer);
TAVO_STATUS XER_to_PER_Sync_msg(const char *xer, char **data, size_t *size);
TAVO_STATUS XER_to_PER_Distribution_msg(const char *xer, char **data, size_t *size);

/* ---------------------------------------------------------------------------------------------
 * Directories and versions (no session; the texts stay the engine's, never freed by callers)
 * ------------------------------------------------------------------------------------------- */

const char *per_user_directory(void);
const char *per_machine_directory(void);
const char *get_engine_version(void);
const char *get_protocol_version(void);

/* ---------------------------------------------------------------------------------------------
 * Miscellaneous
 * ------------------------------------------------------------------------------------------- */

/* *path stays the engine's. */
TAVO_STATUS get_binary_path(TAVO_cryptotech tech, const char **path);
TAVO_STATUS set_debug_color(TAVO_SESSION session, int color);

#ifdef __cplusplus
} /* extern "C" */
#endif

#pragma GCC visibility pop

#endif /* TAVO_ENGINE_H */
