// The adapter object: the one central object of json-server-adapter.
//
// It owns the session registry, the HTTP server and the security token; it binds the first free
// port of the configured range and starts the server (prepare_run, run), stops it (shutdown),
// checks the token of every request, hands the clients' configuration calls to the registry,
// and runs the event queues through which clients receive the engine's events: the engine's
// "messageToSend" and "notifyHandshake" reach the listener functions below through the
// adapter library's callback dispatcher; each becomes one event object, and every event queue
// that exists at that moment receives a copy. Clients take events with "create_session",
// "pollForEvents" and "close_session". A queue comes into being with the first poll that names
// its key (an event-session id that create_session returned, or a connection thread), so events
// reported before that poll are not kept for it. A queue that no poll has used for longer than
// the client timeout is closed, and so is a session id never polled: a client that vanished
// holds no events.
//
// There is one adapter object per process (createInstance, getInstance). It is never destroyed
// while the process runs. Its class is abstract: Tavo::mini::Adapter ties it to the adapter
// library's synchronisation thread and to the server's URL handlers.
//
// Thread-safety: creation, configuration, prepare_run and run happen on the main thread before
// any connection thread exists. Everything else may run on any thread: the event map is guarded
// by a recursive mutex, every queue by its own lock, and `running` is atomic. Lock order: the
// session registry's lock, then the event lock, then one queue's lock.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json_spirit/json_spirit_value.hh"
#include "rpc/context.hh"
#include "rpc/logger.hh"
#include "server_version.hh"
#include "tavo_engine.h"

namespace Tavo {
class Webserver;
}

class JsonAdapter : public JsonAdapterBase {
public:
    // The path prefix of the JSON-RPC endpoint, also written into the token file.
    static const char* const BaseUrl;  // "/ja/0.1/"

    JsonAdapter(const JsonAdapter&) = delete;
    JsonAdapter& operator=(const JsonAdapter&) = delete;

    // ---- JsonAdapterBase ----

    // True when `token` equals the server's token (compared in time that depends on the length
    // only). A mismatch is logged at Notice with both texts masked and their lengths.
    bool verify_security_token(const std::string& token) const override;
    // The registry's add_to_cache.
    void cache(const std::string& client_id, const std::string& fn_name,
               const std::function<void(TAVO_SESSION)>& f) override;
    // getSessionForThread(client_id).
    TAVO_SESSION session_for_thread(const std::string& client_id) override;

    virtual ~JsonAdapter();

    // The synchronisation thread's id.
    virtual std::thread::id get_sync_thread_id() const = 0;
    // &JsonAdapter::messageToSend.
    virtual messageToSend_t getMessageToSend() const;
    // The injection callback of the registry's engine sessions.
    virtual inject_sync_event_t getInjectSyncEvent() const = 0;
    // The HTTP server with the server's URL handlers on `address` and `port`, not yet accepting
    // connections; prepare_run makes one for each port it tries. Throws when the address or the
    // port cannot be bound.
    virtual std::unique_ptr<Tavo::Webserver> make_webserver(const std::string& address, std::uint16_t port,
                                                            bool deliver_html,
                                                            const std::string& base_url) const = 0;

    // ---- instance ----

    // Makes `instance` the singleton unless there is one; returns the singleton. An instance
    // that is not adopted stays its creator's.
    static JsonAdapter* createInstance(JsonAdapter* instance);
    // The singleton; std::logic_error "You forgot to call JsonAdapter::createInstance() before!"
    // without one.
    static JsonAdapter* getInstance();

    // Writes a line to standard error and throws std::logic_error when the object is broken.
    void check_guard() const;
    // A stream at `sev` on the adapter's logger "JAI".
    Logger::Stream Log(Logger::Severity sev) const;

    // ---- configuration (main thread, before prepare_run) ----

    JsonAdapter& ignore_session_errors(bool b);
    JsonAdapter& deliver_html(bool b);
    void set_client_session_timeout(int seconds);

    // ---- life ----

    // Creates the session registry (with `mts`, or getMessageToSend() when null), binds the HTTP
    // server to the first port from `start_port` up to `end_port` (never beyond 65535) that
    // accepts `address`, and writes the token file naming the bound port. Throws
    // std::runtime_error "Cannot bind to a port between <start> and <end>." when no port binds,
    // and what the token file throws.
    void prepare_run(const std::string& address, unsigned start_port, unsigned end_port, messageToSend_t mts);
    // Starts accepting connections.
    void run();
    bool running() const;
    // Waits until shutdown() was called or `limit` has passed.
    void wait_for_shutdown(std::chrono::milliseconds limit) const;
    // Stops the HTTP server; `t` is not used. May be called again.
    void shutdown(timeval* t);
    // shutdown(nullptr): the method "shutdown".
    void shutdown_now();
    static ServerVersion version();

    // ---- JSON-RPC support ----

    // The registry's engine session for the calling connection thread, set up for `client_id`;
    // a new thread always gets a new session.
    static TAVO_SESSION getSessionForThread(const std::string& client_id);

    // ---- events ----

    // The server's listener of the callback dispatcher: `msg` (may be null) is the dispatcher's
    // copy and becomes ours; it is released before returning, whatever happens. Returns
    // TAVO_STATUS_OK, or TAVO_OUT_OF_MEMORY / TAVO_UNKNOWN_ERROR when the event could not be
    // delivered (logged).
    static TAVO_STATUS messageToSend(message* msg);
    // The same for the method "testMessageToSend": `msg` stays the caller's.
    static TAVO_STATUS testMessageToSend(message* msg);
    // The listener for handshake notifications; `me` and `partner` (either may be null) are the
    // dispatcher's copies and become ours. Returns as messageToSend does.
    static TAVO_STATUS notifyHandshake(Tavo_identity* me, Tavo_identity* partner, sync_handshake_signal signal);

    // A new event-session id: 6 random characters, "_", 6 random characters. Its queue comes
    // with its first poll.
    static std::string create_session();
    // The events for `session_id`: every event queued, oldest first, without waiting; when there
    // is none, waits up to `timeout_seconds` for one. [{"queue_close": true}] when the queue was
    // closed while waiting, and at once for an id that create_session did not return or whose
    // queue is closed.
    js::Array pollForEvents2(const std::string& session_id, unsigned timeout_seconds);
    // The same for the calling thread's queue.
    js::Array pollForEvents(unsigned timeout_seconds);
    // Wakes every poll that waits on the queue of `session_id` with the queue-closing object,
    // then removes the queue (its events are dropped). An unknown id changes nothing.
    void close_session(const std::string& session_id);
    // The same for the calling thread's queue, and releases the thread's engine session; the
    // HTTP server calls it when a connection ends.
    void connection_close_cb();

protected:
    JsonAdapter();

private:
    class Internal;

    static JsonAdapter* singleton;
    static std::recursive_mutex get_instance_mutex;

    std::uint64_t guard_0;
    Internal* i;  // owned
    std::uint64_t guard_1;
    std::exception_ptr initExcept;  // never set
};
