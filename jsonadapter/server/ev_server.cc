#include "ev_server.hh"

#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "functions_js.hh"
#include "json_adapter.hh"
#include "json_spirit/json_spirit_reader.hh"
#include "json_spirit/json_spirit_writer.hh"
#include "method_table.hh"
#include "rpc/json_rpc.hh"
#include "rpc/log_json.hh"
#include "session.hh"

namespace http = boost::beast::http;

namespace {

// An answer's members beside the request it may echo: head, error code and message.
constexpr std::size_t kAnswerOverhead = 512;

struct FileRequest {
    const char* mimeType;
    boost::filesystem::path fileName;
};

// The only files served: exact targets, paths inside path_to_html. Made on first use from the
// value path_to_html has then, and never destroyed (connection threads may outlive main).
const std::map<std::string, FileRequest>& files() {
    static const auto* const table = new std::map<std::string, FileRequest>{
        {"/", {"text/html", ev_server::path_to_html / "index.html"}},
        {"/jquery.js", {"text/javascript", ev_server::path_to_html / "jquery-2.2.0.min.js"}},
        {"/interactive.js", {"text/javascript", ev_server::path_to_html / "interactive.js"}},
        {"/favicon.ico", {"image/vnd.microsoft.icon", ev_server::path_to_html / "json-test.ico"}},
    };
    return *table;
}

// Status 200 with `text`; the log shows (a prefix of) `log_text` in its place.
Tavo::Webserver::response reply(const Tavo::Webserver::request& req, const char* contentType, std::string text,
                                std::string_view log_text) {
    Logger& log = ev_server::Log();
    if (log.enabled(Logger::Debug)) {
        log << Logger::Debug << "sendReplyString(): "
            << ", contentType="
            << "«" << contentType << "»"
            << ", output.size()=«" << static_cast<unsigned long>(text.size()) << "»"
            << ", keep_alive=" << (req.keep_alive() ? "true" : "false") << ".";
        log << Logger::Debug << "outputText=«" << text_for_log(log_text) << "»";
    }
    Tavo::Webserver::response res{http::status::ok, req.version()};
    res.set(http::field::content_type, contentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

}  // namespace

boost::filesystem::path ev_server::path_to_html = "HTML_DIR";

ev_server::ev_server(const std::string& address, std::uint16_t port, bool deliver_html,
                     const std::string& base_url)
    : Tavo::Webserver(boost::asio::ip::make_address(address), port, std::string()) {
    add_url_handler(base_url + "callFunction", &OnApiRequest);
    if (deliver_html) {
        add_url_handler("/Tavo_functions.js", &OnGetFunctions);
        add_generic_url_handler(&OnOtherRequest);
    }
}

ev_server::~ev_server() = default;

void ev_server::addSharks() {
    functions_js_add_sharks();
}

Logger& ev_server::Log() {
    static Logger* const log = new Logger("evs");
    return *log;
}

ev_server::response ev_server::OnApiRequest(const boost::smatch&, request& req) {
    // Shared by all requests: a logger keeps no per-call state.
    static Logger& L = *new Logger(Log(), "OnApiReq");
    const std::size_t size = req.body().size();
    js::Object answer;
    js::Value p;  // the parsed request; stays null unless the body is a JSON object
    // Whether log lines must mask the request's parameters and its error texts.
    bool secret = false;
    try {
        JsonAdapter* ja = JsonAdapter::getInstance();
        // Taken over and dropped once parsed, so that a large request is not held twice.
        std::string data = std::move(req.body());
        if (data.empty()) {
            answer = make_error(INTERNAL_ERROR, "ZERO size request", js::Value::null(), -42);
        } else {
            js::Value parsed;
            const std::string failure = read_request(data, parsed);
            if (failure.empty()) {
                std::string().swap(data);
                p = std::move(parsed);
                if (L.enabled(Logger::Debug)) {
                    secret = names_secret_method(method_table(), p.get_obj());
                    L << Logger::Debug << "Data: «" << masked_json_for_log(p, secret) << "» ("
                      << static_cast<unsigned long>(size) << " bytes).";
                }
                // An error answer takes the request over as its "data".
                answer = call(method_table(), std::move(p.get_obj()), ja);
            } else {
                // The body may hold secrets, so the log shows its length only.
                L << Logger::Debug << "Data: " << static_cast<unsigned long>(size) << " bytes, not a JSON object.";
                L.error(failure);
                answer = make_parse_error(failure, std::move(data));
            }
        }
    } catch (const std::exception& e) {
        L.error("Exception: \"" + std::string(e.what()) + "\"");
        answer = make_error(INTERNAL_ERROR, "Got a std::exception: \"" + std::string(e.what()) + "\"", p, -42);
    }
    const std::string log_text = L.enabled(Logger::Debug) ? masked_answer_for_log(answer, secret) : std::string();
    // A result gets room for as much as the request up front, so its text is seldom regrown; an
    // error answer, which echoes the request, is measured first and bounded like its values.
    std::string text = write_answer(std::move(answer), size + kAnswerOverhead, request_memory_limit(size));
    return reply(req, "text/plain", std::move(text), log_text);
}

ev_server::response ev_server::OnGetFunctions(const boost::smatch&, const request& req) {
    return sendReplyString(req, "text/javascript", functions_js_body());
}

ev_server::response ev_server::OnOtherRequest(const boost::smatch&, const request& req) {
    const std::map<std::string, FileRequest>& table = files();
    const std::string target(req.target());
    Logger& L = Log();
    if (L.enabled(Logger::Debug))
        L << Logger::Debug << "** Request: [" << std::string(req.method_string()) << "] "
          << "Path: [" << target << "]";
    try {
        const auto found = table.find(target);
        if (found == table.end()) return create_status_response(req, http::status::not_found);
        const FileRequest& file = found->second;
        if (L.enabled(Logger::Debug))
            L << Logger::Debug << "\t found file \"" << file.fileName.string() << "\", type=" << file.mimeType
              << ".\n";
        return sendFile(req, file.mimeType, file.fileName);
    } catch (const std::runtime_error& e) {
        L << Logger::Error << "OnOtherRequest: "
          << "Internal error caused by path \"" << target << "\".  what:" << e.what();
        return create_status_response(req, http::status::internal_server_error);
    }
}

ev_server::response ev_server::sendReplyString(const request& req, const char* contentType,
                                               std::string outputText) {
    const std::string log_text = Log().enabled(Logger::Debug) ? text_for_log(outputText) : std::string();
    return reply(req, contentType, std::move(outputText), log_text);
}

ev_server::response ev_server::sendFile(const request& req, const char* mimeType,
                                        const boost::filesystem::path& fileName) {
    const std::string path = fileName.string();
    boost::system::error_code ec;
    boost::beast::file file = open_regular_file(path, ec);
    std::string content;
    if (!ec) content.resize(static_cast<std::size_t>(file.size(ec)));
    for (std::size_t done = 0; !ec && done < content.size();) {
        const std::size_t n = file.read(content.data() + done, content.size() - done, ec);
        if (n == 0 && !ec) content.resize(done);  // the file shrank meanwhile
        done += n;
    }
    if (ec) throw std::runtime_error("Could not open the file: " + path);
    return sendReplyString(req, mimeType, std::move(content));
}

void ev_server::thread_init() {
    static_cast<void>(&Tavo::Adapter::session);  // the holder exists from here on
    Tavo::Adapter::Session::initialize(Tavo::Adapter::Async, false);
}

void ev_server::thread_done() {
    JsonAdapter::getInstance()->connection_close_cb();
    Tavo::Adapter::session.release();
}
