// ev_server: the HTTP server of json-server-adapter, with its URL handlers.
//
//   <base_url>callFunction   the JSON-RPC endpoint (any method, body = one request object)
//   /Tavo_functions.js       the JavaScript description of the method table     (HTML on)
//   anything else            one of four static files from path_to_html, by the exact
//                            target, else 404                                     (HTML on)
// With HTML delivery off, every target but the endpoint gets 404. Every JSON-RPC answer, errors
// included, is sent with status 200 and "text/plain".
//
// Each connection thread sets up the adapter library's per-thread state before its first
// request, and closes its event queue and releases its engine sessions after its last one.
//
// Thread-safety: the handlers run on all connection threads at once; they share only
// function-local statics that are created once and read-only afterwards, and the adapter object,
// which guards itself. path_to_html is set before the first request.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "rpc/logger.hh"
#include "webserver.hh"

class ev_server : public Tavo::Webserver {
public:
    // Binds `address` (IPv4 or IPv6 text) and `port` and registers the handlers. Throws
    // boost::system::system_error when the address is invalid or cannot be bound.
    ev_server(const std::string& address, std::uint16_t port, bool deliver_html, const std::string& base_url);
    ~ev_server() override;

    // Takes the request's body over.
    static response OnApiRequest(const boost::smatch& match, request& req);
    static response OnGetFunctions(const boost::smatch& match, const request& req);
    static response OnOtherRequest(const boost::smatch& match, const request& req);

    // Status 200 with `outputText` as the body.
    static response sendReplyString(const request& req, const char* contentType, std::string outputText);
    // The whole file as the body. A file that is missing, cannot be read or is no regular file
    // (a FIFO or device would block the thread) throws std::runtime_error "Could not open the
    // file: <path>".
    static response sendFile(const request& req, const char* mimeType, const boost::filesystem::path& fileName);

    // Makes the JavaScript description report the "add-sharks" option.
    static void addSharks();

    // The directory of the static files ("HTML_DIR" until the "html-directory" option sets it).
    static boost::filesystem::path path_to_html;

    // The handlers' logger "evs".
    static Logger& Log();

protected:
    void thread_init() override;
    void thread_done() override;
};
