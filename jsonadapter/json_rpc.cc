/*
 * Builds JSON-RPC 2.0 answer objects and dispatches one request object to an entry of a method
 * table. call checks the request's members in a fixed order (version, security token, method, id,
 * params), runs the entry with a Context, and turns its value into a result answer, or any thrown
 * exception into an internal-error answer. Every answer starts with the three members from
 * answer_head. Errors are logged at Error severity and results at Debug, with passphrase methods'
 * parameters and failure texts masked.
 */
#include "json_rpc.hh"

#include <exception>
#include <utility>

#include "json_spirit_writer.hh"
#include "log_json.hh"
#include "logger.hh"

// Atomic, so make_request on several threads hands out distinct numbers; the pre-increment makes
// the first number 1.
std::atomic<std::uint64_t> request_nr{0};

namespace {

Logger& jrpc_logger()
{
    // Built on first use, which C++ makes thread-safe, and never deleted, so it is not destroyed
    // at exit along with other statics.
    static Logger* const log = new Logger("jrpc", Logger::Inherited);
    return *log;
}

// Builds and writes a log line only when it will be written; a line that cannot be built is
// dropped rather than failing the request.
template <class MakeText>
void log_quietly(Logger& log, Logger::Severity severity, MakeText&& make_text) noexcept
{
    // Checked first, so make_text, which may serialize JSON, runs only when the line will be
    // written.
    if (!log.enabled(severity))
        return;
    try {
        log.log(severity, make_text());
    } catch (...) {
    }
}

const std::string& string_or_empty(const js::Value& value)
{
    static const std::string empty;
    // Any non-string value gives a static empty string, so callers can bind a const reference
    // without a copy.
    return value.type() == js::str_type ? value.get_str() : empty;
}

js::Object answer_head(int id, std::size_t members)
{
    js::Object answer;
    // Callers pass 4: the three head members plus "result" or "error".
    answer.reserve(members);
    answer.emplace_back("jsonrpc", js::Value("2.0"));
    answer.emplace_back("id", js::Value(id));
    answer.emplace_back("thread_id", js::Value(Logger::thread_id()));
    return answer;
}

// make_error, with the message kept out of the log line when it may quote a secret parameter.
js::Object error_answer(JSON_RPC code, const std::string& message, const js::Value& data, int id,
                        bool secret_message)
{
    log_quietly(jrpc_logger(), Logger::Error, [&] {
        return "make_error(): \"" + (secret_message ? std::string(kLogMask) : message) +
               "\" data: " + masked_json_for_log(data);
    });
    js::Object error;
    error.reserve(3);
    error.emplace_back("code", js::Value(static_cast<int>(code)));
    error.emplace_back("message", js::Value(message));
    // "data" is left out when null, so the error object has two or three members.
    if (!data.is_null())
        error.emplace_back("data", data);
    js::Object answer = answer_head(id, 4);
    answer.emplace_back("error", js::Value(std::move(error)));
    return answer;
}

} // namespace

js::Object make_result(const js::Value& result, int id) { return make_result(js::Value(result), id); }

js::Object make_result(js::Value&& result, int id)
{
    js::Object answer = answer_head(id, 4);
    answer.emplace_back("result", std::move(result));
    // Taken after the move, because `result` is now moved-from; the reserve of 4 keeps this
    // reference valid.
    const js::Value& stored = answer.back().value_;
    log_quietly(jrpc_logger(), Logger::Debug,
                [&] { return "make_result(): result: " + json_for_log(stored); });
    return answer;
}

js::Object make_error(JSON_RPC code, const std::string& message, const js::Value& data, int id)
{
    return error_answer(code, message, data, id, false);
}

js::Object make_request(const std::string& function_name, const js::Array& parameters)
{
    const std::uint64_t nr = ++request_nr;
    js::Object event;
    event.reserve(4);
    event.emplace_back("method", js::Value(function_name));
    event.emplace_back("request_nr", js::Value(nr));
    event.emplace_back("thread_id", js::Value(Logger::thread_id()));
    event.emplace_back("params", js::Value(parameters));
    return event;
}

js::Object call(const FunctionMap& fm, const js::Object& request, JsonAdapterBase* ja)
{
    // Shared by all calls: a logger keeps no per-call state.
    static Logger& log = *new Logger("jrpc:call", Logger::Inherited);
    // Stays -1 until a valid integer id is read, so errors found before that check (version,
    // token, method) carry -1 even when the request has an id.
    int request_id = -1;
    // Set once the method runs: its failure texts may quote its parameters.
    bool secret_message = false;
    // The request as an error's "data", copied only when an error needs it.
    const auto request_value = [&request] { return js::Value(request); };
    try {
        const js::Value& version = js::find_value(request, "jsonrpc");
        if (version.type() != js::str_type || version.get_str() != "2.0")
            return make_error(INVALID_REQUEST, "Invalid request: no valid member \"jsonrpc\" found.",
                              request_value(), request_id);

        const std::string& token = string_or_empty(js::find_value(request, "security_token"));
        // The token is checked before the method is looked up, so with a wrong token every request
        // gets the same error whatever its method.
        if (!ja->verify_security_token(token))
            return make_error(INVALID_REQUEST, "Invalid request: Wrong security token.", request_value(),
                              request_id);

        const std::string& client_id = string_or_empty(js::find_value(request, "client_id"));

        const js::Value& method = js::find_value(request, "method");
        if (method.type() != js::str_type)
            return make_error(INVALID_REQUEST, "Invalid request: no valid member \"method\" found.",
                              request_value(), request_id);
        const std::string& method_name = method.get_str();
        const FunctionMap::const_iterator entry = fm.find(method_name);
        // Entries for which isSeparator is true are headings, so they count as unknown methods.
        if (entry == fm.end() || entry->second->isSeparator())
            return make_error(METHOD_NOT_FOUND, "Method \"" + method_name + "\" is unknown to me.",
                              request_value(), request_id);

        const js::Value& id = js::find_value(request, "id");
        // An integer id is used and a missing or null id leaves -1; any other type, such as a
        // string, is rejected.
        if (id.type() == js::int_type)
            request_id = id.get_int();
        else if (!id.is_null())
            return make_error(INVALID_REQUEST, "Invalid request: no valid member \"id\" found.",
                              request_value(), request_id);

        const js::Value& params = js::find_value(request, "params");
        // Static, so the `parameters` reference still refers to a live array after this branch.
        static const js::Array no_params;
        if (!params.is_null() && params.type() != js::array_type)
            return make_error(INVALID_REQUEST, "Invalid request: no valid member \"params\" found.",
                              request_value(), request_id);
        const js::Array& parameters = params.is_null() ? no_params : params.get_array();

        // Set only here, so failures thrown before this line are logged unmasked, and failures of
        // a passphrase method are masked.
        secret_message = is_passphrase_method(method_name);
        log_quietly(log, Logger::Debug, [&] {
            return "method_name=\"" + method_name + "\"\nparams=" +
                   (secret_message ? std::string(kLogMask) : json_for_log(params));
        });

        Context context(ja, client_id);
        js::Value result = entry->second->call(parameters, &context);
        log_quietly(log, Logger::Debug, [&] { return "result=" + js::write(result, js::raw_utf8); });
        return make_result(std::move(result), request_id);
    } catch (const std::exception& e) {
        // The answer carries the full message; only the log line is masked when secret_message is
        // set.
        return error_answer(INTERNAL_ERROR, std::string("std::exception caught: \"") + e.what() + "\".",
                            request_value(), request_id, secret_message);
    } catch (...) {
        return error_answer(INTERNAL_ERROR, "Unknown exception occured. :-(", request_value(), request_id,
                            secret_message);
    }
}
