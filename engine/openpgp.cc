// Key and message operations in OpenPGP mode: the engine's choices (which key, which status,
// which rating) over the backend's exports.
#include "openpgp.hh"

#include "engine_internal.hh"

#include <cstring>
#include <ctime>

namespace tavo_engine::openpgp {
namespace {

constexpr const char kArmorBegin[] = "-----BEGIN PGP MESSAGE-----";
// What probe_encrypt signs: only whether signing works matters.
constexpr const char kProbeText[] = "passphrase probe";

// Records the backend built with the engine's allocation functions become the engine's own:
// counted like those of the engine's constructors, so that freeing them balances.
StringListPtr adopt(stringlist_t *list) {
    for (stringlist_t *n = list; n; n = n->next) live_change(Live::list_nodes, 1);
    return StringListPtr(list);
}

IdentityListPtr adopt(identity_list *list) {
    for (identity_list *n = list; n; n = n->next) {
        live_change(Live::list_nodes, 1);
        if (n->ident) live_change(Live::identities, 1);
    }
    return IdentityListPtr(list);
}

std::vector<std::string> values_of(const stringlist_t *list) {
    std::vector<std::string> values;
    for (; list && list->value; list = list->next) values.emplace_back(list->value);
    return values;
}

// The fingerprints a search export finds for pattern, in its order.
TAVO_STATUS search(TAVO_SESSION session, const Backend &b, bool private_only, const char *pattern,
                   std::vector<std::string> *found) {
    stringlist_t *raw = nullptr;
    auto fn = private_only ? b.find_private_keys : b.find_keys;
    TAVO_STATUS st = fn(session, pattern, &raw);
    StringListPtr list = adopt(raw);
    if (st == TAVO_STATUS_OK) *found = values_of(list.get());
    return st;
}

// Secret key material stored, neither expired nor revoked now.
bool fit_own_key(TAVO_SESSION session, const Backend &b, const std::string &fpr) {
    bool secret = false, expired = true, revoked = true;
    return b.contains_priv_key(session, fpr.c_str(), &secret) == TAVO_STATUS_OK && secret &&
           b.key_expired(session, fpr.c_str(), time(nullptr), &expired) == TAVO_STATUS_OK &&
           !expired && b.key_revoked(session, fpr.c_str(), &revoked) == TAVO_STATUS_OK && !revoked;
}

// The stored own identity of address, if there is one.
std::optional<StoredIdentity> stored_own(const char *address) {
    std::lock_guard lock(state().mutex);
    auto it = state().identities.find(address);
    if (it == state().identities.end() || !it->second.me) return std::nullopt;
    return it->second;
}

// The identity's stored own key while fit, else the first fit secret key for its address; an
// empty text when there is none.
TAVO_STATUS own_key(TAVO_SESSION session, const Backend &b, const char *address,
                    std::string *fpr) {
    fpr->clear();
    if (auto own = stored_own(address); own && own->has_fpr && fit_own_key(session, b, own->fpr)) {
        *fpr = own->fpr;
        return TAVO_STATUS_OK;
    }
    std::vector<std::string> found;
    if (TAVO_STATUS st = search(session, b, true, address, &found)) return st;
    for (const std::string &candidate : found) {
        if (fit_own_key(session, b, candidate)) {
            *fpr = candidate;
            break;
        }
    }
    return TAVO_STATUS_OK;
}

// What update_identity makes of ident (see openpgp.hh).
TAVO_STATUS resolve(TAVO_SESSION session, const Backend &b, const Tavo_identity &ident,
                    StoredIdentity *result) {
    *result = stored_from(ident);
    std::optional<StoredIdentity> known;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident.address);
        if (it != state().identities.end()) known = it->second;
    }
    if (known) {
        std::string username = result->username;
        bool has_username = result->has_username;
        *result = *known;
        if (!known->has_username && has_username) {
            result->username = username;
            result->has_username = true;
        }
        if (known->me) return TAVO_STATUS_OK;
    }
    std::vector<std::string> candidates;
    if (known && known->has_fpr && !known->fpr.empty()) candidates.push_back(known->fpr);
    std::vector<std::string> found;
    if (TAVO_STATUS st = search(session, b, false, ident.address, &found)) return st;
    candidates.insert(candidates.end(), found.begin(), found.end());

    result->fpr.clear();
    result->has_fpr = false;
    result->comm_type = TAVO_ct_key_not_found;
    bool first = true;
    for (const std::string &fpr : candidates) {
        TAVO_comm_type ct = TAVO_ct_unknown;
        // A key the backend cannot rate (gone, no valid self-signature) is simply not used.
        if (b.get_key_rating(session, fpr.c_str(), &ct) != TAVO_STATUS_OK) continue;
        if (ct >= TAVO_ct_unconfirmed_encryption) {
            result->fpr = fpr;
            result->has_fpr = true;
            result->comm_type = ct;
            break;
        }
        if (first) result->comm_type = ct; // tells why the address has no usable key
        first = false;
    }
    return TAVO_STATUS_OK;
}

bool usable(const StoredIdentity &ident) {
    return ident.has_fpr && !ident.fpr.empty() && ident.comm_type >= TAVO_ct_unconfirmed_encryption;
}

bool has_attachments(const message *msg) {
    for (const bloblist_t *n = msg->attachments; n; n = n->next)
        if (n->value || n->size) return true;
    return false;
}

// Appends the key of every recipient of msg to keys; sets *complete to false when a recipient
// has no usable key and *any to true when there is at least one recipient.
TAVO_STATUS recipient_keys(TAVO_SESSION session, const Backend &b, const message *msg,
                           std::vector<std::string> *keys, bool *complete, bool *any) {
    for (const identity_list *list : {msg->to, msg->cc, msg->bcc}) {
        for (; list; list = list->next) {
            if (!list->ident) continue;
            *any = true;
            if (!list->ident->address) {
                *complete = false;
                continue;
            }
            StoredIdentity recipient;
            if (TAVO_STATUS st = resolve(session, b, *list->ident, &recipient)) return st;
            if (usable(recipient)) keys->push_back(recipient.fpr);
            else *complete = false;
        }
    }
    return TAVO_STATUS_OK;
}

// Whether the first good signer of a decrypted message (the head of keylist) is a key that
// one of its user IDs ties to the From address. The signers come first in keylist, the
// recipients after them, with nothing to tell where one part ends, so only the head is taken.
TAVO_STATUS signed_by_sender(TAVO_SESSION session, const Backend &b, const message *msg,
                             const stringlist_t *keylist, bool *from_sender) {
    *from_sender = false;
    if (!msg->from || !msg->from->address || !keylist || !keylist->value || !*keylist->value)
        return TAVO_STATUS_OK;
    std::vector<std::string> keys_of_sender;
    if (TAVO_STATUS st = search(session, b, false, msg->from->address, &keys_of_sender)) return st;
    for (const std::string &fpr : keys_of_sender)
        if (fpr == keylist->value) *from_sender = true;
    return TAVO_STATUS_OK;
}

} // namespace

TAVO_STATUS myself(TAVO_SESSION session, const Backend &b, Tavo_identity *ident) {
    StoredIdentity own = stored_from(*ident);
    if (auto known = stored_own(ident->address); known && !own.has_username) {
        own.username = known->username;
        own.has_username = known->has_username;
    }
    std::string fpr;
    if (TAVO_STATUS st = own_key(session, b, ident->address, &fpr)) return st;
    if (fpr.empty()) {
        // Generated on a copy: the caller's record changes only once everything succeeded.
        IdentityPtr draft(identity_from(own));
        if (!draft) return TAVO_OUT_OF_MEMORY;
        if (TAVO_STATUS st = b.generate_keypair(session, draft.get())) return st;
        fpr = draft->fpr;
    }
    own.fpr = fpr;
    own.has_fpr = true;
    make_own(&own);
    return publish_identity(ident, own);
}

TAVO_STATUS update_identity(TAVO_SESSION session, const Backend &b, Tavo_identity *ident) {
    StoredIdentity result;
    if (TAVO_STATUS st = resolve(session, b, *ident, &result)) return st;
    return write_identity(ident, result) ? TAVO_STATUS_OK : TAVO_OUT_OF_MEMORY;
}

TAVO_STATUS generate_keypair(TAVO_SESSION session, const Backend &b, Tavo_identity *ident) {
    if (TAVO_STATUS st = b.generate_keypair(session, ident)) return st;
    std::lock_guard lock(state().mutex);
    auto it = state().identities.find(ident->address);
    if (it != state().identities.end()) {
        it->second.fpr = ident->fpr;
        it->second.has_fpr = true;
    }
    return TAVO_STATUS_OK;
}

TAVO_STATUS import_keys(TAVO_SESSION session, const Backend &b, const char *key_data, size_t size,
                        identity_list **private_idents, stringlist_t **imported_fprs,
                        uint64_t *changed_key_index) {
    identity_list *idents = nullptr;
    stringlist_t *fprs = nullptr;
    uint64_t changed = 0;
    TAVO_STATUS st = b.import_keydata(session, key_data, size, private_idents ? &idents : nullptr,
                                      imported_fprs ? &fprs : nullptr,
                                      changed_key_index ? &changed : nullptr);
    IdentityListPtr ident_list = adopt(idents);
    StringListPtr fpr_list = adopt(fprs);
    if (st != TAVO_KEY_IMPORTED && st != TAVO_NO_KEY_IMPORTED && st != TAVO_SOME_KEYS_IMPORTED)
        return st;
    if (private_idents) *private_idents = ident_list.release();
    if (imported_fprs) *imported_fprs = fpr_list.release();
    if (changed_key_index) *changed_key_index = changed;
    return st;
}

TAVO_STATUS export_key(TAVO_SESSION session, const Backend &b, const char *fpr, char **key_data,
                       size_t *size, bool secret) {
    char *data = nullptr;
    size_t length = 0;
    TAVO_STATUS st = b.export_keydata(session, fpr, &data, &length, secret);
    TextPtr text(data);
    if (st != TAVO_STATUS_OK) return st;
    *key_data = text.release();
    *size = length;
    return TAVO_STATUS_OK;
}

TAVO_STATUS find_keys(TAVO_SESSION session, const Backend &b, const char *pattern,
                      stringlist_t **keylist) {
    stringlist_t *raw = nullptr;
    TAVO_STATUS st = b.find_keys(session, pattern, &raw);
    StringListPtr list = adopt(raw);
    if (st != TAVO_STATUS_OK) return st;
    *keylist = list.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS probe_encrypt(TAVO_SESSION session, const Backend &b, const char *fpr) {
    char *signature = nullptr;
    size_t size = 0;
    TAVO_STATUS st =
        b.sign_only(session, fpr, kProbeText, sizeof kProbeText - 1, &signature, &size);
    free(signature);
    return st;
}

TAVO_STATUS encrypt_message(TAVO_SESSION session, const Backend &b, message *src,
                            stringlist_t *extra, message **dst, TAVO_enc_format enc_format) {
    if (enc_format == TAVO_enc_none) {
        *dst = nullptr;
        return TAVO_UNENCRYPTED;
    }
    // Only the plain body can be encrypted inline: refusing the rest keeps it from going out
    // in clear beside an encrypted body.
    if ((enc_format != TAVO_enc_inline && enc_format != TAVO_enc_PGP_MIME) || !src->from ||
        !src->from->address || has_attachments(src) ||
        (src->longmsg_formatted && *src->longmsg_formatted))
        return TAVO_ILLEGAL_VALUE;

    std::vector<std::string> keys(1);
    if (TAVO_STATUS st = own_key(session, b, src->from->address, &keys[0])) return st;
    bool complete = !keys[0].empty(), any = false;
    if (TAVO_STATUS st = recipient_keys(session, b, src, &keys, &complete, &any)) return st;
    if (!complete || !any) {
        *dst = nullptr;
        return TAVO_UNENCRYPTED;
    }
    for (const stringlist_t *n = extra; n; n = n->next)
        if (n->value) keys.emplace_back(n->value);

    StringListPtr keylist;
    for (const std::string &key : keys) {
        stringlist_t *node = stringlist_add(keylist.get(), key.c_str());
        if (!node) return TAVO_OUT_OF_MEMORY;
        if (!keylist) keylist.reset(node);
    }
    const char *body = src->longmsg ? src->longmsg : "";
    char *ctext = nullptr;
    size_t csize = 0;
    TAVO_STATUS st = b.encrypt_and_sign(session, keylist.get(), body, strlen(body), &ctext, &csize);
    TextPtr armored(ctext);
    if (st != TAVO_STATUS_OK) return st;
    MessagePtr out(message_dup(src));
    if (!out) return TAVO_OUT_OF_MEMORY;
    free(out->longmsg);
    out->longmsg = armored.release();
    out->enc_format = TAVO_enc_inline;
    *dst = out.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS decrypt_message(TAVO_SESSION session, const Backend &b, message *src, message **dst,
                            stringlist_t **keylist, TAVO_rating *rating) {
    const char *armor = src->longmsg ? strstr(src->longmsg, kArmorBegin) : nullptr;
    if (!armor) {
        *dst = nullptr;
        *rating = TAVO_rating_unencrypted;
        return TAVO_UNENCRYPTED;
    }
    char *ptext = nullptr;
    size_t psize = 0;
    stringlist_t *keys = nullptr;
    TAVO_STATUS st = b.decrypt_and_verify(session, armor, strlen(armor), nullptr, 0, &ptext, &psize,
                                          &keys, nullptr);
    TextPtr plaintext(ptext);
    StringListPtr key_list = adopt(keys);
    if (st == TAVO_DECRYPTED_AND_VERIFIED) {
        bool from_sender = false;
        if (TAVO_STATUS lookup = signed_by_sender(session, b, src, key_list.get(), &from_sender))
            return lookup;
        // Anyone whose key we hold can sign; only the sender's own key vouches for the sender.
        if (!from_sender) st = TAVO_DECRYPTED;
    }
    TAVO_rating result;
    switch (st) {
    case TAVO_DECRYPTED_AND_VERIFIED: result = TAVO_rating_reliable; break;
    case TAVO_DECRYPTED: result = TAVO_rating_unreliable; break;
    case TAVO_DECRYPT_SIGNATURE_DOES_NOT_MATCH:
    case TAVO_VERIFY_SIGNER_KEY_REVOKED: result = TAVO_rating_b0rken; break;
    case TAVO_DECRYPT_NO_KEY:
        *dst = nullptr;
        *rating = TAVO_rating_cannot_decrypt;
        return st;
    default: return st; // passphrase statuses included: nothing written, the caller may retry
    }
    // longmsg is a C text: a NUL inside would silently cut the plaintext short.
    if (!plaintext || memchr(plaintext.get(), '\0', psize)) return TAVO_DECRYPT_WRONG_FORMAT;
    MessagePtr out(message_dup(src));
    if (!out) return TAVO_OUT_OF_MEMORY;
    free(out->longmsg);
    out->longmsg = plaintext.release();
    out->enc_format = TAVO_enc_none;
    out->rating = result;
    free_stringlist(*keylist);
    *keylist = key_list.release();
    *rating = result;
    *dst = out.release();
    return st;
}

} // namespace tavo_engine::openpgp
