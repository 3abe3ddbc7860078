/*
 * Converts engine records between JSON values and engine-allocated structures: messages,
 * identities, the identity, string, pair and blob lists, timestamps, texts, ratings, statuses and
 * enumerations. Each from_json builds its record inside an engine handle, so an exception part way
 * through frees everything built so far. The handle is released only once the record is complete,
 * and the caller then owns the record. The to_json side only reads records, and each non-const
 * pointer overload forwards to its const twin. Single members are read and written by key and
 * expected JSON type through the Tavo::utility helpers.
 */
#include "record_json.hh"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base64.hh"
#include "engine_handles.hh"
#include "tavo_status.hh"
#include "timestamp_range.hh"

using Tavo::BlobListPtr;
using Tavo::IdentityListPtr;
using Tavo::IdentityPtr;
using Tavo::MessagePtr;
using Tavo::StringListPtr;
using Tavo::StringPairListPtr;
using Tavo::StringPairPtr;
using Tavo::utility::from_json_object;
using Tavo::utility::to_json_object;

namespace {

// Engine constructors return null only when memory runs out.
template <class T>
T* checked(T* record) {
    // Turning a null result into bad_alloc lets the surrounding handles free the partial record as
    // the stack unwinds.
    if (record == nullptr) throw std::bad_alloc();
    return record;
}

// The text of a string member, or null when it is missing or null. Points into `object`.
const char* text_member(const js::Object& object, std::string_view key) {
    // Missing and null members both give nullptr, so the engine constructor receives a null field
    // rather than an empty text.
    const js::Value& member = js::find_value(object, key);
    if (member.is_null()) return nullptr;
    // A member of any other type, such as a number, throws with the key and both type names.
    if (member.type() != js::str_type) Tavo::utility::throw_incompatible_member(key, member.type(), js::str_type);
    return read_within(key, [&] { return c_text(member).c_str(); });
}

// The decoded bytes of a Base64 member; missing or null gives no bytes.
std::string base64_from_json_object(const js::Object& object, std::string_view key) {
    const js::Value& member = js::find_value(object, key);
    // An empty result makes the blob zero bytes long.
    if (member.is_null()) return std::string();
    if (member.type() != js::str_type) Tavo::utility::throw_incompatible_member(key, member.type(), js::str_type);
    return base64_decode(member.get_str());
}

void to_base64_json_object(js::Object& object, std::string_view key, const char* data, std::size_t size) {
    // A null pointer or a zero size leaves the "value" member out entirely.
    if (data != nullptr && size != 0)
        object.emplace_back(std::string(key), base64_encode(std::string_view(data, size)));
}

// A text written as it is, without the UTF-8 check of message and identity texts.
js::Value unchecked_text(const char* text) {
    // Null becomes JSON null, so a missing key or value stays distinguishable from an empty one.
    return text == nullptr ? js::Value() : js::Value(std::string(text));
}

// An enumeration travels as a signed 32-bit integer, the range of every engine enumeration.
template <class Enum>
Enum enum_from_json(const js::Value& value) {
    // The cast below is exact only because the underlying type is int, the type from_json<int>
    // returns; the assertion refuses any other enumeration.
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, int>);
    return static_cast<Enum>(from_json<int>(value));
}

}  // namespace

[[noreturn]] void Tavo::utility::throw_incompatible_member(std::string_view key, js::Value_type found,
                                                           js::Value_type expected) {
    // Both the key and the found and expected types appear, so a client can locate the bad member.
    throw std::runtime_error("JSON object has a member for key \"" + std::string(key) +
                             "\" with incompatible type " + js::value_type_to_string(found) +
                             " instead of expected type " + js::value_type_to_string(expected));
}

// ---- messages ----

template <>
message* from_json<message*>(const js::Value& value) {
    // JSON null stands for no message, and the caller receives nullptr.
    if (value.is_null()) return nullptr;
    const js::Object& o = value.get_obj();
    // The direction given here is replaced by the "dir" member below; the handle frees the message
    // if any later read throws.
    MessagePtr msg(checked(new_message(TAVO_dir_incoming)));
    // Each field is stored as soon as it is read, so the message owns it from then on.
    msg->dir = from_json_object<TAVO_msg_direction, js::int_type>(o, "dir");
    msg->id = from_json_object<char*, js::str_type>(o, "id");
    msg->shortmsg = from_json_object<char*, js::str_type>(o, "shortmsg");
    msg->longmsg = from_json_object<char*, js::str_type>(o, "longmsg");
    msg->longmsg_formatted = from_json_object<char*, js::str_type>(o, "longmsg_formatted");
    msg->attachments = from_json_object<bloblist_t*, js::array_type>(o, "attachments");
    msg->sent = from_json_object<timestamp*, js::int_type>(o, "sent");
    msg->recv = from_json_object<timestamp*, js::int_type>(o, "recv");
    msg->from = from_json_object<Tavo_identity*, js::obj_type>(o, "from");
    msg->to = from_json_object<identity_list*, js::array_type>(o, "to");
    msg->recv_by = from_json_object<Tavo_identity*, js::obj_type>(o, "recv_by");
    msg->cc = from_json_object<identity_list*, js::array_type>(o, "cc");
    msg->bcc = from_json_object<identity_list*, js::array_type>(o, "bcc");
    msg->reply_to = from_json_object<identity_list*, js::array_type>(o, "reply_to");
    msg->in_reply_to = from_json_object<stringlist_t*, js::array_type>(o, "in_reply_to");
    msg->references = from_json_object<stringlist_t*, js::array_type>(o, "references");
    msg->keywords = from_json_object<stringlist_t*, js::array_type>(o, "keywords");
    msg->comments = from_json_object<char*, js::str_type>(o, "comments");
    msg->opt_fields = from_json_object<stringpair_list_t*, js::array_type>(o, "opt_fields");
    msg->enc_format = from_json_object<TAVO_enc_format, js::int_type>(o, "enc_format");
    // The rating travels wrapped in an object, not as a bare integer.
    msg->rating = from_json_object<TAVO_rating, js::obj_type>(o, "rating");
    // Only now does the handle give up the message, so the caller receives a fully read record.
    return msg.release();
}

template <>
const message* from_json<const message*>(const js::Value& value) {
    // Builds a mutable message and hands it over as const; Ownership<const message*> frees it with
    // the same deleter as the non-const one.
    return from_json<message*>(value);
}

template <>
js::Value to_json<const message*>(const message* const& msg) {
    if (msg == nullptr) return js::Value();
    js::Object o;
    // Writes the same keys, in the same order, that from_json<message*> reads.
    to_json_object(o, "dir", msg->dir);
    to_json_object(o, "id", msg->id);
    to_json_object(o, "shortmsg", msg->shortmsg);
    to_json_object(o, "longmsg", msg->longmsg);
    to_json_object(o, "longmsg_formatted", msg->longmsg_formatted);
    to_json_object(o, "attachments", msg->attachments);
    to_json_object(o, "sent", msg->sent);
    to_json_object(o, "recv", msg->recv);
    to_json_object(o, "from", msg->from);
    to_json_object(o, "to", msg->to);
    to_json_object(o, "recv_by", msg->recv_by);
    to_json_object(o, "cc", msg->cc);
    to_json_object(o, "bcc", msg->bcc);
    to_json_object(o, "reply_to", msg->reply_to);
    to_json_object(o, "in_reply_to", msg->in_reply_to);
    to_json_object(o, "references", msg->references);
    to_json_object(o, "keywords", msg->keywords);
    to_json_object(o, "comments", msg->comments);
    to_json_object(o, "opt_fields", msg->opt_fields);
    to_json_object(o, "enc_format", msg->enc_format);
    to_json_object(o, "rating", msg->rating);
    return js::Value(std::move(o));
}

template <>
js::Value to_json<message*>(message* const& msg) {
    // Passing a const pointer makes deduction pick the const specialisation above, so one
    // conversion serves both pointer types.
    const message* read_only = msg;
    return to_json(read_only);
}

// ---- identities ----

template <>
Tavo_identity* from_json<Tavo_identity*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Object& o = value.get_obj();
    // An empty object also means no identity, so both {} and null yield nullptr.
    if (o.empty()) return nullptr;
    // These pointers refer to texts inside the request's JSON and are handed to new_identity while
    // the request is still alive.
    const char* address = text_member(o, "address");
    const char* fpr = text_member(o, "fpr");
    const char* user_id = text_member(o, "user_id");
    const char* username = text_member(o, "username");
    const char* lang = text_member(o, "lang");
    IdentityPtr ident(checked(new_identity(address, fpr, user_id, username)));
    ident->comm_type = from_json_object<TAVO_comm_type, js::int_type>(o, "comm_type");
    // Only the first two characters are copied, and only when there are at least two: "de" sets
    // lang to "de", while "d" or a missing member leaves lang as new_identity made it.
    if (lang != nullptr && lang[0] != '\0' && lang[1] != '\0') {
        ident->lang[0] = lang[0];
        ident->lang[1] = lang[1];
        ident->lang[2] = '\0';
    }
    ident->me = from_json_object<bool, js::bool_type>(o, "me");
    // Versions are read as unsigned int and written back below as 64-bit integers, so no version
    // value turns negative in JSON.
    ident->major_ver = from_json_object<unsigned int, js::int_type>(o, "major_ver");
    ident->minor_ver = from_json_object<unsigned int, js::int_type>(o, "minor_ver");
    // Written as a signed 32-bit integer, so read as one: its bits are the flags.
    ident->flags = static_cast<identity_flags_t>(from_json_object<int, js::int_type>(o, "flags"));
    return ident.release();
}

template <>
const Tavo_identity* from_json<const Tavo_identity*>(const js::Value& value) {
    return from_json<Tavo_identity*>(value);
}

template <>
js::Value to_json<const Tavo_identity*>(const Tavo_identity* const& ident) {
    if (ident == nullptr) return js::Value();
    js::Object o;
    to_json_object(o, "address", ident->address);
    to_json_object(o, "fpr", ident->fpr);
    to_json_object(o, "user_id", ident->user_id);
    to_json_object(o, "username", ident->username);
    // comm_type, me, the versions and flags are always written; lang appears only when both of its
    // characters are set, the same test from_json applies.
    o.emplace_back("comm_type", js::Value(static_cast<int>(ident->comm_type)));
    if (ident->lang[0] != '\0' && ident->lang[1] != '\0')
        o.emplace_back("lang", js::Value(std::string(ident->lang, 2)));
    o.emplace_back("me", js::Value(ident->me));
    o.emplace_back("major_ver", js::Value(static_cast<std::int64_t>(ident->major_ver)));
    o.emplace_back("minor_ver", js::Value(static_cast<std::int64_t>(ident->minor_ver)));
    // The cast to int keeps every flag bit: a value with the top bit set is written as a negative
    // number and read back through int.
    o.emplace_back("flags", js::Value(static_cast<int>(ident->flags)));
    return js::Value(std::move(o));
}

template <>
js::Value to_json<Tavo_identity*>(Tavo_identity* const& ident) {
    const Tavo_identity* read_only = ident;
    return to_json(read_only);
}

// ---- lists ----
// Items are added at the tail node that the previous add returned, so a long list is built in
// linear time.

template <>
identity_list* from_json<identity_list*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Array& elements = value.get_array();
    // An empty array still yields this single head node rather than nullptr, unlike the pair and
    // blob lists.
    IdentityListPtr head(checked(new_identity_list(nullptr)));
    identity_list* tail = head.get();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // read_within ties an error to the element's index; the IdentityPtr keeps ownership until
        // the add succeeds, so an add that fails frees the identity.
        IdentityPtr ident(read_within(i, [&] { return from_json<Tavo_identity*>(elements[i]); }));
        tail = checked(identity_list_add(tail, ident.get()));  // takes the identity on success only
        ident.release();
    }
    return head.release();
}

template <>
const identity_list* from_json<const identity_list*>(const js::Value& value) {
    return from_json<identity_list*>(value);
}

template <>
js::Value to_json<const identity_list*>(const identity_list* const& list) {
    js::Array a;
    // Traversal stops at a null list or at the first node that has no identity.
    for (const identity_list* node = list; node != nullptr && node->ident != nullptr; node = node->next)
        a.push_back(to_json<const Tavo_identity*>(node->ident));
    return js::Value(std::move(a));
}

template <>
js::Value to_json<identity_list*>(identity_list* const& list) {
    const identity_list* read_only = list;
    return to_json(read_only);
}

template <>
stringlist_t* from_json<stringlist_t*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Array& elements = value.get_array();
    // As with identities, the head node is allocated even for an empty array.
    StringListPtr head(checked(new_stringlist(nullptr)));
    stringlist_t* tail = head.get();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The reference points at text inside the request, so no copy is made before
        // stringlist_add receives it.
        const std::string& text = read_within(i, [&]() -> const std::string& { return c_text(elements[i]); });
        tail = checked(stringlist_add(tail, text.c_str()));
    }
    return head.release();
}

template <>
js::Value to_json<const stringlist_t*>(const stringlist_t* const& list) {
    js::Array a;
    for (const stringlist_t* node = list; node != nullptr; node = node->next) {
        // Nodes with a null value are skipped rather than written as JSON null.
        if (node->value != nullptr) a.push_back(js::Value(std::string(node->value)));
    }
    return js::Value(std::move(a));
}

template <>
js::Value to_json<stringlist_t*>(stringlist_t* const& list) {
    const stringlist_t* read_only = list;
    return to_json(read_only);
}

template <>
stringpair_t* from_json<stringpair_t*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Object& o = value.get_obj();
    // A missing key or value gives a pair with a null field.
    const char* key = text_member(o, "key");
    const char* text = text_member(o, "value");
    return checked(new_stringpair(key, text));
}

template <>
js::Value to_json<stringpair_t*>(stringpair_t* const& pair) {
    if (pair == nullptr) return js::Value();
    js::Object o;
    o.emplace_back("key", unchecked_text(pair->key));
    o.emplace_back("value", unchecked_text(pair->value));
    return js::Value(std::move(o));
}

template <>
stringpair_list_t* from_json<stringpair_list_t*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Array& elements = value.get_array();
    // An empty array gives nullptr, because a node is only made together with a pair.
    if (elements.empty()) return nullptr;
    StringPairListPtr head;
    stringpair_list_t* tail = nullptr;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        StringPairPtr pair(read_within(i, [&] { return from_json<stringpair_t*>(elements[i]); }));
        // The first pair creates the list and becomes its head, and later pairs are appended at
        // the tail.
        if (tail == nullptr) {
            head.reset(checked(new_stringpair_list(pair.get())));
            tail = head.get();
        } else {
            tail = checked(stringpair_list_add(tail, pair.get()));
        }
        pair.release();  // the list has taken it
    }
    return head.release();
}

template <>
js::Value to_json<stringpair_list_t*>(stringpair_list_t* const& list) {
    js::Array a;
    for (const stringpair_list_t* node = list; node != nullptr; node = node->next) {
        if (node->value != nullptr) a.push_back(to_json(node->value));
    }
    return js::Value(std::move(a));
}

template <>
bloblist_t* from_json<bloblist_t*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    const js::Array& elements = value.get_array();
    if (elements.empty()) return nullptr;
    BlobListPtr head;
    bloblist_t* node = nullptr;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Each element must be an object whose "value" member holds the data as Base64.
        const js::Object& o = elements[i].get_obj();
        const std::string data = base64_from_json_object(o, "value");
        // Two NUL bytes after the data, so that text attachments can be read as C strings.
        Tavo::EngineHandle<char, free_string> buffer(new_string(nullptr, data.size() + 1));
        // Checked here rather than through checked(), so a failed allocation is reported as a
        // runtime_error with its own message.
        if (!buffer) throw std::runtime_error("Out of memory while allocating blob");
        std::memcpy(buffer.get(), data.data(), data.size());
        // Read after the buffer exists; if either text has the wrong type, the handle frees the
        // buffer as the exception leaves.
        const char* mime_type = read_within(i, [&] { return text_member(o, "mime_type"); });
        const char* filename = read_within(i, [&] { return text_member(o, "filename"); });
        // node is null for the first element, and that result becomes the head below; later
        // elements are added after the previous node.
        bloblist_t* added = bloblist_add(node, buffer.get(), data.size(), mime_type, filename);
        if (added == nullptr) throw std::runtime_error("Couldn't add blob to bloblist");
        buffer.release();  // the list has taken it
        if (!head) head.reset(added);
        node = added;
    }
    return head.release();
}

template <>
js::Value to_json<bloblist_t*>(bloblist_t* const& list) {
    js::Array a;
    for (const bloblist_t* node = list; node != nullptr; node = node->next) {
        js::Object o;
        to_base64_json_object(o, "value", node->value, node->size);
        // "size" is written even when "value" was left out, so an empty blob still shows size 0.
        o.emplace_back("size", js::Value(static_cast<std::uint64_t>(node->size)));
        // The mime type and filename appear only when they are set, and their text is not checked
        // as UTF-8.
        if (node->mime_type != nullptr) o.emplace_back("mime_type", unchecked_text(node->mime_type));
        if (node->filename != nullptr) o.emplace_back("filename", unchecked_text(node->filename));
        a.push_back(js::Value(std::move(o)));
    }
    return js::Value(std::move(a));
}

// ---- timestamps, texts and enumerations ----

template <>
timestamp* from_json<timestamp*>(const js::Value& value) {
    // An integer above the signed range (held unsigned) is later than any timestamp, not its bit
    // pattern; the time is named as the request wrote it.
    const std::int64_t seconds =
        value.is_uint64() ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get_uint64(), INT64_MAX))
                          : value.get_int64();
    // For example, 18446744073709551615 becomes INT64_MAX seconds, while json_integer_text keeps
    // the digits as the request wrote them; the caller owns the released timestamp.
    return Tavo::make_timestamp(seconds, json_integer_text(value)).release();
}

template <>
const timestamp* from_json<const timestamp*>(const js::Value& value) {
    return from_json<timestamp*>(value);
}

template <>
js::Value to_json<const timestamp*>(const timestamp* const& ts) {
    if (ts == nullptr) return js::Value();
    // timegm_with_gmtoff turns the record back into the signed 64-bit count that from_json reads.
    return js::Value(static_cast<std::int64_t>(timegm_with_gmtoff(ts)));
}

template <>
js::Value to_json<timestamp*>(timestamp* const& ts) {
    const timestamp* read_only = ts;
    return to_json(read_only);
}

template <>
char* from_json<char*>(const js::Value& value) {
    if (value.is_null()) return nullptr;
    // c_text supplies the request's text, and new_string makes the engine-allocated string the
    // caller owns and later frees through Ownership<char*>.
    const std::string& text = c_text(value);
    return checked(new_string(text.data(), text.size()));
}

template <>
TAVO_rating from_json<TAVO_rating>(const js::Value& value) {
    const js::Object& o = value.get_obj();
    // Reads the integer under "rating", the shape to_json<TAVO_rating> writes.
    return static_cast<TAVO_rating>(from_json_object<int, js::int_type>(o, "rating"));
}

template <>
js::Value to_json<TAVO_rating>(const TAVO_rating& rating) {
    js::Object o;
    o.emplace_back("rating", js::Value(static_cast<int>(rating)));
    return js::Value(std::move(o));
}

template <>
js::Value to_json<TAVO_STATUS>(const TAVO_STATUS& status) {
    js::Object o;
    o.emplace_back("status", js::Value(static_cast<int>(status)));
    // Besides the number, the text from status_to_string goes under "hex".
    o.emplace_back("hex", js::Value(Tavo::status_to_string(status)));
    return js::Value(std::move(o));
}

template <>
js::Value to_json<sync_handshake_signal>(const sync_handshake_signal& signal) {
    js::Object o;
    // The signal is wrapped in an object under its own key, as ratings and statuses are.
    o.emplace_back("sync_handshake_signal", js::Value(static_cast<int>(signal)));
    return js::Value(std::move(o));
}

template <>
TAVO_enc_format from_json<TAVO_enc_format>(const js::Value& value) {
    // Every enumeration reader goes through enum_from_json, so each is held to an int underlying
    // type.
    return enum_from_json<TAVO_enc_format>(value);
}
template <>
TAVO_msg_direction from_json<TAVO_msg_direction>(const js::Value& value) {
    return enum_from_json<TAVO_msg_direction>(value);
}
template <>
TAVO_comm_type from_json<TAVO_comm_type>(const js::Value& value) {
    return enum_from_json<TAVO_comm_type>(value);
}
template <>
TAVO_CIPHER_SUITE from_json<TAVO_CIPHER_SUITE>(const js::Value& value) {
    return enum_from_json<TAVO_CIPHER_SUITE>(value);
}
template <>
sync_handshake_result from_json<sync_handshake_result>(const js::Value& value) {
    return enum_from_json<sync_handshake_result>(value);
}

template <>
js::Value to_json<TAVO_enc_format>(const TAVO_enc_format& format) {
    // Writers cast to int, the same range the readers accept.
    return js::Value(static_cast<int>(format));
}
template <>
js::Value to_json<TAVO_msg_direction>(const TAVO_msg_direction& dir) {
    return js::Value(static_cast<int>(dir));
}
template <>
js::Value to_json<TAVO_comm_type>(const TAVO_comm_type& comm_type) {
    return js::Value(static_cast<int>(comm_type));
}

const Logger::Stream& operator<<(const Logger::Stream& stream, const TAVO_CIPHER_SUITE& suite) {
    // Lets a cipher suite be logged as its integer value.
    return stream << static_cast<int>(suite);
}
