// The shared state, the call log, the common preamble of operations, the passphrase gate and
// the helpers that turn between records and their stored form.
#include "engine_internal.hh"

#include <cstdio>
#include <cstring>

namespace tavo_engine {
namespace {

// The value is copied at once, so later changes to the environment do not reach the stored text.
std::optional<std::string> env(const char *name) {
    const char *value = getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Spaces and line breaks are escaped so that a log line stays one line of space-separated fields:
// "a b" becomes "a\sb". A backslash is doubled so that the escapes stay unambiguous.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += "\\s"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<TAVO_STATUS> parse_status(const char *text) {
    // Only text starting with "status:" counts. The rest is read by strtol with base 0, so
    // "status:0x10" and "status:16" give the same status.
    if (!text || strncmp(text, "status:", 7) != 0) return std::nullopt;
    char *end = nullptr;
    long value = strtol(text + 7, &end, 0);
    return static_cast<TAVO_STATUS>(value);
}

// REQUIRES: state().mutex held.
std::optional<TAVO_STATUS> take_forced_locked(State &s, const std::string &function) {
    auto it = s.forced.find(function);
    // The exact name is tried before the "*" entry, and init never falls back to "*".
    if (it == s.forced.end() && function != "init") it = s.forced.find("*");
    if (it == s.forced.end()) return std::nullopt;
    TAVO_STATUS status = it->second.status;
    if (it->second.count > 0 && --it->second.count == 0) s.forced.erase(it);
    return status;
}

// The required passphrase of fpr, if it is gated. REQUIRES: state().mutex held.
std::optional<std::string> gate_of_locked(State &s, const std::string &fpr) {
    // A per-key passphrase takes precedence over TAVO_ENGINE_PASSPHRASE. With neither, the key is
    // not gated.
    read_environment_locked(s);
    auto it = s.key_passphrases.find(fpr);
    if (it != s.key_passphrases.end()) return it->second;
    return s.env_passphrase;
}

TAVO_STATUS check_gate(TAVO_SESSION session, const std::string &fpr) {
    std::optional<std::string> required;
    {
        // The required passphrase is copied out under the mutex and compared after the mutex is
        // released.
        std::lock_guard lock(state().mutex);
        required = gate_of_locked(state(), fpr);
    }
    if (!required) return TAVO_STATUS_OK;
    const char *configured = session->curr_passphrase;
    // An empty configured passphrase counts as none.
    if (!configured || !*configured) return TAVO_PASSPHRASE_REQUIRED;
    return *required == configured ? TAVO_STATUS_OK : TAVO_WRONG_PASSPHRASE;
}

// fpr_for_address uses this to fold generation and round numbers into its hash.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Keeps an absent value distinct from an empty one: absent gives null and success, while present
// empty text gives an allocated "".
bool copy_optional(char **out, bool present, const std::string &text) {
    *out = nullptr;
    if (!present) return true;
    *out = copy_string(text);
    return *out != nullptr;
}

} // namespace

State &state() {
    static State *s = new State; // never destroyed: threads may call in during exit
    return *s;
}

// A null session gives null.
SessionState *session_state(TAVO_SESSION session) {
    return session ? static_cast<SessionState *>(session->engine_private) : nullptr;
}

const Backend *openpgp_backend(TAVO_SESSION session) {
    SessionState *ss = session_state(session);
    // Null unless the session is in OpenPGP mode.
    return ss && ss->openpgp ? ss->backend : nullptr;
}

void read_environment_locked(State &s) {
    // The environment is read once per process; changes made after the first read are not seen.
    if (s.env_read) return;
    s.env_trace_file = env("TAVO_ENGINE_TRACE");
    s.env_init_status = env("TAVO_ENGINE_INIT_STATUS");
    s.env_passphrase = env("TAVO_ENGINE_PASSPHRASE");
    s.env_binary_path = env("TAVO_ENGINE_BINARY_PATH");
    s.env_home = env("TAVO_HOME");
    s.env_home_null = env("TAVO_HOME_NULL");
    s.env_machine_dir = env("TAVO_ENGINE_MACHINE_DIR");
    s.env_user_home = env("HOME");
    s.env_openpgp = env("TAVO_ENGINE_OPENPGP");
    s.env_read = true;
}

// The caller must hold the mutex. Each text is stored at most once in the interned set, and the
// characters of the stored copy are returned.
const char *intern_locked(const std::string &text) { return state().interned.insert(text).first->c_str(); }

// ---- call log ---------------------------------------------------------------------------

LogArgs &LogArgs::text(const char *name, const char *value) {
    // Appends " name=value", writing a null value as "(null)", so num("status", 5) adds "
    // status=5".
    line_ += ' ';
    line_ += name;
    line_ += '=';
    line_ += value ? escape(value) : "(null)";
    return *this;
}

LogArgs &LogArgs::ident(const char *name, const Tavo_identity *value) {
    return text(name, text_of(value));
}

LogArgs &LogArgs::msg(const char *name, const message *value) { return text(name, text_of(value)); }

LogArgs &LogArgs::num(const char *name, long long value) {
    return text(name, std::to_string(value).c_str());
}

LogArgs &LogArgs::flag(const char *name, bool value) { return text(name, value ? "true" : "false"); }

void append_log_locked(State &s, unsigned int session_id, std::string_view function,
                       const std::string &args) {
    read_environment_locked(s);
    // Each line reads "<session id> <function><args>", with id 0 when no session applies.
    std::string line = std::to_string(session_id);
    line += ' ';
    line += function;
    line += args;
    line += '\n';
    s.call_log += line;
    if (s.env_trace_file && !s.env_trace_file->empty()) {
        // The trace file is opened for appending on each line and closed at once. A file that
        // cannot be opened is skipped, and the in-memory log still grows.
        if (FILE *f = fopen(s.env_trace_file->c_str(), "a")) {
            fputs(line.c_str(), f);
            fflush(f);
            fclose(f);
        }
    }
}

void append_log(TAVO_SESSION session, std::string_view function, const LogArgs &args) {
    SessionState *ss = session_state(session);
    std::lock_guard lock(state().mutex);
    append_log_locked(state(), ss ? ss->id : 0, function, args.str());
}

std::optional<TAVO_STATUS> begin_call(TAVO_SESSION session, std::string_view function,
                                      const char *first_text, const LogArgs &args) {
    SessionState *ss = session_state(session);
    std::lock_guard lock(state().mutex);
    State &s = state();
    append_log_locked(s, ss ? ss->id : 0, function, args.str());
    // The order is: log, then a forced status, then a "status:" prefix in the call's first text
    // argument. The first of these that applies is returned.
    if (auto forced = take_forced_locked(s, std::string(function))) return forced;
    return parse_status(first_text);
}

// ---- passphrase gate --------------------------------------------------------------------

TAVO_STATUS passphrase_gate(TAVO_SESSION session, const std::string &fpr, bool may_ask) {
    // Returns OK at once in OpenPGP mode.
    if (openpgp_backend(session)) return TAVO_STATUS_OK; // the backend answers for passphrases
    TAVO_STATUS status = check_gate(session, fpr);
    // Without may_ask, a failing check is returned as it is.
    if (status == TAVO_STATUS_OK || !may_ask) return status;
    SessionState *ss = session_state(session);
    bool ask;
    {
        std::lock_guard lock(state().mutex);
        // The callback is used only when the shared switch is on and the session has registered
        // one.
        ask = state().use_ensure_passphrase && ss->ensure_passphrase;
    }
    if (!ask) return status;
    // Not under the mutex: the callback configures the session through the engine.
    TAVO_STATUS asked = ss->ensure_passphrase(session, fpr.c_str());
    append_log(session, "callback:ensure_passphrase",
               LogArgs().text("fpr", fpr.c_str()).num("status", asked));
    // The callback's own status is only logged. The result is a fresh check of the gate, so asking
    // succeeds only if the callback configured the right passphrase.
    return check_gate(session, fpr);
}

bool any_key_gated() {
    std::lock_guard lock(state().mutex);
    read_environment_locked(state());
    // True when TAVO_ENGINE_PASSPHRASE is set or any per-key passphrase is stored.
    return state().env_passphrase || !state().key_passphrases.empty();
}

// ---- identities and keys ----------------------------------------------------------------

std::string fpr_for_address(std::string_view address, unsigned long generation) {
    uint64_t h = 0xcbf29ce484222325ull; // FNV-1a
    for (unsigned char c : address) h = (h ^ c) * 0x100000001b3ull;
    // The generation is folded in so that the same address gives a different fingerprint for each
    // generation.
    h ^= mix(generation);
    static const char digits[] = "0123456789ABCDEF";
    std::string fpr;
    // Five rounds of eight hex digits each, taken from the top 32 bits by shifts 60 down to 32,
    // give a 40-character fingerprint.
    for (int i = 0; i < 5; ++i) {
        h = mix(h + i);
        for (int shift = 60; shift >= 32; shift -= 4) fpr += digits[(h >> shift) & 0xf];
    }
    return fpr;
}

std::string key_of(const Tavo_identity *ident) {
    if (!ident) return {};
    // A non-empty fpr is used as it is. Otherwise one is derived from the address alone, and with
    // neither the key is empty.
    if (ident->fpr && *ident->fpr) return ident->fpr;
    return ident->address ? fpr_for_address(ident->address) : std::string();
}

StoredIdentity stored_from(const Tavo_identity &ident) {
    StoredIdentity s;
    if (ident.address) s.address = ident.address;
    // The has_ flags keep a null field distinct from an empty one through storage.
    s.has_fpr = ident.fpr != nullptr;
    if (s.has_fpr) s.fpr = ident.fpr;
    s.has_user_id = ident.user_id != nullptr;
    if (s.has_user_id) s.user_id = ident.user_id;
    s.has_username = ident.username != nullptr;
    if (s.has_username) s.username = ident.username;
    s.comm_type = ident.comm_type;
    memcpy(s.lang, ident.lang, sizeof s.lang);
    s.me = ident.me;
    s.major_ver = ident.major_ver;
    s.minor_ver = ident.minor_ver;
    s.enc_format = ident.enc_format;
    s.flags = ident.flags;
    return s;
}

bool write_identity(Tavo_identity *ident, const StoredIdentity &stored) {
    char *address = copy_string(stored.address);
    char *fpr = nullptr, *user_id = nullptr, *username = nullptr;
    // Every copy is made before anything in ident is freed, so on failure ident is left untouched.
    // An empty stored address becomes "", never null.
    bool ok = address && copy_optional(&fpr, stored.has_fpr, stored.fpr) &&
              copy_optional(&user_id, stored.has_user_id, stored.user_id) &&
              copy_optional(&username, stored.has_username, stored.username);
    if (!ok) {
        free(address);
        free(fpr);
        free(user_id);
        free(username);
        return false;
    }
    free(ident->address);
    free(ident->fpr);
    free(ident->user_id);
    free(ident->username);
    ident->address = address;
    ident->fpr = fpr;
    ident->user_id = user_id;
    ident->username = username;
    ident->comm_type = stored.comm_type;
    memcpy(ident->lang, stored.lang, sizeof ident->lang);
    ident->me = stored.me;
    ident->major_ver = stored.major_ver;
    ident->minor_ver = stored.minor_ver;
    ident->enc_format = stored.enc_format;
    ident->flags = stored.flags;
    return true;
}

Tavo_identity *identity_from(const StoredIdentity &stored) {
    // Starts with all strings null; write_identity then fills every field.
    IdentityPtr ident(new_identity(nullptr, nullptr, nullptr, nullptr));
    if (!ident || !write_identity(ident.get(), stored)) return nullptr;
    return ident.release();
}

TAVO_STATUS publish_identity(Tavo_identity *ident, const StoredIdentity &stored) {
    if (!write_identity(ident, stored)) return TAVO_OUT_OF_MEMORY;
    std::lock_guard lock(state().mutex);
    // The store is keyed by address, so a later publish for the same address replaces the entry.
    // ident is updated before the store is.
    state().identities[stored.address] = stored;
    return TAVO_STATUS_OK;
}

void make_own(StoredIdentity *own) {
    own->me = true;
    own->user_id = TAVO_OWN_USERID;
    own->has_user_id = true;
    // Only an empty lang gets "en", and the three bytes copy its terminator too.
    if (!own->lang[0]) memcpy(own->lang, "en", 3);
    own->comm_type = TAVO_ct_Tavo;
    own->major_ver = 3;
    own->minor_ver = 3;
}

tavo_test_dst_mode dst_mode_for(std::string_view function) {
    std::lock_guard lock(state().mutex);
    auto &modes = state().dst_modes;
    auto it = modes.find(std::string(function));
    if (it == modes.end()) it = modes.find("*");
    // The exact function name is tried first, then "*"; TAVO_TEST_DST_NEW is the default when
    // neither is set.
    return it == modes.end() ? TAVO_TEST_DST_NEW : it->second;
}

} // namespace tavo_engine
