/*
 * Provides the per-thread engine session holder and the library's one-time set-up. The first
 * initialize stores the callbacks and picks the sync-event injector by mode. Each thread's holder
 * later builds its own engine session from that stored configuration on its first call. Creation
 * runs under a global mutex: it initialises the engine session with the message, injector and
 * passphrase callbacks, then registers the handshake callback and the queue-based retrieve
 * callback. The passphrase callback connects the engine to the global passphrase cache.
 */
#include "session.hh"

#include <stdexcept>
#include <string>

#include "callback_dispatcher.hh"
#include "callback_guard.hh"
#include "group_manager_api.h"
#include "passphrase_cache.hh"
#include "sync.hh"
#include "tavo_log.hh"
#include "tavo_status.hh"

namespace Tavo::Adapter {

// One holder per thread; when the thread exits, its destructor frees any session through the
// SessionPtr deleter.
thread_local Session session;
std::mutex mut;

bool Session::_is_initialized = false;
messageToSend_t Session::_cfg_cb_messageToSend = nullptr;
notifyHandshake_t Session::_cfg_cb_notifyHandshake = nullptr;
inject_sync_event_t Session::_cfg_cb_inject_sync_event = nullptr;
bool Session::_cfg_adapter_manages_sync_thread = false;

Session::Session()
{
    TAVO_LOG("libTavoAdapter: Session-Manager created");
}

void Session::initialize(SyncModes mode, bool adapter_manages_sync_thread)
{
    TAVO_LOG("libTavoAdapter: Initializing Session-Manager with CallbackDispatcher");
    _init(CallbackDispatcher::messageToSend, CallbackDispatcher::notifyHandshake, mode,
          adapter_manages_sync_thread);
}

void Session::initialize(SyncModes mode, bool adapter_manages_sync_thread,
                         messageToSend_t messageToSend, notifyHandshake_t notifyHandshake)
{
    TAVO_LOG("libTavoAdapter: Initializing Session-Manager with custom callbacks");
    _init(messageToSend, notifyHandshake, mode, adapter_manages_sync_thread);
}

void Session::_init(messageToSend_t messageToSend, notifyHandshake_t notifyHandshake,
                    SyncModes mode, bool adapter_manages_sync_thread)
{
    // A repeat call returns before touching anything, so the callbacks and mode of the first call
    // stay in force.
    if (_is_initialized)
        return;
    _cfg_cb_messageToSend = messageToSend;
    _cfg_cb_notifyHandshake = notifyHandshake;
    // Sync picks the injector that runs the protocol step at once; any other mode value, Async
    // included, picks the queueing injector.
    _cfg_cb_inject_sync_event = mode == Sync ? _cb_inject_sync_event_do_sync_protocol_step
                                             : _cb_inject_sync_event_enqueue_sync_event;
    _cfg_adapter_manages_sync_thread = adapter_manages_sync_thread;
    adapter_group_init();  // a failure there must not stop the set-up
    _is_initialized = true;
}

TAVO_SESSION Session::operator()()
{
    if (!_is_initialized)
        throw std::runtime_error(
            "libTavoAdapter: No session! Before first use, call session::initialize()");
    // Empty on a thread's first call, and again after release() or a failed creation.
    if (!_session) {
        TAVO_LOG("libTavoAdapter: No existing session for current thread");
        _new();
    }
    return _session.get();
}

void Session::_new()
{
    // Serialises creation across threads; `_session` itself is per-thread and needs no lock.
    std::lock_guard<std::mutex> lock(mut);
    TAVO_LOG("libTavoAdapter: Creating new session for current thread");

    TAVO_SESSION handle = nullptr;
    throw_status(init(&handle, _cfg_cb_messageToSend, _cfg_cb_inject_sync_event,
                      _ensure_passphrase));
    // Owned from here on, so that a failing registration releases it again.
    SessionPtr created(handle, ::release);
    // The null first argument passes no management object; the retrieve callback ignores it and
    // reads the shared sync event queue.
    throw_status(register_sync_callbacks(created.get(), nullptr, _cfg_cb_notifyHandshake,
                                         _cb_retrieve_next_sync_event_dequeue_next_sync_event));
    _session = std::move(created);
}

void Session::release()
{
    _session.reset();
}

bool Session::adapter_manages_sync_thread()
{
    return _cfg_adapter_manages_sync_thread;
}

TAVO_STATUS _ensure_passphrase(TAVO_SESSION engine_session, const char* fpr)
{
    return guard_callback(
        __func__,
        [&] {
            // A null fingerprint becomes an empty string, since a std::string cannot be built from
            // a null pointer.
            return passphrase_cache.ensure_passphrase(engine_session,
                                                      fpr ? std::string(fpr) : std::string());
        },
        AdapterLogReport(TavoLog::file_name_of(__FILE__)));
}

}  // namespace Tavo::Adapter

namespace Tavo {

std::mutex call_with_lock_mutex;

}  // namespace Tavo
