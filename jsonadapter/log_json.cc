#include "log_json.hh"

#include "json_spirit_writer.hh"
#include "utf8.hh"

std::string json_for_log(const js::Value& value)
{
    try {
        return js::write(value, js::none);
    } catch (const utf8_exception&) {
        return js::write(value, js::raw_utf8);
    }
}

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
    for (const js::Pair& member : members) {
        if (member.name_ == "method" && member.value_.type() == js::str_type &&
            is_passphrase_method(member.value_.get_str()))
            secret_params = true;
        has_token = has_token || member.name_ == "security_token";
        has_params = has_params || member.name_ == "params";
    }
    if (!has_token && !(secret_params && has_params))
        return json_for_log(request);

    // Written member by member, so that the request is not copied just to hide a few members.
    const js::Value mask{std::string(kLogMask)};
    std::string out = "{";
    for (const js::Pair& member : members) {
        if (out.size() > 1)
            out += ',';
        out += json_for_log(js::Value(member.name_));
        out += ':';
        const bool masked =
            member.name_ == "security_token" || (secret_params && member.name_ == "params");
        out += json_for_log(masked ? mask : member.value_);
    }
    out += '}';
    return out;
}
