/*
 * Each of the five group changes writes a "called" line and then calls the engine's group function
 * of the same name with the caller's arguments, returning that status as it is. The driver holds
 * only its logger and a reference to it, so one instance can serve every session.
 */
#include "group_driver_engine.hh"

#include "group_log.hh"

namespace Tavo::Adapter {

// Off by default, and handed to the logger whenever a driver is constructed.
bool GroupDriverEngine::log_enabled = false;

GroupDriverEngine::GroupDriverEngine()
    : logger("GroupDriverEngine", log_enabled), m4gic_logger_n4me(logger) {
    TAVO_LOG_CLASS("called");
}

// Goes through log_class_line, which swallows any exception, so a log line that fails to build
// cannot end the noexcept operations below.
void GroupDriverEngine::log_called(const char* function) const noexcept {
    log_class_line(m4gic_logger_n4me, function, "called");
}

TAVO_STATUS GroupDriverEngine::adapter_group_create(TAVO_SESSION session,
                                                    Tavo_identity* group_identity,
                                                    Tavo_identity* manager,
                                                    identity_list* memberlist) noexcept {
    log_called(__func__);
    return group_create(session, group_identity, manager, memberlist, nullptr);
}

TAVO_STATUS GroupDriverEngine::adapter_group_dissolve(TAVO_SESSION session,
                                                      Tavo_identity* group_identity,
                                                      Tavo_identity* manager) noexcept {
    log_called(__func__);
    return group_dissolve(session, group_identity, manager);
}

TAVO_STATUS GroupDriverEngine::adapter_group_invite_member(TAVO_SESSION session,
                                                           Tavo_identity* group_identity,
                                                           Tavo_identity* group_member) noexcept {
    log_called(__func__);
    return group_invite_member(session, group_identity, group_member);
}

TAVO_STATUS GroupDriverEngine::adapter_group_remove_member(TAVO_SESSION session,
                                                           Tavo_identity* group_identity,
                                                           Tavo_identity* group_member) noexcept {
    log_called(__func__);
    return group_remove_member(session, group_identity, group_member);
}

TAVO_STATUS GroupDriverEngine::adapter_group_join(TAVO_SESSION session,
                                                  Tavo_identity* group_identity,
                                                  Tavo_identity* as_member) noexcept {
    log_called(__func__);
    return group_join(session, group_identity, as_member);
}

}  // namespace Tavo::Adapter
