// Module functions that set up and free the calling thread's engine session and switch the
// adapter library's log.
#pragma once

#include "text.hh"

namespace Tavo::PythonAdapter {

// Sets the adapter library up for the process on its first call (synchronisation events queued
// when `threaded`, else processed at once; the adapter manages the synchronisation thread);
// later calls change nothing. Needed once before any function that uses an engine session.
void _init_session(bool threaded);
// Unregisters the synchronisation callbacks of the calling thread's session and releases it.
// From a callback of an engine call (message_to_send or notify_handshake), which still runs on
// that session, it refuses with std::runtime_error (Python RuntimeError) and changes nothing.
void _free_session();
// Accepts a text and does nothing with it.
void _log(const Utf8Text& text);

// Registers set_debug_log_enabled, _log, _init_session and _free_session in the current scope.
void def_session_functions();

}  // namespace Tavo::PythonAdapter
