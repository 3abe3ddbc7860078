/*
 * Writes JSON for log lines. json_for_log retries with raw_utf8 when a string fails UTF-8
 * decoding. The masking functions rebuild only the top-level object, writing each member through
 * json_for_log, so a masked member is swapped for the mask and the value itself is neither copied
 * nor changed.
 */
#include "log_json.hh"

#include "json_spirit_writer.hh"
#include "utf8.hh"

std::string json_for_log(const js::Value& value)
{
    // Only a string that is not UTF-8 makes this write throw; the whole value is then written
    // again with its bytes copied as they are.
    try {
        return js::write(value, js::none);
    } catch (const utf8_exception&) {
        return js::write(value, js::raw_utf8);
    }
}

namespace {

// Members written one by one, each by `write_member`; nothing is copied.
template <class WriteMember>
std::string object_for_log(const js::Object& members, WriteMember&& write_member)
{
    std::string out = "{";
    for (const js::Pair& member : members) {
        // The opening brace is the only character before the first member, so a longer text means
        // a member was already written and a comma is due.
        if (out.size() > 1)
            out += ',';
        out += json_for_log(js::Value(member.name_));
        out += ':';
        out += write_member(member);
    }
    out += '}';
    return out;
}

} // namespace

bool is_passphrase_method(std::string_view method)
{
    return method == "config_passphrase" || method == "config_passphrase_for_new_keys";
}

std::string masked_json_for_log(const js::Value& request)
{
    if (request.type() != js::obj_type)
        return json_for_log(request);
    const js::Object& members = request.get_obj();
    bool secret_params = false;
    bool has_token = false;
    bool has_params = false;
    // All members are scanned before anything is masked because "method" may come after "params"
    // in the object.
    for (const js::Pair& member : members) {
        if (member.name_ == "method" && member.value_.type() == js::str_type &&
            is_passphrase_method(member.value_.get_str()))
            secret_params = true;
        has_token = has_token || member.name_ == "security_token";
        has_params = has_params || member.name_ == "params";
    }
    if (!has_token && !(secret_params && has_params))
        return json_for_log(request);

    const js::Value mask{std::string(kLogMask)};
    return object_for_log(members, [&](const js::Pair& member) {
        const bool masked =
            member.name_ == "security_token" || (secret_params && member.name_ == "params");
        return json_for_log(masked ? mask : member.value_);
    });
}

namespace {

std::string masked_data_for_log(const js::Value& data)
{
    // Text data is shown by its byte count only, e.g. "(5 bytes)" for "hello".
    if (data.type() == js::str_type)
        return json_for_log(js::Value("(" + std::to_string(data.get_str().size()) + " bytes)"));
    return masked_json_for_log(data);
}

} // namespace

std::string masked_answer_for_log(const js::Object& answer)
{
    return object_for_log(answer, [](const js::Pair& member) {
        if (member.name_ != "error" || member.value_.type() != js::obj_type)
            return json_for_log(member.value_);
        return object_for_log(member.value_.get_obj(), [](const js::Pair& field) {
            return field.name_ == "data" ? masked_data_for_log(field.value_) : json_for_log(field.value_);
        });
    });
}
