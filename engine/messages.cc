// Message operations (encryption, decryption, ratings, optional fields) and groups.
#include "engine_internal.hh"

#include <cstring>

using namespace tavo_engine;

namespace {

// The attachment encryption adds; decryption takes it away again.
constexpr const char kEncryptedMime[] = "application/x-tavo-encrypted";
// File name given to the attachment that encrypted_copy adds and decrypted_copy removes by its
// mime type.
constexpr const char kEncryptedName[] = "msg.asc";

// True as soon as any to, cc or bcc node holds a non-null ident; nodes with a null ident are
// skipped, so a to list with one null ident and no cc or bcc gives false.
bool has_recipients(const message *msg) {
    for (const identity_list *list : {msg->to, msg->cc, msg->bcc})
        for (; list; list = list->next)
            if (list->ident) return true;
    return false;
}

// Sets name to value in msg's optional fields, replacing an existing value.
TAVO_STATUS set_opt_field(message *msg, const char *name, const char *value) {
    // Only the first entry whose key matches is replaced; later duplicates keep their values.
    for (stringpair_list_t *n = msg->opt_fields; n; n = n->next) {
        if (n->value && n->value->key && strcmp(n->value->key, name) == 0) {
            bool ok = true;
            // The new value is copied before the old one is freed, so an out-of-memory result
            // leaves the existing value in place.
            char *copy = copy_text(value, &ok);
            if (!ok) return TAVO_OUT_OF_MEMORY;
            free(n->value->value);
            n->value->value = copy;
            return TAVO_STATUS_OK;
        }
    }
    StringPairPtr pair(new_stringpair(name, value));
    if (!pair) return TAVO_OUT_OF_MEMORY;
    // The pair stays with StringPairPtr until the list node exists; when the list was empty the
    // returned node becomes its head.
    stringpair_list_t *node = stringpair_list_add(msg->opt_fields, pair.get());
    if (!node) return TAVO_OUT_OF_MEMORY;
    pair.release();
    if (!msg->opt_fields) msg->opt_fields = node;
    return TAVO_STATUS_OK;
}

// The encrypted form of src: a copy with enc_format set and one attachment added.
message *encrypted_copy(const message *src, TAVO_enc_format enc_format) {
    MessagePtr dst(message_dup(src));
    if (!dst) return nullptr;
    dst->enc_format = enc_format;
    // A null body is treated as empty, so the attachment then has size 0; for a body "hi" the size
    // is 2, because strlen leaves out the terminator.
    const char *body = src->longmsg ? src->longmsg : "";
    char *data = copy_string(body);
    if (!data) return nullptr;
    // The body also stays in dst->longmsg, so the encrypted copy carries it twice.
    bloblist_t *node = bloblist_add(dst->attachments, data, strlen(body), kEncryptedMime,
                                    kEncryptedName);
    // bloblist_add did not take data, so it is freed here, while MessagePtr still holds the copy.
    if (!node) {
        free(data);
        return nullptr;
    }
    if (!dst->attachments) dst->attachments = node;
    return dst.release();
}

// The decrypted form of src: a copy without the attachment encryption added.
message *decrypted_copy(const message *src, TAVO_rating rating) {
    MessagePtr dst(message_dup(src));
    if (!dst) return nullptr;
    dst->enc_format = TAVO_enc_none;
    dst->rating = rating;
    // Walks through the address of each next pointer, so the head and inner nodes are unlinked the
    // same way; every attachment of the encrypted type is removed, not just the first.
    for (bloblist_t **link = &dst->attachments; *link;) {
        bloblist_t *node = *link;
        if (node->mime_type && strcmp(node->mime_type, kEncryptedMime) == 0) {
            *link = node->next;
            // Cutting next off keeps free_bloblist from freeing the rest of the chain.
            node->next = nullptr;
            free_bloblist(node);
        } else {
            link = &node->next;
        }
    }
    return dst.release();
}

// Steps run in a fixed order: argument checks, the passphrase gate for the sender's key, stamping
// X-Tavo-Version onto src itself, the recipient check, then the test mode for fn.
TAVO_STATUS encrypt_common(TAVO_SESSION session, message *src, message **dst,
                           TAVO_enc_format enc_format, const char *fn, bool need_recipients) {
    if (!session || !src || !dst) return TAVO_ILLEGAL_VALUE;
    // Any nonzero status from the gate ends the call before src is modified.
    if (TAVO_STATUS st = passphrase_gate(session, key_of(src->from))) return st;
    if (TAVO_STATUS st = set_opt_field(src, "X-Tavo-Version", "3.3")) return st;
    // src already has the version field when this returns TAVO_UNENCRYPTED.
    if (need_recipients && !has_recipients(src)) {
        *dst = nullptr;
        return TAVO_UNENCRYPTED;
    }
    switch (dst_mode_for(fn)) {
    case TAVO_TEST_DST_NULL: *dst = nullptr; return TAVO_STATUS_OK;
    // Here *dst aliases src, so the caller holds one message, not two.
    case TAVO_TEST_DST_SRC: *dst = src; return TAVO_STATUS_OK;
    case TAVO_TEST_DST_UNENCRYPTED: *dst = nullptr; return TAVO_UNENCRYPTED;
    case TAVO_TEST_DST_NEW: break;
    }
    message *out = encrypted_copy(src, enc_format);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *dst = out;
    return TAVO_STATUS_OK;
}

// Log fields shared by the three encrypt entry points, which add their own extra fields to them.
LogArgs encrypt_args(const message *src, TAVO_enc_format enc_format, unsigned int flags) {
    return LogArgs().msg("src", src).num("enc_format", enc_format).num("flags", flags);
}

// REQUIRES: state().mutex held.
StoredGroup *find_group_locked(const Tavo_identity *group_identity) {
    // Groups are keyed by address; callers must have checked that group_identity and its address
    // are non-null.
    auto it = state().groups.find(group_identity->address);
    return it == state().groups.end() ? nullptr : &it->second;
}

bool valid(const Tavo_identity *ident) { return ident && ident->address; }

} // namespace

extern "C" {

TAVO_STATUS encrypt_message(TAVO_SESSION session, message *src, stringlist_t *extra,
                            message **dst, TAVO_enc_format enc_format, unsigned int flags) {
    LogArgs args = encrypt_args(src, enc_format, flags);
    // Each non-null extra key is logged; past logging, extra takes no part in the encryption.
    for (stringlist_t *n = extra; n; n = n->next)
        if (n->value) args.text("extra", n->value);
    // When begin_call yields a status, the call ends with it before any argument is checked.
    if (auto st = begin_call(session, "encrypt_message", text_of(src), args)) return *st;
    return encrypt_common(session, src, dst, enc_format, "encrypt_message", true);
}

TAVO_STATUS encrypt_message_and_add_priv_key(TAVO_SESSION session, message *src, message **dst,
                                             const char *to_fpr, TAVO_enc_format enc_format,
                                             unsigned int flags) {
    if (auto st = begin_call(session, "encrypt_message_and_add_priv_key", to_fpr,
                             encrypt_args(src, enc_format, flags).text("to_fpr", to_fpr)))
        return *st;
    // Checked only after logging; this path does not require recipients.
    if (!to_fpr) return TAVO_ILLEGAL_VALUE;
    return encrypt_common(session, src, dst, enc_format, "encrypt_message_and_add_priv_key", false);
}

TAVO_STATUS encrypt_message_for_self(TAVO_SESSION session, Tavo_identity *target_id,
                                     message *src, stringlist_t *extra, message **dst,
                                     TAVO_enc_format enc_format, unsigned int flags) {
    (void)extra;
    if (auto st = begin_call(session, "encrypt_message_for_self", text_of(target_id),
                             encrypt_args(src, enc_format, flags).ident("target", target_id)))
        return *st;
    if (!target_id) return TAVO_ILLEGAL_VALUE;
    return encrypt_common(session, src, dst, enc_format, "encrypt_message_for_self", false);
}

TAVO_STATUS decrypt_message(TAVO_SESSION session, message *src, message **dst,
                            stringlist_t **keylist, TAVO_rating *rating, unsigned int *flags) {
    if (auto st = begin_call(session, "decrypt_message", text_of(src),
                             LogArgs().msg("src", src).num("flags", flags ? *flags : 0)))
        return *st;
    if (!session || !src || !dst || !keylist || !rating) return TAVO_ILLEGAL_VALUE;
    // The passphrase is checked for recv_by's key or, when that is null, for the first to entry's
    // ident.
    const Tavo_identity *receiver = src->recv_by;
    if (!receiver && src->to) receiver = src->to->ident;
    if (TAVO_STATUS st = passphrase_gate(session, key_of(receiver))) return st;

    const tavo_test_dst_mode mode = dst_mode_for("decrypt_message");
    // In this mode any old keylist is freed and every output is reset before TAVO_UNENCRYPTED is
    // returned.
    if (mode == TAVO_TEST_DST_UNENCRYPTED) {
        free_stringlist(*keylist);
        *keylist = nullptr;
        *rating = TAVO_rating_unencrypted;
        *dst = nullptr;
        return TAVO_UNENCRYPTED;
    }
    // An undefined rating on src becomes TAVO_rating_reliable; any other rating is kept.
    TAVO_rating result_rating = src->rating != TAVO_rating_undefined ? src->rating : TAVO_rating_reliable;
    // The key list always has exactly one entry: the sender's key, or a null value when from is
    // null.
    StringListPtr keys(src->from ? new_stringlist(key_of(src->from).c_str()) : new_stringlist(nullptr));
    if (!keys) return TAVO_OUT_OF_MEMORY;
    MessagePtr out;
    // In TAVO_TEST_DST_NULL mode no copy is built, *dst ends up null and the result is still
    // TAVO_DECRYPTED.
    if (mode != TAVO_TEST_DST_NULL) {
        out.reset(decrypted_copy(src, result_rating));
        if (!out) return TAVO_OUT_OF_MEMORY;
    }
    // The caller's old keylist is freed only after every allocation has succeeded, so a failure
    // earlier leaves it intact.
    free_stringlist(*keylist);
    *keylist = keys.release();
    // Sets this bit on top of whatever bits the caller passed in.
    if (flags) *flags |= 0x100;
    *rating = result_rating;
    *dst = out.release();
    return TAVO_DECRYPTED;
}

TAVO_STATUS outgoing_message_rating(TAVO_SESSION session, message *msg, TAVO_rating *rating) {
    if (auto st = begin_call(session, "outgoing_message_rating", text_of(msg), LogArgs().msg("msg", msg)))
        return *st;
    if (!session || !msg || !rating) return TAVO_ILLEGAL_VALUE;
    *rating = msg->rating;
    return TAVO_STATUS_OK;
}

TAVO_STATUS outgoing_message_rating_preview(TAVO_SESSION session, message *msg,
                                            TAVO_rating *rating) {
    if (auto st = begin_call(session, "outgoing_message_rating_preview", text_of(msg),
                             LogArgs().msg("msg", msg)))
        return *st;
    if (!session || !msg || !rating) return TAVO_ILLEGAL_VALUE;
    *rating = msg->rating;
    return TAVO_STATUS_OK;
}

TAVO_STATUS re_evaluate_message_rating(TAVO_SESSION session, message *msg,
                                       stringlist_t *x_keylist, TAVO_rating x_enc_status,
                                       TAVO_rating *rating) {
    (void)x_keylist;
    if (auto st = begin_call(session, "re_evaluate_message_rating", text_of(msg),
                             LogArgs().msg("msg", msg).num("x_enc_status", x_enc_status)))
        return *st;
    if (!session || !msg || !rating) return TAVO_ILLEGAL_VALUE;
    // A defined x_enc_status replaces the stored rating; for example, with x_enc_status undefined
    // and msg->rating reliable, the result stays reliable and is written back unchanged.
    TAVO_rating result = x_enc_status != TAVO_rating_undefined ? x_enc_status : msg->rating;
    msg->rating = result;
    *rating = result;
    return TAVO_STATUS_OK;
}

TAVO_STATUS message_set_opt_field(TAVO_SESSION session, message *msg, const char *name,
                                  const char *value) {
    if (auto st = begin_call(session, "message_set_opt_field", name,
                             LogArgs().msg("msg", msg).text("name", name).text("value", value)))
        return *st;
    if (!session || !msg || !name) return TAVO_ILLEGAL_VALUE;
    return set_opt_field(msg, name, value);
}

TAVO_STATUS message_remove_opt_field(TAVO_SESSION session, message *msg, const char *name) {
    if (auto st = begin_call(session, "message_remove_opt_field", name,
                             LogArgs().msg("msg", msg).text("name", name)))
        return *st;
    if (!session || !msg || !name) return TAVO_ILLEGAL_VALUE;
    // Removes every entry with a matching key, while set_opt_field replaces only the first.
    for (stringpair_list_t **link = &msg->opt_fields; *link;) {
        stringpair_list_t *node = *link;
        if (node->value && node->value->key && strcmp(node->value->key, name) == 0) {
            *link = node->next;
            node->next = nullptr;
            free_stringpair_list(node);
        } else {
            link = &node->next;
        }
    }
    return TAVO_STATUS_OK;
}

// ---- groups -----------------------------------------------------------------------------

TAVO_STATUS group_create(TAVO_SESSION session, Tavo_identity *group_identity,
                         Tavo_identity *manager, identity_list *memberlist, Tavo_group **group) {
    (void)group; // callers pass NULL and expect nothing back
    // Every non-null member is logged, including those that fail the valid check below.
    LogArgs args;
    args.ident("group", group_identity).ident("manager", manager);
    for (identity_list *n = memberlist; n; n = n->next)
        if (n->ident) args.ident("member", n->ident);
    if (auto st = begin_call(session, "group_create", text_of(group_identity), args)) return *st;
    if (!session || !valid(group_identity) || !valid(manager)) return TAVO_ILLEGAL_VALUE;
    // The lock covers both the existence check and the insertion, so two creations of one address
    // cannot both succeed.
    std::lock_guard lock(state().mutex);
    if (find_group_locked(group_identity)) return TAVO_GROUP_EXISTS;
    StoredGroup &g = state().groups[group_identity->address];
    g.manager = manager->address;
    // Members start as not joined (false); invalid idents are skipped, and a repeated address
    // collapses into one entry.
    for (identity_list *n = memberlist; n; n = n->next)
        if (valid(n->ident)) g.members[n->ident->address] = false;
    return TAVO_STATUS_OK;
}

TAVO_STATUS group_dissolve(TAVO_SESSION session, Tavo_identity *group_identity,
                           Tavo_identity *manager) {
    if (auto st = begin_call(session, "group_dissolve", text_of(group_identity),
                             LogArgs().ident("group", group_identity).ident("manager", manager)))
        return *st;
    if (!session || !valid(group_identity) || !valid(manager)) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    // erase returns how many entries it removed, so 0 maps to TAVO_GROUP_NOT_FOUND.
    return state().groups.erase(group_identity->address) ? TAVO_STATUS_OK : TAVO_GROUP_NOT_FOUND;
}

TAVO_STATUS group_invite_member(TAVO_SESSION session, Tavo_identity *group_identity,
                                Tavo_identity *group_member) {
    if (auto st = begin_call(session, "group_invite_member", text_of(group_identity),
                             LogArgs().ident("group", group_identity).ident("member", group_member)))
        return *st;
    if (!session || !valid(group_identity) || !valid(group_member)) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    StoredGroup *g = find_group_locked(group_identity);
    if (!g) return TAVO_GROUP_NOT_FOUND;
    // try_emplace leaves an existing entry alone, so inviting a member who already joined keeps
    // them at true.
    g->members.try_emplace(group_member->address, false);
    return TAVO_STATUS_OK;
}

TAVO_STATUS group_remove_member(TAVO_SESSION session, Tavo_identity *group_identity,
                                Tavo_identity *group_member) {
    if (auto st = begin_call(session, "group_remove_member", text_of(group_identity),
                             LogArgs().ident("group", group_identity).ident("member", group_member)))
        return *st;
    if (!session || !valid(group_identity) || !valid(group_member)) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    StoredGroup *g = find_group_locked(group_identity);
    if (!g) return TAVO_GROUP_NOT_FOUND;
    // A member not in the group yields TAVO_CANNOT_DEACTIVATE_GROUP_MEMBER rather than a not-found
    // status.
    return g->members.erase(group_member->address) ? TAVO_STATUS_OK
                                                   : TAVO_CANNOT_DEACTIVATE_GROUP_MEMBER;
}

TAVO_STATUS group_join(TAVO_SESSION session, Tavo_identity *group_identity,
                       Tavo_identity *as_member) {
    if (auto st = begin_call(session, "group_join", text_of(group_identity),
                             LogArgs().ident("group", group_identity).ident("member", as_member)))
        return *st;
    if (!session || !valid(group_identity) || !valid(as_member)) return TAVO_ILLEGAL_VALUE;
    std::lock_guard lock(state().mutex);
    StoredGroup *g = find_group_locked(group_identity);
    if (!g) return TAVO_GROUP_NOT_FOUND;
    // operator[] inserts missing addresses, so joining without a prior invite still adds the
    // member as joined (true).
    g->members[as_member->address] = true;
    return TAVO_STATUS_OK;
}

} // extern "C"
