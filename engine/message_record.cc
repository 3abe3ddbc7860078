// The message record: construction, release and deep copy.
#include "engine_internal.hh"

#include <cstring>

using namespace tavo_engine;

namespace {

// Allocates a zeroed node so next starts out null; the node only points at msg and never copies
// it, and every node made here is counted in Live::list_nodes.
message_ref_list *new_ref_node(message *msg) {
    auto *node = static_cast<message_ref_list *>(allocate_zeroed(sizeof(message_ref_list)));
    if (node) {
        node->msg_ref = msg;
        live_change(Live::list_nodes, 1);
    }
    return node;
}

// Frees the nodes only: the messages they point to are borrowed.
void free_ref_list(message_ref_list *list) {
    // Each freed node lowers Live::list_nodes by one, balancing the count new_ref_node raised.
    while (list) {
        message_ref_list *next = list->next;
        free(list);
        live_change(Live::list_nodes, -1);
        list = next;
    }
}

// Deep-copies a blob list in order; an empty source yields nullptr without touching ok, and any
// failed allocation sets *ok to false and returns nullptr.
bloblist_t *bloblist_dup(const bloblist_t *src, bool *ok) {
    if (!src) return nullptr;
    BlobListPtr head;
    bloblist_t *tail = nullptr;
    for (; src; src = src->next) {
        TextPtr data;
        // A blob with a null value gets a node with a null value and the source size; otherwise
        // size bytes are copied into a new buffer.
        if (src->value) {
            data.reset(static_cast<char *>(allocate(src->size)));
            if (!data) break;
            if (src->size) memcpy(data.get(), src->value, src->size);
        }
        bloblist_t *node = new_bloblist(data.get(), src->size, src->mime_type, src->filename);
        if (!node) break;
        // The node now holds the buffer, so TextPtr gives it up only after new_bloblist succeeded;
        // on failure the buffer is still TextPtr's.
        data.release();
        node->disposition = src->disposition;
        if (tail) tail->next = node; else head.reset(node);
        tail = node;
    }
    // Both breaks leave src non-null, so a loop that reached the end of the list is the only way
    // to succeed.
    if (src) {
        *ok = false;
        return nullptr;
    }
    return head.release();
}

// Copies only the node chain: each new node points at the same message as its source node,
// matching free_ref_list, which frees nodes but not messages.
message_ref_list *ref_list_dup(const message_ref_list *src, bool *ok) {
    message_ref_list *head = nullptr, *tail = nullptr;
    for (; src; src = src->next) {
        message_ref_list *node = new_ref_node(src->msg_ref);
        if (!node) {
            free_ref_list(head);
            *ok = false;
            return nullptr;
        }
        if (tail) tail->next = node; else head = node;
        tail = node;
    }
    return head;
}

// Separates an absent field (null source, nullptr, ok untouched) from a failed copy (nullptr, *ok
// set to false).
template <class T, T *(*Dup)(const T *)>
T *dup_field(const T *src, bool *ok) {
    if (!src) return nullptr;
    T *copy = Dup(src);
    if (!copy) *ok = false;
    return copy;
}

} // namespace

extern "C" {

message *new_message(TAVO_msg_direction dir) {
    // Zeroing leaves every owned pointer null, so free_message can run on a message whose fields
    // were only partly filled.
    auto *msg = static_cast<message *>(allocate_zeroed(sizeof(message)));
    if (!msg) return nullptr;
    msg->dir = dir;
    live_change(Live::messages, 1);
    return msg;
}

void free_message(message *msg) {
    if (!msg) return;
    free(msg->id);
    free(msg->shortmsg);
    free(msg->longmsg);
    free(msg->longmsg_formatted);
    free_bloblist(msg->attachments);
    free_timestamp(msg->sent);
    free_timestamp(msg->recv);
    free_identity(msg->from);
    free_identity_list(msg->to);
    free_identity(msg->recv_by);
    free_identity_list(msg->cc);
    free_identity_list(msg->bcc);
    free_identity_list(msg->reply_to);
    free_stringlist(msg->in_reply_to);
    free_stringlist(msg->references);
    // Only the list nodes are freed here; the messages they reference are not.
    free_ref_list(msg->refered_by);
    free_stringlist(msg->keywords);
    free(msg->comments);
    free_stringpair_list(msg->opt_fields);
    free(msg->_sender_fpr);
    free(msg);
    live_change(Live::messages, -1);
}

// Every field copy runs even after an earlier one failed; ok collects the failures and is checked
// once at the end.
message *message_dup(const message *src) {
    if (!src) return nullptr;
    MessagePtr copy(new_message(src->dir));
    if (!copy) return nullptr;
    message *m = copy.get();
    bool ok = true;
    m->id = copy_text(src->id, &ok);
    m->shortmsg = copy_text(src->shortmsg, &ok);
    m->longmsg = copy_text(src->longmsg, &ok);
    m->longmsg_formatted = copy_text(src->longmsg_formatted, &ok);
    m->attachments = bloblist_dup(src->attachments, &ok);
    // rawmsg_ref and refering_msg_ref are copied as plain pointers and free_message does not
    // release them.
    m->rawmsg_ref = src->rawmsg_ref;
    m->rawmsg_size = src->rawmsg_size;
    m->sent = dup_field<timestamp, timestamp_dup>(src->sent, &ok);
    m->recv = dup_field<timestamp, timestamp_dup>(src->recv, &ok);
    m->from = dup_field<Tavo_identity, identity_dup>(src->from, &ok);
    m->to = dup_field<identity_list, identity_list_dup>(src->to, &ok);
    m->recv_by = dup_field<Tavo_identity, identity_dup>(src->recv_by, &ok);
    m->cc = dup_field<identity_list, identity_list_dup>(src->cc, &ok);
    m->bcc = dup_field<identity_list, identity_list_dup>(src->bcc, &ok);
    m->reply_to = dup_field<identity_list, identity_list_dup>(src->reply_to, &ok);
    m->in_reply_to = dup_field<stringlist_t, stringlist_dup>(src->in_reply_to, &ok);
    m->refering_msg_ref = src->refering_msg_ref;
    m->references = dup_field<stringlist_t, stringlist_dup>(src->references, &ok);
    m->refered_by = ref_list_dup(src->refered_by, &ok);
    m->keywords = dup_field<stringlist_t, stringlist_dup>(src->keywords, &ok);
    m->comments = copy_text(src->comments, &ok);
    m->opt_fields = dup_field<stringpair_list_t, stringpair_list_dup>(src->opt_fields, &ok);
    m->enc_format = src->enc_format;
    m->rating = src->rating;
    m->_sender_fpr = copy_text(src->_sender_fpr, &ok);
    // Returning nullptr without release leaves the partly built copy with MessagePtr.
    return ok ? copy.release() : nullptr;
}

} // extern "C"
