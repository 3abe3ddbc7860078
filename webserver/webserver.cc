#include "webserver.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace Tavo {

namespace http = boost::beast::http;  // from <boost/beast/http.hpp>
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A whole request body is read into memory; this is the largest one accepted.
constexpr std::uint64_t kBodyLimit = 2147483647;

// After a failed accept (out of descriptors, say) the same failure usually comes back at once:
// wait before the next try instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// One line on standard error, written with a single call so that lines of several connection
// threads do not interleave.
void report(std::string_view what, std::string_view detail = {}) {
    std::string line = "TavoWebserver: ";
    line.append(what).append(detail).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".png", "image/png"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".svg", "image/svg+xml; charset=utf-8"},
    {".svgz", "image/svg+xml"},
};

}  // namespace

Webserver::Webserver(const boost::asio::ip::address& address, std::uint16_t port,
                     const std::string& doc_root)
    : _acceptor(_ioc), _doc_root(doc_root) {
    // Opened step by step: the acceptor's endpoint constructor would set SO_REUSEADDR.
    const tcp::endpoint endpoint(address, port);
    _acceptor.open(endpoint.protocol());
    _acceptor.bind(endpoint);
    _acceptor.listen(boost::asio::socket_base::max_listen_connections);
    _port = _acceptor.local_endpoint().port();  // the system's choice for port 0
}

Webserver::~Webserver() {
    if (_runner.joinable()) {
        _running = false;
        wake_runner();
        _runner.join();
    }
}

void Webserver::add_url_handler(const std::string& url_regex, handler_t handler) {
    Handling handling{boost::regex(url_regex), std::move(handler)};  // may throw: nothing added
    std::unique_lock lock(_mtx);
    _urls.try_emplace(url_regex, std::move(handling));
}

void Webserver::remove_url_handler(const std::string& url_regex) {
    std::unique_lock lock(_mtx);
    _urls.erase(url_regex);
}

void Webserver::add_generic_url_handler(handler_t handler) {
    std::unique_lock lock(_mtx);
    _generic_handler = std::move(handler);
}

void Webserver::remove_generic_url_handler() {
    std::unique_lock lock(_mtx);
    _generic_handler = nullptr;
}

void Webserver::run() {
    _running = true;
    _runner = std::thread(&Webserver::runner, this);
}

void Webserver::shutdown() {
    _running = false;
}

std::string_view Webserver::mime_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{}
                                                                : path.substr(dot);
    for (const MimeEntry& e : kMimeTypes) {
        if (boost::beast::iequals(ext, e.extension)) return e.type;
    }
    return "application/octet-stream";
}

Webserver::response Webserver::create_status_response(const request& req, http::status status) {
    response res{status, req.version()};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.keep_alive(req.keep_alive());
    std::string& body = res.body();
    body = "<html><body>";
    body += std::to_string(static_cast<unsigned>(status));
    body += ' ';
    const auto reason = http::obsolete_reason(status);
    body.append(reason.data(), reason.size());
    body += "</body></html>";
    res.prepare_payload();
    return res;
}

void Webserver::runner() {
    while (_running) {
        try {
            auto socket = std::make_unique<tcp::socket>(_ioc);
            error_code ec;
            _acceptor.accept(*socket, ec);
            if (ec) {
                report("accept: ", ec.message());
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            // Woken after shutdown: the peer sees its connection closed unserved.
            if (!_running) break;
            try {
                std::thread(&Webserver::connection, this, std::move(socket)).detach();
            } catch (const std::exception& e) {
                // The socket went down with the thread's arguments, so the peer sees a close.
                report("cannot start a connection thread: ", e.what());
            }
        } catch (const std::exception& e) {
            report("accepting thread: ", e.what());
            std::this_thread::sleep_for(kAcceptRetryPause);
        }
    }
}

// The boundary of every connection thread: nothing escapes it.
void Webserver::connection(std::unique_ptr<tcp::socket> socket) {
    try {
        thread_init();
        do_session(std::move(socket));
    } catch (const std::exception& e) {
        report("connection: ", e.what());
    } catch (...) {
        report("connection: unknown exception");
    }
    socket.reset();  // closed before thread_done(), also after a throwing thread_init()
    try {
        thread_done();
    } catch (const std::exception& e) {
        report("thread_done: ", e.what());
    } catch (...) {
        report("thread_done: unknown exception");
    }
}

void Webserver::do_session(std::unique_ptr<tcp::socket> socket_owner) {
    tcp::socket& socket = *socket_owner;
    // Kept across requests: the buffer holds bytes that arrived after the current request,
    // and the target text and match results keep their storage.
    boost::beast::flat_buffer buffer;
    std::string target;
    boost::smatch match;

    while (_running) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) {
            report(ec.message());
            break;
        }
        request& req = parser.get();

        if (req.method() != http::verb::get && req.method() != http::verb::post) {
            deliver_status(socket, req, http::status::method_not_allowed);
            continue;
        }

        target.assign(req.target().data(), req.target().size());
        const handler_t handler = find_handler(target, match);
        if (!handler) {
            if (req.method() == http::verb::get && !_doc_root.empty()) {
                deliver_file(socket, req, target);
            } else {
                deliver_status(socket, req, http::status::not_found);
            }
            continue;
        }

        std::optional<response> res;
        try {
            res.emplace(handler(match, req));
        } catch (...) {
            // The handler failed: its exception is dropped and the client gets the 500 page.
        }
        if (!res) {
            deliver_status(socket, req, http::status::internal_server_error);
            continue;
        }
        http::write(socket, *res, ec);
        if (ec) break;
    }

    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

Webserver::handler_t Webserver::find_handler(const std::string& target,
                                             boost::smatch& match) const {
    std::shared_lock lock(_mtx);
    for (const auto& [pattern, handling] : _urls) {
        if (boost::regex_match(target, match, handling.regex)) return handling.handler;
    }
    match = boost::smatch();  // the generic handler gets empty results, not a failed attempt's
    return _generic_handler;
}

void Webserver::deliver_status(tcp::socket& socket, const request& req, http::status status) {
    response res = create_status_response(req, status);
    error_code ignored;  // a broken connection shows at the next read
    http::write(socket, res, ignored);
}

void Webserver::deliver_file(tcp::socket& socket, const request& req,
                             const std::string& target) {
    // One plain name in the document root: no subdirectories, no "..", no query part.
    static const boost::regex kFileName(R"(/([\w\d]{1,100}\.[\w\d]{1,4}))");
    boost::smatch match;
    if (!boost::regex_match(target, match, kFileName)) {
        deliver_status(socket, req, http::status::not_found);
        return;
    }
    const std::string path = (std::filesystem::path(_doc_root) / match.str(1)).string();

    // Only a regular file is served: a directory would send a size and then fail to read, and
    // opening a FIFO would block this thread (O_NONBLOCK keeps the open from waiting).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        deliver_status(socket, req, errno == ENOENT ? http::status::not_found
                                                    : http::status::internal_server_error);
        return;
    }
    boost::beast::file file;
    file.native_handle(fd);  // owns fd from here on
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        deliver_status(socket, req, http::status::internal_server_error);
        return;
    }
    error_code ec;
    http::file_body::value_type body;
    body.reset(std::move(file), ec);
    if (ec) {
        deliver_status(socket, req, http::status::internal_server_error);
        return;
    }

    http::response<http::file_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, mime_type(path));
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();  // Content-Length from the file's size
    http::write(socket, res, ec);  // failures show at the next read
}

void Webserver::wake_runner() {
    // A connection to ourselves ends the accepting thread's blocking accept.
    error_code ec;
    tcp::endpoint endpoint = _acceptor.local_endpoint(ec);
    if (!ec) {
        namespace ip = boost::asio::ip;
        if (endpoint.address().is_unspecified()) {
            endpoint.address(endpoint.address().is_v4() ? ip::address(ip::address_v4::loopback())
                                                        : ip::address(ip::address_v6::loopback()));
        }
        tcp::socket waker(_ioc);
        waker.connect(endpoint, ec);
    }
    if (ec) report("cannot wake the accepting thread: ", ec.message());
}

}  // namespace Tavo
