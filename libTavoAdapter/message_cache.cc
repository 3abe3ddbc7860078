#include "message_cache.hh"

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

namespace Tavo {

MessageCache message_cache;

namespace {

constexpr char kCacheIdField[] = "X-Tavo-Adapter-Cache-ID";

bool emptystr(const char* str)
{
    return str == nullptr || str[0] == '\0';
}

bool is_cache_id_field(const stringpair_t* pair)
{
    return pair->key && std::strcmp(pair->key, kCacheIdField) == 0;
}

// Moves the bodies and attachments of `full` into `part`, freeing what `part` held there.
// Nothing is copied.
void swapContent(message* part, message* full)
{
    std::free(part->longmsg);
    part->longmsg = std::exchange(full->longmsg, nullptr);
    std::free(part->longmsg_formatted);
    part->longmsg_formatted = std::exchange(full->longmsg_formatted, nullptr);
    free_bloblist(part->attachments);
    part->attachments = std::exchange(full->attachments, nullptr);
}

// Puts a PGP/MIME pair that arrived as [octet-stream, pgp-encrypted] into its proper order.
void correctAttachmentsOrder(bloblist_t*& bl)
{
    if (!bl || !bl->next || bl->next->next)
        return;
    bloblist_t* first = bl;
    bloblist_t* second = bl->next;
    if (emptystr(first->mime_type) || emptystr(second->mime_type))
        return;
    if (std::strcmp(first->mime_type, "application/octet-stream") != 0 ||
        std::strcmp(second->mime_type, "application/pgp-encrypted") != 0)
        return;
    second->next = first;
    first->next = nullptr;
    bl = second;
}

// Copies for the stripped copy: null stays null, a failed copy throws std::bad_alloc.
template <class T>
T* checked(T* copy)
{
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

char* dup(const char* s)
{
    return s ? checked(strdup(s)) : nullptr;
}
timestamp* dup(const timestamp* t)
{
    return t ? checked(timestamp_dup(t)) : nullptr;
}
Tavo_identity* dup(const Tavo_identity* i)
{
    return i ? checked(identity_dup(i)) : nullptr;
}
identity_list* dup(const identity_list* l)
{
    return l ? checked(identity_list_dup(l)) : nullptr;
}
stringlist_t* dup(const stringlist_t* l)
{
    return l ? checked(stringlist_dup(l)) : nullptr;
}
stringpair_list_t* dup(const stringpair_list_t* l)
{
    return l ? checked(stringpair_list_dup(l)) : nullptr;
}
// New nodes referring to the same messages.
message_ref_list* dup(const message_ref_list* l)
{
    message_ref_list* head = nullptr;
    message_ref_list** tail = &head;
    for (; l; l = l->next) {
        auto* node = static_cast<message_ref_list*>(std::calloc(1, sizeof(message_ref_list)));
        if (!node) {
            while (head)
                std::free(std::exchange(head, head->next));
            throw std::bad_alloc();
        }
        node->msg_ref = l->msg_ref;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

// Puts a cache-id field with `id` at the front of `list`. A missing list, or one that is only
// an empty head, is replaced by the one field. On failure `list` is unchanged.
void prepend_cache_id_field(stringpair_list_t*& list, const std::string& id)
{
    stringpair_t* pair = checked(new_stringpair(kCacheIdField, id.c_str()));
    stringpair_list_t* node = new_stringpair_list(pair);
    if (!node) {
        free_stringpair(pair);
        throw std::bad_alloc();
    }
    if (!list || !list->value) {
        free_stringpair_list(list);
        list = node;
    } else {
        node->next = list;
        list = node;
    }
}

// The stripped copy of `src`: header fields, subject and optional fields (preceded by a
// cache-id field when `id` is not empty), no attachments and no recv_by. With `get_longmsg`
// the subject and one body are kept; otherwise a body is only hinted at by a placeholder when
// there is no subject.
MessagePtr empty_message_copy(const message* src, const std::string& id, bool get_longmsg)
{
    if (!src)
        return nullptr;
    MessagePtr copy(checked(new_message(src->dir)));
    message* m = copy.get();

    m->dir = src->dir;
    m->id = dup(src->id);
    if (get_longmsg) {
        if (!emptystr(src->shortmsg))
            m->shortmsg = dup(src->shortmsg);
        if (!emptystr(src->longmsg))
            m->longmsg = dup(src->longmsg);
        else if (!emptystr(src->longmsg_formatted))
            m->longmsg_formatted = dup(src->longmsg_formatted);
    } else {
        if (!emptystr(src->shortmsg))
            m->shortmsg = dup(src->shortmsg);
        else if (!emptystr(src->longmsg))
            m->longmsg = dup("Tavo");
        else if (!emptystr(src->longmsg_formatted))
            m->longmsg_formatted = dup("<Tavo/>");
    }
    m->rawmsg_ref = src->rawmsg_ref;
    m->rawmsg_size = src->rawmsg_size;
    m->sent = dup(src->sent);
    m->recv = dup(src->recv);
    m->from = dup(src->from);
    m->to = dup(src->to);
    m->cc = dup(src->cc);
    m->bcc = dup(src->bcc);
    m->reply_to = dup(src->reply_to);
    m->in_reply_to = dup(src->in_reply_to);
    m->refering_msg_ref = src->refering_msg_ref;
    m->references = dup(src->references);
    m->refered_by = dup(src->refered_by);
    m->keywords = dup(src->keywords);
    m->comments = dup(src->comments);
    m->opt_fields = dup(src->opt_fields);
    if (!id.empty())
        prepend_cache_id_field(m->opt_fields, id);
    m->enc_format = src->enc_format;
    m->_sender_fpr = dup(src->_sender_fpr);
    m->rating = src->rating;
    return copy;
}

}  // namespace

// Lends the body of an entry's source message to one operation: waits until no other
// operation holds the entry, moves the body into the request's message, and moves it back
// when the operation ends, also when it ends by an exception. A release that came meanwhile
// takes effect then.
class MessageCache::Loan {
public:
    // Throws std::out_of_range when `id` is not (or no longer) cached.
    Loan(MessageCache& owner, const std::string& id, message* part)
        : _owner(owner), _id(id), _part(part)
    {
        std::unique_lock<std::mutex> lock(_owner._mtx);
        cache_entry* entry = &_owner.entry_at(_id);
        while (entry->in_use) {
            _owner._entry_free.wait(lock);
            entry = &_owner.entry_at(_id);
        }
        entry->in_use = true;
        swapContent(_part, entry->src.get());
    }

    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;

    // Without give_back (an exception): the body goes back, the stored result stays.
    ~Loan() { end(false, nullptr); }

    // Gives the body back and makes `result` (possibly null) the entry's latest result.
    void give_back(MessagePtr result) noexcept { end(true, std::move(result)); }

private:
    void end(bool store_result, MessagePtr result) noexcept
    {
        if (_ended)
            return;
        _ended = true;
        {
            std::lock_guard<std::mutex> lock(_owner._mtx);
            // An entry in use is never erased, so it is still there.
            auto it = _owner._cache.find(_id);
            cache_entry& entry = it->second;
            swapContent(entry.src.get(), _part);
            if (store_result)
                entry.dst = std::move(result);
            entry.in_use = false;
            if (entry.release_pending)
                _owner._cache.erase(it);
        }
        _owner._entry_free.notify_all();
    }

    MessageCache& _owner;
    std::string _id;
    message* _part;
    bool _ended = false;
};

MessageCache::MessageCache()
{
    std::random_device device;
    std::minstd_rand generator(device());
    std::uniform_int_distribution<long long> distribution(1, (1LL << 62) - 1);
    id_range = distribution(generator);
    next_id = distribution(generator);
}

MessageCache::cache_entry& MessageCache::entry_at(const std::string& id)
{
    auto it = _cache.find(id);
    // The text is what clients of the server see; spelled out because library texts differ.
    if (it == _cache.end())
        throw std::out_of_range("unordered_map::at: key not found");
    return it->second;
}

std::string MessageCache::generateCacheID(message* msg)
{
    std::string id;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        id = std::to_string(id_range) + std::to_string(next_id);
        ++next_id;
    }
    prepend_cache_id_field(msg->opt_fields, id);
    return id;
}

std::string MessageCache::cacheID(const message* msg)
{
    for (const stringpair_list_t* node = msg->opt_fields; node && node->value; node = node->next) {
        if (is_cache_id_field(node->value))
            return node->value->value ? node->value->value : "";
    }
    return {};
}

void MessageCache::removeCacheID(message* msg)
{
    if (!msg)
        return;
    for (stringpair_list_t** link = &msg->opt_fields; *link && (*link)->value;
         link = &(*link)->next) {
        if (is_cache_id_field((*link)->value)) {
            stringpair_list_t* found = *link;
            *link = found->next;
            found->next = nullptr;
            free_stringpair_list(found);
            return;
        }
    }
}

// ---- operations ----

TAVO_STATUS MessageCache::mime_decode_message(const char* mimetext, size_t size, message** msg,
                                              bool* has_possible_Tavo_msg)
{
    message* decoded = nullptr;
    const TAVO_STATUS status =
        ::mime_decode_message(mimetext, size, &decoded, has_possible_Tavo_msg);
    MessagePtr full(decoded);
    if (status != TAVO_STATUS_OK)
        return status;
    if (!full)
        return TAVO_UNKNOWN_ERROR;

    const std::string id = generateCacheID(full.get());
    // The copy carries the id: the new field is the first of the copied optional fields.
    MessagePtr stripped = empty_message_copy(full.get(), std::string(), false);
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (_cache.try_emplace(id, full.get(), nullptr).second)
            full.release();
    }
    *msg = stripped.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS MessageCache::mime_encode_message(which one, const message* msg, bool omit_fields,
                                              char** mimetext, bool has_Tavo_msg_attachment)
{
    if (!msg)
        return TAVO_ILLEGAL_VALUE;
    const std::string id = cacheID(msg);
    if (id.empty() || (one != msg_src && one != msg_dst))
        return TAVO_ILLEGAL_VALUE;

    MessagePtr work = empty_message_copy(msg, std::string(), false);
    MessagePtr src;
    MessagePtr dst;
    {
        std::unique_lock<std::mutex> lock(_mtx);
        cache_entry* entry = &entry_at(id);
        while (entry->in_use) {
            _entry_free.wait(lock);
            entry = &entry_at(id);
        }
        if (one == msg_dst && !entry->dst)
            return TAVO_ILLEGAL_VALUE;
        // Encoding ends the entry: take it out whole, so no other request can reach it.
        src = std::move(entry->src);
        dst = std::move(entry->dst);
        _cache.erase(id);
    }
    swapContent(work.get(), one == msg_src ? src.get() : dst.get());
    removeCacheID(work.get());
    return ::mime_encode_message(work.get(), omit_fields, mimetext, has_Tavo_msg_attachment);
}

TAVO_STATUS MessageCache::decrypt_message(TAVO_SESSION session, message* src, message** dst,
                                          stringlist_t** keylist, TAVO_rating* rating,
                                          unsigned int* flags)
{
    if (!src)
        return TAVO_ILLEGAL_VALUE;
    const std::string id = cacheID(src);
    if (id.empty())
        return TAVO_ILLEGAL_VALUE;

    Loan loan(*this, id, src);
    correctAttachmentsOrder(src->attachments);
    message* decrypted = nullptr;
    const TAVO_STATUS status =
        ::decrypt_message(session, src, &decrypted, keylist, rating, flags);
    MessagePtr result(decrypted);
    MessagePtr stripped = empty_message_copy(result.get(), id, true);
    loan.give_back(std::move(result));
    *dst = stripped.release();
    return status;
}

TAVO_STATUS MessageCache::encrypt_message(TAVO_SESSION session, message* src,
                                          stringlist_t* extra, message** dst,
                                          TAVO_enc_format enc_format, unsigned int flags)
{
    if (!src)
        return TAVO_ILLEGAL_VALUE;
    const std::string id = cacheID(src);

    Loan loan(*this, id, src);
    message* encrypted = nullptr;
    const TAVO_STATUS status =
        ::encrypt_message(session, src, extra, &encrypted, enc_format, flags);
    MessagePtr result(encrypted);
    MessagePtr stripped = empty_message_copy(result.get(), id, false);
    loan.give_back(std::move(result));
    *dst = stripped.release();
    return status;
}

TAVO_STATUS MessageCache::encrypt_message_for_self(TAVO_SESSION session,
                                                   Tavo_identity* target_id, message* src,
                                                   stringlist_t* extra, message** dst,
                                                   TAVO_enc_format enc_format,
                                                   unsigned int flags)
{
    if (!src)
        return TAVO_ILLEGAL_VALUE;
    const std::string id = cacheID(src);

    Loan loan(*this, id, src);
    message* encrypted = nullptr;
    const TAVO_STATUS status = ::encrypt_message_for_self(session, target_id, src, extra,
                                                          &encrypted, enc_format, flags);
    MessagePtr result(encrypted);
    MessagePtr stripped = empty_message_copy(result.get(), id, false);
    loan.give_back(std::move(result));
    *dst = stripped.release();
    return status;
}

TAVO_STATUS MessageCache::release(const std::string& id)
{
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = _cache.find(id);
    if (it == _cache.end())
        return TAVO_STATUS_OK;
    if (it->second.in_use)
        it->second.release_pending = true;  // the operation on it drops it when done
    else
        _cache.erase(it);
    return TAVO_STATUS_OK;
}

// ---- static entry points on the process-wide cache ----

TAVO_STATUS MessageCache::cache_mime_decode_message(const char* mimetext, size_t size,
                                                    message** msg, bool* has_possible_Tavo_msg)
{
    return message_cache.mime_decode_message(mimetext, size, msg, has_possible_Tavo_msg);
}

TAVO_STATUS MessageCache::cache_mime_encode_message(int one, const message* msg,
                                                    bool omit_fields, char** mimetext,
                                                    bool has_Tavo_msg_attachment)
{
    return message_cache.mime_encode_message(static_cast<which>(one), msg, omit_fields,
                                             mimetext, has_Tavo_msg_attachment);
}

TAVO_STATUS MessageCache::cache_decrypt_message(TAVO_SESSION session, message* src,
                                                message** dst, stringlist_t** keylist,
                                                TAVO_rating* rating, unsigned int* flags)
{
    return message_cache.decrypt_message(session, src, dst, keylist, rating, flags);
}

TAVO_STATUS MessageCache::cache_encrypt_message(TAVO_SESSION session, message* src,
                                                stringlist_t* extra, message** dst,
                                                TAVO_enc_format enc_format, unsigned int flags)
{
    return message_cache.encrypt_message(session, src, extra, dst, enc_format, flags);
}

TAVO_STATUS MessageCache::cache_encrypt_message_for_self(TAVO_SESSION session,
                                                         Tavo_identity* target_id, message* src,
                                                         stringlist_t* extra, message** dst,
                                                         TAVO_enc_format enc_format,
                                                         unsigned int flags)
{
    return message_cache.encrypt_message_for_self(session, target_id, src, extra, dst,
                                                  enc_format, flags);
}

TAVO_STATUS MessageCache::cache_release(const std::string& id)
{
    return message_cache.release(id);
}

}  // namespace Tavo
