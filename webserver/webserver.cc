#include "webserver.hh"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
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
// What the read buffer may hold of a request not yet parsed. The parser takes a body's octets
// as they come and limits a header itself, but a chunk-size line has no limit of its own: a
// client could otherwise fill the server's memory with one endless line.
constexpr std::size_t kReadBufferLimit = std::size_t{1} << 20;

// After a failed accept (out of descriptors, say) the same failure usually comes back at once:
// wait before the next try instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The customary server defaults: a request's header must be complete this long after the
// connection opened or the request's first byte arrived, and a keep-alive connection may wait
// this long for its next request. Slow or silent clients so give their descriptors back.
constexpr std::chrono::seconds kHeaderTimeout{60};
constexpr std::chrono::seconds kIdleTimeout{75};
// A body may take as long as it needs while it keeps coming; this long without a byte of it
// ends the connection, as a late header does.
constexpr std::chrono::seconds kBodyStallTimeout{60};
// A blocked read wakes this often to look at its deadline: the precision of the limits above.
constexpr std::chrono::seconds kReadWakeup{1};
// After the server ended its side of a connection, how long it takes and drops what the client
// still sends: closing with unread data resets the connection, and the client may then lose the
// answer before it has read it.
constexpr std::chrono::seconds kLingerTime{2};

// One line on standard error, written with a single call so that lines of several connection
// threads do not interleave.
void report(std::string_view what, std::string_view detail = {}) {
    std::string line = "TavoWebserver: ";
    line.append(what).append(detail).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A connection's socket as Beast reads it: blocking reads that fail with
// beast::error::timeout once the current deadline has passed. The socket's receive timeout
// wakes a read every kReadWakeup, so a silent client is noticed without a thread of its own.
// Writes go to the socket itself and have no time limit, and no read runs while a handler does.
class RequestReader {
public:
    using clock = std::chrono::steady_clock;

    explicit RequestReader(tcp::socket& socket) : _fd(socket.native_handle()) {
        timeval wakeup{};
        wakeup.tv_sec = kReadWakeup.count();
        // Without the option a read waits as long as it takes: only the limits are lost.
        if (::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wakeup, sizeof wakeup) != 0)
            report("cannot set a receive timeout: ", std::strerror(errno));
        expect_header();  // the connection's first request
    }

    // The next request's header must be complete within kHeaderTimeout.
    void expect_header() { expect(kHeaderTimeout, OnData::keep); }
    // Waits up to kIdleTimeout for the next request's first byte, then as expect_header().
    void expect_request() { expect(kIdleTimeout, OnData::header); }
    // The body may last as long as its bytes keep coming: only a pause of kBodyStallTimeout
    // ends it.
    void expect_body() { expect(kBodyStallTimeout, OnData::renew); }
    // At most `limit` from now, whatever the client does.
    void expires_after(clock::duration limit) { expect(limit, OnData::keep); }

    // SyncReadStream: fills the first non-empty buffer with what the socket has.
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        boost::asio::mutable_buffer buffer;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && buffer.size() == 0; ++it) {
            buffer = *it;
        }
        ec = {};
        if (buffer.size() == 0) return 0;
        for (;;) {
            if (clock::now() >= _deadline) {
                ec = boost::beast::error::timeout;
                return 0;
            }
            const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                if (_on_data == OnData::header) {
                    expect_header();
                } else if (_on_data == OnData::renew) {
                    _deadline = clock::now() + _limit;
                }
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // EAGAIN: the receive timeout woke us to look at the deadline.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // What arriving bytes do to the deadline.
    enum class OnData {
        keep,    // nothing
        header,  // the first one starts the header's limit
        renew,   // each one gives another _limit
    };

    void expect(clock::duration limit, OnData on_data) {
        _limit = limit;
        _deadline = clock::now() + limit;
        _on_data = on_data;
    }

    const int _fd;
    clock::duration _limit{};
    clock::time_point _deadline;
    OnData _on_data = OnData::keep;
};

// Transfer codings other than chunked last leave the body's length unknown (RFC 9112
// section 6.3): the parser would take the body for the next request.
bool framing_is_faulty(const http::request_parser<http::string_body>& parser) {
    return !parser.chunked() && parser.get().count(http::field::transfer_encoding) != 0;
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
    RequestReader reader(socket);
    // Kept across requests: the buffer holds bytes that arrived after the current request,
    // and the target text and match results keep their storage.
    boost::beast::flat_buffer buffer(kReadBufferLimit);
    std::string target;
    boost::smatch match;
    bool linger = false;  // the server ends the connection after an answer

    while (_running) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        error_code ec;
        http::read_header(reader, buffer, parser, ec);
        if (!ec) {
            if (framing_is_faulty(parser)) {
                response res = create_status_response(parser.get(), http::status::bad_request);
                res.keep_alive(false);
                http::write(socket, res, ec);
                linger = !ec;
                break;
            }
            reader.expect_body();
            http::read(reader, buffer, parser, ec);
        }
        if (ec) {
            report(ec.message());
            break;
        }
        request& req = parser.get();
        if (!answer(socket, req, target, match)) break;
        if (!req.keep_alive()) {
            linger = true;
            break;
        }
        // Bytes already here belong to the next request: its header is under way.
        if (buffer.size() != 0) {
            reader.expect_header();
        } else {
            reader.expect_request();
        }
    }

    error_code ec;  // errors of the close are ignored
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
        reader.expires_after(kLingerTime);
        char scratch[4096];
        while (!ec) reader.read_some(boost::asio::buffer(scratch), ec);
    }
    socket.close(ec);
}

bool Webserver::answer(tcp::socket& socket, request& req, std::string& target,
                       boost::smatch& match) {
    if (req.method() != http::verb::get && req.method() != http::verb::post) {
        deliver_status(socket, req, http::status::method_not_allowed);
        return true;
    }

    target.assign(req.target().data(), req.target().size());
    const handler_t handler = find_handler(target, match);
    if (!handler) {
        if (req.method() == http::verb::get && !_doc_root.empty()) {
            deliver_file(socket, req, target);
        } else {
            deliver_status(socket, req, http::status::not_found);
        }
        return true;
    }

    std::optional<response> res;
    try {
        res.emplace(handler(match, req));
    } catch (...) {
        // The handler failed: its exception is dropped and the client gets the 500 page.
    }
    if (!res) {
        deliver_status(socket, req, http::status::internal_server_error);
        return true;
    }
    error_code ec;
    http::write(socket, *res, ec);
    return !ec;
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

    error_code ec;
    boost::beast::file file = open_regular_file(path, ec);
    if (ec) {
        deliver_status(socket, req, ec == boost::system::errc::no_such_file_or_directory
                                        ? http::status::not_found
                                        : http::status::internal_server_error);
        return;
    }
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

boost::beast::file Webserver::open_regular_file(const std::string& path, error_code& ec) {
    boost::beast::file file;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads of a regular file
    // ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ec.assign(errno, boost::system::generic_category());
        return file;
    }
    file.native_handle(fd);  // owns fd from here on
    // A directory would send a size and then fail to read; a FIFO or device could block the
    // connection's thread for good.
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, boost::system::generic_category());
    } else if (!S_ISREG(st.st_mode)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_supported);
    } else {
        ec = {};
        return file;
    }
    error_code ignored;
    file.close(ignored);
    return file;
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
