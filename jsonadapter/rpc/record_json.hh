// JSON forms of the engine's records and enumerations.
//
// Readers (from_json<T>) build a new engine record from JSON; it belongs to the caller, who
// releases it with the engine's free function. A reader that fails releases everything it built,
// records already linked into a message or list included; a null from an engine constructor is
// std::bad_alloc. Writers (to_json) build JSON from a record and neither change nor release it.
//
// Every text read into a record is a NUL-terminated text there, so one that holds a NUL character
// is refused (text_with_nul, naming the member or item, json_conversions.hh); attachment data is
// bytes and keeps its NULs. An integer that its field cannot hold is refused the same way
// (integer_out_of_range), never stored wrapped. A time that a timestamp cannot hold is refused
// with the std::overflow_error of Tavo::make_timestamp (timestamp_range.hh), naming the time as
// the request wrote it.
//
// On input a missing member and a null member mean the same: the field stays empty. On output a
// null text, record or list member, and a zero "dir", "enc_format" or "rating", is left out.
// Texts of messages and identities are checked as UTF-8 when written (illegal_utf8); the texts of
// string lists, pairs, attachment "mime_type"/"filename" and "lang" are written as they are.
// Enumerations travel as the engine's integers, any signed 32-bit integer.
//
// Everything here keeps no state; several threads may convert at once.

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "json_conversions.hh"
#include "logger.hh"
#include "tavo_engine.h"

// The two-letter language parameter (a JSON string of exactly two bytes).
struct Language {};

template <>
message* from_json<message*>(const js::Value& value);
template <>
const message* from_json<const message*>(const js::Value& value);
// JSON null and the empty object {} both give no identity.
template <>
Tavo_identity* from_json<Tavo_identity*>(const js::Value& value);
template <>
const Tavo_identity* from_json<const Tavo_identity*>(const js::Value& value);
// [] gives the engine's empty list (one node without identity).
template <>
identity_list* from_json<identity_list*>(const js::Value& value);
template <>
const identity_list* from_json<const identity_list*>(const js::Value& value);
// [] gives the engine's empty list (one node without text).
template <>
stringlist_t* from_json<stringlist_t*>(const js::Value& value);
template <>
stringpair_t* from_json<stringpair_t*>(const js::Value& value);
// [] gives no list.
template <>
stringpair_list_t* from_json<stringpair_list_t*>(const js::Value& value);
// [] gives no list. Each node's data is followed by two NUL bytes; "size" is ignored on input.
template <>
bloblist_t* from_json<bloblist_t*>(const js::Value& value);
// Seconds since 1970-01-01 UTC, read as a signed 64-bit integer; kEarliestTimestamp to
// kLatestTimestamp.
template <>
timestamp* from_json<timestamp*>(const js::Value& value);
template <>
const timestamp* from_json<const timestamp*>(const js::Value& value);
// The object {"rating": n}; a bare integer is refused.
template <>
TAVO_rating from_json<TAVO_rating>(const js::Value& value);
template <>
TAVO_enc_format from_json<TAVO_enc_format>(const js::Value& value);
template <>
TAVO_msg_direction from_json<TAVO_msg_direction>(const js::Value& value);
template <>
TAVO_comm_type from_json<TAVO_comm_type>(const js::Value& value);
template <>
TAVO_CIPHER_SUITE from_json<TAVO_CIPHER_SUITE>(const js::Value& value);
template <>
sync_handshake_result from_json<sync_handshake_result>(const js::Value& value);
// An engine text (new_string) of the JSON string's bytes, not checked as UTF-8; null for JSON null.
template <>
char* from_json<char*>(const js::Value& value);

template <>
js::Value to_json<message*>(message* const& value);
template <>
js::Value to_json<const message*>(const message* const& value);
template <>
js::Value to_json<Tavo_identity*>(Tavo_identity* const& value);
template <>
js::Value to_json<const Tavo_identity*>(const Tavo_identity* const& value);
// Lists: a null list is []; identity lists stop at the first node without identity, string and
// pair lists skip nodes without item.
template <>
js::Value to_json<identity_list*>(identity_list* const& value);
template <>
js::Value to_json<const identity_list*>(const identity_list* const& value);
template <>
js::Value to_json<stringlist_t*>(stringlist_t* const& value);
template <>
js::Value to_json<const stringlist_t*>(const stringlist_t* const& value);
// A missing key or value is written as null.
template <>
js::Value to_json<stringpair_t*>(stringpair_t* const& value);
template <>
js::Value to_json<stringpair_list_t*>(stringpair_list_t* const& value);
template <>
js::Value to_json<bloblist_t*>(bloblist_t* const& value);
// Null for a null record, else timegm_with_gmtoff of it.
template <>
js::Value to_json<timestamp*>(timestamp* const& value);
template <>
js::Value to_json<const timestamp*>(const timestamp* const& value);
template <>
js::Value to_json<TAVO_rating>(const TAVO_rating& value);
// {"status": n, "hex": Tavo::status_to_string(n)}.
template <>
js::Value to_json<TAVO_STATUS>(const TAVO_STATUS& value);
template <>
js::Value to_json<TAVO_enc_format>(const TAVO_enc_format& value);
template <>
js::Value to_json<TAVO_msg_direction>(const TAVO_msg_direction& value);
template <>
js::Value to_json<TAVO_comm_type>(const TAVO_comm_type& value);
// {"sync_handshake_signal": n}.
template <>
js::Value to_json<sync_handshake_signal>(const sync_handshake_signal& value);

TAVO_TYPE_NAME(TAVO_STATUS, "TAVO_STATUS");
TAVO_TYPE_NAME(message*, "Message");
TAVO_TYPE_NAME(const message*, "Message");
TAVO_TYPE_NAME(timestamp*, "Timestamp");
TAVO_TYPE_NAME(const timestamp*, "Timestamp");
TAVO_TYPE_NAME(Tavo_identity*, "Identity");
TAVO_TYPE_NAME(const Tavo_identity*, "Identity");
TAVO_TYPE_NAME(identity_list*, "IdentityList");
TAVO_TYPE_NAME(const identity_list*, "IdentityList");
TAVO_TYPE_NAME(stringlist_t*, "StringList");
TAVO_TYPE_NAME(stringpair_list_t*, "StringPairList");
TAVO_TYPE_NAME(TAVO_rating, "TAVO_rating");
TAVO_TYPE_NAME(TAVO_enc_format, "TAVO_enc_format");
TAVO_TYPE_NAME(sync_handshake_result, "TAVO_sync_handshake_result");
TAVO_TYPE_NAME(TAVO_comm_type, "TAVO_comm_type");
TAVO_TYPE_NAME(TAVO_CIPHER_SUITE, "TAVO_CIPHER_SUITE");
TAVO_TYPE_NAME(Language, "Language");

// Appends the cipher suite's number.
const Logger::Stream& operator<<(const Logger::Stream& stream, const TAVO_CIPHER_SUITE& suite);

namespace Tavo::utility {

[[noreturn]] void throw_incompatible_member(std::string_view key, js::Value_type found, js::Value_type expected);

// The member `key` of `object` read as a T. Missing or null: T's empty value (0, false, null,
// ""). A member of another JSON type than `VT` throws std::runtime_error "JSON object has a
// member for key "<key>" with incompatible type <found> instead of expected type <expected>".
template <class T, js::Value_type VT>
T from_json_object(const js::Object& object, std::string_view key) {
    const js::Value& member = js::find_value(object, key);
    if (member.is_null()) return T{};
    if (member.type() != VT) throw_incompatible_member(key, member.type(), VT);
    return read_within(key, [&] { return from_json<T>(member); });
}

// Appends the member `key` with the JSON form of `value` unless `value` is zero or null.
template <class T>
void to_json_object(js::Object& object, std::string_view key, const T& value) {
    if (value) object.emplace_back(std::string(key), to_json(value));
}

}  // namespace Tavo::utility
