// Test support for the JSON-RPC core: an adapter object for tests that hands out a per-thread
// engine session, and a small method table with record, list and
// Base64 parameters. Shared by the tests, the fuzz target and the benchmark.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "rpc/context.hh"
#include "rpc/method_objects.hh"

namespace rpc_test {

inline constexpr const char* kToken = "s3cr3t-token";

// Accepts kToken; keeps the (client id, key) of every stored configuration call; hands out
// thread_session() and notes the client it was asked for.
class TestAdapter : public JsonAdapterBase {
public:
    virtual ~TestAdapter() = default;  // tests derive from it
    bool verify_security_token(const std::string& token) const override { return token == kToken; }
    void cache(const std::string& client_id, const std::string& fn_name,
               const std::function<void(TAVO_SESSION)>& f) override;
    TAVO_SESSION session_for_thread(const std::string& client_id) override;

    std::vector<std::pair<std::string, std::string>> cached() const;

private:
    mutable std::mutex _mtx;
    std::vector<std::pair<std::string, std::string>> _cached;  // guarded by _mtx
};

// The engine session that TestAdapter hands out on the calling thread (made on first use,
// released when the thread ends).
TAVO_SESSION thread_session();
// The client id of the last session a TestAdapter handed out on this thread.
const std::string& last_session_client();

// Test methods beside a few engine operations:
//   "ping" -> "pong" (no parameters); "touch_message" (InOut message, status OK);
//   "encrypt_message", "decrypt_message", "import_key", "mime_decode_message",
//   "mime_encode_message", "key_reset_user", "get_trustwords", "renew_key",
//   "deliverHandshakeResult", "key_expired", "set_identity_flags", "myself",
//   "outgoing_message_rating", "find_keys", "OpenPGP_list_keyinfo", "echo_pairs" (a pair list
//   in and out), "echo_strings" (a string list in, out by address).
const FunctionMap& test_table();

}  // namespace rpc_test
