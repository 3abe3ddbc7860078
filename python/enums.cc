/*
 * Exposes engine enumerations to Python as Boost.Python enums: identity flags, the message rating
 * with its colour, and sync handshake signals. Each member is bound to its engine constant, so
 * Python sees the engine's numbers, and a constant left out of these lists has no named member.
 */
#include "enums.hh"

#include <boost/python/enum.hpp>

#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

void def_identity_flags_enum()
{
    // Only three engine flags are exposed, under their full engine names.
    py::enum_<identity_flags>("identity_flags")
        .value("TAVO_idf_not_for_sync", TAVO_idf_not_for_sync)
        .value("TAVO_idf_list", TAVO_idf_list)
        .value("TAVO_idf_devicegroup", TAVO_idf_devicegroup);
}

void def_rating_enums()
{
    // Member names drop the TAVO_rating_ prefix, and the undefined value gets a leading
    // underscore.
    py::enum_<TAVO_rating>("rating")
        .value("_undefined", TAVO_rating_undefined)
        .value("cannot_decrypt", TAVO_rating_cannot_decrypt)
        .value("have_no_key", TAVO_rating_have_no_key)
        .value("unencrypted", TAVO_rating_unencrypted)
        .value("unreliable", TAVO_rating_unreliable)
        .value("reliable", TAVO_rating_reliable)
        .value("trusted", TAVO_rating_trusted)
        .value("trusted_and_anonymized", TAVO_rating_trusted_and_anonymized)
        .value("fully_anonymous", TAVO_rating_fully_anonymous)
        .value("mistrust", TAVO_rating_mistrust)
        .value("b0rken", TAVO_rating_b0rken)
        .value("under_attack", TAVO_rating_under_attack);

    // The Python name is "colorvalue", not the engine's type name.
    py::enum_<TAVO_color>("colorvalue")
        .value("no_color", TAVO_color_no_color)
        .value("yellow", TAVO_color_yellow)
        .value("green", TAVO_color_green)
        .value("red", TAVO_color_red);
}

// Member names keep the engine's SYNC_NOTIFY_ prefix, unlike the rating members.
void def_sync_handshake_signal_enum()
{
    // The adapter's own start and stop signals (126, 127) have no member.
    py::enum_<sync_handshake_signal>("sync_handshake_signal")
        .value("SYNC_NOTIFY_UNDEFINED", SYNC_NOTIFY_UNDEFINED)
        .value("SYNC_NOTIFY_INIT_ADD_OUR_DEVICE", SYNC_NOTIFY_INIT_ADD_OUR_DEVICE)
        .value("SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE", SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE)
        .value("SYNC_NOTIFY_INIT_FORM_GROUP", SYNC_NOTIFY_INIT_FORM_GROUP)
        .value("SYNC_NOTIFY_TIMEOUT", SYNC_NOTIFY_TIMEOUT)
        .value("SYNC_NOTIFY_ACCEPTED_DEVICE_ADDED", SYNC_NOTIFY_ACCEPTED_DEVICE_ADDED)
        .value("SYNC_NOTIFY_ACCEPTED_GROUP_CREATED", SYNC_NOTIFY_ACCEPTED_GROUP_CREATED)
        .value("SYNC_NOTIFY_ACCEPTED_DEVICE_ACCEPTED", SYNC_NOTIFY_ACCEPTED_DEVICE_ACCEPTED)
        .value("SYNC_NOTIFY_SOLE", SYNC_NOTIFY_SOLE)
        .value("SYNC_NOTIFY_IN_GROUP", SYNC_NOTIFY_IN_GROUP);
}

}  // namespace Tavo::PythonAdapter
