// Message cache: keeps full MIME-decoded messages in the server while clients work on
// stripped copies (header fields and subject, a placeholder body, no attachments). A stripped
// copy carries the id of its cache entry in the optional header field
// "X-Tavo-Adapter-Cache-ID"; encrypting, decrypting or MIME-encoding such a copy works on the
// cached full message, and the full result of an encryption or decryption is kept in the same
// entry. MIME-encoding ends the entry.
//
// Ownership: the cache owns every entry's messages. Messages passed in stay the caller's;
// stripped copies and MIME texts handed out become the caller's (free_message, free).
//
// Thread-safety: all operations may run on any thread. `_mtx` is never held during an engine
// call. Operations on one entry run one at a time (a second waits for the first); releasing
// an entry that is in use takes effect when the operation on it ends.
//
// An unknown id raises std::out_of_range("unordered_map::at: key not found").
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine_handles.hh"
#include "tavo_engine.h"

namespace Tavo {

class MessageCache {
public:
    // Fixed underlying type: any int the server passes converts without undefined behaviour.
    enum which : int { msg_src = 0, msg_dst = 1 };

    MessageCache();
    ~MessageCache() = default;
    MessageCache(const MessageCache&) = delete;
    MessageCache& operator=(const MessageCache&) = delete;

    // MIME-decodes `mimetext`, caches the full message under a new id and sets *msg to its
    // stripped copy. On an engine failure returns its status, *msg untouched, nothing cached.
    static TAVO_STATUS cache_mime_decode_message(const char* mimetext, size_t size, message** msg,
                                                 bool* has_possible_Tavo_msg);
    // MIME-encodes the entry's source (one = msg_src) or result (msg_dst) under the header
    // fields of `msg`, then releases the entry. TAVO_ILLEGAL_VALUE, entry kept, for a message
    // without id, another `one`, or msg_dst on an entry without a result.
    static TAVO_STATUS cache_mime_encode_message(int one, const message* msg, bool omit_fields,
                                                 char** mimetext, bool has_Tavo_msg_attachment);
    // Decrypts the cached content of `src`; keeps the result in the entry and sets *dst to its
    // stripped copy with subject and body. TAVO_ILLEGAL_VALUE for a null or id-less `src`.
    static TAVO_STATUS cache_decrypt_message(TAVO_SESSION session, message* src, message** dst,
                                             stringlist_t** keylist, TAVO_rating* rating,
                                             unsigned int* flags);
    // Encrypts the cached content of `src`; keeps the result in the entry and sets *dst to its
    // stripped copy. TAVO_ILLEGAL_VALUE for a null `src`.
    static TAVO_STATUS cache_encrypt_message(TAVO_SESSION session, message* src,
                                             stringlist_t* extra, message** dst,
                                             TAVO_enc_format enc_format, unsigned int flags);
    static TAVO_STATUS cache_encrypt_message_for_self(TAVO_SESSION session,
                                                      Tavo_identity* target_id, message* src,
                                                      stringlist_t* extra, message** dst,
                                                      TAVO_enc_format enc_format,
                                                      unsigned int flags);
    // Frees the entry's messages and forgets it; an unknown id is ignored. Always OK.
    static TAVO_STATUS cache_release(const std::string& id);

    // Removes the first cache-id field of `msg`, if any.
    static void removeCacheID(message* msg);

protected:
    struct cache_entry {
        cache_entry(message* s, message* d) : src(s), dst(d) {}

        MessagePtr src;  // the full decoded message; never null
        MessagePtr dst;  // result of the latest encryption or decryption; may be null
        bool in_use = false;           // an operation has src's body lent out
        bool release_pending = false;  // released while in use: drop when the operation ends
    };
    using cache = std::unordered_map<std::string, cache_entry>;

    class Loan;  // an entry's body lent to one operation

    TAVO_STATUS mime_decode_message(const char* mimetext, size_t size, message** msg,
                                    bool* has_possible_Tavo_msg);
    TAVO_STATUS mime_encode_message(which one, const message* msg, bool omit_fields,
                                    char** mimetext, bool has_Tavo_msg_attachment);
    TAVO_STATUS decrypt_message(TAVO_SESSION session, message* src, message** dst,
                                stringlist_t** keylist, TAVO_rating* rating,
                                unsigned int* flags);
    TAVO_STATUS encrypt_message(TAVO_SESSION session, message* src, stringlist_t* extra,
                                message** dst, TAVO_enc_format enc_format, unsigned int flags);
    TAVO_STATUS encrypt_message_for_self(TAVO_SESSION session, Tavo_identity* target_id,
                                         message* src, stringlist_t* extra, message** dst,
                                         TAVO_enc_format enc_format, unsigned int flags);
    TAVO_STATUS release(const std::string& id);

    // Forms the next id and puts its field in front of msg's optional fields; returns the id.
    std::string generateCacheID(message* msg);
    // The value of msg's first cache-id field; "" when it has none.
    static std::string cacheID(const message* msg);

private:
    // The entry for `id`. REQUIRES: _mtx held. Throws std::out_of_range for an unknown id.
    cache_entry& entry_at(const std::string& id);

    cache _cache;                // guarded by _mtx
    std::mutex _mtx;             // guards _cache, next_id and every move of cached content
    std::condition_variable _entry_free;  // signalled when an entry stops being in use
    long long id_range;          // drawn once; constant afterwards
    long long next_id;           // guarded by _mtx
};

extern MessageCache message_cache;

}  // namespace Tavo
