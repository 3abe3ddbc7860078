// The ceiling for json-server-adapter's throughput: the same architecture (blocking Boost.Beast,
// one thread per connection, keep-alive) doing no work, answering every request with one fixed
// body. Usage: server_bench_ceiling BODY_FILE; prints "port N" once it listens on 127.0.0.1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Serves one connection on its own thread, one request and one response at a time, until a read or
// write fails. A peer that closes the connection ends the loop with a read error.
void serve(tcp::socket socket, const std::string& body)
{
    beast::error_code ec;
    // Kept across iterations, so bytes read past the end of one request stay for the next read.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec)
            break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain");
        // The loop still goes on to the next read when the client asked to close; the client's
        // close then ends it.
        res.keep_alive(req.keep_alive());
        res.body() = body;
        // Sets Content-Length from the body's size.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec)
            break;
    }
    // Half-closes the sending side; any error is dropped into ec.
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: server_bench_ceiling BODY_FILE\n";
        return 2;
    }
    // A file that cannot be opened gives an empty body, not an error.
    std::ifstream in(argv[1], std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        boost::asio::io_context ioc{1};
        // Port 0 lets the system pick a free port; std::endl flushes, so a parent reading stdout
        // sees the line at once.
        tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};
        std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
        for (;;) {
            tcp::socket socket{ioc};
            acceptor.accept(socket);
            // std::cref makes every thread share main's one body instead of each getting its own
            // copy.
            std::thread(serve, std::move(socket), std::cref(body)).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "server_bench_ceiling: " << e.what() << "\n";
        return 1;
    }
}
