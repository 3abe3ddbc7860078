#include "sync_glue.hh"

#include <Python.h>

#include <boost/python/args.hpp>
#include <boost/python/def.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/import.hpp>

#include "callback_dispatcher.hh"
#include "callback_guard.hh"
#include "engine_handles.hh"
#include "fields.hh"
#include "identity.hh"
#include "message.hh"
#include "session.hh"
#include "status.hh"
#include "sync.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

// Sends whatever the current C++ exception (a Python error included) is to sys.unraisablehook,
// naming `where`, and clears it. The callbacks' reporter: runs inside the guard's handler.
void report_unraisable(const char* where, TAVO_STATUS, const char*) noexcept
{
    try {
        py::handle_exception();  // the Python error for the exception; a Python error stays
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unidentifiable C++ exception");
    }
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* context = PyUnicode_FromString(where);
    if (!context)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

// Callbacks running on this thread from within an engine call, which goes on with the thread's
// session after they return; and whether the module itself is sending a notification on this
// thread (no engine call then).
thread_local int callbacks_in_engine_calls = 0;
thread_local bool notifying_directly = false;

// Marks a callback for as long as it runs. Engine calls made from within a callback that the
// module's own notification raised count again.
class CallbackScope {
public:
    CallbackScope() : _in_engine_call(!notifying_directly), _notifying_directly(notifying_directly)
    {
        notifying_directly = false;
        if (_in_engine_call)
            ++callbacks_in_engine_calls;
    }
    ~CallbackScope()
    {
        if (_in_engine_call)
            --callbacks_in_engine_calls;
        notifying_directly = _notifying_directly;
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const bool _in_engine_call;
    const bool _notifying_directly;
};

// The module's own handshake notification, without identities, to every listener.
void notify_directly(sync_handshake_signal signal)
{
    notifying_directly = true;
    CallbackDispatcher::notifyHandshake(nullptr, nullptr, signal);  // lets nothing out
    notifying_directly = false;
}

// The package's callback `name`, imported anew on every call so that it may be reloaded.
py::object package_function(const char* name)
{
    return py::import("Tavo").attr(name);
}

}  // namespace

void _init_callbackdispatcher()
{
    callback_dispatcher.add(_messageToSend, _notifyHandshake, nullptr, nullptr);
}

bool engine_call_running()
{
    return callbacks_in_engine_calls > 0;
}

TAVO_STATUS _messageToSend(message* msg) noexcept
{
    MessagePtr owned(msg);  // the dispatcher's copy is ours
    const CallbackScope scope;
    guard_callback(
        "Tavo.message_to_send",
        [&] {
            const py::object message_to_send = package_function("message_to_send");
            // The passphrase requests of the dispatcher come without a message.
            const py::object argument =
                owned ? py::object(Message(std::move(owned))) : py::object();
            message_to_send(argument);
            return TAVO_STATUS_OK;
        },
        report_unraisable);
    return TAVO_STATUS_OK;  // the engine call goes on whatever the package raised
}

TAVO_STATUS _notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                             sync_handshake_signal signal) noexcept
{
    IdentityPtr own_me(me);  // the dispatcher's copies are ours; either may be null
    IdentityPtr own_partner(partner);
    const CallbackScope scope;
    guard_callback(
        "Tavo.notify_handshake",
        [&] {
            const py::object notify_handshake = package_function("notify_handshake");
            const Identity me_identity(own_me.release());
            const Identity partner_identity(own_partner.release());
            notify_handshake(me_identity, partner_identity, signal);
            return TAVO_STATUS_OK;
        },
        report_unraisable);
    return TAVO_STATUS_OK;  // the engine call goes on whatever the package raised
}

bool _do_protocol_step_from_queue()
{
    // The session first, so that an event is never taken and then dropped.
    const TAVO_SESSION session = Adapter::session();
    SYNC_EVENT event = Adapter::_cb_retrieve_next_sync_event_dequeue_next_sync_event(nullptr, 0);
    if (!event)
        return false;
    do_sync_protocol_step(session, event);  // takes the event
    return true;
}

void _notifyHandshake_sync_start()
{
    notify_directly(SYNC_NOTIFY_START);
}

void _notifyHandshake_sync_stop()
{
    notify_directly(SYNC_NOTIFY_STOP);
}

void debug_color(int color)
{
    set_debug_color(Adapter::session(), color);
}

void leave_device_group()
{
    ::leave_device_group(Adapter::session());
}

void disable_all_sync_channels()
{
    ::disable_all_sync_channels(Adapter::session());
}

void deliverHandshakeResult(int result, const py::object& identities)
{
    IdentityListPtr list;  // none: the result is for all identities
    if (!identities.is_none() && py::len(identities) > 0)
        list = to_identitylist(identities);
    const TAVO_STATUS status = ::deliverHandshakeResult(
        Adapter::session(), static_cast<sync_handshake_result>(result), list.get());
    list.reset();
    _throw_status(status);
}

void def_callback_dispatcher()
{
    py::def("_init_callbackdispatcher", &_init_callbackdispatcher);
}

void def_sync_driver_functions()
{
    py::def("_do_protocol_step_from_queue", &_do_protocol_step_from_queue);
    py::def("_inject_sync_shutdown", &Adapter::inject_sync_shutdown);
    py::def("_notifyHandshake_sync_start", &_notifyHandshake_sync_start);
    py::def("_notifyHandshake_sync_stop", &_notifyHandshake_sync_stop);
}

void def_sync_functions()
{
    // result named too: Boost.Python crashes on a keyword call that leaves out an unnamed
    // argument.
    py::def("deliver_handshake_result", &deliverHandshakeResult,
            (py::arg("result"), py::arg("identities") = py::object()),
            "deliverHandshakeResult(self, result, identities=None)\n"
            "\n"
            "   result          -1: cancel, 0: accepted, 1: rejected\n"
            "   identities      list of identities to share or None for all\n"
            "\n"
            "call to deliver the handshake result of the handshake dialog");
    py::def("debug_color", &debug_color, "for debug builds set ANSI color value");
    py::def("leave_device_group", &leave_device_group,
            "leave_device_group()\n"
            "\n"
            "call this for a grouped device, which should leave\n");
    py::def("disable_all_sync_channels", &disable_all_sync_channels,
            "disable_all_sync_channels()\n"
            "\n"
            "Disable sync for all identities\n");
}

}  // namespace Tavo::PythonAdapter
