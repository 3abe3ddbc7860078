// The server's "/Tavo_functions.js": the description of its method table, with the server's
// version and the "add-sharks" option in the preamble.
#include "functions_js.hh"

#include <atomic>

#include "method_table.hh"
#include "rpc/method_description.hh"
#include "server_version.hh"

namespace {

// Set by start-up before the server accepts connections; read once, by the first request.
std::atomic<bool> add_sharks{false};

}  // namespace

void functions_js_add_sharks() {
    add_sharks.store(true);
}

std::string functions_js_body() {
    // Built once, at the first request; the method list is written afresh for every request.
    static const std::string preamble = method_description::preamble(
        server_version().name, server_version().major_minor_patch(), add_sharks.load());
    return method_description::script(preamble, method_table());
}
