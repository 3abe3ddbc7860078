/*
 * Implements the adapter and method table that the RPC tests share. TestAdapter records the client
 * id and name of each configuration call instead of running it, and gives every caller on one
 * thread the same engine session. That session comes from thread_session(), which creates it on
 * first use and lets SessionRelease free it when the thread ends. test_table() builds, on its
 * first call, a FunctionMap that binds method names to Func wrappers around engine functions and
 * four local test functions. Each wrapper list names how a "params" element is turned into the C
 * argument in that position.
 */
#include "rpc_test_support.hh"

#include <memory>
#include <stdexcept>

#include "rpc/param_wrappers.hh"
#include "tavo_engine.h"

namespace rpc_test {

// The function argument is dropped; only the (client id, name) pair is kept. The lock lets several
// connection threads record at the same time.
void TestAdapter::cache(const std::string& client_id, const std::string& fn_name,
                        const std::function<void(TAVO_SESSION)>&) {
    std::lock_guard<std::mutex> lock(_mtx);
    _cached.emplace_back(client_id, fn_name);
}

// Returns a copy made under the lock, so the caller can read it while other threads keep
// appending.
std::vector<std::pair<std::string, std::string>> TestAdapter::cached() const {
    std::lock_guard<std::mutex> lock(_mtx);
    return _cached;
}

namespace {

// Deleter for the per-thread unique_ptr, so release() runs on the session when the thread-local
// owner is destroyed.
struct SessionRelease {
    void operator()(TAVO_SESSION s) const noexcept { release(s); }
};

// Thread-local, so each thread sees only the client id that its own last session_for_thread call
// recorded.
thread_local std::string last_client;

// Leaves the message untouched and reports success, so an InOut<message*> round trip can be tested
// without engine work.
TAVO_STATUS touch_message(TAVO_SESSION, message*) {
    return TAVO_STATUS_OK;
}

// A pair list back as it came; the out slot receives a copy.
TAVO_STATUS echo_pairs(TAVO_SESSION, stringpair_list_t* in, stringpair_list_t** out) {
    // A null input leaves *out as it was and still reports success.
    if (in == nullptr) return TAVO_STATUS_OK;
    *out = stringpair_list_dup(in);
    // A null copy of a non-null list can only mean the duplicate failed.
    return *out == nullptr ? TAVO_OUT_OF_MEMORY : TAVO_STATUS_OK;
}

// Replaces the list by a copy with one more text.
TAVO_STATUS echo_strings(TAVO_SESSION, stringlist_t** list) {
    // Works on a copy, so a failure leaves the caller's list as it was.
    stringlist_t* copy = stringlist_dup(*list);
    // A null input gives a null copy legitimately, so only a null copy of a non-null list counts
    // as a failure.
    if (*list != nullptr && copy == nullptr) return TAVO_OUT_OF_MEMORY;
    stringlist_t* grown = stringlist_add(copy, "echo");
    if (grown == nullptr) {
        free_stringlist(copy);
        return TAVO_OUT_OF_MEMORY;
    }
    // The old list is freed only after the new one is complete.
    free_stringlist(*list);
    *list = copy != nullptr ? copy : grown;
    return TAVO_STATUS_OK;
}

}  // namespace

// A failing init() throws with the numeric status. Because the session is stored only after
// success, a later call on the same thread tries init() again.
TAVO_SESSION thread_session() {
    thread_local std::unique_ptr<_TavoSession, SessionRelease> session;
    if (!session) {
        TAVO_SESSION s = nullptr;
        const TAVO_STATUS status = init(&s, nullptr, nullptr, nullptr);
        if (status != TAVO_STATUS_OK) throw std::runtime_error("init() fails: " + std::to_string(status));
        session.reset(s);
    }
    return session.get();
}

const std::string& last_session_client() {
    return last_client;
}

// Every client id on a thread gets the same session; the id is only recorded.
TAVO_SESSION TestAdapter::session_for_thread(const std::string& client_id) {
    TAVO_SESSION session = thread_session();
    last_client = client_id;
    return session;
}

// The static local is built once, on the first call, and every later call returns the same table.
const FunctionMap& test_table() {
    using S = In_Tavo_Session;
    static const FunctionMap table{
        {"Test API", new Separator},
        {"ping", new Func<std::string>([] { return std::string("pong"); })},
        {"touch_message", new Func<TAVO_STATUS, S, InOut<message*>>(&touch_message)},
        {"echo_pairs", new Func<TAVO_STATUS, S, In<stringpair_list_t*>, Out<stringpair_list_t*>>(&echo_pairs)},
        {"echo_strings", new Func<TAVO_STATUS, S, InOutP<stringlist_t*>>(&echo_strings)},
        {"Engine API", new Separator},
        {"encrypt_message", new Func<TAVO_STATUS, S, InOut<message*>, In<stringlist_t*>, Out<message*>,
                                     In<TAVO_enc_format>, In<unsigned int>>(&encrypt_message)},
        {"decrypt_message", new Func<TAVO_STATUS, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>,
                                     Out<TAVO_rating>, InOutP<unsigned int>>(&decrypt_message)},
        {"import_key", new Func<TAVO_STATUS, S, In<binary_string>, InLength<>, Out<identity_list*>>(&import_key)},
        {"mime_decode_message",
         new Func<TAVO_STATUS, In<c_string>, InLength<>, Out<message*>, In<bool*, ParamFlag::NoInput>>(
             &mime_decode_message)},
        {"mime_encode_message",
         new Func<TAVO_STATUS, In<const message*>, In<bool>, Out<char*>, In<bool, ParamFlag::NoInput>>(
             &mime_encode_message)},
        {"key_reset_user",
         new Func<TAVO_STATUS, S, In<c_string>, In<c_string, ParamFlag::NullOkay>>(&key_reset_user)},
        {"get_trustwords", new Func<TAVO_STATUS, S, In<const Tavo_identity*>, In<const Tavo_identity*>,
                                    In<Language>, Out<char*>, Out<unsigned long>, In<bool>>(&get_trustwords)},
        {"renew_key", new Func<TAVO_STATUS, S, In<c_string>, In<const timestamp*>>(&renew_key)},
        {"deliverHandshakeResult",
         new Func<TAVO_STATUS, S, In<sync_handshake_result>, In<const identity_list*>>(&deliverHandshakeResult)},
        {"key_expired", new Func<TAVO_STATUS, S, In<c_string>, In<long>, Out<bool>>(&key_expired)},
        {"set_identity_flags",
         new Func<TAVO_STATUS, S, InOut<Tavo_identity*>, In<unsigned int>>(&set_identity_flags)},
        {"myself", new Func<TAVO_STATUS, S, InOut<Tavo_identity*>>(&myself)},
        {"outgoing_message_rating",
         new Func<TAVO_STATUS, S, In<message*>, Out<TAVO_rating>>(&outgoing_message_rating)},
        {"find_keys", new Func<TAVO_STATUS, S, In<c_string>, Out<stringlist_t*>>(&find_keys)},
        {"OpenPGP_list_keyinfo",
         new Func<TAVO_STATUS, S, In<c_string>, Out<stringpair_list_t*>>(&OpenPGP_list_keyinfo)},
    };
    return table;
}

}  // namespace rpc_test
