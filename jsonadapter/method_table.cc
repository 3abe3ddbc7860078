// INTERIM method table: only the methods that the program's own tests need, until the full table
// of the server's API replaces the contents of this file (rows in table order).
#include "method_table.hh"

#include <sstream>
#include <string>

#include "json_adapter.hh"
#include "param_wrappers.hh"
#include "server_version.hh"

namespace {

using AdapterArg = In<JsonAdapter*, ParamFlag::NoInput>;

std::string version_as_a_string()
{
    std::ostringstream out;
    out << server_version();
    return out.str();
}

} // namespace

const FunctionMap& method_table()
{
    // Never destroyed: detached connection threads may still call methods while the process
    // exits.
    static const FunctionMap* const functions = new FunctionMap{
        {"Tavo Engine Core API", new Separator},
        {"get_languagelist", new Func<TAVO_STATUS, In_Tavo_Session, Out<char*>>(&get_languagelist)},
        {"config_passive_mode", new Func<void, In_Tavo_Session, In<bool>>(&config_passive_mode)},

        {"Identity Management API", new Separator},
        {"key_reset_all_own_keys", new Func<TAVO_STATUS, In_Tavo_Session>(&key_reset_all_own_keys)},
        {"myself", new Func<TAVO_STATUS, In_Tavo_Session, InOut<Tavo_identity*>>(&myself)},

        {"Event Listener & Results", new Separator},
        {"pollForEvents", new Func<js::Array, AdapterArg, In<std::string>, In<unsigned>>(
                              &JsonAdapter::pollForEvents2)},
        {"create_session", new Func<std::string>(&JsonAdapter::create_session)},
        {"close_session", new Func<void, AdapterArg, In<std::string>>(&JsonAdapter::close_session)},

        {"Other", new Separator},
        {"serverVersion", new Func<ServerVersion>(&server_version)},
        {"version", new Func<std::string>(&version_as_a_string)},
        {"testMessageToSend", new Func<TAVO_STATUS, In<message*>>(&JsonAdapter::testMessageToSend)},
        {"shutdown", new Func<void, AdapterArg>(&JsonAdapter::shutdown_now)},
    };
    return *functions;
}

namespace {
// Built during static initialisation, before main.
[[maybe_unused]] const FunctionMap& built_before_main = method_table();
} // namespace
