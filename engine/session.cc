// Sessions, configuration, directories, versions and the binary path.
#include "engine_internal.hh"
#include "openpgp.hh"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

using namespace tavo_engine;

namespace {

constexpr const char kEngineVersion[] = "3.3.0-standin";
constexpr const char kProtocolVersion[] = "3.3";
constexpr const char kDefaultBinaryPath[] = "/usr/bin/gpg";

// mkdir -p with mode 0700 for the parts it creates.
void make_directories(const std::string &path) {
    // Starts at 1 so that an absolute path does not try to create the root. For "/a/b" it creates
    // "/a" at the slash in position 2 and then "/a/b" at the end; for "a/b" it creates "a" and
    // then "a/b".
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            // A part that already exists is fine. Any other failure stops the walk, leaving the
            // deeper parts uncreated, and no error is reported.
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

// Unset, empty and "0" are false; any other text, such as "1", is true.
bool is_true(const std::optional<std::string> &v) { return v && !v->empty() && *v != "0"; }

// Nothing a user runs should fake encryption: only an explicit "0" selects the echoes.
bool openpgp_by_environment(const std::optional<std::string> &v) { return !v || *v != "0"; }

} // namespace

extern "C" {

// ---- sessions ---------------------------------------------------------------------------

TAVO_STATUS init(TAVO_SESSION *session, messageToSend_t messageToSend,
                 inject_sync_event_t inject_sync_event, ensure_passphrase_t ensure_passphrase) {
    State &s = state();
    bool openpgp = false;
    {
        std::lock_guard lock(s.mutex);
        read_environment_locked(s);
        // The environment's init status comes first. A forced "init" entry is looked at, and
        // consumed, only when no environment status applies. The text is parsed with base 0, so
        // "0x400" and "1024" give the same status.
        std::optional<TAVO_STATUS> fail;
        if (s.env_init_status && !s.env_init_status->empty())
            fail = static_cast<TAVO_STATUS>(strtol(s.env_init_status->c_str(), nullptr, 0));
        if (auto it = s.forced.find("init"); !fail && it != s.forced.end()) {
            fail = it->second.status;
            // A positive count is used up one call at a time, and the entry is removed when it
            // reaches zero: with a count of 2, the second init erases it. A count of zero or less
            // keeps the entry.
            if (it->second.count > 0 && --it->second.count == 0) s.forced.erase(it);
        }
        // A null out pointer overrides both, so the failure logged and returned is
        // TAVO_ILLEGAL_VALUE.
        if (!session) fail = TAVO_ILLEGAL_VALUE;
        if (fail) {
            // Failures are logged under session id 0, since no session exists yet.
            append_log_locked(s, 0, "init", LogArgs().num("status", *fail).str());
            return *fail;
        }
        // A set override decides the mode. Otherwise the environment decides, and OpenPGP mode is
        // chosen unless it reads "0".
        openpgp = s.openpgp_override.value_or(openpgp_by_environment(s.env_openpgp));
    }
    // In OpenPGP mode the backend is found (and loaded when the process has not loaded it)
    // before anything is allocated, so that a missing backend leaves nothing behind.
    const Backend *backend = openpgp ? find_backend(true) : nullptr;
    if (openpgp && !backend) {
        append_log(nullptr, "init", LogArgs().num("status", TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB));
        return TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB;
    }
    auto *record = static_cast<TAVO_SESSION>(allocate_zeroed(sizeof(struct _TavoSession)));
    // Both records are zeroed so that fields not set below start null or zero.
    void *raw = record ? allocate_zeroed(sizeof(SessionState)) : nullptr;
    if (!raw) {
        free(record);
        append_log(nullptr, "init", LogArgs().num("status", TAVO_OUT_OF_MEMORY));
        return TAVO_OUT_OF_MEMORY;
    }
    // SessionState is constructed in place in the raw allocation. It must be destroyed explicitly
    // before its memory is freed, as the failure path below and release both do.
    auto *ss = new (raw) SessionState;
    ss->message_to_send = messageToSend;
    ss->inject_sync_event = inject_sync_event;
    ss->ensure_passphrase = ensure_passphrase;
    ss->openpgp = openpgp;
    record->engine_private = ss;
    record->cookie = nullptr;
    record->cipher_suite = TAVO_CIPHER_SUITE_DEFAULT;
    if (openpgp) {
        // A failing attach undoes every step so far in reverse order and returns the backend's
        // status.
        if (TAVO_STATUS st = attach_backend(record, *backend)) {
            ss->~SessionState();
            free(ss);
            free(record);
            append_log(nullptr, "init", LogArgs().num("status", st));
            return st;
        }
    }
    {
        std::lock_guard lock(s.mutex);
        // The id is assigned under the mutex so that concurrent inits get distinct ids, and the
        // init log line carries it.
        ss->id = s.next_session_id++;
        s.sessions.push_back(record);
        append_log_locked(s, ss->id, "init", {});
    }
    // Counted only after success, matching the single decrement in release.
    live_change(Live::sessions, 1);
    *session = record;
    return TAVO_STATUS_OK;
}

void release(TAVO_SESSION session) {
    if (!session) return;
    SessionState *ss = session_state(session);
    // Logged first, while the session still has its id.
    append_log(session, "release");
    // The backend detaches its state from the record before the record goes.
    if (ss->backend) ss->backend->release(session);
    {
        std::lock_guard lock(state().mutex);
        auto &list = state().sessions;
        // Removes every entry equal to this session.
        list.erase(std::remove(list.begin(), list.end(), session), list.end());
    }
    // The session owns both passphrase copies, which config_passphrase and
    // config_passphrase_for_new_keys set.
    free(session->curr_passphrase);
    free(session->generation_passphrase);
    ss->~SessionState();
    free(ss);
    free(session);
    live_change(Live::sessions, -1);
}

TAVO_STATUS register_sync_callbacks(TAVO_SESSION session, void *management,
                                    notifyHandshake_t notifyHandshake,
                                    retrieve_next_sync_event_t retrieve) {
    // begin_call runs before the null check, so even a call with no session is logged and can be
    // given a forced status.
    if (auto st = begin_call(session, "register_sync_callbacks", nullptr)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    SessionState *ss = session_state(session);
    ss->management = management;
    ss->notify_handshake = notifyHandshake;
    ss->retrieve = retrieve;
    return TAVO_STATUS_OK;
}

void unregister_sync_callbacks(TAVO_SESSION session) {
    append_log(session, "unregister_sync_callbacks");
    // Logged even for a null session. Only the callback fields are cleared.
    if (SessionState *ss = session_state(session)) {
        ss->management = nullptr;
        ss->notify_handshake = nullptr;
        ss->retrieve = nullptr;
    }
}

// ---- passphrases and configuration ------------------------------------------------------

TAVO_STATUS config_passphrase(TAVO_SESSION session, const char *passphrase) {
    // The passphrase is also passed as the first text, so a passphrase of the form "status:N"
    // returns N through begin_call.
    if (auto st = begin_call(session, "config_passphrase", passphrase,
                             LogArgs().text("passphrase", passphrase)))
        return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    // A refused passphrase lets tests see how callers handle a failing configuration.
    if (passphrase && strcmp(passphrase, "reject") == 0) return TAVO_ILLEGAL_VALUE;
    bool ok = true;
    char *copy = copy_text(passphrase, &ok);
    // The copy is made before the old passphrase is freed, so a failed copy keeps the current one.
    // A null passphrase clears it.
    if (!ok) return TAVO_OUT_OF_MEMORY;
    free(session->curr_passphrase);
    session->curr_passphrase = copy;
    return TAVO_STATUS_OK;
}

TAVO_STATUS probe_encrypt(TAVO_SESSION session, const char *fpr) {
    if (auto st = begin_call(session, "probe_encrypt", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return openpgp::probe_encrypt(session, *b, fpr);
    // Without a backend the gate is checked without calling ensure_passphrase, so the status
    // reflects only the passphrase configured now.
    return passphrase_gate(session, fpr ? fpr : "", false);
}

TAVO_STATUS config_passphrase_for_new_keys(TAVO_SESSION session, bool enable,
                                           const char *passphrase) {
    if (auto st = begin_call(session, "config_passphrase_for_new_keys", passphrase,
                             LogArgs().flag("enable", enable).text("passphrase", passphrase)))
        return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    bool ok = true;
    char *copy = copy_text(passphrase, &ok);
    if (!ok) return TAVO_OUT_OF_MEMORY;
    free(session->generation_passphrase);
    session->generation_passphrase = copy;
    // The flag and the passphrase are stored together, even when enable is false.
    session->new_key_pass_enable = enable;
    return TAVO_STATUS_OK;
}

void config_passive_mode(TAVO_SESSION session, bool enable) {
    append_log(session, "config_passive_mode", LogArgs().flag("enable", enable));
    if (SessionState *ss = session_state(session)) ss->passive_mode = enable;
}

void config_unencrypted_subject(TAVO_SESSION session, bool enable) {
    append_log(session, "config_unencrypted_subject", LogArgs().flag("enable", enable));
    if (SessionState *ss = session_state(session)) ss->unencrypted_subject = enable;
}

void config_service_log(TAVO_SESSION session, bool enable) {
    append_log(session, "config_service_log", LogArgs().flag("enable", enable));
    if (SessionState *ss = session_state(session)) ss->service_log = enable;
}

TAVO_STATUS config_cipher_suite(TAVO_SESSION session, TAVO_CIPHER_SUITE suite) {
    if (auto st = begin_call(session, "config_cipher_suite", nullptr, LogArgs().num("suite", suite)))
        return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    // A suite outside the range from DEFAULT to RSA8K leaves the session unchanged.
    if (suite < TAVO_CIPHER_SUITE_DEFAULT || suite > TAVO_CIPHER_SUITE_RSA8K)
        return TAVO_CANNOT_CONFIG;
    session->cipher_suite = suite;
    return TAVO_STATUS_OK;
}

TAVO_STATUS set_debug_color(TAVO_SESSION session, int color) {
    if (auto st = begin_call(session, "set_debug_color", nullptr, LogArgs().num("color", color)))
        return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    session_state(session)->debug_color = color;
    return TAVO_STATUS_OK;
}

// ---- directories, versions, binary path -------------------------------------------------

const char *per_user_directory(void) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    read_environment_locked(s);
    std::optional<std::string> dir;
    // Precedence is an override (even one that holds no directory), then TAVO_HOME_NULL, then a
    // non-empty TAVO_HOME, then HOME with "/.tavo" appended. With none of these the result is
    // null.
    if (s.per_user_dir_overridden) {
        dir = s.per_user_dir_override;
    } else if (is_true(s.env_home_null)) {
        dir = std::nullopt;
    } else if (s.env_home && !s.env_home->empty()) {
        dir = *s.env_home;
    } else if (s.env_user_home && !s.env_user_home->empty()) {
        dir = *s.env_user_home + "/.tavo";
    }
    if (!dir) return nullptr;
    // The directory is created on every call, and a creation failure does not change the result.
    make_directories(*dir);
    // The caller gets the interned copy rather than an allocation it would have to free.
    return intern_locked(*dir);
}

const char *per_machine_directory(void) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    read_environment_locked(s);
    // This directory is not created, unlike the per-user directory.
    return s.env_machine_dir ? intern_locked(*s.env_machine_dir) : nullptr;
}

const char *get_engine_version(void) { return kEngineVersion; }

const char *get_protocol_version(void) { return kProtocolVersion; }

TAVO_STATUS get_binary_path(TAVO_cryptotech tech, const char **path) {
    if (auto st = begin_call(nullptr, "get_binary_path", nullptr, LogArgs().num("tech", tech)))
        return *st;
    // Only OpenPGP is accepted. The check comes after begin_call, so the call is logged first.
    if (!path || tech != TAVO_crypt_OpenPGP) return TAVO_ILLEGAL_VALUE;
    State &s = state();
    std::lock_guard lock(s.mutex);
    read_environment_locked(s);
    // Unset gives the default path, and "null" gives a null path with OK. "status:N" returns N,
    // parsed with base 0 after the seven-character prefix, and leaves *path untouched. Any other
    // text is the path itself.
    if (!s.env_binary_path) {
        *path = kDefaultBinaryPath;
    } else if (*s.env_binary_path == "null") {
        *path = nullptr;
    } else if (s.env_binary_path->rfind("status:", 0) == 0) {
        return static_cast<TAVO_STATUS>(strtol(s.env_binary_path->c_str() + 7, nullptr, 0));
    } else {
        *path = intern_locked(*s.env_binary_path);
    }
    return TAVO_STATUS_OK;
}

} // extern "C"
