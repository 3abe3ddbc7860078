/*
 * Implements the registry: engine sessions created with init under the engine's lock,
 * configuration calls stored per client, and the expiry sweep in update_last_use. get() is where
 * these meet. A connection's first request creates its session and replays the client's stored
 * calls on it before returning it.
 */
#include "session_registry.hh"

#include <sstream>
#include <stdexcept>

#include "session.hh"
#include "tavo_status.hh"

SessionRegistry::SessionRegistry(messageToSend_t send, inject_sync_event_t inject, int timeout)
    : mts(send), ise(inject), Log("SR", Logger::Inherited), client_timeout(timeout) {}

SessionRegistry::~SessionRegistry() {
    // Runs without taking _mtx, so no other thread may be using the registry by then.
    for (const auto& [cid, session] : m) Tavo::call_with_lock(&::release, session);
}

TAVO_SESSION SessionRegistry::get(ConnectionId cid, const std::string& client_id) {
    std::lock_guard<Mutex> lock(_mtx);
    // The stamp comes before the lookup, so even a request that finds an existing session keeps
    // its client's stored calls alive, and it may expire other clients'.
    update_last_use(client_id);

    if (const auto found = m.find(cid); found != m.end()) {
        Log.debug("get() returns %p.", static_cast<void*>(found->second));
        return found->second;
    }

    TAVO_SESSION session = nullptr;
    const TAVO_STATUS status = Tavo::call_with_lock(&init, &session, mts, ise, &Tavo::Adapter::_ensure_passphrase);
    // Nothing has been inserted yet, so a failed init leaves `m` unchanged and the next get() for
    // this cid tries again.
    if (status != TAVO_STATUS_OK) throw std::runtime_error("init() fails: " + Tavo::status_to_string(status));
    m.emplace(cid, session);

    // A shared empty map lets a client with no stored calls use the same loop without adding an
    // entry to `cache`.
    static const std::map<std::string, stored_call> none;
    const auto stored = cache.find(client_id);
    const std::map<std::string, stored_call>& calls = stored == cache.end() ? none : stored->second;
    Log.debug("Apply %zu cached config values for client_id \"%s\" to new session.", calls.size(),
              client_id.c_str());
    for (const auto& [key, call] : calls) {
        Log.debug("\t %s", key.c_str());
        // The calls run in ascending key order because the inner map is a std::map. _mtx is held
        // throughout, so a stored call must not wait for a thread that needs the registry.
        call(session);
    }
    Log.debug("get() created new session at %p.", static_cast<void*>(session));
    return session;
}

void SessionRegistry::release(ConnectionId cid) {
    TAVO_SESSION session = nullptr;
    {
        std::lock_guard<Mutex> lock(_mtx);
        const auto found = m.find(cid);
        if (found == m.end()) return;
        session = found->second;
        m.erase(found);
        Log.debug("release() of the session at %p.", static_cast<void*>(session));
    }
    // The engine release happens after the lock is dropped, so a slow release does not hold up
    // other connections.
    Tavo::call_with_lock(&::release, session);
}

void SessionRegistry::add_to_cache(const std::string& client_id, const std::string& fn_name,
                                   const stored_call& f) {
    std::lock_guard<Mutex> lock(_mtx);
    Log.debug("add_to_cache(\"%s\", \"%s\")", client_id.c_str(), fn_name.c_str());
    cache[client_id][fn_name] = f;
    update_last_use(client_id);
}

void SessionRegistry::update_last_use(const std::string& client_id) {
    const TimePoint now = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    // With client_timeout 300, every client last stamped more than 300 s before now is erased from
    // both last_use and cache. The caller is stamped first, so with a positive timeout it always
    // survives.
    const TimePoint limit = now - std::chrono::seconds(client_timeout);
    last_use[client_id] = now;
    for (auto it = last_use.begin(); it != last_use.end();) {
        if (it->second < limit) {
            cache.erase(it->first);
            it = last_use.erase(it);
        } else {
            ++it;
        }
    }
}

std::string SessionRegistry::to_string() const {
    std::lock_guard<Mutex> lock(_mtx);
    std::ostringstream out;
    out << m.size() << " session" << (m.size() == 1 ? "" : "s") << " in registry" << (m.empty() ? ".\n" : ":\n");
    for (const auto& [cid, session] : m) out << '\t' << cid << ": " << static_cast<const void*>(session) << '\n';
    return out.str();
}
