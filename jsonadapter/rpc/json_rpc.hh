// The JSON-RPC 2.0 layer: checks one parsed request, runs its method from a method table and
// wraps the outcome in a result or error object; builds the event objects that polling clients
// receive.
//
// Answers (members in this order):
//   result: {"jsonrpc": "2.0", "id": <id>, "thread_id": <tag>, "result": <method's value>}
//   error:  {"jsonrpc": "2.0", "id": <id>, "thread_id": <tag>,
//            "error": {"code": <JSON_RPC>, "message": <text>[, "data": <data unless null>]}}
//   event:  {"method": <name>, "request_nr": <counter>, "thread_id": <tag>, "params": [...]}
// where <tag> is Logger::thread_id() of the thread that builds the object.
//
// Log lines show requests, parameters and error data in the form of log_json.hh: never failing
// on text that is not UTF-8, and with the security token and passphrases masked.
//
// Thread-safety: all functions may run on any number of threads at once; the method table is
// only read, and the adapter object guards itself.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "context.hh"
#include "json_spirit/json_spirit_value.hh"
#include "method_objects.hh"

enum JSON_RPC : int {
    PARSE_ERROR = -32700,       // the body is not a JSON object (sent by the HTTP handler)
    INVALID_REQUEST = -32600,   // a member or the token is wrong
    METHOD_NOT_FOUND = -32601,  // unknown name, or a heading
    INVALID_PARAMS = -32602,    // never sent: parameter failures are INTERNAL_ERROR
    INTERNAL_ERROR = -32603,    // an exception left the method
};

// The process-wide event counter: the first event of a process carries 1.
extern std::atomic<std::uint64_t> request_nr;

// The answer to `request`: always a result or an error object, never an exception (short of
// memory while building the error answer itself). The checks run in a fixed order: "jsonrpc"
// (exactly the string "2.0"), the token ("security_token", compared as "" unless a string), the
// "method" string, its lookup (headings count as unknown), "id" (null or absent: -1; an
// integer: its low 32 bits), "params" (null or absent: []). Nothing of the method runs before
// all checks pass. An exception from the method becomes INTERNAL_ERROR with the message
// std::exception caught: "<what()>". (or "Unknown exception occured. :-(" for anything else).
// Every error answer of a request carries the whole request as "data".
js::Object call(const FunctionMap& fm, const js::Object& request, JsonAdapterBase* ja);
// The same, moving the request into an error answer's "data" instead of copying it (requests
// can be megabytes); after an error answer `request` is left empty, after a result unchanged.
js::Object call(const FunctionMap& fm, js::Object&& request, JsonAdapterBase* ja);

// Whether a "method" member of `request` names an entry of `fm` whose parameters are secret
// (FuncBase::paramsAreSecret): log lines of the request then mask its "params".
bool names_secret_method(const FunctionMap& fm, const js::Object& request);

js::Object make_result(const js::Value& result, int id);
// The same, taking the result over instead of copying it (results can be megabytes).
js::Object make_result(js::Value&& result, int id);
// Its log line shows `data` with "security_token" and "params" masked.
js::Object make_error(JSON_RPC code, const std::string& message, const js::Value& data, int id);
js::Object make_error(JSON_RPC code, const std::string& message, js::Value&& data, int id);

// The message for a request body that is no JSON object: it ends in "js::read() returned" and
// "1" when `parsed` (the body is a JSON value of another kind) or "0".
std::string parse_error_message(bool parsed);
// The answer to such a body (PARSE_ERROR, id 42) with `message`; "data" is the body as a string,
// taken over. The log line leaves the body out: it may hold secrets.
js::Object make_parse_error(const std::string& message, std::string body);

// Below this, a request may take this much in each of the two steps of request_memory_limit.
constexpr std::size_t kRequestMemoryFloor = std::size_t{16} << 20;

// What a request may take in memory beside its body, in each of two steps: the values that its
// body is read into, and then the text of an error answer, which echoes the request. 1.125
// times the body's size (a large text takes about its size, the small values beside it more),
// or kRequestMemoryFloor for a small body, so that dense text (a few octets per value) or an
// echo that escaping inflates cannot make a request cost many times its size: with the body, it
// costs at most about 2.25 times that, beside what its method does.
std::size_t request_memory_limit(std::size_t body_size);

// Reads a request body into `request`, whose values may take request_memory_limit(body.size()).
// Returns an empty text when `request` holds a JSON object; otherwise the message of the
// PARSE_ERROR answer, with `request` null: parse_error_message for a body that is no JSON
// object, or "request body not read: JSON values would take more than <limit> bytes of memory".
std::string read_request(const std::string& body, js::Value& request);

// The text of an answer as clients get it: compact, UTF-8 bytes unescaped, and every octet of
// a string that is not well-formed UTF-8 replaced (U+FFFD), so that strict clients can read
// every answer, errors that echo a request included. `expected_size` is reserved up front for a
// result; an error answer takes exactly the room it needs, and where its "data" would make it
// longer than `error_size_limit`, "data" holds only the start of that echo as a text: a body
// (a string) as its quote_prefix (utf8.hh), anything else by the first kQuoteLimit bytes of its
// JSON text and cut_mark of that text's length.
std::string write_answer(js::Object&& answer, std::size_t expected_size, std::size_t error_size_limit);
// Takes the next request_nr.
js::Object make_request(const std::string& function_name, const js::Array& parameters);
