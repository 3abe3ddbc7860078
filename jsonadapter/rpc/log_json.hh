// JSON and texts for log lines: written without the raw_utf8 option (characters above U+007E
// appear as \u escapes), never failing on text that is not UTF-8, cut to a bounded prefix, and
// with secrets masked.
//
// Replies to clients are written elsewhere, unmasked and whole.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json_spirit/json_spirit_value.hh"
#include "json_spirit/json_spirit_writer.hh"
#include "utf8/utf8.hh"

// What a log line shows in place of a secret.
inline constexpr std::string_view kLogMask = "***";

// How much of one value or text a log line shows at most; kLogCut follows a cut prefix. A
// request of any size thus adds a few KiB to the log, not its size again.
inline constexpr std::size_t kLogValueLimit = kQuoteLimit;
inline constexpr std::string_view kLogCut = "…";

// Compact JSON of `value` written with `options`, at most kLogValueLimit bytes of it and then
// kLogCut. Bytes of strings that are not UTF-8 appear as U+FFFD. Throws only std::bad_alloc.
std::string json_for_log(const js::Value& value, int options = js::none);

// At most kLogValueLimit bytes of `text` (not splitting a UTF-8 character), then kLogCut.
std::string text_for_log(std::string_view text);

// json_for_log of a request, or of an error's data, with every top-level "security_token"
// member and, when `secret_params` (the request names a method whose parameters are secret),
// every "params" member shown as the mask.
std::string masked_json_for_log(const js::Value& request, bool secret_params);

// json_for_log of an answer object, with an error's "data" shown as masked_json_for_log shows a
// request, a text as "data" (the body of a request that was no JSON object) by its length only,
// and with `secret_params` the error's "message" masked too: it may quote a parameter.
std::string masked_answer_for_log(const js::Object& answer, bool secret_params);
