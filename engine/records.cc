// Allocation with failure injection, live counts, texts, timestamps, identities and the
// string, identity and pair lists.
#include "engine_internal.hh"

#include <atomic>
#include <cstring>

namespace tavo_engine {
namespace {

// Allocations left before injected failures start; negative: no injection. Atomic rather than
// under the state mutex because records are made while that mutex is held and while it is not.
std::atomic<long> alloc_budget{-1};
// One counter per Live kind, indexed by the enum's value; live_change adjusts it and live_count
// reads it, so tests can check whether every record made was freed.
std::atomic<long> live_counts[static_cast<int>(Live::count_)];

// Returns false once the budget reaches zero, and keeps returning false until set_alloc_budget
// changes it. With a budget of 2 the first two calls succeed, leaving 1 and then 0, and the third
// call fails.
bool take_allocation() {
    long budget = alloc_budget.load();
    while (budget >= 0) {
        if (budget == 0) return false;
        // When another thread wins the race, compare_exchange_weak reloads budget, so the loop
        // tests again for zero and for a negative budget before it retries.
        if (alloc_budget.compare_exchange_weak(budget, budget - 1)) return true;
    }
    return true;
}

template <class Node>
Node *new_node() {
    // Zeroed so that next and the payload start null. The list-node count rises only when the
    // allocation succeeded.
    auto *node = static_cast<Node *>(allocate_zeroed(sizeof(Node)));
    if (node) live_change(Live::list_nodes, 1);
    return node;
}

template <class Node>
void free_node(Node *node) {
    live_change(Live::list_nodes, -1);
    free(node);
}

// The list must be non-null. The walk stops at the node whose next is null.
template <class Node>
Node *last_node(Node *list) {
    while (list->next) list = list->next;
    return list;
}

} // namespace

// A zero size still asks for one byte, so a successful empty request returns a pointer that
// callers do not mistake for a failure.
void *allocate(size_t size) { return take_allocation() ? malloc(size ? size : 1) : nullptr; }

void *allocate_zeroed(size_t size) { return take_allocation() ? calloc(1, size ? size : 1) : nullptr; }

// A null text gives null and leaves *ok alone. Only a failed copy clears it, so callers can run
// several copies against one flag and check it once.
char *copy_text(const char *text, bool *ok) {
    if (!text) return nullptr;
    char *copy = copy_bytes(text, strlen(text));
    if (!copy) *ok = false;
    return copy;
}

// The result is always NUL-terminated. Size 0 gives a one-byte empty string, and data need not be
// terminated.
char *copy_bytes(const char *data, size_t size) {
    auto *copy = static_cast<char *>(allocate(size + 1));
    if (!copy) return nullptr;
    if (size) memcpy(copy, data, size);
    copy[size] = '\0';
    return copy;
}

char *copy_string(std::string_view s) { return copy_bytes(s.data(), s.size()); }

void live_change(Live kind, long delta) { live_counts[static_cast<int>(kind)] += delta; }

void set_alloc_budget(long n) { alloc_budget = n < 0 ? -1 : n; }

long live_count(Live kind) { return live_counts[static_cast<int>(kind)].load(); }

} // namespace tavo_engine

using namespace tavo_engine;

extern "C" {

// ---- texts and timestamps ---------------------------------------------------------------

char *new_string(const char *src, size_t len) {
    // With a null src the whole buffer is zeroed, terminator included, giving an empty string with
    // room for len characters.
    auto *s = static_cast<char *>(allocate(len + 1));
    if (!s) return nullptr;
    if (src) {
        memcpy(s, src, len);
        s[len] = '\0';
    } else {
        memset(s, 0, len + 1);
    }
    return s;
}

void free_string(char *s) { free(s); }

void Tavo_free(void *p) { free(p); }

timestamp *new_timestamp(time_t clock) {
    struct tm broken;
    // The broken-down time is taken in UTC. If clock cannot be converted, nothing is allocated.
    if (!gmtime_r(&clock, &broken)) return nullptr;
    auto *ts = static_cast<timestamp *>(allocate_zeroed(sizeof(timestamp)));
    if (!ts) return nullptr;
    *ts = broken;
    // The offset is set to zero so that timegm_with_gmtoff on this record returns the original
    // clock.
    ts->tm_gmtoff = 0;
    return ts;
}

timestamp *timestamp_dup(const timestamp *src) {
    if (!src) return nullptr;
    auto *ts = static_cast<timestamp *>(allocate(sizeof(timestamp)));
    if (ts) *ts = *src;
    return ts;
}

void free_timestamp(timestamp *ts) { free(ts); }

// Reads the fields as UTC and subtracts the stored offset. For example, fields showing 12:00 with
// tm_gmtoff 3600 give the instant of 11:00 UTC. A null record gives -1.
time_t timegm_with_gmtoff(const timestamp *ts) {
    if (!ts) return -1;
    struct tm copy = *ts;
    return timegm(&copy) - ts->tm_gmtoff; // timegm reads the fields as UTC
}

// ---- identities -------------------------------------------------------------------------

Tavo_identity *new_identity(const char *address, const char *fpr, const char *user_id,
                            const char *username) {
    auto *ident = static_cast<Tavo_identity *>(allocate_zeroed(sizeof(Tavo_identity)));
    if (!ident) return nullptr;
    // Counted as soon as the record exists, so that free_identity on a partly built record below
    // balances the count.
    live_change(Live::identities, 1);
    bool ok = true;
    ident->address = copy_text(address, &ok);
    ident->fpr = copy_text(fpr, &ok);
    ident->user_id = copy_text(user_id, &ok);
    ident->username = copy_text(username, &ok);
    // Any failed copy discards the whole record. Null arguments are not failures; they leave their
    // field null.
    if (!ok) {
        free_identity(ident);
        return nullptr;
    }
    return ident;
}

void free_identity(Tavo_identity *ident) {
    if (!ident) return;
    free(ident->address);
    free(ident->fpr);
    free(ident->user_id);
    free(ident->username);
    free(ident);
    live_change(Live::identities, -1);
}

Tavo_identity *identity_dup(const Tavo_identity *src) {
    if (!src) return nullptr;
    Tavo_identity *copy = new_identity(src->address, src->fpr, src->user_id, src->username);
    if (!copy) return nullptr;
    // The strings were copied by new_identity above. The scalar fields and the lang array are
    // copied here, so the copy shares nothing with src.
    copy->comm_type = src->comm_type;
    memcpy(copy->lang, src->lang, sizeof copy->lang);
    copy->me = src->me;
    copy->major_ver = src->major_ver;
    copy->minor_ver = src->minor_ver;
    copy->enc_format = src->enc_format;
    copy->flags = src->flags;
    return copy;
}

// ---- identity lists ---------------------------------------------------------------------

identity_list *new_identity_list(Tavo_identity *ident) {
    auto *node = new_node<identity_list>();
    if (node) node->ident = ident;
    return node;
}

// The list takes ident. A null list starts a new list, a null ident adds nothing and returns the
// last node, and an empty head is filled in place. Otherwise the new node is returned, or null on
// failure, in which case ident still belongs to the caller.
identity_list *identity_list_add(identity_list *list, Tavo_identity *ident) {
    if (!list) return new_identity_list(ident);
    if (!ident) return last_node(list);
    if (!list->ident) {
        list->ident = ident;
        return list;
    }
    identity_list *node = new_identity_list(ident);
    if (node) last_node(list)->next = node;
    return node;
}

identity_list *identity_list_dup(const identity_list *src) {
    if (!src) return nullptr;
    IdentityListPtr head;
    identity_list *tail = nullptr;
    for (; src; src = src->next) {
        // A null entry in src is copied as a null entry. Only a failed copy of an identity that is
        // present aborts the copy.
        IdentityPtr ident(identity_dup(src->ident));
        if (src->ident && !ident) return nullptr;
        identity_list *node = new_identity_list(ident.get());
        if (!node) return nullptr;
        // Ownership passes to the node only after the node exists, so an early return leaves ident
        // with its guard.
        ident.release();
        // head guards the partial copy until the loop finishes.
        if (tail) tail->next = node; else head.reset(node);
        tail = node;
    }
    return head.release();
}

// Each node's identity is freed along with the node.
void free_identity_list(identity_list *list) {
    while (list) {
        identity_list *next = list->next;
        free_identity(list->ident);
        free_node(list);
        list = next;
    }
}

// ---- string lists -----------------------------------------------------------------------

stringlist_t *new_stringlist(const char *value) {
    bool ok = true;
    char *copy = copy_text(value, &ok);
    // A null value is allowed and yields a node whose value is null.
    if (!ok) return nullptr;
    auto *node = new_node<stringlist_t>();
    if (!node) {
        free(copy);
        return nullptr;
    }
    node->value = copy;
    return node;
}

// Follows the same rules as identity_list_add, except that value is copied rather than taken. When
// filling an empty head fails, null is returned and the head stays empty.
stringlist_t *stringlist_add(stringlist_t *list, const char *value) {
    if (!list) return new_stringlist(value);
    if (!value) return last_node(list);
    if (!list->value) {
        bool ok = true;
        list->value = copy_text(value, &ok);
        return ok ? list : nullptr;
    }
    stringlist_t *node = new_stringlist(value);
    if (node) last_node(list)->next = node;
    return node;
}

stringlist_t *stringlist_dup(const stringlist_t *src) {
    if (!src) return nullptr;
    StringListPtr head;
    stringlist_t *tail = nullptr;
    for (; src; src = src->next) {
        // Null values in src give null-valued nodes, since new_stringlist accepts them.
        stringlist_t *node = new_stringlist(src->value);
        if (!node) return nullptr;
        if (tail) tail->next = node; else head.reset(node);
        tail = node;
    }
    return head.release();
}

void free_stringlist(stringlist_t *list) {
    while (list) {
        stringlist_t *next = list->next;
        free(list->value);
        free_node(list);
        list = next;
    }
}

// ---- string pairs -----------------------------------------------------------------------

stringpair_t *new_stringpair(const char *key, const char *value) {
    // Zeroed so that free_stringpair on a partly built pair frees only what was copied.
    auto *pair = static_cast<stringpair_t *>(allocate_zeroed(sizeof(stringpair_t)));
    if (!pair) return nullptr;
    bool ok = true;
    pair->key = copy_text(key, &ok);
    pair->value = copy_text(value, &ok);
    if (!ok) {
        free_stringpair(pair);
        return nullptr;
    }
    return pair;
}

void free_stringpair(stringpair_t *pair) {
    if (!pair) return;
    free(pair->key);
    free(pair->value);
    free(pair);
}

stringpair_list_t *new_stringpair_list(stringpair_t *pair) {
    auto *node = new_node<stringpair_list_t>();
    if (node) node->value = pair;
    return node;
}

// Takes pair, with the same rules as identity_list_add for a null list, a null pair and an empty
// head.
stringpair_list_t *stringpair_list_add(stringpair_list_t *list, stringpair_t *pair) {
    if (!list) return new_stringpair_list(pair);
    if (!pair) return last_node(list);
    if (!list->value) {
        list->value = pair;
        return list;
    }
    stringpair_list_t *node = new_stringpair_list(pair);
    if (node) last_node(list)->next = node;
    return node;
}

stringpair_list_t *stringpair_list_dup(const stringpair_list_t *src) {
    if (!src) return nullptr;
    StringPairListPtr head;
    stringpair_list_t *tail = nullptr;
    for (; src; src = src->next) {
        // A null pair in src is kept as a null entry.
        StringPairPtr pair(src->value ? new_stringpair(src->value->key, src->value->value)
                                      : nullptr);
        if (src->value && !pair) return nullptr;
        stringpair_list_t *node = new_stringpair_list(pair.get());
        if (!node) return nullptr;
        pair.release();
        if (tail) tail->next = node; else head.reset(node);
        tail = node;
    }
    return head.release();
}

void free_stringpair_list(stringpair_list_t *list) {
    while (list) {
        stringpair_list_t *next = list->next;
        free_stringpair(list->value);
        free_node(list);
        list = next;
    }
}

// ---- attachments ------------------------------------------------------------------------

bloblist_t *new_bloblist(char *blob, size_t size, const char *mime_type, const char *filename) {
    // Both texts are copied before the node is made, so on failure the guards free them and blob
    // stays with the caller.
    bool ok = true;
    TextPtr mime(copy_text(mime_type, &ok));
    TextPtr name(copy_text(filename, &ok));
    if (!ok) return nullptr;
    auto *node = new_node<bloblist_t>();
    if (!node) return nullptr;
    // The blob itself is not copied: the node takes it, and its size is forced to zero when the
    // blob is null.
    node->value = blob;
    node->size = blob ? size : 0;
    node->mime_type = mime.release();
    node->filename = name.release();
    return node;
}

bloblist_t *bloblist_add(bloblist_t *list, char *blob, size_t size, const char *mime_type,
                         const char *filename) {
    // No check for a null blob comes first, so once the head is filled a null blob is appended as
    // a node of its own.
    if (!list) return new_bloblist(blob, size, mime_type, filename);
    // An empty head takes the blob in place. Its old mime type and filename are freed only after
    // the new copies succeed.
    if (!list->value) {
        bool ok = true;
        TextPtr mime(copy_text(mime_type, &ok));
        TextPtr name(copy_text(filename, &ok));
        if (!ok) return nullptr;
        free(list->mime_type);
        free(list->filename);
        list->value = blob;
        list->size = blob ? size : 0;
        list->mime_type = mime.release();
        list->filename = name.release();
        return list;
    }
    bloblist_t *node = new_bloblist(blob, size, mime_type, filename);
    if (node) last_node(list)->next = node;
    return node;
}

void free_bloblist(bloblist_t *list) {
    while (list) {
        bloblist_t *next = list->next;
        // A node that has release_value hands its blob to that function; otherwise the blob is
        // freed as an allocation.
        if (list->release_value) list->release_value(list->value); else free(list->value);
        free(list->mime_type);
        free(list->filename);
        free_node(list);
        list = next;
    }
}

} // extern "C"
