/*
 * Exposes the replicator through C functions. adapter_group_init builds the list database driver
 * and the engine driver and wires them in as source and destination. Each other function logs a
 * "called" line and forwards to the single replicator object. Exceptions are caught here or inside
 * the noexcept drivers, so none crosses the C boundary.
 */
#include "group_manager_api.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "group_driver_dummy.hh"
#include "group_driver_engine.hh"
#include "group_driver_replicator.hh"
#include "std_utils.hh"
#include "tavo_log.hh"

namespace {

using Tavo::Adapter::GroupDriverDummy;
using Tavo::Adapter::GroupDriverEngine;
using Tavo::Adapter::GroupDriverReplicator;

// Destroyed in reverse order at exit: the drivers first, the replicator that points to them last.
GroupDriverReplicator adapter_grp_manager;
// Null until adapter_group_init builds them; the replicator keeps only raw pointers into these
// objects.
std::shared_ptr<GroupDriverDummy> grp_drv_dummy;
std::shared_ptr<GroupDriverEngine> grp_drv_engine;

// Throws on a missing directory so that adapter_group_init's catch reports it as
// TAVO_UNKNOWN_ERROR. For example, a directory of "/data" gives "/data/groups.db".
std::string groups_db_path() {
    const char* dir = per_user_directory();
    if (dir == nullptr) {
        throw std::runtime_error("adapter_group_init - the engine names no per-user directory");
    }
    return std::string(dir) + "/groups.db";
}

// Function-form "called" line; a line that cannot be built is dropped rather than thrown
// through the C interface.
void log_called(const char* function) noexcept {
    // Checked first so that nothing is allocated while logging is off.
    if (!Tavo::Adapter::TavoLog::get_enabled()) return;
    try {
        Tavo::Adapter::TavoLog::log(Tavo::Adapter::TavoLog::function_line(
            Tavo::Adapter::TavoLog::file_name_of(__FILE__), function, "called"));
    } catch (...) {
    }
}

}  // namespace

extern "C" {

TAVO_STATUS adapter_group_init(void) {
    TAVO_STATUS status = TAVO_STATUS_OK;
    try {
        // Computed on every call, so a repeat call also fails when the engine no longer names a
        // directory, even though the drivers already exist.
        const std::string db_path = groups_db_path();
        // Existing drivers are kept, so a repeat call re-points the replicator at the same
        // objects. If building the engine driver throws, the list driver stays built but unwired,
        // and the next call builds only the missing one.
        if (!grp_drv_dummy) grp_drv_dummy = std::make_shared<GroupDriverDummy>(db_path);
        if (!grp_drv_engine) grp_drv_engine = std::make_shared<GroupDriverEngine>();
        adapter_grp_manager.set_replication_source(*grp_drv_dummy);
        adapter_grp_manager.set_replication_destination(*grp_drv_engine);
    } catch (const std::exception& e) {
        // Logs the exception together with everything nested in it before mapping it to one
        // status.
        TAVO_LOG(Tavo::Utils::nested_exception_to_string(e, 0, ""));
        status = TAVO_UNKNOWN_ERROR;
    } catch (...) {
        TAVO_LOG("unknown exception");
        status = TAVO_UNKNOWN_ERROR;
    }
    return status;
}

TAVO_STATUS adapter_group_create(TAVO_SESSION session, Tavo_identity* group_identity,
                                 Tavo_identity* manager, identity_list* memberlist) {
    log_called(__func__);
    // Before a successful init the replicator has no drivers and returns TAVO_UNKNOWN_ERROR.
    return adapter_grp_manager.adapter_group_create(session, group_identity, manager, memberlist);
}

TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session, Tavo_identity* group_identity,
                                   Tavo_identity* manager) {
    log_called(__func__);
    return adapter_grp_manager.adapter_group_dissolve(session, group_identity, manager);
}

TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                        Tavo_identity* group_member) {
    log_called(__func__);
    return adapter_grp_manager.adapter_group_invite_member(session, group_identity, group_member);
}

TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                        Tavo_identity* group_member) {
    log_called(__func__);
    return adapter_grp_manager.adapter_group_remove_member(session, group_identity, group_member);
}

TAVO_STATUS adapter_group_join(TAVO_SESSION session, Tavo_identity* group_identity,
                               Tavo_identity* as_member) {
    log_called(__func__);
    return adapter_grp_manager.adapter_group_join(session, group_identity, as_member);
}

TAVO_STATUS adapter_group_query_groups(TAVO_SESSION session, identity_list** groups) {
    log_called(__func__);
    // Answered from the list database driver alone; the engine driver is never asked.
    return adapter_grp_manager.group_query_groups(session, groups);
}

TAVO_STATUS adapter_group_query_manager(TAVO_SESSION session, const Tavo_identity* group,
                                        Tavo_identity** manager) {
    log_called(__func__);
    return adapter_grp_manager.group_query_manager(session, group, manager);
}

TAVO_STATUS adapter_group_query_members(TAVO_SESSION session, const Tavo_identity* group,
                                        identity_list** members) {
    log_called(__func__);
    return adapter_grp_manager.group_query_members(session, group, members);
}

}  // extern "C"
