// Per-thread engine sessions and the library's one-time set-up.
//
// Every thread that calls the engine needs its own engine session. `Tavo::Adapter::session` is
// a thread-local holder: calling it returns the thread's session, creating it on first use
// (with the configured callbacks, and with the synchronisation callbacks registered); the
// session is released by release() or when the thread ends.
//
// Usage: Session::initialize once per process before any thread uses a session; later calls
// change nothing. The first call must happen before other threads use the library, since the
// configuration it writes has no lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "tavo_engine.h"

namespace Tavo::Adapter {

enum SyncModes {
    Sync = 0,   // an injected synchronisation event is processed at once on the injecting thread
    Async = 1,  // it is queued for the synchronisation thread
};

class Session {
public:
    using SessionPtr = std::unique_ptr<_TavoSession, std::function<void(TAVO_SESSION)>>;

    Session();
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Configures the library with the callback dispatcher's two callbacks. Only the first call
    // in the process takes effect; no engine session is created.
    static void initialize(SyncModes mode, bool adapter_manages_sync_thread);
    // The same with the caller's own callbacks.
    static void initialize(SyncModes mode, bool adapter_manages_sync_thread,
                           messageToSend_t messageToSend, notifyHandshake_t notifyHandshake);

    // The calling thread's engine session, created on first use. Throws std::runtime_error
    // before initialize, and the status exception of a failing init or
    // register_sync_callbacks (the holder then stays empty and the next call tries again).
    TAVO_SESSION operator()();
    // Releases the thread's engine session, if any. Does not unregister the synchronisation
    // callbacks: a thread that ran a protocol loop does that itself first.
    void release();

    // True when the library's client runs the synchronisation loop itself.
    static bool adapter_manages_sync_thread();

private:
    static void _init(messageToSend_t messageToSend, notifyHandshake_t notifyHandshake,
                      SyncModes mode, bool adapter_manages_sync_thread);
    void _new();

    SessionPtr _session;  // this thread's only; touched by no other thread

    // Written once by the first initialize, read-only afterwards.
    static bool _is_initialized;
    static messageToSend_t _cfg_cb_messageToSend;
    static notifyHandshake_t _cfg_cb_notifyHandshake;
    static inject_sync_event_t _cfg_cb_inject_sync_event;
    static bool _cfg_adapter_manages_sync_thread;
};

// The calling thread's holder.
extern thread_local Session session;
// Held for the whole creation of an engine session through a holder.
extern std::mutex mut;

// The engine's ensure-passphrase callback: searches the global passphrase cache for the
// passphrase that unlocks `fpr` and configures `session` with it. Lets no exception out.
TAVO_STATUS _ensure_passphrase(TAVO_SESSION session, const char* fpr);

}  // namespace Tavo::Adapter

namespace Tavo {

// Guards the session registry's own init and release calls; not ordered against
// Tavo::Adapter::mut.
extern std::mutex call_with_lock_mutex;

// Calls f(args...) under call_with_lock_mutex and returns its result; the lock is released
// also when f throws.
template <typename R, typename... Args>
R call_with_lock(R (*f)(Args...), std::type_identity_t<Args>... args)
{
    std::lock_guard<std::mutex> lock(call_with_lock_mutex);
    return f(args...);
}

}  // namespace Tavo
