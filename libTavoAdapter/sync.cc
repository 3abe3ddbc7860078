#include "sync.hh"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "callback_dispatcher.hh"
#include "session.hh"
#include "tavo_log.hh"

namespace Tavo::Adapter {

sync_event_queue sync_evt_q;

namespace {

// Serialises start_sync and stop_sync. The synchronisation thread never takes it, so
// stop_sync may hold it while joining that thread.
std::mutex sync_control_mtx;
// The running synchronisation thread; not joinable when stopped. Guarded by sync_control_mtx.
std::thread _sync_thread;
// _sync_thread's id, readable from any thread. Written by the thread itself before it does
// anything else (so that on_sync_thread() is true there from the start), by startup, and
// cleared after the join.
std::atomic<std::thread::id> published_sync_thread_id{};
// Set when the thread ended by a failure instead of taking the null event; read after the join.
std::atomic<bool> sync_thread_failed{false};

std::string what_of(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Body of the synchronisation thread. Whatever it throws is caught here: the thread logs it,
// gives its session back, runs the stop hooks and ends.
template <class T>
void sync_thread(T* obj, std::function<void(T*)> on_start, std::function<void(T*)> on_stop)
{
    published_sync_thread_id.store(std::this_thread::get_id());
    TAVO_LOG("called");

    TAVO_SESSION own_session = nullptr;
    try {
        if (obj && on_start)
            on_start(obj);
        TAVO_LOG("creating session for the sync thread");
        own_session = session();
        TAVO_LOG("sync protocol loop started");
        do_sync_protocol(own_session);
        TAVO_LOG("sync protocol loop ended");
    } catch (...) {
        sync_thread_failed.store(true);
        TAVO_LOG("sync thread failed: " + what_of(std::current_exception()));
    }
    if (own_session) {
        unregister_sync_callbacks(own_session);
        session.release();
    }
    try {
        if (obj && on_stop)
            on_stop(obj);
    } catch (...) {
        TAVO_LOG("on-stop hook failed: " + what_of(std::current_exception()));
    }
}

template <class T>
void startup(T* obj, std::function<void(T*)> on_start, std::function<void(T*)> on_stop)
{
    TAVO_LOG("called");
    std::lock_guard<std::mutex> lock(sync_control_mtx);
    if (_sync_thread.joinable()) {
        TAVO_LOG("Sync thread already running");
        return;
    }
    _sync_thread = std::thread(sync_thread<T>, obj, std::move(on_start), std::move(on_stop));
    published_sync_thread_id.store(_sync_thread.get_id());
}

}  // namespace

int _cb_inject_sync_event_do_sync_protocol_step(SYNC_EVENT event, void* /*management*/)
{
    if (!event)
        return 0;
    // An engine callback: nothing may unwind into the engine. When the thread has no session,
    // the event is refused and stays the engine's.
    try {
        do_sync_protocol_step(session(), event);
        return 0;
    } catch (...) {
        TAVO_LOG("cannot process sync event: " + what_of(std::current_exception()));
        return 1;
    }
}

int _cb_inject_sync_event_enqueue_sync_event(SYNC_EVENT event, void* /*management*/)
{
    try {
        if (event) {
            sync_evt_q.push_front(event);
        } else {
            sync_evt_q.clear();
            sync_evt_q.push_back(nullptr);
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

SYNC_EVENT _cb_retrieve_next_sync_event_dequeue_next_sync_event(void* /*management*/,
                                                                unsigned int threshold)
{
    SYNC_EVENT event = nullptr;
    try {
        if (sync_evt_q.try_pop_front(event, std::chrono::seconds(threshold)))
            return event;
    } catch (...) {
        // Only a failing lock can get here; the loop goes on with a time-out.
    }
    return new_sync_timeout_event();
}

void inject_sync_shutdown()
{
    TAVO_LOG("called");
    _cb_inject_sync_event_enqueue_sync_event(nullptr, nullptr);
}

void start_sync()
{
    startup<CallbackDispatcher>(&callback_dispatcher, &CallbackDispatcher::on_startup,
                                &CallbackDispatcher::on_shutdown);
}

void stop_sync()
{
    TAVO_LOG("called");
    {
        std::lock_guard<std::mutex> lock(sync_control_mtx);
        if (!_sync_thread.joinable())
            return;
        TAVO_LOG("libTavoAdapter: sync_is_running - injecting null event");
        inject_sync_shutdown();
        // The thread may wait at the passphrase gate, where it cannot see the null event;
        // once let through it answers TAVO_SYNC_NO_CHANNEL and the loop reaches the event.
        callback_dispatcher.semaphore.go();
        _sync_thread.join();
        published_sync_thread_id.store(std::thread::id());
        // A loop that failed never took the null event: drop it and what was queued for that
        // loop, so that the next start does not end at once.
        if (sync_thread_failed.exchange(false))
            sync_evt_q.clear();
    }
    // Outside the lock: a listener may start synchronisation again from here.
    CallbackDispatcher::notifyHandshake(nullptr, nullptr, SYNC_NOTIFY_STOP);
}

bool is_sync_running()
{
    if (Session::adapter_manages_sync_thread())
        return false;
    return published_sync_thread_id.load() != std::thread::id();
}

bool in_shutdown()
{
    try {
        return sync_evt_q.back() == nullptr;
    } catch (const std::underflow_error&) {
        return false;
    }
}

std::thread::id sync_thread_id()
{
    return published_sync_thread_id.load();
}

bool on_sync_thread()
{
    return published_sync_thread_id.load() == std::this_thread::get_id();
}

}  // namespace Tavo::Adapter
