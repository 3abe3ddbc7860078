// The session registry: one engine session per connection thread, and per client the
// configuration calls that client made, replayed on every engine session made later while
// serving it.
//
// Sessions are keyed by a connection's serial number, which the process never uses twice (thread
// ids are reused once a thread has ended, and a new connection would find another client's
// session). A connection's session lives until release(), which its thread calls when it ends.
// A client's stored calls are dropped when no call of that client has been seen for
// `client_timeout` seconds; the check runs whenever any client obtains a session or stores a
// call.
//
// Thread-safety: every operation may run on any number of threads at once; one recursive mutex
// serialises them. Lock order: the registry's lock, then the engine's session-creation lock
// (inside `init`) and whatever stored calls and engine events take (the passphrase cache, the
// adapter object's event lock). Nothing may take the registry's lock while holding those.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "rpc/logger.hh"
#include "tavo_engine.h"

class SessionRegistry {
public:
    using Mutex = std::recursive_mutex;
    // A connection's serial number: 1, 2, ... in the order connections ask for one.
    using ConnectionId = std::uint64_t;
    // A configuration call, run on a new engine session.
    using stored_call = std::function<void(TAVO_SESSION)>;

    // `mts` and `ise` go to every engine `init`; `client_timeout` is in seconds (0 or negative:
    // every check drops every other client, and negative the caller's own calls too).
    SessionRegistry(messageToSend_t mts, inject_sync_event_t ise, int client_timeout);
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;
    // Releases the sessions still held.
    ~SessionRegistry();

    // A serial number that no earlier call returned.
    ConnectionId new_connection() { return ++_last_connection; }

    // The engine session of connection `cid`. The first call for a connection creates it and
    // runs the stored calls of `client_id` on it in ascending order of their keys. Throws
    // std::runtime_error "init() fails: <status>" when the engine makes no session (nothing is
    // stored; the next call tries again), and whatever a stored call throws (the session stays
    // stored, the remaining calls are not run).
    TAVO_SESSION get(ConnectionId cid, const std::string& client_id);

    // Releases the engine session of connection `cid`, if it has one. The session must no
    // longer be in use.
    void release(ConnectionId cid);

    // Stores `f` under the key `fn_name` for `client_id`, replacing a call under that key. It
    // is not run here.
    void add_to_cache(const std::string& client_id, const std::string& fn_name, const stored_call& f);

    // "<n> session(s) in registry" and one line per session, for the log.
    std::string to_string() const;

private:
    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

    // Stamps `client_id` and drops every client last seen before now - client_timeout.
    // REQUIRES: _mtx is held.
    void update_last_use(const std::string& client_id);

    std::map<ConnectionId, TAVO_SESSION> m;  // guarded by _mtx
    const messageToSend_t mts;
    const inject_sync_event_t ise;
    Logger Log;  // used under _mtx only
    const int client_timeout;
    std::map<std::string, std::map<std::string, stored_call>> cache;  // guarded by _mtx
    std::map<std::string, TimePoint> last_use;                        // guarded by _mtx
    mutable Mutex _mtx;
    std::atomic<ConnectionId> _last_connection{0};
};
