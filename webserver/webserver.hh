// Tavo::Webserver: a small blocking HTTP/1.1 server, one accepting thread and one detached
// thread per connection.
//
// A connection thread reads requests one after the other (pipelined bytes are kept for the next
// request) and answers each before reading the next. The request target is matched in full against
// the registered URL patterns (regular expressions, Perl syntax), tried in no fixed order (a hash
// map's); the first that matches picks the handler, so patterns that can match the same target must
// not be registered together. A request that no pattern takes goes to the generic handler; without
// one, a GET is served from the document root (when there is one) and anything else gets the 404
// page. Methods other than GET and POST get the 405 page, and a handler that throws gets the 500
// page. Broken or over-long requests end the connection with a line "TavoWebserver: <reason>" on
// standard error and no answer; a request whose body length is unknown (a Transfer-Encoding other
// than chunked last) gets the 400 page and the connection ends.
//
// The connection ends after an answer when the request asked for that (`Connection: close`, or
// HTTP/1.0 without keep-alive); the server then takes and drops what the client still sends for
// a moment, so that the close does not destroy the answer. A request's header must be complete
// within 60 s of the connection's start or of its first byte, a body must not pause for 60 s,
// and a keep-alive connection waits at most 75 s for its next request: otherwise the connection
// ends without an answer. A body that keeps coming, a handler and an answer have no time limit.
//
// The class knows nothing of what it serves. A subclass registers its handlers and may
// override thread_init() and thread_done(), which run on each connection thread before its
// first and after its last request, to keep per-thread state.
//
// Thread-safety: add_url_handler, remove_url_handler and the generic-handler setters may be
// called on any thread, also while the server runs; handlers of different connections run at
// the same time and must be safe for that. run() is called once. shutdown() and port() may be
// called on any thread.
//
// Lifetime: the server must outlive its connection threads. The destructor stops and joins
// the accepting thread, but does not wait for connection threads: destroy a running server
// only after all its connections have ended (after the last thread_done()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/regex.hpp>

namespace Tavo {

class Webserver {
public:
    // A request whose whole body has been read into a string.
    using request = boost::beast::http::request<boost::beast::http::string_body>;
    using response = boost::beast::http::response<boost::beast::http::string_body>;
    // Gets the match results of the request target against the handler's pattern and the
    // request; returns the response to send. The match results refer to a copy of the target
    // that lives until the handler returns. The handler may take the body over (move it out):
    // nothing reads it after the handler, so a large body need not be held twice.
    using handler_t = std::function<response(const boost::smatch&, request&)>;

    struct Handling {
        boost::regex regex;
        handler_t handler;
    };

    // Opens, binds (without the address-reuse option) and listens on (address, port) with the
    // system's maximum backlog; no connection is accepted before run(). An empty `doc_root`
    // serves no files. Throws boost::system::system_error when the address cannot be bound
    // (port in use, address not the host's); nothing stays open then.
    Webserver(const boost::asio::ip::address& address, std::uint16_t port,
              const std::string& doc_root);
    Webserver(const Webserver&) = delete;
    Webserver& operator=(const Webserver&) = delete;
    // Stops and joins the accepting thread if run() started it. See "Lifetime" above.
    virtual ~Webserver();

    // Registers `handler` under the pattern text `url_regex`. A pattern text that is already
    // registered keeps its first handler. An invalid pattern throws boost::regex_error and
    // registers nothing.
    void add_url_handler(const std::string& url_regex, handler_t handler);
    // Removes the handler registered under exactly this pattern text, if any.
    void remove_url_handler(const std::string& url_regex);
    // Sets or clears the handler for requests that no pattern takes.
    void add_generic_url_handler(handler_t handler);
    void remove_generic_url_handler();

    // Starts the accepting thread. Call once.
    void run();
    // Only clears the running flag: the accepting thread ends after one more connection
    // arrives (it closes that one unserved), and each connection thread ends before it reads
    // its next request. Nothing is woken.
    void shutdown();
    // The port bound: the one given at construction, or the system's choice when that was 0.
    std::uint16_t port() const { return _port; }

    // The content type for a file path, from its extension (case-insensitive);
    // "application/octet-stream" for an unknown or missing extension.
    static std::string_view mime_type(std::string_view path);
    // The server's own status page: the request's HTTP version and keep-alive, the body
    // "<html><body>404 Not Found</body></html>" (for 404), Content-Type and Content-Length.
    static response create_status_response(const request& req,
                                           boost::beast::http::status status);
    // Opens `path` for reading when it names a regular file (links followed). Anything else
    // fails at once, without waiting on a FIFO or device: no_such_file_or_directory for a
    // missing file, not_supported for a directory, FIFO or device, the system's error else.
    static boost::beast::file open_regular_file(const std::string& path,
                                                boost::system::error_code& ec);

protected:
    // Run on each connection thread before its first request and after its last one (after
    // the socket is closed). They do nothing here. An exception from either is written to
    // standard error; after a throwing thread_init() the connection is closed unserved.
    virtual void thread_init() {}
    virtual void thread_done() {}

private:
    using tcp = boost::asio::ip::tcp;

    void runner();
    void connection(std::unique_ptr<tcp::socket> socket);
    void do_session(std::unique_ptr<tcp::socket> socket);
    // Writes the answer to `req`; false when a handler's answer could not be written.
    bool answer(tcp::socket& socket, request& req, std::string& target,
                boost::smatch& match);
    handler_t find_handler(const std::string& target, boost::smatch& match) const;
    void deliver_status(tcp::socket& socket, const request& req,
                        boost::beast::http::status status);
    void deliver_file(tcp::socket& socket, const request& req, const std::string& target);
    void wake_runner();

    boost::asio::io_context _ioc{1};       // never run: every socket operation blocks
    tcp::acceptor _acceptor;               // listening from construction on
    const std::string _doc_root;           // empty: no files served
    std::unordered_map<std::string, Handling> _urls;  // by pattern text; guarded by _mtx
    handler_t _generic_handler;            // may be empty; guarded by _mtx
    std::uint16_t _port;                   // set by the constructor, then constant
    std::atomic<bool> _running{false};     // from run() until shutdown(); read by all threads
    mutable std::shared_mutex _mtx;        // shared while a handler is chosen, never held
                                           // while one runs
    std::thread _runner;                   // the accepting thread, from run() on
};

}  // namespace Tavo
