#include "json_rpc.hh"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "json_spirit/json_spirit_reader.hh"
#include "json_spirit/json_spirit_writer.hh"
#include "log_json.hh"
#include "logger.hh"
#include "utf8/utf8.hh"

std::atomic<std::uint64_t> request_nr{0};

namespace {

Logger& jrpc_logger() {
    static Logger* const log = new Logger("jrpc", Logger::Inherited);
    return *log;
}

// Builds and writes a log line only when it will be written; a line that cannot be built is
// dropped rather than failing the request.
template <class MakeText>
void log_quietly(Logger& log, Logger::Severity severity, MakeText&& make_text) noexcept {
    if (!log.enabled(severity)) return;
    try {
        log.log(severity, make_text());
    } catch (...) {
    }
}

const std::string& string_or_empty(const js::Value& value) {
    static const std::string empty;
    return value.type() == js::str_type ? value.get_str() : empty;
}

js::Object answer_head(int id, std::size_t members) {
    js::Object answer;
    answer.reserve(members);
    answer.emplace_back("jsonrpc", js::Value("2.0"));
    answer.emplace_back("id", js::Value(id));
    answer.emplace_back("thread_id", js::Value(Logger::thread_id()));
    return answer;
}

// What the log line of an error answer masks: the parameters of its data (a request), and its
// message, which may quote them once the method has run.
struct Secrecy {
    bool params = false;
    bool message = false;
};

// make_error, taking the data over.
js::Object error_answer(JSON_RPC code, const std::string& message, js::Value&& data, int id, Secrecy secret) {
    log_quietly(jrpc_logger(), Logger::Error, [&] {
        return "make_error(): \"" + (secret.message ? std::string(kLogMask) : text_for_log(message)) +
               "\" data: " + masked_json_for_log(data, secret.params);
    });
    js::Object error;
    error.reserve(3);
    error.emplace_back("code", js::Value(static_cast<int>(code)));
    error.emplace_back("message", js::Value(message));
    if (!data.is_null()) error.emplace_back("data", std::move(data));
    js::Object answer = answer_head(id, 4);
    answer.emplace_back("error", js::Value(std::move(error)));
    return answer;
}

// The request handling of both call() forms; `request_value` gives the request for an error's
// "data", copied or taken over.
template <class RequestValue>
js::Object answer_call(const FunctionMap& fm, const js::Object& request, JsonAdapterBase* ja,
                       RequestValue&& request_value) {
    // Shared by all calls: a logger keeps no per-call state.
    static Logger& log = *new Logger("jrpc:call", Logger::Inherited);
    int request_id = -1;
    // Once the method runs, its failure texts may quote its parameters.
    bool method_runs = false;
    // Looked at only when a line is logged.
    const auto secret = [&fm, &request] { return names_secret_method(fm, request); };
    const auto error = [&](JSON_RPC code, const std::string& msg) {
        Secrecy masks;
        if (jrpc_logger().enabled(Logger::Error)) {
            masks.params = secret();
            masks.message = method_runs && masks.params;
        }
        return error_answer(code, msg, request_value(), request_id, masks);
    };
    try {
        const js::Value& version = js::find_value(request, "jsonrpc");
        if (version.type() != js::str_type || version.get_str() != "2.0")
            return error(INVALID_REQUEST, "Invalid request: no valid member \"jsonrpc\" found.");

        const std::string& token = string_or_empty(js::find_value(request, "security_token"));
        if (!ja->verify_security_token(token))
            return error(INVALID_REQUEST, "Invalid request: Wrong security token.");

        const std::string& client_id = string_or_empty(js::find_value(request, "client_id"));

        const js::Value& method = js::find_value(request, "method");
        if (method.type() != js::str_type)
            return error(INVALID_REQUEST, "Invalid request: no valid member \"method\" found.");
        const std::string& method_name = method.get_str();
        const FunctionMap::const_iterator entry = fm.find(method_name);
        if (entry == fm.end() || entry->second->isSeparator())
            return error(METHOD_NOT_FOUND, "Method \"" + quoted_text(method_name) + "\" is unknown to me.");

        const js::Value& id = js::find_value(request, "id");
        if (id.type() == js::int_type)
            request_id = id.get_int();
        else if (!id.is_null())
            return error(INVALID_REQUEST, "Invalid request: no valid member \"id\" found.");

        const js::Value& params = js::find_value(request, "params");
        static const js::Array no_params;
        if (!params.is_null() && params.type() != js::array_type)
            return error(INVALID_REQUEST, "Invalid request: no valid member \"params\" found.");
        const js::Array& parameters = params.is_null() ? no_params : params.get_array();

        log_quietly(log, Logger::Debug, [&] {
            return "method_name=\"" + text_for_log(method_name) +
                   "\"\nparams=" + (secret() ? std::string(kLogMask) : json_for_log(params));
        });

        Context context(ja, client_id);
        method_runs = true;
        js::Value result = entry->second->call(parameters, &context);
        log_quietly(log, Logger::Debug, [&] { return "result=" + json_for_log(result, js::raw_utf8); });
        return make_result(std::move(result), request_id);
    } catch (const std::exception& e) {
        return error(INTERNAL_ERROR, std::string("std::exception caught: \"") + e.what() + "\".");
    } catch (...) {
        return error(INTERNAL_ERROR, "Unknown exception occured. :-(");
    }
}

// The "data" of an error answer, or null.
js::Value* error_data(js::Value& answer) {
    for (js::Pair& member : answer.get_obj()) {
        if (member.name_ != "error" || member.value_.type() != js::obj_type) continue;
        for (js::Pair& field : member.value_.get_obj()) {
            if (field.name_ == "data") return &field.value_;
        }
    }
    return nullptr;
}

// An echo too large for its answer, as a text: a body as its quote_prefix, anything else by the
// start of its JSON text and the length of the whole.
std::string echo_prefix(const js::Value& data, int options) {
    if (data.type() == js::str_type) return quote_prefix(data.get_str());
    bool complete = false;
    std::string text = js::write_prefix(data, options, kQuoteLimit, complete);
    if (!complete) text += cut_mark(js::written_size(data, options));
    return text;
}

}  // namespace

bool names_secret_method(const FunctionMap& fm, const js::Object& request) {
    for (const js::Pair& member : request) {
        if (member.name_ != "method" || member.value_.type() != js::str_type) continue;
        const FunctionMap::const_iterator entry = fm.find(member.value_.get_str());
        if (entry != fm.end() && entry->second->paramsAreSecret()) return true;
    }
    return false;
}

js::Object make_result(const js::Value& result, int id) {
    return make_result(js::Value(result), id);
}

js::Object make_result(js::Value&& result, int id) {
    js::Object answer = answer_head(id, 4);
    answer.emplace_back("result", std::move(result));
    const js::Value& stored = answer.back().value_;
    log_quietly(jrpc_logger(), Logger::Debug, [&] { return "make_result(): result: " + json_for_log(stored); });
    return answer;
}

// Without the method table at hand, the data's parameters are masked whatever they are.
js::Object make_error(JSON_RPC code, const std::string& msg, const js::Value& data, int id) {
    return error_answer(code, msg, js::Value(data), id, Secrecy{true, false});
}

js::Object make_error(JSON_RPC code, const std::string& msg, js::Value&& data, int id) {
    return error_answer(code, msg, std::move(data), id, Secrecy{true, false});
}

std::string parse_error_message(bool parsed) {
    return std::string("request body is not a JSON object. js::read() returned") + (parsed ? "1" : "0");
}

std::size_t request_memory_limit(std::size_t body_size) {
    return std::max(kRequestMemoryFloor, body_size + body_size / 8);
}

std::string read_request(const std::string& body, js::Value& request) {
    bool parsed = false;
    std::string failure;
    try {
        js::read_or_throw(body, request, request_memory_limit(body.size()));
        parsed = true;
    } catch (const js::Memory_limit_exceeded& e) {
        failure = std::string("request body not read: ") + e.what();
    } catch (...) {
    }
    if (parsed && request.type() == js::obj_type) return std::string();
    request = js::Value();  // a partly read value is dropped
    // Its many small blocks would stay resident beside the error answer, which echoes the body:
    // they go back to the system first. Below the floor, what stays is bounded anyway.
    if (request_memory_limit(body.size()) > kRequestMemoryFloor) ::malloc_trim(0);
    return failure.empty() ? parse_error_message(parsed) : failure;
}

js::Object make_parse_error(const std::string& msg, std::string body) {
    // The body may hold secrets, so the log line goes without it.
    js::Object answer = make_error(PARSE_ERROR, msg, js::Value::null(), 42);
    for (js::Pair& member : answer) {
        if (member.name_ == "error") member.value_.get_obj().emplace_back("data", js::Value(std::move(body)));
    }
    return answer;
}

js::Object make_request(const std::string& function_name, const js::Array& parameters) {
    const std::uint64_t nr = ++request_nr;
    js::Object event;
    event.reserve(4);
    event.emplace_back("method", js::Value(function_name));
    event.emplace_back("request_nr", js::Value(nr));
    event.emplace_back("thread_id", js::Value(Logger::thread_id()));
    event.emplace_back("params", js::Value(parameters));
    return event;
}

js::Object call(const FunctionMap& fm, const js::Object& request, JsonAdapterBase* ja) {
    return answer_call(fm, request, ja, [&request] { return js::Value(request); });
}

js::Object call(const FunctionMap& fm, js::Object&& request, JsonAdapterBase* ja) {
    // The request is only read until an answer is built, and an error answer is the last use.
    return answer_call(fm, request, ja, [&request] { return js::Value(std::move(request)); });
}

std::string write_answer(js::Object&& answer, std::size_t expected_size, std::size_t error_size_limit) {
    constexpr int options = js::raw_utf8 | js::replace_invalid_utf8;
    js::Value value(std::move(answer));
    std::string text;
    // Room for the whole text at once: growing by doubling would briefly hold it twice.
    if (js::Value* data = error_data(value)) {
        std::size_t size = js::written_size(value, options);
        if (size > error_size_limit) {
            *data = js::Value(echo_prefix(*data, options));
            size = js::written_size(value, options);
        }
        text.reserve(size);
    } else {
        text.reserve(expected_size);
    }
    js::write(value, text, options);
    return text;
}
