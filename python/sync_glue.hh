// Synchronisation and callback glue: the engine's callbacks reach the Python package Tavo
// through the adapter library's callback dispatcher, and the package drives the protocol with
// the functions whose names begin with an underscore.
//
// Expected use by the package: _init_callbackdispatcher() once; _init_session(threaded) on each
// thread that calls the engine; in threaded mode a thread of its own loops on
// _do_protocol_step_from_queue() until it returns False (after _inject_sync_shutdown()).
//
// The module never takes or releases the interpreter lock: the callbacks run on the thread that
// drives the engine, which holds it.
#pragma once

#include <boost/python/object.hpp>

#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

// Registers _messageToSend and _notifyHandshake with the adapter's dispatcher (a second call
// registers them a second time).
void _init_callbackdispatcher();

// Engine callbacks (through the dispatcher). Each imports the package Tavo anew and calls its
// message_to_send(Message or None) or notify_handshake(Identity, Identity, signal); what they
// get is theirs. Whatever these raise is reported through sys.unraisablehook and cleared, so
// the engine call during which they ran goes on; they always return TAVO_STATUS_OK.
TAVO_STATUS _messageToSend(message* msg) noexcept;
TAVO_STATUS _notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                             sync_handshake_signal signal) noexcept;

// Whether a callback runs on this thread from within an engine call, which still uses the
// thread's engine session.
bool engine_call_running();

// Runs the next queued synchronisation event, or a time-out event when none is queued (it never
// waits). False when the next event is the shutdown marker.
bool _do_protocol_step_from_queue();
// Tell every registered target that synchronisation started or stopped (no identities).
void _notifyHandshake_sync_start();
void _notifyHandshake_sync_stop();

// Statuses ignored.
void debug_color(int color);
void leave_device_group();
void disable_all_sync_channels();
// `identities`: None or an empty sequence for all, else Identity objects whose records are
// copied for the call.
void deliverHandshakeResult(int result, const boost::python::object& identities);

// Each registers its functions in the current scope, in the module's order.
void def_callback_dispatcher();     // _init_callbackdispatcher
void def_sync_driver_functions();   // _do_protocol_step_from_queue ... _notifyHandshake_sync_stop
void def_sync_functions();          // deliver_handshake_result ... disable_all_sync_channels

}  // namespace Tavo::PythonAdapter
