// Tavo::Webserver in-process: content types, status pages, binding failures, and a running
// server's threads (hooks, concurrent handlers, shutdown, handlers changed while running).
#include "webserver.hh"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Tavo::Webserver;

// Every server in these tests binds here, except the any-address test, and every client connects
// here.
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// ---- content types ----

struct MimeCase {
    const char* path;
    const char* type;
    const char* why;
};

// Each case gives a path, the expected type, and a reason that is printed when the check fails.
constexpr MimeCase kMimeCases[] = {
    {"/x/index.html", "text/html; charset=utf-8", "plain"},
    {"a.htm", "text/html; charset=utf-8", "second spelling"},
    {"x.PNG", "image/png", "case does not matter"},
    {"x.JpG", "image/jpeg", "mixed case"},
    {"x.jpeg", "image/jpeg", ""},
    {"s.css", "text/css; charset=utf-8", ""},
    {"t.txt", "text/plain; charset=utf-8", ""},
    {"j.js", "application/javascript; charset=utf-8", ""},
    {"j.json", "application/json; charset=utf-8", ""},
    {"x.xml", "application/xml; charset=utf-8", ""},
    {"g.gif", "image/gif", ""},
    {"favicon.ico", "image/vnd.microsoft.icon", ""},
    {"a.tif", "image/tiff", ""},
    {"a.tiff", "image/tiff", ""},
    {"a.svg", "image/svg+xml; charset=utf-8", ""},
    {"a.svgz", "image/svg+xml", "no charset for the compressed form"},
    {"archive.tar.gz", "application/octet-stream", "only the last extension counts"},
    {"README", "application/octet-stream", "no dot"},
    {"", "application/octet-stream", "empty path"},
    {"x.", "application/octet-stream", "a bare dot"},
    {"x.jsonld", "application/octet-stream", "no prefix match"},
    {"x.htmlx", "application/octet-stream", "no prefix match"},
    {"dir.html/file", "application/octet-stream", "the extension runs to the end"},
};

TEST(MimeType, Table) {
    for (const MimeCase& c : kMimeCases) {
        EXPECT_EQ(Webserver::mime_type(c.path), c.type) << c.path << ": " << c.why;
    }
}

// ---- status pages ----

Webserver::request make_request(unsigned version, bool keep_alive) {
    // In Beast, version 11 means HTTP/1.1 and 10 means HTTP/1.0.
    Webserver::request req{http::verb::get, "/x", version};
    req.keep_alive(keep_alive);
    return req;
}

// Collects every header field by name. Comparing the whole map therefore also proves that no other
// fields are present.
std::map<std::string, std::string> fields(const Webserver::response& res) {
    std::map<std::string, std::string> out;
    for (const auto& f : res) out[std::string(f.name_string())] = std::string(f.value());
    return out;
}

TEST(StatusResponse, BodyAndFields) {
    const struct {
        http::status status;
        const char* body;
    } cases[] = {
        {http::status::not_found, "<html><body>404 Not Found</body></html>"},
        {http::status::method_not_allowed, "<html><body>405 Method Not Allowed</body></html>"},
        {http::status::internal_server_error,
         "<html><body>500 Internal Server Error</body></html>"},
    };
    for (const auto& c : cases) {
        const auto res = Webserver::create_status_response(make_request(11, true), c.status);
        EXPECT_EQ(res.result(), c.status);
        EXPECT_EQ(res.version(), 11u);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(fields(res), (std::map<std::string, std::string>{
                                   {"Content-Type", "text/html; charset=utf-8"},
                                   {"Content-Length", std::to_string(res.body().size())}}));
    }
}

TEST(StatusResponse, FollowsVersionAndKeepAlive) {
    const struct {
        unsigned version;
        bool keep_alive;
        // HTTP/1.1 is persistent by default and HTTP/1.0 is not, so a Connection field is expected
        // only when the wanted behaviour differs from the version's default.
        const char* connection;  // nullptr: no Connection field
    } cases[] = {
        {11, true, nullptr},
        {11, false, "close"},
        {10, true, "keep-alive"},
        {10, false, nullptr},
    };
    for (const auto& c : cases) {
        const auto res = Webserver::create_status_response(make_request(c.version, c.keep_alive),
                                                           http::status::not_found);
        EXPECT_EQ(res.version(), c.version);
        EXPECT_EQ(res.keep_alive(), c.keep_alive);
        const auto f = fields(res);
        const auto it = f.find("Connection");
        if (c.connection) {
            ASSERT_NE(it, f.end()) << c.version;
            EXPECT_EQ(it->second, c.connection);
        } else {
            EXPECT_EQ(it, f.end()) << c.version;
        }
    }
}

// ---- binding ----

TEST(Construct, BusyPortThrows) {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port, which this acceptor then keeps busy.
    tcp::acceptor other(ioc, tcp::endpoint(kLoopback, 0));
    const auto port = other.local_endpoint().port();
    try {
        Webserver server(kLoopback, port, "");
        FAIL() << "bound a port in use";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::address_in_use) << e.what();
    }
}

TEST(Construct, SecondServerOnTheSamePortThrows) {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(kLoopback, 0));
    const auto port = probe.local_endpoint().port();
    // The probe only finds a free port. Closing it frees the port for the first server, so the
    // second is the one that must fail.
    probe.close();
    Webserver first(kLoopback, port, "");
    EXPECT_EQ(first.port(), port);
    EXPECT_THROW(Webserver(kLoopback, port, ""), boost::system::system_error);
}

TEST(Construct, AddressNotOfThisHostThrows) {
    // 192.0.2.0/24 is reserved for documentation: no host has it. Nothing is sent.
    EXPECT_THROW(Webserver(asio::ip::make_address("192.0.2.1"), 0, ""),
                 boost::system::system_error);
}

// ---- a running server ----

// Records on which threads the hooks ran.
class HookServer : public Webserver {
public:
    using Webserver::Webserver;

    // Waits until `n` connection threads have run thread_done().
    bool wait_done(std::size_t n) {
        // Bounded at ten seconds so that a missing thread_done fails the test instead of hanging
        // it. It returns false on timeout.
        std::unique_lock lock(_mtx);
        return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _done.size() >= n; });
    }
    // Waits until every connection thread that started has ended.
    bool wait_idle() {
        // Counts only threads that have already run thread_init. A thread not yet in thread_init
        // is invisible here.
        std::unique_lock lock(_mtx);
        return _cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return _done.size() == _inits.size(); });
    }
    // Returns a copy taken under the lock, because connection threads may still be appending.
    std::vector<std::thread::id> inits() {
        std::lock_guard lock(_mtx);
        return _inits;
    }
    std::vector<std::thread::id> dones() {
        std::lock_guard lock(_mtx);
        return _done;
    }

protected:
    void thread_init() override {
        std::lock_guard lock(_mtx);
        _inits.push_back(std::this_thread::get_id());
    }
    void thread_done() override {
        std::lock_guard lock(_mtx);
        _done.push_back(std::this_thread::get_id());
        // Only thread_done notifies, so the waits above re-check their condition only when a
        // connection thread ends.
        _cv.notify_all();
    }

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    std::vector<std::thread::id> _inits;  // guarded by _mtx
    std::vector<std::thread::id> _done;   // guarded by _mtx
};

// Echoes the request's version and keep-alive. prepare_payload sets Content-Length from the body.
Webserver::response text(const Webserver::request& req, std::string body) {
    Webserver::response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// One blocking client connection.
class Client {
public:
    // Has its own io_context. The throwing connect overload makes a refused connection throw from
    // the constructor.
    explicit Client(std::uint16_t port) : _socket(_ioc) {
        _socket.connect(tcp::endpoint(kLoopback, port));
    }

    Webserver::response get(const std::string& target) {
        send(target);
        return receive();
    }
    void send(const std::string& target) {
        Webserver::request req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(_socket, req);
    }
    Webserver::response receive() {
        Webserver::response res;
        // _buffer persists across calls, so bytes read past one response stay there for the next
        // read.
        http::read(_socket, _buffer, res);
        return res;
    }
    // True when the server closed the connection without sending anything more.
    bool closed() {
        Webserver::response res;
        boost::system::error_code ec;
        http::read(_socket, _buffer, res, ec);
        // End of stream is reported only when the peer closed before any byte of a new message. A
        // full response or any other error counts as not closed.
        return ec == http::error::end_of_stream;
    }
    void close() { _socket.close(); }

private:
    asio::io_context _ioc;
    tcp::socket _socket;
    boost::beast::flat_buffer _buffer;
};

// A server on the first free port from a random start; null when none binds.
std::unique_ptr<HookServer> bind_free_port(const asio::ip::address& address) {
    std::mt19937 rng{std::random_device{}()};
    // start lies in 20000 to 59999, so the last port tried, start + 199, stays below 65536. For
    // example, a start of 20000 tries ports 20000 to 20199.
    const unsigned start = 20000 + rng() % 40000;
    for (unsigned port = start; port < start + 200; ++port) {
        try {
            return std::make_unique<HookServer>(address, static_cast<std::uint16_t>(port), "");
        } catch (const boost::system::system_error&) {
            // in use: try the next one
        }
    }
    return nullptr;
}

// Passes when destruction returns. A destructor that never woke the accepting thread would hang
// the test.
TEST(Lifecycle, DestroyingARunningServerOnTheAnyAddressStopsTheAcceptingThread) {
    // The destructor wakes the accepting thread through the loopback address.
    auto server = bind_free_port(asio::ip::address_v4::any());
    ASSERT_TRUE(server);
    server->run();
    server.reset();
}

class RunningServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = bind_free_port(kLoopback);
        ASSERT_TRUE(server);
        // The body is the id of the thread that ran the handler, which lets tests tell which
        // connection thread served a request.
        server->add_url_handler("/id", [](const boost::smatch&, const Webserver::request& req) {
            std::ostringstream id;
            id << std::this_thread::get_id();
            return text(req, id.str());
        });
    }

    // The clients are closed by now; the server must outlive its connection threads.
    void TearDown() override {
        if (server) {
            // Waiting first keeps the server alive until every connection thread has ended.
            EXPECT_TRUE(server->wait_idle());
        }
        server.reset();
    }

    std::unique_ptr<HookServer> server;
};

TEST_F(RunningServer, HooksRunOncePerConnectionOnItsThread) {
    server->run();
    std::set<std::string> handler_threads;
    {
        Client a(server->port());
        Client b(server->port());
        // Alternating the two clients keeps both connections open at once. The set ends with one
        // id per connection if each connection keeps its own thread.
        for (int i = 0; i < 3; ++i) {
            handler_threads.insert(a.get("/id").body());
            handler_threads.insert(b.get("/id").body());
        }
    }
    // Leaving the block destroyed both clients. The hook lists are read only after both threads
    // have run thread_done.
    ASSERT_TRUE(server->wait_done(2));
    EXPECT_EQ(handler_threads.size(), 2u) << "one thread per connection";

    // Converts thread ids to the same text form that the /id handler writes into bodies.
    auto names = [](const std::vector<std::thread::id>& ids) {
        std::set<std::string> out;
        for (auto id : ids) {
            std::ostringstream s;
            s << id;
            out.insert(s.str());
        }
        return out;
    };
    EXPECT_EQ(server->inits().size(), 2u);
    EXPECT_EQ(server->dones().size(), 2u);
    EXPECT_EQ(names(server->inits()), handler_threads);
    EXPECT_EQ(names(server->dones()), handler_threads);
}

TEST_F(RunningServer, HandlersOfDifferentConnectionsRunAtTheSameTime) {
    std::mutex mtx;
    std::condition_variable cv;
    int inside = 0;
    // A rendezvous: each call enters and waits until two calls are inside. It answers "met" only
    // if the two connections' handlers overlap. A server that ran them one after another would
    // wait ten seconds and answer "alone".
    server->add_url_handler("/meet", [&](const boost::smatch&, const Webserver::request& req) {
        std::unique_lock lock(mtx);
        ++inside;
        cv.notify_all();
        const bool met = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
        return text(req, met ? "met" : "alone");
    });
    server->run();
    {
        Client a(server->port());
        Client b(server->port());
        // Both requests are sent before either response is read. Reading a's response first would
        // block on a handler that is waiting for b.
        a.send("/meet");
        b.send("/meet");
        EXPECT_EQ(a.receive().body(), "met");
        EXPECT_EQ(b.receive().body(), "met");
    }
    ASSERT_TRUE(server->wait_done(2));
}

TEST_F(RunningServer, HandlersChangeWhileRunning) {
    server->run();
    Client c(server->port());
    EXPECT_EQ(c.get("/late").result(), http::status::not_found);

    // The pattern is not a valid regex, so registration throws and leaves no handler behind, as
    // the next request shows.
    EXPECT_THROW(server->add_url_handler("/late(", nullptr), boost::regex_error);
    EXPECT_EQ(c.get("/late(").result(), http::status::not_found) << "nothing registered";

    server->add_url_handler("/late", [](const boost::smatch&, const Webserver::request& req) {
        return text(req, "late");
    });
    EXPECT_EQ(c.get("/late").body(), "late");
    server->remove_url_handler("/late");
    EXPECT_EQ(c.get("/late").result(), http::status::not_found);

    // The generic handler answers paths that match no specific handler. /late has none now that it
    // has been removed.
    server->add_generic_url_handler([](const boost::smatch&, const Webserver::request& req) {
        return text(req, "generic");
    });
    EXPECT_EQ(c.get("/late").body(), "generic");
    server->remove_generic_url_handler();
    EXPECT_EQ(c.get("/late").result(), http::status::not_found);

    // Closing the socket lets the connection thread's read end, so the thread runs thread_done.
    c.close();
    ASSERT_TRUE(server->wait_done(1));
}

TEST_F(RunningServer, ShutdownAnswersTheWaitingRequestThenCloses) {
    server->run();
    Client waiting(server->port());
    // A completed keep-alive exchange leaves the connection thread waiting for the next request.
    EXPECT_EQ(waiting.get("/id").result(), http::status::ok);
    // The connection thread checks the flag before it reads: let it get into its read first.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));

    server->shutdown();
    // Blocked in its read, the connection thread still answers the next request, then ends.
    EXPECT_EQ(waiting.get("/id").result(), http::status::ok);
    EXPECT_TRUE(waiting.closed());

    // The accepting thread takes one more connection and closes it unserved.
    Client late(server->port());
    EXPECT_TRUE(late.closed());

    waiting.close();
    late.close();
    ASSERT_TRUE(server->wait_done(1));
    EXPECT_EQ(server->inits().size(), 1u) << "the late connection got no thread";
}

TEST_F(RunningServer, DestroyWithoutConnectionsStopsTheAcceptingThread) {
    server->run();
    // TearDown destroys the server: the destructor must wake and join the accepting thread.
}

}  // namespace
