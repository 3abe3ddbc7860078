// JSON for log lines: written without the raw_utf8 option (characters above U+007E appear as \u
// escapes), never failing on text that is not UTF-8, and with secrets masked.
//
// Replies to clients are written elsewhere, unmasked and unchanged.

#pragma once

#include <string>
#include <string_view>

#include "json_spirit_value.hh"

// What a log line shows in place of a secret.
inline constexpr std::string_view kLogMask = "***";

// Compact JSON of `value`. Where a string is not UTF-8, the value is written with its bytes as
// they are (raw_utf8) instead of failing. Throws only std::bad_alloc.
std::string json_for_log(const js::Value& value);

// The methods whose parameters are secrets.
bool is_passphrase_method(std::string_view method);

// json_for_log of a request, or of an error's data, with every top-level "security_token" member
// and, when a "method" member names a passphrase method, every "params" member shown as the mask.
std::string masked_json_for_log(const js::Value& request);

// json_for_log of an answer object, with an error's "data" shown as masked_json_for_log shows a
// request, and a text as "data" (the body of a request that was no JSON object) by its length
// only.
std::string masked_answer_for_log(const js::Object& answer);
