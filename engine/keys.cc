// Identities and keys: the identity store, key generation, import and export in the stand-in's
// own key format, key resets and pings.
#include "engine_internal.hh"
#include "openpgp.hh"

#include <cstring>

using namespace tavo_engine;

namespace {

// The exact texts parse_keys searches for; anything outside a BEGIN/END pair is ignored.
constexpr std::string_view kBegin = "-----BEGIN TAVO TEST KEY-----";
constexpr std::string_view kEnd = "-----END TAVO TEST KEY-----";

// For fpr "AB", address "a@x" and secret false it gives the BEGIN line, "fpr: AB", "address: a@x",
// "secret: no" and the END line, each ending in a newline. The secret line follows the argument,
// not key.secret.
std::string export_text(const StoredKey &key, bool secret) {
    std::string text(kBegin);
    text += "\nfpr: " + key.fpr + "\naddress: " + key.address +
            "\nsecret: " + (secret ? "yes" : "no") + "\n";
    text += kEnd;
    text += "\n";
    return text;
}

// Reads the key blocks of data; blocks without fpr count as bad.
void parse_keys(std::string_view data, std::vector<StoredKey> *good, size_t *bad) {
    size_t pos = 0;
    while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
        size_t end = data.find(kEnd, pos);
        // A BEGIN with no END after it counts as one bad block and ends parsing; blocks already
        // read stay in good.
        if (end == std::string_view::npos) {
            ++*bad;
            return;
        }
        // The block starts with the newline after BEGIN, so its first line is empty and gets
        // skipped.
        std::string_view block = data.substr(pos + kBegin.size(), end - pos - kBegin.size());
        StoredKey key;
        size_t line_start = 0;
        while (line_start < block.size()) {
            size_t line_end = block.find('\n', line_start);
            if (line_end == std::string_view::npos) line_end = block.size();
            std::string_view line = block.substr(line_start, line_end - line_start);
            // Drops a trailing CR, so data with CRLF line ends parses the same.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // rfind at position 0 tests the prefix. A repeated field overwrites the earlier one,
            // unknown lines are ignored, and any secret line other than "secret: yes" leaves the
            // key public.
            if (line.rfind("fpr: ", 0) == 0) key.fpr = line.substr(5);
            else if (line.rfind("address: ", 0) == 0) key.address = line.substr(9);
            else if (line == "secret: yes") key.secret = true;
            line_start = line_end + 1;
        }
        // A block with an fpr but no address still counts as good, with an empty address.
        if (key.fpr.empty()) ++*bad; else good->push_back(key);
        pos = end + kEnd.size();
    }
}

// REQUIRES: state().mutex held.
StoredKey &ensure_key_locked(const std::string &fpr, const std::string &address, bool secret) {
    // operator[] creates the entry when it is missing. An existing address is kept, secret can
    // only turn on, and the revoked and other flags stay as they were.
    StoredKey &key = state().keys[fpr];
    key.fpr = fpr;
    if (key.address.empty()) key.address = address;
    key.secret = key.secret || secret;
    return key;
}

// The counter goes up under the lock, so two calls for the same address get different generations
// and therefore different fprs.
std::string next_fpr(const std::string &address) {
    std::lock_guard lock(state().mutex);
    return fpr_for_address(address, ++state().key_generation);
}

TAVO_STATUS import_common(TAVO_SESSION session, const char *fn, const char *key_data, size_t size,
                          identity_list **private_idents, stringlist_t **imported_fprs,
                          uint64_t *changed_key_index) {
    // Key data need not end in NUL: look for an in-band status only where it fits.
    const char *first = key_data && size >= 7 ? key_data : nullptr;
    if (auto st = begin_call(session, fn, first, LogArgs().num("size", static_cast<long long>(size))))
        return *st;
    // NULL data with a nonzero size is rejected. NULL with size 0 gets through and ends below as
    // TAVO_NO_KEY_IMPORTED.
    if (!session || (!key_data && size)) return TAVO_ILLEGAL_VALUE;
    // OpenPGP-mode sessions import through the backend; the store here is not touched.
    if (const Backend *b = openpgp_backend(session))
        return openpgp::import_keys(session, *b, key_data, size, private_idents, imported_fprs,
                                    changed_key_index);
    std::vector<StoredKey> keys;
    size_t bad = 0;
    if (key_data) parse_keys(std::string_view(key_data, size), &keys, &bad);
    // Data made only of bad blocks also gives TAVO_NO_KEY_IMPORTED.
    if (keys.empty()) return TAVO_NO_KEY_IMPORTED;

    IdentityListPtr idents;
    StringListPtr fprs;
    uint64_t changed = 0;
    {
        std::lock_guard lock(state().mutex);
        // Bit i is set when the i-th parsed key was already in the store; only the first 64 keys
        // get a bit. For example, keys [A new, B known] give changed = 2. It is computed before
        // the store is updated, so it shows the state before the import.
        for (size_t i = 0; i < keys.size() && i < 64; ++i)
            if (state().keys.count(keys[i].fpr)) changed |= uint64_t{1} << i;
    }
    for (const StoredKey &key : keys) {
        if (imported_fprs) {
            // An early return for lack of memory frees the partial lists through their smart
            // pointers and leaves the store unchanged, because the store is written only
            // afterwards.
            stringlist_t *node = stringlist_add(fprs.get(), key.fpr.c_str());
            if (!node) return TAVO_OUT_OF_MEMORY;
            // The first node returned becomes the head that fprs owns; later nodes hang off that
            // list.
            if (!fprs) fprs.reset(node);
        }
        // Only secret keys become private identities, each holding the key's address and fpr.
        if (private_idents && key.secret) {
            IdentityPtr ident(new_identity(key.address.c_str(), key.fpr.c_str(), nullptr, nullptr));
            if (!ident) return TAVO_OUT_OF_MEMORY;
            identity_list *node = identity_list_add(idents.get(), ident.get());
            if (!node) return TAVO_OUT_OF_MEMORY;
            // After a successful add the list owns ident. On failure IdentityPtr still owns it and
            // frees it.
            ident.release();
            if (!idents) idents.reset(node);
        }
    }
    {
        std::lock_guard lock(state().mutex);
        // Known addresses keep their identity and key; only new addresses get this key, as an
        // unconfirmed OpenPGP identity.
        for (const StoredKey &key : keys) {
            ensure_key_locked(key.fpr, key.address, key.secret);
            auto [it, added] = state().identities.try_emplace(key.address);
            if (added) {
                it->second.address = key.address;
                it->second.fpr = key.fpr;
                it->second.has_fpr = true;
                it->second.comm_type = TAVO_ct_OpenPGP_unconfirmed;
            }
        }
    }
    // The caller's outputs are written only on success, each only when its pointer was given.
    if (private_idents) *private_idents = idents.release();
    if (imported_fprs) *imported_fprs = fprs.release();
    if (changed_key_index) *changed_key_index = changed;
    // Good blocks alongside bad ones give TAVO_SOME_KEYS_IMPORTED.
    return bad ? TAVO_SOME_KEYS_IMPORTED : TAVO_KEY_IMPORTED;
}

TAVO_STATUS export_common(TAVO_SESSION session, const char *fn, const char *fpr, char **key_data,
                          size_t *size, bool secret) {
    if (auto st = begin_call(session, fn, fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr || !key_data || !size) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return openpgp::export_key(session, *b, fpr, key_data, size, secret);
    // The key is copied under the lock, so the mutex is free while passphrase_gate may run the
    // ensure_passphrase callback.
    std::optional<StoredKey> key;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().keys.find(fpr);
        if (it != state().keys.end()) key = it->second;
    }
    // Asking for the secret export of a key held only as public gives TAVO_KEY_NOT_FOUND.
    if (!key || (secret && !key->secret)) return TAVO_KEY_NOT_FOUND;
    if (secret) {
        if (TAVO_STATUS st = passphrase_gate(session, fpr)) return st;
    }
    std::string text = export_text(*key, secret);
    // copy_string appends a NUL, which *size does not count.
    char *out = copy_string(text);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *key_data = out;
    *size = text.size();
    return TAVO_STATUS_OK;
}

// Gives every identity in `targets` a new key; gated by each identity's current key.
TAVO_STATUS reset_keys(TAVO_SESSION session, const std::vector<StoredIdentity> &targets) {
    // Every target passes the gate before any is changed, so one refused passphrase leaves all of
    // them unchanged.
    for (const StoredIdentity &target : targets) {
        std::string key = target.has_fpr && !target.fpr.empty() ? target.fpr
                                                               : fpr_for_address(target.address);
        if (TAVO_STATUS st = passphrase_gate(session, key)) return st;
    }
    for (const StoredIdentity &target : targets) {
        // next_fpr takes the mutex itself, so it runs before the lock below is taken.
        std::string fpr = next_fpr(target.address);
        std::lock_guard lock(state().mutex);
        StoredIdentity &stored = state().identities[target.address];
        // The stored entry becomes the target's snapshot with the new fpr. The old key stays in
        // the store, and the new one is secret only for own identities.
        stored = target;
        stored.fpr = fpr;
        stored.has_fpr = true;
        ensure_key_locked(fpr, target.address, target.me);
    }
    return TAVO_STATUS_OK;
}

} // namespace

extern "C" {

// An address the store knows gets the stored fields back, taking the caller's username only when
// the store has none. An unknown address gets TAVO_ct_key_not_found, unless some stored key
// carries that address.
TAVO_STATUS update_identity(TAVO_SESSION session, Tavo_identity *ident) {
    if (auto st = begin_call(session, "update_identity", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return openpgp::update_identity(session, *b, ident);
    StoredIdentity result = stored_from(*ident);
    {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        if (it != state().identities.end()) {
            const StoredIdentity &known = it->second;
            std::string username = result.username;
            bool has_username = result.has_username;
            result = known;
            if (!known.has_username && has_username) {
                result.username = username;
                result.has_username = true;
            }
        } else {
            result.comm_type = TAVO_ct_key_not_found;
            // keys is ordered by fpr, so the lowest fpr with a matching address wins.
            for (auto &[fpr, key] : state().keys) {
                if (key.address == ident->address) {
                    result.fpr = fpr;
                    result.has_fpr = true;
                    result.comm_type = TAVO_ct_OpenPGP_unconfirmed;
                    break;
                }
            }
        }
    }
    // On failure write_identity leaves ident unchanged.
    return write_identity(ident, result) ? TAVO_STATUS_OK : TAVO_OUT_OF_MEMORY;
}

// The fpr comes from the caller's record, else from a stored own identity, else it is derived from
// the address.
TAVO_STATUS myself(TAVO_SESSION session, Tavo_identity *ident) {
    if (auto st = begin_call(session, "myself", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session)) return openpgp::myself(session, *b, ident);
    StoredIdentity own = stored_from(*ident);
    {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        // Only a stored identity marked me lends its fpr and username.
        if (it != state().identities.end() && it->second.me) {
            if (!own.has_fpr || own.fpr.empty()) {
                own.fpr = it->second.fpr;
                own.has_fpr = it->second.has_fpr;
            }
            if (!own.has_username) {
                own.username = it->second.username;
                own.has_username = it->second.has_username;
            }
        }
    }
    if (!own.has_fpr || own.fpr.empty()) {
        // Generation 0 makes the result repeat: the same address always gets the same fpr here.
        own.fpr = fpr_for_address(own.address);
        own.has_fpr = true;
    }
    make_own(&own);
    TAVO_STATUS st = publish_identity(ident, own);
    // The key is recorded as secret only after the identity was published.
    if (st == TAVO_STATUS_OK) {
        std::lock_guard lock(state().mutex);
        ensure_key_locked(own.fpr, own.address, true);
    }
    return st;
}

// user_id is only logged; the lookup uses the address alone.
TAVO_STATUS get_identity(TAVO_SESSION session, const char *address, const char *user_id,
                         Tavo_identity **ident) {
    if (auto st = begin_call(session, "get_identity", address,
                             LogArgs().text("address", address).text("user_id", user_id)))
        return *st;
    if (!session || !address || !ident) return TAVO_ILLEGAL_VALUE;
    std::optional<StoredIdentity> found;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(address);
        if (it != state().identities.end()) found = it->second;
    }
    if (!found) return TAVO_CANNOT_FIND_IDENTITY;
    Tavo_identity *out = identity_from(*found);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *ident = out;
    return TAVO_STATUS_OK;
}

TAVO_STATUS set_identity(TAVO_SESSION session, const Tavo_identity *ident) {
    if (auto st = begin_call(session, "set_identity", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    StoredIdentity stored = stored_from(*ident);
    std::lock_guard lock(state().mutex);
    // Replaces the whole stored entry, dropping any field the caller left unset.
    state().identities[stored.address] = stored;
    if (stored.has_fpr && !stored.fpr.empty()) ensure_key_locked(stored.fpr, stored.address, stored.me);
    return TAVO_STATUS_OK;
}

// Changes the caller's record first, then copies the resulting flags into the store when the
// address is known. Unknown addresses are not added, and a NULL address skips the store.
static TAVO_STATUS change_flags(TAVO_SESSION session, const char *fn, Tavo_identity *ident,
                                identity_flags_t flags, bool set) {
    if (auto st = begin_call(session, fn, text_of(ident),
                             LogArgs().ident("ident", ident).num("flags", flags)))
        return *st;
    if (!session || !ident) return TAVO_ILLEGAL_VALUE;
    if (set) ident->flags |= flags; else ident->flags &= ~flags;
    if (ident->address) {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        if (it != state().identities.end()) it->second.flags = ident->flags;
    }
    return TAVO_STATUS_OK;
}

TAVO_STATUS set_identity_flags(TAVO_SESSION session, Tavo_identity *ident, identity_flags_t flags) {
    return change_flags(session, "set_identity_flags", ident, flags, true);
}

TAVO_STATUS unset_identity_flags(TAVO_SESSION session, Tavo_identity *ident,
                                 identity_flags_t flags) {
    return change_flags(session, "unset_identity_flags", ident, flags, false);
}

// With own set, the identity is marked me and gets TAVO_OWN_USERID unless it has a user id. The
// key is recorded as secret only in that case.
static TAVO_STATUS set_key(TAVO_SESSION session, const char *fn, Tavo_identity *ident,
                           const char *fpr, bool own) {
    if (auto st = begin_call(session, fn, fpr, LogArgs().ident("ident", ident).text("fpr", fpr)))
        return *st;
    if (!session || !ident || !ident->address || !fpr || !*fpr) return TAVO_ILLEGAL_VALUE;
    StoredIdentity stored = stored_from(*ident);
    stored.fpr = fpr;
    stored.has_fpr = true;
    if (own) {
        stored.me = true;
        if (!stored.has_user_id) {
            stored.user_id = TAVO_OWN_USERID;
            stored.has_user_id = true;
        }
    }
    TAVO_STATUS st = publish_identity(ident, stored);
    if (st == TAVO_STATUS_OK) {
        std::lock_guard lock(state().mutex);
        ensure_key_locked(fpr, stored.address, own);
    }
    return st;
}

TAVO_STATUS set_own_key(TAVO_SESSION session, Tavo_identity *me, const char *fpr) {
    return set_key(session, "set_own_key", me, fpr, true);
}

TAVO_STATUS set_comm_partner_key(TAVO_SESSION session, Tavo_identity *ident, const char *fpr) {
    return set_key(session, "set_comm_partner_key", ident, fpr, false);
}

// Own identities come in address order. With none, *own_identities is set to NULL and the status
// is OK.
TAVO_STATUS own_identities_retrieve(TAVO_SESSION session, identity_list **own_identities) {
    if (auto st = begin_call(session, "own_identities_retrieve", nullptr)) return *st;
    if (!session || !own_identities) return TAVO_ILLEGAL_VALUE;
    std::vector<StoredIdentity> own;
    {
        std::lock_guard lock(state().mutex);
        for (auto &[address, ident] : state().identities)
            if (ident.me) own.push_back(ident);
    }
    IdentityListPtr list;
    for (const StoredIdentity &s : own) {
        IdentityPtr ident(identity_from(s));
        if (!ident) return TAVO_OUT_OF_MEMORY;
        identity_list *node = identity_list_add(list.get(), ident.get());
        if (!node) return TAVO_OUT_OF_MEMORY;
        ident.release();
        if (!list) list.reset(node);
    }
    *own_identities = list.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS is_Tavo_user(TAVO_SESSION session, Tavo_identity *ident, bool *is_tavo) {
    if (auto st = begin_call(session, "is_Tavo_user", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !is_tavo) return TAVO_ILLEGAL_VALUE;
    bool known = false;
    if (ident->address) {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        // True only for a stored identity with a nonzero major version; a NULL address gives
        // false.
        known = it != state().identities.end() && it->second.major_ver > 0;
    }
    *is_tavo = known;
    return TAVO_STATUS_OK;
}

TAVO_STATUS generate_keypair(TAVO_SESSION session, Tavo_identity *ident) {
    if (auto st = begin_call(session, "generate_keypair", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return openpgp::generate_keypair(session, *b, ident);
    // A passphrase is required only when new-key passphrases are switched on, ident->flags is
    // below 0x400, and the generation passphrase is NULL or empty.
    if (session->new_key_pass_enable && ident->flags < 0x400 &&
        (!session->generation_passphrase || !*session->generation_passphrase))
        return TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED;
    std::string fpr = next_fpr(ident->address);
    char *copy = copy_string(fpr);
    if (!copy) return TAVO_OUT_OF_MEMORY;
    // The old fpr is freed only after the copy succeeded, so on failure ident keeps its old fpr.
    free(ident->fpr);
    ident->fpr = copy;
    std::lock_guard lock(state().mutex);
    ensure_key_locked(fpr, ident->address, true);
    // A stored identity is updated only when it already exists; the key is recorded as secret
    // either way.
    auto it = state().identities.find(ident->address);
    if (it != state().identities.end()) {
        it->second.fpr = fpr;
        it->second.has_fpr = true;
    }
    return TAVO_STATUS_OK;
}

TAVO_STATUS delete_keypair(TAVO_SESSION session, const char *fpr) {
    if (auto st = begin_call(session, "delete_keypair", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session)) return b->delete_keypair(session, fpr);
    std::lock_guard lock(state().mutex);
    // erase returns how many entries it removed. Identities that still name this fpr keep it.
    return state().keys.erase(fpr) ? TAVO_STATUS_OK : TAVO_KEY_NOT_FOUND;
}

TAVO_STATUS import_key(TAVO_SESSION session, const char *key_data, size_t size,
                       identity_list **private_idents) {
    return import_common(session, "import_key", key_data, size, private_idents, nullptr, nullptr);
}

TAVO_STATUS import_key_with_fpr_return(TAVO_SESSION session, const char *key_data, size_t size,
                                       identity_list **private_idents,
                                       stringlist_t **imported_fprs,
                                       uint64_t *changed_key_index) {
    return import_common(session, "import_key_with_fpr_return", key_data, size, private_idents,
                         imported_fprs, changed_key_index);
}

TAVO_STATUS export_key(TAVO_SESSION session, const char *fpr, char **key_data, size_t *size) {
    return export_common(session, "export_key", fpr, key_data, size, false);
}

TAVO_STATUS export_secret_key(TAVO_SESSION session, const char *fpr, char **key_data,
                              size_t *size) {
    return export_common(session, "export_secret_key", fpr, key_data, size, true);
}

TAVO_STATUS key_reset_identity(TAVO_SESSION session, Tavo_identity *ident, const char *fpr) {
    if (auto st = begin_call(session, "key_reset_identity", fpr ? fpr : text_of(ident),
                             LogArgs().ident("ident", ident).text("fpr", fpr)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    // An explicit fpr takes precedence over the identity's current key for the gate.
    std::string old_key = fpr ? std::string(fpr) : key_of(ident);
    if (TAVO_STATUS st = passphrase_gate(session, old_key)) return st;
    std::string new_fpr = next_fpr(ident->address);
    StoredIdentity stored = stored_from(*ident);
    stored.fpr = new_fpr;
    stored.has_fpr = true;
    // The old key stays in the store; the new one is secret only when the identity is marked me.
    TAVO_STATUS st = publish_identity(ident, stored);
    if (st == TAVO_STATUS_OK) {
        std::lock_guard lock(state().mutex);
        ensure_key_locked(new_fpr, stored.address, stored.me);
    }
    return st;
}

TAVO_STATUS key_reset_user(TAVO_SESSION session, const char *user_id, const char *fpr) {
    if (auto st = begin_call(session, "key_reset_user", user_id,
                             LogArgs().text("user_id", user_id).text("fpr", fpr)))
        return *st;
    if (!session || !user_id) return TAVO_ILLEGAL_VALUE;
    std::vector<StoredIdentity> targets;
    {
        std::lock_guard lock(state().mutex);
        // Matches every identity with this user id, and when fpr is given only those holding that
        // fpr. No match gives OK with nothing changed.
        for (auto &[address, ident] : state().identities)
            if (ident.has_user_id && ident.user_id == user_id && (!fpr || ident.fpr == fpr))
                targets.push_back(ident);
    }
    if (fpr) {
        // The explicit fpr is checked here even when nothing matched; reset_keys then checks each
        // target's own key.
        if (TAVO_STATUS st = passphrase_gate(session, fpr)) return st;
    }
    return reset_keys(session, targets);
}

TAVO_STATUS key_reset_all_own_keys(TAVO_SESSION session) {
    if (auto st = begin_call(session, "key_reset_all_own_keys", nullptr)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    std::vector<StoredIdentity> own;
    {
        std::lock_guard lock(state().mutex);
        for (auto &[address, ident] : state().identities)
            if (ident.me) own.push_back(ident);
    }
    if (own.empty() && any_key_gated()) {
        // Nothing to reset, but the gate still shows on a session without passphrase.
        if (TAVO_STATUS st = passphrase_gate(session, "")) return st;
    }
    if (TAVO_STATUS st = reset_keys(session, own)) return st;
    // Sent after the resets, even when there were no own identities; its status is ignored.
    emit_message(session, "key reset");
    return TAVO_STATUS_OK;
}

TAVO_STATUS send_ping(TAVO_SESSION session, const Tavo_identity *own,
                      const Tavo_identity *partner) {
    if (auto st = begin_call(session, "send_ping", text_of(own),
                             LogArgs().ident("own", own).ident("partner", partner)))
        return *st;
    if (!session || !own || !partner) return TAVO_ILLEGAL_VALUE;
    // Both the message and the event are fire-and-forget here: their statuses are ignored, and the
    // call returns OK once its arguments pass.
    emit_message(session, "ping");
    inject_event(session, TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE, partner);
    return TAVO_STATUS_OK;
}

} // extern "C"
