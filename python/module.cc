// The module's entry point PyInit__tavo: sets the module up in a fixed order. An exception out
// of any step fails the import.
#include <boost/python/docstring_options.hpp>
#include <boost/python/module.hpp>
#include <boost/python/scope.hpp>
#include <boost/python/str.hpp>

#include "basic_api.hh"
#include "blob.hh"
#include "codecs.hh"
#include "enums.hh"
#include "identity.hh"
#include "identity_api.hh"
#include "message.hh"
#include "message_api.hh"
#include "sync_glue.hh"
#include "tavo_engine.h"
#include "text.hh"

namespace {

namespace py = boost::python;

constexpr const char* kAdapterVersion = "0.3";
constexpr const char* kEngineVersion = "3.3";

py::object text_or_none(const char* text)
{
    return text ? py::object(py::str(text)) : py::object();
}

void set_module_attributes()
{
    py::scope module;
    module.attr("about") = std::string("Tavo Python adapter version ") + kAdapterVersion +
                           "\nTavo version " + kEngineVersion + "\n";
    module.attr("per_user_directory") = text_or_none(per_user_directory());
    module.attr("per_machine_directory") = text_or_none(per_machine_directory());
    module.attr("engine_version") = text_or_none(get_engine_version());
    module.attr("protocol_version") = text_or_none(get_protocol_version());
}

}  // namespace

BOOST_PYTHON_MODULE(_tavo)
{
    using namespace Tavo::PythonAdapter;

    // First of all: Boost.Python gives whatever is registered before these options a generated
    // signature docstring.
    py::docstring_options user_docstrings_only(true, false, false);
    def_callback_dispatcher();

    register_text_conversion();
    install_locales();
    set_module_attributes();
    def_session_functions();
    def_sync_driver_functions();
    def_config_functions();
    def_identity_class();
    def_blob_class();
    def_message_class();
    def_identity_functions();
    def_identity_flags_enum();
    def_key_functions();
    def_rating_enums();
    def_message_functions();
    def_trustwords();
    def_sync_handshake_signal_enum();
    def_sync_functions();
    register_codecs();
}
