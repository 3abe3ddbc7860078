// Test controls (tavo_engine_testing.h) and attachment of the OpenPGP backend.
#include "engine_internal.hh"

#include <dlfcn.h>

#include <cstring>

using namespace tavo_engine;

namespace {

// The backend's attachment entry point, as it declares it.
using pgp_init_fn = TAVO_STATUS (*)(
    TAVO_SESSION session, uintptr_t unused2, const char *per_user_directory,
    void *(*alloc)(size_t), void (*release)(void *), uint32_t session_size,
    uint32_t session_cookie_offset, uint32_t session_curr_passphrase_offset,
    uint32_t session_new_key_pass_enable, uint32_t session_generation_passphrase_offset,
    uint32_t session_cipher_suite_offset, uint32_t tavo_status_size, uint32_t tavo_comm_type_size,
    uint32_t tavo_enc_format_size, uint32_t tavo_identity_flags_size,
    uint32_t tavo_cipher_suite_size, uint32_t string_list_item_size, uint32_t tavo_identity_size,
    uint32_t tavo_identity_list_item_size, uint32_t timestamp_size, uint32_t unused21,
    uint32_t unused22, uint32_t magic);

} // namespace

extern "C" {

void tavo_test_reset(void) {
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        s.call_log.clear();
        s.identities.clear();
        s.keys.clear();
        s.groups.clear();
        s.key_generation = 0;
        s.forced.clear();
        s.key_passphrases.clear();
        s.dst_modes.clear();
        s.use_ensure_passphrase = false;
        s.sync_threshold = 1;
        s.per_user_dir_overridden = false;
        s.per_user_dir_override.reset();
        s.env_read = false;
    }
    set_alloc_budget(-1);
}

char *tavo_test_call_log(void) {
    std::lock_guard lock(state().mutex);
    // The copy is made while the lock is held, so the text is a consistent snapshot even if other
    // threads are logging; an empty log gives "".
    return strdup(state().call_log.c_str()); // not subject to injected failures
}

unsigned int tavo_test_session_id(TAVO_SESSION session) {
    SessionState *ss = session_state(session);
    // Sessions without state, NULL included, give 0, which the call log uses for "no session".
    return ss ? ss->id : 0;
}

TAVO_SESSION tavo_test_session(unsigned int id) {
    std::lock_guard lock(state().mutex);
    // A linear scan over the live sessions under the global mutex; the first session with a
    // matching id is returned, and an id no live session has gives NULL.
    for (TAVO_SESSION session : state().sessions)
        if (session_state(session)->id == id) return session;
    return nullptr;
}

void tavo_test_force_status(const char *fn, TAVO_STATUS status, int count) {
    if (!fn) return;
    std::lock_guard lock(state().mutex);
    // Count 0 deletes the entry for fn, and every negative count is stored as -1, meaning until
    // reset; any other count replaces an existing entry for fn rather than adding to it.
    if (count == 0) state().forced.erase(fn);
    else state().forced[fn] = ForcedStatus{status, count < 0 ? -1 : count};
}

void tavo_test_set_key_passphrase(const char *fpr, const char *passphrase) {
    if (!fpr) return;
    std::lock_guard lock(state().mutex);
    // A second call for the same fpr replaces its passphrase; erasing a fpr that has no gate does
    // nothing.
    if (passphrase) state().key_passphrases[fpr] = passphrase;
    else state().key_passphrases.erase(fpr);
}

void tavo_test_use_ensure_passphrase(int enable) {
    std::lock_guard lock(state().mutex);
    state().use_ensure_passphrase = enable != 0;
}

TAVO_STATUS tavo_test_emit_message(TAVO_SESSION session) {
    // The outgoing message is built by the shared emit_message helper, with "test message" as its
    // text.
    return emit_message(session, "test message");
}

TAVO_STATUS tavo_test_inject_event(TAVO_SESSION session, tavo_test_event_kind kind,
                                   sync_handshake_signal signal) {
    return inject_event(session, kind, signal, nullptr);
}

void tavo_test_set_sync_threshold(unsigned int seconds) {
    std::lock_guard lock(state().mutex);
    state().sync_threshold = seconds;
}

void tavo_test_set_per_user_directory(const char *path) {
    std::lock_guard lock(state().mutex);
    // The flag is kept apart from the optional value, so a NULL path means "per_user_directory()
    // returns NULL" rather than "no override"; only tavo_test_reset clears the flag.
    state().per_user_dir_overridden = true;
    if (path) state().per_user_dir_override = std::string(path);
    else state().per_user_dir_override.reset();
}

void tavo_test_fail_alloc_after(long n) { set_alloc_budget(n); }

long tavo_test_live(const char *kind) {
    if (!kind) return -1;
    static const struct {
        const char *name;
        Live kind;
    } kinds[] = {{"sessions", Live::sessions},     {"messages", Live::messages},
                 {"identities", Live::identities}, {"list_nodes", Live::list_nodes},
                 {"events", Live::events}};
    // Names must match exactly; any name not in the table, like NULL above, gives -1.
    for (const auto &k : kinds)
        if (strcmp(kind, k.name) == 0) return live_count(k.kind);
    return -1;
}

void tavo_test_set_dst_mode(const char *fn, tavo_test_dst_mode mode) {
    if (!fn) return;
    std::lock_guard lock(state().mutex);
    // The name is stored as given and not checked, so a misspelt fn is kept but never used.
    state().dst_modes[fn] = mode;
}

TAVO_STATUS tavo_test_attach_backend(TAVO_SESSION session) {
    // The log line is written before the NULL check, so a NULL session still appears, with session
    // id 0.
    append_log(session, "attach_backend");
    if (!session) return TAVO_ILLEGAL_VALUE;
    SessionState *ss = session_state(session);
    if (ss->backend_attached) return TAVO_STATUS_OK;
    // RTLD_DEFAULT searches only objects the process has already loaded; unlike OpenPGP mode,
    // nothing is loaded here, so an unloaded backend gives TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB.
    auto pgp_init = reinterpret_cast<pgp_init_fn>(dlsym(RTLD_DEFAULT, "pgp_init_"));
    if (!pgp_init) return TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB;
    using S = struct _TavoSession;
    // The backend gets the session record's size, field offsets and type sizes so it can reach
    // those fields directly, along with malloc and free for its allocations; the unused parameters
    // are passed as 0.
    TAVO_STATUS st = pgp_init(
        session, 0, per_user_directory(), malloc, free, sizeof(S), offsetof(S, cookie),
        offsetof(S, curr_passphrase), offsetof(S, new_key_pass_enable),
        offsetof(S, generation_passphrase), offsetof(S, cipher_suite), sizeof(TAVO_STATUS),
        sizeof(TAVO_comm_type), sizeof(TAVO_enc_format), sizeof(identity_flags_t),
        sizeof(TAVO_CIPHER_SUITE), sizeof(stringlist_t), sizeof(Tavo_identity),
        sizeof(identity_list), sizeof(timestamp), 0, 0, TAVO_INTERFACE_MAGIC);
    // The session is marked attached only on success, so a failed attach can be tried again.
    if (st == TAVO_STATUS_OK) ss->backend_attached = true;
    return st;
}

} // extern "C"
