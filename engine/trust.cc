// Key state (search, expiry, revocation, compromise), trust, ratings and trustwords.
#include "engine_internal.hh"
#include "openpgp.hh"

#include <algorithm>
#include <cstring>

using namespace tavo_engine;

namespace {

// Checks the specific bad or empty communication types first. Any other type below
// TAVO_ct_unconfirmed_encryption rates as unreliable. Above that, the TAVO_ct_confirmed bit alone
// separates trusted from reliable, so setting or clearing that bit moves a rating between those
// two.
TAVO_rating rating_of(TAVO_comm_type ct) {
    switch (ct) {
    case TAVO_ct_unknown: return TAVO_rating_undefined;
    case TAVO_ct_key_not_found: return TAVO_rating_have_no_key;
    case TAVO_ct_no_encryption:
    case TAVO_ct_no_encrypted_channel: return TAVO_rating_unencrypted;
    case TAVO_ct_mistrusted: return TAVO_rating_mistrust;
    case TAVO_ct_compromised: return TAVO_rating_under_attack;
    case TAVO_ct_key_b0rken:
    case TAVO_ct_b0rken_crypto: return TAVO_rating_b0rken;
    default: break;
    }
    if (ct < TAVO_ct_unconfirmed_encryption) return TAVO_rating_unreliable;
    return (ct & TAVO_ct_confirmed) ? TAVO_rating_trusted : TAVO_rating_reliable;
}

// The checks run in order of precedence, so a key that is both revoked and expired reports
// compromised or mistrusted first, then revoked. An expires of 0 means the key never expires, and
// a key whose expiry equals now already counts as expired. A key with none of these flags is only
// ever unconfirmed here.
TAVO_comm_type comm_type_of(const StoredKey &key, time_t now) {
    if (key.compromised) return TAVO_ct_compromised;
    if (key.mistrusted) return TAVO_ct_mistrusted;
    if (key.revoked) return TAVO_ct_key_revoked;
    if (key.expires && key.expires <= now) return TAVO_ct_key_expired;
    return TAVO_ct_OpenPGP_unconfirmed;
}

// A null or empty pattern matches every key. Otherwise the pattern must appear as a case-sensitive
// substring of the fingerprint or the address, so "@example" picks out every key on that domain.
bool matches(const StoredKey &key, const char *pattern) {
    if (!pattern || !*pattern) return true;
    return key.fpr.find(pattern) != std::string::npos ||
           key.address.find(pattern) != std::string::npos;
}

// Runs change on the stored key fpr, under the mutex; KEY_NOT_FOUND when there is none.
template <class Change>
TAVO_STATUS with_key(const char *fpr, Change change) {
    // change runs while the lock is held, so callers can read or write the StoredKey without
    // taking the mutex themselves. Passing an empty lambda turns this into a pure existence check.
    std::lock_guard lock(state().mutex);
    auto it = state().keys.find(fpr);
    if (it == state().keys.end()) return TAVO_KEY_NOT_FOUND;
    change(it->second);
    return TAVO_STATUS_OK;
}

// REQUIRES: state().mutex held.
void set_comm_type_of_key_locked(const std::string &fpr, TAVO_comm_type ct) {
    // Every identity bound to the fingerprint is updated, not just the first one, so all addresses
    // that share a key show the same state.
    for (auto &[address, ident] : state().identities)
        if (ident.has_fpr && ident.fpr == fpr) ident.comm_type = ct;
}

// Changes ident->comm_type by `next` and keeps it in the store.
template <class Next>
TAVO_STATUS change_trust(TAVO_SESSION session, const char *fn, Tavo_identity *ident, Next next,
                         bool need_fpr = true) {
    // A status from begin_call ends the call before anything is validated or changed.
    if (auto st = begin_call(session, fn, text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address || (need_fpr && (!ident->fpr || !*ident->fpr)))
        return TAVO_ILLEGAL_VALUE;
    // The caller's identity is updated before the store. The call returns OK even when the address
    // is not stored, in which case only the caller's copy changes.
    ident->comm_type = next(ident->comm_type);
    std::lock_guard lock(state().mutex);
    auto it = state().identities.find(ident->address);
    if (it != state().identities.end()) it->second.comm_type = ident->comm_type;
    return TAVO_STATUS_OK;
}

// Row 0 holds the English words and row 1 the German words. Each row has 16 entries so that an
// index modulo 16 always lands inside the row.
const char *const kWords[][16] = {
    {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL", "INDIA", "JULIET",
     "KILO", "LIMA", "MIKE", "NOVEMBER", "OSCAR", "PAPA"},
    {"ANTON", "BERTA", "CAESAR", "DORA", "EMIL", "FRIEDRICH", "GUSTAV", "HEINRICH", "IDA",
     "JULIUS", "KAUFMANN", "LUDWIG", "MARTHA", "NORDPOL", "OTTO", "PAULA"},
};

// Characters that are not hex digits, such as spaces or colons in a formatted fingerprint, count
// as 0 instead of failing.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

} // namespace

extern "C" {

// ---- key state --------------------------------------------------------------------------

TAVO_STATUS find_keys(TAVO_SESSION session, const char *pattern, stringlist_t **keylist) {
    if (auto st = begin_call(session, "find_keys", pattern, LogArgs().text("pattern", pattern)))
        return *st;
    if (!session || !keylist) return TAVO_ILLEGAL_VALUE;
    // When an OpenPGP backend is attached it answers the call alone, and the in-memory store is
    // not consulted.
    if (const Backend *b = openpgp_backend(session))
        return openpgp::find_keys(session, *b, pattern, keylist);
    // Fingerprints are copied out under the lock, and the list is built after the lock is
    // released, so allocations never happen while the mutex is held.
    std::vector<std::string> found;
    {
        std::lock_guard lock(state().mutex);
        for (auto &[fpr, key] : state().keys)
            if (matches(key, pattern)) found.push_back(fpr);
    }
    StringListPtr list;
    for (const std::string &fpr : found) {
        // The first call gets a null head and returns the new node, which becomes the list head.
        // Later calls add to that head. On failure the function returns before *keylist is
        // written.
        stringlist_t *node = stringlist_add(list.get(), fpr.c_str());
        if (!node) return TAVO_OUT_OF_MEMORY;
        if (!list) list.reset(node);
    }
    *keylist = list.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS own_key_is_listed(TAVO_SESSION session, const char *fpr, bool *listed) {
    if (auto st = begin_call(session, "own_key_is_listed", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr || !listed) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    auto it = state().keys.find(fpr);
    *listed = it != state().keys.end() && it->second.secret;
    return TAVO_STATUS_OK;
}

TAVO_STATUS mark_as_compromized(TAVO_SESSION session, const char *fpr) {
    if (auto st = begin_call(session, "mark_as_compromized", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    auto it = state().keys.find(fpr);
    // The call succeeds even for an unknown fingerprint. Identities bound to that fingerprint are
    // still set to compromised.
    if (it != state().keys.end()) it->second.compromised = true;
    set_comm_type_of_key_locked(fpr, TAVO_ct_compromised);
    return TAVO_STATUS_OK;
}

TAVO_STATUS renew_key(TAVO_SESSION session, const char *fpr, const timestamp *ts) {
    if (auto st = begin_call(session, "renew_key", fpr,
                             LogArgs().text("fpr", fpr).num("ts", ts ? timegm_with_gmtoff(ts) : -1)))
        return *st;
    if (!session || !fpr || !ts) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session)) return b->renew_key(session, fpr, ts);
    // Checks that the key exists first, so passphrase_gate is only reached for stored keys. The
    // second with_key looks the key up again because the lock is released in between.
    if (TAVO_STATUS st = with_key(fpr, [](StoredKey &) {})) return st;
    if (TAVO_STATUS st = passphrase_gate(session, fpr)) return st;
    time_t expires = timegm_with_gmtoff(ts);
    return with_key(fpr, [&](StoredKey &key) { key.expires = expires; });
}

TAVO_STATUS revoke_key(TAVO_SESSION session, const char *fpr, const char *reason) {
    if (auto st = begin_call(session, "revoke_key", fpr,
                             LogArgs().text("fpr", fpr).text("reason", reason)))
        return *st;
    if (!session || !fpr) return TAVO_ILLEGAL_VALUE;
    // reason goes only to the log and the backend; the in-memory path does not keep it.
    if (const Backend *b = openpgp_backend(session)) return b->revoke_key(session, fpr, reason);
    // Checks that the key exists before passphrase_gate, in the same order as renew_key.
    if (TAVO_STATUS st = with_key(fpr, [](StoredKey &) {})) return st;
    if (TAVO_STATUS st = passphrase_gate(session, fpr)) return st;
    std::lock_guard lock(state().mutex);
    state().keys[fpr].revoked = true;
    set_comm_type_of_key_locked(fpr, TAVO_ct_key_revoked);
    return TAVO_STATUS_OK;
}

TAVO_STATUS key_expired(TAVO_SESSION session, const char *fpr, time_t when, bool *expired) {
    if (auto st = begin_call(session, "key_expired", fpr,
                             LogArgs().text("fpr", fpr).num("when", when)))
        return *st;
    if (!session || !fpr || !expired) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return b->key_expired(session, fpr, when, expired);
    // A key stored with expires 0 never counts as expired for any when. An unknown fingerprint
    // returns TAVO_KEY_NOT_FOUND and leaves *expired unwritten.
    return with_key(fpr, [&](StoredKey &key) { *expired = key.expires && key.expires <= when; });
}

TAVO_STATUS OpenPGP_list_keyinfo(TAVO_SESSION session, const char *pattern,
                                 stringpair_list_t **keyinfo) {
    if (auto st = begin_call(session, "OpenPGP_list_keyinfo", pattern,
                             LogArgs().text("pattern", pattern)))
        return *st;
    if (!session || !keyinfo) return TAVO_ILLEGAL_VALUE;
    // Whole StoredKey copies are taken under the lock, so the pairs can be built after it is
    // released.
    std::vector<StoredKey> found;
    {
        std::lock_guard lock(state().mutex);
        for (auto &[fpr, key] : state().keys)
            if (matches(key, pattern)) found.push_back(key);
    }
    StringPairListPtr list;
    for (const StoredKey &key : found) {
        // Each pair maps a fingerprint to the key's address.
        StringPairPtr pair(new_stringpair(key.fpr.c_str(), key.address.c_str()));
        if (!pair) return TAVO_OUT_OF_MEMORY;
        stringpair_list_t *node = stringpair_list_add(list.get(), pair.get());
        if (!node) return TAVO_OUT_OF_MEMORY;
        // The list owns the pair once the node has been added. Releasing the pair earlier would
        // leak it if stringpair_list_add failed.
        pair.release();
        if (!list) list.reset(node);
    }
    *keyinfo = list.release();
    return TAVO_STATUS_OK;
}

// ---- trust ------------------------------------------------------------------------------

TAVO_STATUS trust_personal_key(TAVO_SESSION session, Tavo_identity *ident) {
    return change_trust(session, "trust_personal_key", ident, [](TAVO_comm_type ct) {
        // An unencrypted or unreliable type jumps straight to TAVO_ct_OpenPGP. Any stronger type
        // only gains the confirmed bit, so calling this a second time changes nothing.
        return ct < TAVO_ct_unconfirmed_encryption ? TAVO_ct_OpenPGP
                                                   : static_cast<TAVO_comm_type>(ct | TAVO_ct_confirmed);
    });
}

TAVO_STATUS trust_own_key(TAVO_SESSION session, Tavo_identity *ident) {
    // The previous type is ignored: an own key is always set to TAVO_ct_Tavo.
    return change_trust(session, "trust_own_key", ident, [](TAVO_comm_type) { return TAVO_ct_Tavo; });
}

TAVO_STATUS key_mistrusted(TAVO_SESSION session, Tavo_identity *ident) {
    // Sets the flag on the stored key so that get_key_rating, through comm_type_of, reports it as
    // mistrusted too, not only this identity.
    if (ident && ident->fpr) {
        std::lock_guard lock(state().mutex);
        auto it = state().keys.find(ident->fpr);
        if (it != state().keys.end()) it->second.mistrusted = true;
    }
    return change_trust(session, "key_mistrusted", ident,
                        [](TAVO_comm_type) { return TAVO_ct_mistrusted; });
}

TAVO_STATUS key_reset_trust(TAVO_SESSION session, Tavo_identity *ident) {
    if (ident && ident->fpr) {
        std::lock_guard lock(state().mutex);
        auto it = state().keys.find(ident->fpr);
        if (it != state().keys.end()) it->second.mistrusted = false;
    }
    // Mistrusted and weak types fall back to unconfirmed OpenPGP. Stronger types just lose the
    // confirmed bit, which turns a trusted rating back into reliable.
    return change_trust(session, "key_reset_trust", ident, [](TAVO_comm_type ct) {
        if (ct == TAVO_ct_mistrusted || ct < TAVO_ct_unconfirmed_encryption)
            return TAVO_ct_OpenPGP_unconfirmed;
        return static_cast<TAVO_comm_type>(ct & ~TAVO_ct_confirmed);
    });
}

TAVO_STATUS get_trust(TAVO_SESSION session, Tavo_identity *ident) {
    if (auto st = begin_call(session, "get_trust", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    auto it = state().identities.find(ident->address);
    // An address that is not stored leaves ident->comm_type as the caller set it.
    if (it == state().identities.end()) return TAVO_CANNOT_FIND_IDENTITY;
    ident->comm_type = it->second.comm_type;
    return TAVO_STATUS_OK;
}

TAVO_STATUS least_trust(TAVO_SESSION session, const char *fpr, TAVO_comm_type *comm_type) {
    if (auto st = begin_call(session, "least_trust", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr || !comm_type) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    std::optional<TAVO_comm_type> least;
    // Takes the smallest comm_type among the identities bound to this fingerprint. When no
    // identity uses the key, the result is TAVO_ct_unknown, which rates as undefined.
    for (auto &[address, ident] : state().identities)
        if (ident.has_fpr && ident.fpr == fpr && (!least || ident.comm_type < *least))
            least = ident.comm_type;
    *comm_type = least.value_or(TAVO_ct_unknown);
    return TAVO_STATUS_OK;
}

TAVO_STATUS get_key_rating(TAVO_SESSION session, const char *fpr, TAVO_comm_type *comm_type) {
    if (auto st = begin_call(session, "get_key_rating", fpr, LogArgs().text("fpr", fpr))) return *st;
    if (!session || !fpr || !comm_type) return TAVO_ILLEGAL_VALUE;
    if (const Backend *b = openpgp_backend(session))
        return b->get_key_rating(session, fpr, comm_type);
    time_t now = time(nullptr);
    // The key's own flags are read with the current time, so an expiry that has just passed
    // changes the answer without any stored update.
    return with_key(fpr, [&](StoredKey &key) { *comm_type = comm_type_of(key, now); });
}

TAVO_STATUS get_key_rating_for_user(TAVO_SESSION session, const char *user_id, const char *fpr,
                                    TAVO_rating *rating) {
    if (auto st = begin_call(session, "get_key_rating_for_user", user_id,
                             LogArgs().text("user_id", user_id).text("fpr", fpr)))
        return *st;
    if (!session || !user_id || !fpr || !rating) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    // Starts from the key's own state, which is key_not_found when the key is not stored. A stored
    // identity with a matching user_id and fingerprint then replaces it, and among several such
    // identities the last one in iteration order wins. For example, a compromised key with no
    // matching identity gives under_attack.
    TAVO_comm_type ct = TAVO_ct_key_not_found;
    auto key = state().keys.find(fpr);
    if (key != state().keys.end()) ct = comm_type_of(key->second, time(nullptr));
    for (auto &[address, ident] : state().identities)
        if (ident.has_user_id && ident.user_id == user_id && ident.fpr == fpr) ct = ident.comm_type;
    *rating = rating_of(ct);
    return TAVO_STATUS_OK;
}

TAVO_STATUS identity_rating(TAVO_SESSION session, Tavo_identity *ident, TAVO_rating *rating) {
    if (auto st = begin_call(session, "identity_rating", text_of(ident), LogArgs().ident("ident", ident)))
        return *st;
    if (!session || !ident || !rating) return TAVO_ILLEGAL_VALUE;
    // The caller's own comm_type is used when there is no address or the address is not stored.
    // Otherwise the stored value wins.
    TAVO_comm_type ct = ident->comm_type;
    if (ident->address) {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        if (it != state().identities.end()) ct = it->second.comm_type;
    }
    *rating = rating_of(ct);
    return TAVO_STATUS_OK;
}

TAVO_color color_from_rating(TAVO_rating rating) {
    if (rating == TAVO_rating_mistrust || rating == TAVO_rating_b0rken ||
        rating == TAVO_rating_under_attack)
        return TAVO_color_red;
    // Relies on TAVO_rating_trusted and every rating above it being ordered at the top of the
    // enum.
    if (rating >= TAVO_rating_trusted) return TAVO_color_green;
    if (rating == TAVO_rating_reliable) return TAVO_color_yellow;
    return TAVO_color_no_color;
}

// ---- trustwords -------------------------------------------------------------------------

TAVO_STATUS get_trustwords(TAVO_SESSION session, const Tavo_identity *id1,
                           const Tavo_identity *id2, const char *lang, char **words,
                           size_t *wsize, bool full) {
    if (auto st = begin_call(session, "get_trustwords", lang,
                             LogArgs().ident("id1", id1).ident("id2", id2).text("lang", lang)
                                 .flag("full", full)))
        return *st;
    if (!session || !words || !wsize) return TAVO_ILLEGAL_VALUE;
    // A missing or empty fingerprint is reported as a wrong length.
    if (!id1 || !id2 || !id1->fpr || !id2->fpr || !*id1->fpr || !*id2->fpr)
        return TAVO_TRUSTWORDS_FPR_WRONG_LENGTH;
    std::string a = id1->fpr, b = id2->fpr;
    if (a == b) return TAVO_TRUSTWORDS_DUPLICATE_FPR;
    // Sorting the two fingerprints makes the word list independent of the argument order.
    if (b < a) std::swap(a, b); // both sides see the same words
    // Only "de" selects German; a null or any other language code gets English.
    const auto &table = (lang && strcmp(lang, "de") == 0) ? kWords[1] : kWords[0];
    std::string hex = a + b, text;
    // Each word uses four hex characters of the combined string, and leftover characters are
    // ignored. Two 40-character fingerprints give 80 characters, so 20 words when full and 5
    // otherwise.
    size_t count = full ? hex.size() / 4 : std::min<size_t>(5, hex.size() / 4);
    for (size_t i = 0; i < count; ++i) {
        int index = 0;
        // Sums the four digit values, giving 0 to 60. For example, "ABCD" gives 10+11+12+13=46, 46
        // % 16 = 14, which is OSCAR in English.
        for (size_t j = 0; j < 4; ++j) index += hex_value(hex[4 * i + j]);
        if (!text.empty()) text += ' ';
        text += table[index % 16];
    }
    // *wsize counts the words and the single spaces between them.
    char *out = copy_string(text);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *words = out;
    *wsize = text.size();
    return TAVO_STATUS_OK;
}

TAVO_STATUS get_languagelist(TAVO_SESSION session, char **languages) {
    if (auto st = begin_call(session, "get_languagelist", nullptr)) return *st;
    if (!session || !languages) return TAVO_ILLEGAL_VALUE;
    // Each line lists a language code, its name and a prompt, as quoted fields. The codes match
    // what get_trustwords accepts.
    char *out = copy_string("\"en\",\"English\",\"I want to see the trustwords in English\"\n"
                            "\"de\",\"Deutsch\",\"Ich möchte die Trustwords auf Deutsch sehen\"\n");
    if (!out) return TAVO_OUT_OF_MEMORY;
    *languages = out;
    return TAVO_STATUS_OK;
}

} // extern "C"
