// Internals shared by the files of the engine stand-in: the shared state behind one mutex,
// allocation with failure injection and live counts, the call log and the common preamble of
// every operation.
#pragma once

#include "backend.hh"
#include "tavo_engine_testing.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The engine's synchronisation event. Owned by whoever holds it; free_Sync_event releases it
// together with its partner identity.
struct Sync_event {
    tavo_test_event_kind kind;
    sync_handshake_signal signal;
    Tavo_identity *partner; // may be NULL
};

namespace tavo_engine {

// ---- allocation -------------------------------------------------------------------------

// malloc/calloc that honour tavo_test_fail_alloc_after: NULL once the budget is spent.
void *allocate(size_t size);
void *allocate_zeroed(size_t size);
// Copy of text (NULL gives NULL, which is not a failure); sets *ok to false on failure.
char *copy_text(const char *text, bool *ok);
char *copy_bytes(const char *data, size_t size); // plus a NUL; NULL on failure
char *copy_string(std::string_view s);           // plus a NUL; NULL on failure

enum class Live { sessions, messages, identities, list_nodes, events, count_ };
void live_change(Live kind, long delta);
long live_count(Live kind);
void set_alloc_budget(long n); // n < 0: no injected failures

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T *p) const noexcept { Free(p); }
};
using MessagePtr = std::unique_ptr<message, CFree<free_message>>;
using IdentityPtr = std::unique_ptr<Tavo_identity, CFree<free_identity>>;
using IdentityListPtr = std::unique_ptr<identity_list, CFree<free_identity_list>>;
using StringListPtr = std::unique_ptr<stringlist_t, CFree<free_stringlist>>;
using StringPairPtr = std::unique_ptr<stringpair_t, CFree<free_stringpair>>;
using StringPairListPtr = std::unique_ptr<stringpair_list_t, CFree<free_stringpair_list>>;
using BlobListPtr = std::unique_ptr<bloblist_t, CFree<free_bloblist>>;
using TextPtr = std::unique_ptr<char, CFree<free>>;
using EventPtr = std::unique_ptr<Sync_event, CFree<free_Sync_event>>;

// ---- shared state -----------------------------------------------------------------------

// An identity as the store keeps it.
struct StoredIdentity {
    std::string address, fpr, user_id, username;
    bool has_fpr = false, has_user_id = false, has_username = false;
    TAVO_comm_type comm_type = TAVO_ct_unknown;
    char lang[3] = {0, 0, 0};
    bool me = false;
    unsigned int major_ver = 0, minor_ver = 0;
    TAVO_enc_format enc_format = TAVO_enc_none;
    identity_flags_t flags = 0;
};

struct StoredKey {
    std::string fpr, address;
    bool secret = false, revoked = false, compromised = false, mistrusted = false;
    time_t expires = 0; // 0: never
};

struct StoredGroup {
    std::string manager;
    std::map<std::string, bool> members; // address -> joined
};

// Per-session state, kept in the record's engine_private.
struct SessionState {
    unsigned int id = 0;
    messageToSend_t message_to_send = nullptr;
    inject_sync_event_t inject_sync_event = nullptr;
    ensure_passphrase_t ensure_passphrase = nullptr;
    void *management = nullptr;
    notifyHandshake_t notify_handshake = nullptr;
    retrieve_next_sync_event_t retrieve = nullptr;
    bool passive_mode = false, unencrypted_subject = false, service_log = false;
    const Backend *backend = nullptr; // attached to the OpenPGP backend
    bool openpgp = false;             // made in OpenPGP mode: key and message operations go to
                                      // the backend
    int debug_color = 0;
};

struct ForcedStatus {
    TAVO_STATUS status;
    int count; // -1: sticky
};

// Everything below is guarded by State::mutex, which is never held while a callback runs.
struct State {
    std::mutex mutex;
    std::string call_log;
    unsigned int next_session_id = 1;
    std::vector<TAVO_SESSION> sessions; // every live session, so none is ever unreachable
    std::map<std::string, StoredIdentity> identities; // by address
    std::map<std::string, StoredKey> keys;            // by fpr
    std::map<std::string, StoredGroup> groups;        // by group address
    unsigned long key_generation = 0;                 // makes generated fprs unique
    std::set<std::string> interned; // texts handed out as const char*; never shrinks

    // test controls
    std::map<std::string, ForcedStatus> forced;
    std::map<std::string, std::string> key_passphrases;
    std::map<std::string, tavo_test_dst_mode> dst_modes;
    bool use_ensure_passphrase = false;
    unsigned int sync_threshold = 1;
    bool per_user_dir_overridden = false;
    std::optional<std::string> per_user_dir_override; // nullopt with the flag: NULL
    std::optional<bool> openpgp_override;              // nullopt: TAVO_ENGINE_OPENPGP decides

    // environment, read at first use after start or reset
    bool env_read = false;
    std::optional<std::string> env_trace_file, env_init_status, env_passphrase, env_binary_path;
    std::optional<std::string> env_home, env_home_null, env_machine_dir, env_user_home;
    std::optional<std::string> env_openpgp;
};

State &state();
SessionState *session_state(TAVO_SESSION session); // NULL for NULL
// The backend of a session made in OpenPGP mode; NULL for other sessions and NULL.
const Backend *openpgp_backend(TAVO_SESSION session);
// REQUIRES: state().mutex held. Reads the environment on first use after start or reset.
void read_environment_locked(State &s);

// ---- call log and preamble --------------------------------------------------------------

// Arguments of one log line, written as " name=value".
class LogArgs {
public:
    LogArgs &text(const char *name, const char *value);
    LogArgs &ident(const char *name, const Tavo_identity *value);
    LogArgs &msg(const char *name, const message *value);
    LogArgs &num(const char *name, long long value);
    LogArgs &flag(const char *name, bool value);
    const std::string &str() const { return line_; }

private:
    std::string line_;
};

// REQUIRES: state().mutex held.
void append_log_locked(State &s, unsigned int session_id, std::string_view function,
                       const std::string &args);
void append_log(TAVO_SESSION session, std::string_view function, const LogArgs &args = {});

// Logs the call, then decides whether it ends at once: a forced status for `function` (or
// "*"), or an in-band "status:<n>" in first_text. Returns that status, or nullopt to go on.
std::optional<TAVO_STATUS> begin_call(TAVO_SESSION session, std::string_view function,
                                      const char *first_text, const LogArgs &args = {});

// First text of an identity or message argument, for begin_call.
inline const char *text_of(const Tavo_identity *ident) { return ident ? ident->address : nullptr; }
inline const char *text_of(const message *msg) { return msg ? msg->shortmsg : nullptr; }

// ---- passphrase gate --------------------------------------------------------------------

// OK when the key fpr is not gated or the session's passphrase unlocks it; otherwise
// TAVO_PASSPHRASE_REQUIRED or TAVO_WRONG_PASSPHRASE, after one ensure_passphrase call when
// that is switched on. Called without the mutex held.
TAVO_STATUS passphrase_gate(TAVO_SESSION session, const std::string &fpr,
                            bool may_ask = true);
// Whether any key at all is gated (used for operations over all own keys).
bool any_key_gated();

// ---- helpers shared by the operation files ----------------------------------------------

// The fpr myself() gives to an address: 40 hex digits, derived deterministically.
std::string fpr_for_address(std::string_view address, unsigned long generation = 0);
// The key an identity uses: its fpr, else the one myself() would give its address.
std::string key_of(const Tavo_identity *ident);

// REQUIRES: state().mutex held.
StoredIdentity stored_from(const Tavo_identity &ident);
// Writes the stored fields into ident (texts replaced). false when out of memory; ident is
// then unchanged.
bool write_identity(Tavo_identity *ident, const StoredIdentity &stored);
// A new record from the stored form (NULL when out of memory).
Tavo_identity *identity_from(const StoredIdentity &stored);
// Writes stored into ident and keeps it in the store; -2 (nothing changed) when out of memory.
TAVO_STATUS publish_identity(Tavo_identity *ident, const StoredIdentity &stored);
// What myself() makes of every own identity besides its key: me, the own user id, "en" when no
// language is set, comm_type 0xff and version 3.3.
void make_own(StoredIdentity *own);

// Interns text so that the returned pointer stays valid for the life of the process.
// REQUIRES: state().mutex held.
const char *intern_locked(const std::string &text);

// Hands a new outgoing message to the session's messageToSend (the callee owns it).
TAVO_STATUS emit_message(TAVO_SESSION session, const char *subject);
// Gives a handshake event for partner (copied; may be NULL) to the session's injector;
// frees a refused event.
TAVO_STATUS inject_event(TAVO_SESSION session, tavo_test_event_kind kind,
                         sync_handshake_signal signal, const Tavo_identity *partner);

tavo_test_dst_mode dst_mode_for(std::string_view function);

} // namespace tavo_engine
