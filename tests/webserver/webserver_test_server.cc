// A Tavo::Webserver with a few fixed URL handlers, for the HTTP tests in webserver_http_test.py.
//
//   webserver_test_server [--doc-root DIR] [--generic] [--max-fds N]
//
// Binds 127.0.0.1 on the first free port from a random start, prints "port N" on standard
// output and serves until standard input closes; then it shuts the server down, waits for the
// open connections to end and exits with 0 (3 when connections are still open after 10 s).
// --max-fds lowers the descriptor limit so that accepting runs out of descriptors.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/system/system_error.hpp>

#include "webserver.hh"

namespace {

namespace http = boost::beast::http;
using Tavo::Webserver;

// Counts the connection threads, so that the server is destroyed only after the last one.
class TestServer : public Webserver {
public:
    using Webserver::Webserver;

    bool wait_idle(std::chrono::seconds timeout) {
        std::unique_lock lock(_mtx);
        return _cv.wait_for(lock, timeout, [this] { return _live == 0; });
    }

protected:
    void thread_init() override {
        std::lock_guard lock(_mtx);
        ++_live;
    }
    void thread_done() override {
        std::lock_guard lock(_mtx);
        --_live;
        _cv.notify_all();
    }

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    int _live = 0;  // guarded by _mtx
};

Webserver::response text(const Webserver::request& req, std::string body) {
    Webserver::response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::unique_ptr<TestServer> bind_free_port(const std::string& doc_root) {
    const auto address = boost::asio::ip::make_address("127.0.0.1");
    std::mt19937 rng{std::random_device{}()};
    const unsigned start = 20000 + rng() % 40000;
    for (unsigned port = start; port < start + 200; ++port) {
        try {
            return std::make_unique<TestServer>(address, static_cast<std::uint16_t>(port),
                                                doc_root);
        } catch (const boost::system::system_error&) {
            // in use: try the next one
        }
    }
    throw std::runtime_error("no free port");
}

}  // namespace

int main(int argc, char** argv) {
    std::string doc_root;
    bool generic = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--doc-root" && i + 1 < argc) {
            doc_root = argv[++i];
        } else if (arg == "--generic") {
            generic = true;
        } else if (arg == "--max-fds" && i + 1 < argc) {
            const rlim_t n = std::stoul(argv[++i]);
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = n;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::perror("setrlimit");
                return 2;
            }
        } else {
            std::cerr << "usage: webserver_test_server [--doc-root DIR] [--generic] "
                         "[--max-fds N]\n";
            return 2;
        }
    }

    auto server = bind_free_port(doc_root);
    server->add_url_handler("/a.b", [](const boost::smatch& m, const Webserver::request& req) {
        return text(req, "a.b matched " + m.str(0));
    });
    server->add_url_handler("/m/(\\w+)", [](const boost::smatch& m, const Webserver::request& req) {
        return text(req, "captured " + m.str(1));
    });
    server->add_url_handler("/echo", [](const boost::smatch&, const Webserver::request& req) {
        return text(req, std::string(req.method_string()) + " " + std::string(req.target()) +
                             "\n" + req.body());
    });
    server->add_url_handler("/slow", [](const boost::smatch&, const Webserver::request& req) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return text(req, "slow");
    });
    // Takes the given number of seconds to answer.
    server->add_url_handler("/sleep/(\\d+)", [](const boost::smatch& m,
                                                const Webserver::request& req) {
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(m.str(1))));
        return text(req, "slept " + m.str(1));
    });
    server->add_url_handler("/throw", [](const boost::smatch&, const Webserver::request&)
                                          -> Webserver::response {
        throw std::runtime_error("handler failed");
    });
    server->add_url_handler("/throw-int", [](const boost::smatch&, const Webserver::request&)
                                              -> Webserver::response { throw 7; });
    server->add_url_handler("/dup", [](const boost::smatch&, const Webserver::request& req) {
        return text(req, "first");
    });
    server->add_url_handler("/dup", [](const boost::smatch&, const Webserver::request& req) {
        return text(req, "second");
    });
    server->add_url_handler("/removed", [](const boost::smatch&, const Webserver::request& req) {
        return text(req, "removed");
    });
    server->remove_url_handler("/removed");
    if (generic) {
        server->add_generic_url_handler([](const boost::smatch& m, const Webserver::request& req) {
            return text(req, "generic " + std::string(req.target()) + " " +
                                 std::to_string(m.size()) + " groups");
        });
    }

    server->run();
    std::cout << "port " << server->port() << std::endl;

    while (std::cin.get() != EOF) {
    }
    server->shutdown();
    if (!server->wait_idle(std::chrono::seconds(10))) {
        std::cerr << "webserver_test_server: connections still open\n";
        std::fflush(stderr);
        std::_Exit(3);
    }
    server.reset();
    return 0;
}
