/*
 * Defines module functions that set up and free the calling thread's engine session holder, switch
 * debug logging, and a _log that ignores its text; freeing refuses while an engine call on this
 * thread still runs.
 */
#include "basic_api.hh"

#include <stdexcept>

#include <boost/python/def.hpp>

#include "session.hh"
#include "sync_glue.hh"
#include "tavo_log.hh"
#include "text.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

void _init_session(bool threaded)
{
    Adapter::Session& holder = Adapter::session;  // creates this thread's holder
    (void)holder;
    Adapter::Session::initialize(threaded ? Adapter::Async : Adapter::Sync, true);
}

void _free_session()
{
    // The engine call would go on with a freed session.
    if (engine_call_running())
        throw std::runtime_error(
            "_free_session: an engine call is running on this thread's session");
    // Unregistering reads the live session through session(), so it has to come before release.
    unregister_sync_callbacks(Adapter::session());
    Adapter::session.release();
}

void _log(const Utf8Text&) {}

void def_session_functions()
{
    py::def("set_debug_log_enabled", &Adapter::TavoLog::set_enabled,
            "Switch debug logging on/off");
    py::def("_log", &_log);
    py::def("_init_session", &_init_session);
    py::def("_free_session", &_free_session);
}

}  // namespace Tavo::PythonAdapter
