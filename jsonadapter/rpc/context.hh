// What one JSON-RPC call carries to its method object and parameter wrappers besides the JSON
// parameters: the adapter object (through JsonAdapterBase), the request's client id and the byte
// lengths that string parameters store for a length parameter that follows them.

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "tavo_engine.h"

// The adapter object as the call machinery sees it. Implementations are called from every
// connection thread at once and guard their own state. Objects are never deleted through this
// interface.
class JsonAdapterBase {
public:
    // True when `token` is the server's security token.
    virtual bool verify_security_token(const std::string& token) const = 0;

    // Keeps `f` as the stored configuration call of `client_id` under the key `fn_name` (a later
    // call under the same client and key replaces it); it is run on every engine session made
    // later for that client.
    virtual void cache(const std::string& client_id, const std::string& fn_name,
                       const std::function<void(TAVO_SESSION)>& f) = 0;

    // The engine session of the calling connection thread, set up for `client_id`. It stays the
    // adapter's: the caller releases nothing.
    virtual TAVO_SESSION session_for_thread(const std::string& client_id) = 0;

protected:
    ~JsonAdapterBase() = default;
};

// One per JSON-RPC call, used only on the thread of that call.
class Context {
public:
    // `adapter` is not owned; `client_id` must outlive the context.
    Context(JsonAdapterBase* json_adapter, const std::string& client_id) : ja(json_adapter), cid(client_id) {}

    const std::string& client_id() const { return cid; }
    JsonAdapterBase* adapter() const { return ja; }

    // ja->cache(client_id(), fn_name, f).
    void cache(const std::string& fn_name, const std::function<void(TAVO_SESSION)>& f);

    // Stores a byte length for `position`; a position keeps the first value stored for it.
    void store(int position, std::size_t value);

    // The length stored for `position`. Without one: logs an error naming the position and
    // throws std::out_of_range "map::at:  key not found".
    std::size_t retrieve(int position);

private:
    std::map<int, std::size_t> obj_store;
    JsonAdapterBase* ja;
    const std::string& cid;
};
