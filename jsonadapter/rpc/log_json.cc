/*
 * Writes bounded, masked log text of JSON values. Each writer appends to one line, with room_in
 * limiting it to kLogValueLimit bytes, and reports whether it left something out, so finish adds
 * kLogCut once. The masking writers hand per-member lambdas to append_object, which replace
 * "security_token", "params" or "message" with kLogMask.
 */
#include "log_json.hh"

#include <algorithm>

namespace {

// Every writer below appends to one line and stops once it holds kLogValueLimit bytes; each
// returns false when it left something out.

std::size_t room_in(const std::string& out) {
    // The min keeps the subtraction from wrapping once the line has passed the limit. With a limit
    // of 4096 and a 4100-byte line, the room is 0.
    return kLogValueLimit - std::min(kLogValueLimit, out.size());
}

bool append_json(std::string& out, const js::Value& value, int options = js::none) {
    bool complete = false;
    // replace_invalid_utf8 is always added, so text that is not UTF-8 shows as U+FFFD instead of
    // making the writer fail.
    out += js::write_prefix(value, options | js::replace_invalid_utf8, room_in(out), complete);
    return complete;
}

// A member name as JSON; only the part that can show is copied. Each byte of a name gives at
// least one byte of JSON, so a longer name is cut by the writer.
bool append_name(std::string& out, const std::string& name) {
    const std::size_t room = room_in(out);
    return append_json(out, js::Value(name.size() <= room ? name : name.substr(0, room)));
}

template <class AppendValue>
bool append_object(std::string& out, const js::Object& members, AppendValue&& append_value) {
    // Braces, commas and colons are appended without a room check, so a line may pass the limit by
    // a few bytes.
    out += '{';
    for (auto member = members.begin(); member != members.end(); ++member) {
        if (member != members.begin()) out += ',';
        if (!append_name(out, member->name_)) return false;
        out += ':';
        // The walk stops at the first member that did not fit, leaving the object unclosed; finish
        // then marks the cut.
        if (!append_value(out, *member)) return false;
    }
    out += '}';
    return true;
}

bool append_mask(std::string& out) {
    out += '"';
    out += kLogMask;
    out += '"';
    return true;
}

bool append_masked_request(std::string& out, const js::Value& request, bool secret_params) {
    if (request.type() != js::obj_type) return append_json(out, request);
    return append_object(out, request.get_obj(), [secret_params](std::string& line, const js::Pair& member) {
        // Only top-level members are masked; a nested "security_token" is written as it is.
        if (member.name_ == "security_token" || (secret_params && member.name_ == "params"))
            return append_mask(line);
        return append_json(line, member.value_);
    });
}

bool append_masked_error(std::string& out, const js::Value& error, bool secret_params) {
    if (error.type() != js::obj_type) return append_json(out, error);
    return append_object(out, error.get_obj(), [secret_params](std::string& line, const js::Pair& field) {
        if (field.name_ == "message" && secret_params) return append_mask(line);
        if (field.name_ != "data") return append_json(line, field.value_);
        // A string here is the body of a request that was no JSON object, so only its length
        // shows: a 10-byte body gives "(10 bytes)".
        if (field.value_.type() == js::str_type)
            return append_json(line, js::Value("(" + std::to_string(field.value_.get_str().size()) + " bytes)"));
        return append_masked_request(line, field.value_, secret_params);
    });
}

std::string finish(std::string out, bool complete) {
    if (!complete) out += kLogCut;
    return out;
}

}  // namespace

std::string json_for_log(const js::Value& value, int options) {
    std::string out;
    const bool complete = append_json(out, value, options);
    return finish(std::move(out), complete);
}

std::string text_for_log(std::string_view text) {
    if (text.size() <= kLogValueLimit) return std::string(text);
    // utf8_prefix_length moves the cut back so that no UTF-8 character is split.
    return finish(std::string(text.substr(0, utf8_prefix_length(text, kLogValueLimit))), false);
}

std::string masked_json_for_log(const js::Value& request, bool secret_params) {
    std::string out;
    const bool complete = append_masked_request(out, request, secret_params);
    return finish(std::move(out), complete);
}

std::string masked_answer_for_log(const js::Object& answer, bool secret_params) {
    std::string out;
    const bool complete = append_object(out, answer, [secret_params](std::string& line, const js::Pair& member) {
        if (member.name_ == "error") return append_masked_error(line, member.value_, secret_params);
        return append_json(line, member.value_);
    });
    return finish(std::move(out), complete);
}
