// The synchronisation thread and its event queue.
//
// Engine sessions hand synchronisation events to the injector that Session::initialize chose;
// the protocol loop on the synchronisation thread takes them through the retrieve callback.
// Queue discipline: a real event goes to the front (the newest is taken first); the null
// event, which ends the protocol loop, drops every queued event and goes to the back.
//
// Thread-safety: the injectors, the retrieve callback and the queries may run on any thread.
// start_sync and stop_sync are serialised against each other; stop_sync must not run on the
// synchronisation thread itself (it joins that thread).
#pragma once

#include <thread>

#include "locked_queue.hh"
#include "tavo_engine.h"

namespace Tavo::Adapter {

using sync_event_queue = ::utility::locked_queue<SYNC_EVENT, free_Sync_event>;

// Lives for the whole process; frees what it still holds with free_Sync_event.
extern sync_event_queue sync_evt_q;

// Inject callback of mode Sync: runs the protocol step for `event` at once on the calling
// thread's session; ignores the null event. Returns 0, or 1 when the step could not be run
// (the event is then not taken).
int _cb_inject_sync_event_do_sync_protocol_step(SYNC_EVENT event, void* management);
// Inject callback of mode Async: queues `event`. Returns 0, or 1 when queueing failed (the
// event is then not taken).
int _cb_inject_sync_event_enqueue_sync_event(SYNC_EVENT event, void* management);
// Retrieve callback: the front event (the null event included), waiting up to `threshold`
// seconds, else a new time-out event. The event becomes the caller's.
SYNC_EVENT _cb_retrieve_next_sync_event_dequeue_next_sync_event(void* management,
                                                                unsigned int threshold);

// Queues the null event, whichever injector is configured.
void inject_sync_shutdown();
// Starts the synchronisation thread unless it is running; does not wait for it.
void start_sync();
// When the thread runs: queues the null event, opens the passphrase gate, joins the thread,
// then notifies every listener with SYNC_NOTIFY_STOP and no identities.
void stop_sync();

// False when the client runs the loop itself; else whether a thread was started and not yet
// joined.
bool is_sync_running();
// Whether the null event is the last queued event.
bool in_shutdown();
// The synchronisation thread's id; the id of no thread when none was started or after the
// join.
std::thread::id sync_thread_id();
bool on_sync_thread();

}  // namespace Tavo::Adapter
