/*
 * Drives every group change through two drivers in turn under one mutex. The source goes first,
 * and the destination is called only if the source succeeded. When the destination refuses a
 * create, an invitation or a removal, the opposite call goes to the source. Both membership
 * changes share replicate_membership, which asks the source's optional membership test beforehand
 * whether an undo would be needed. Queries read the source without the mutex, and every operation
 * first checks that both drivers were set.
 */
#include "group_driver_replicator.hh"

#include "group_log.hh"

namespace Tavo::Adapter {

bool GroupDriverReplicator::log_enabled = false;

GroupDriverReplicator::GroupDriverReplicator()
    : logger("GroupDriverReplicator", log_enabled), m4gic_logger_n4me(logger) {
    TAVO_LOG_CLASS("called");
}

GroupDriverReplicator::~GroupDriverReplicator() = default;

void GroupDriverReplicator::set_replication_source(GroupManagerInterface& src) {
    TAVO_LOG_CLASS("called");
    repl_src = &src;
    // Null when the source does not implement GroupMembershipTest; replicate_membership then
    // assumes that every invitation or removal changed the source.
    repl_src_membership = dynamic_cast<GroupMembershipTest*>(&src);
}

void GroupDriverReplicator::set_replication_destination(GroupUpdateInterface& dst) {
    TAVO_LOG_CLASS("called");
    repl_dst = &dst;
}

// Checks both pointers rather than stopping at the first, so one call logs every missing driver.
bool GroupDriverReplicator::has_repl_src_and_dst() noexcept {
    bool result = true;
    if (repl_src == nullptr) {
        result = false;
        log_class_line(m4gic_logger_n4me, __func__, "Abort: no replication source (listmanager)");
    }
    if (repl_dst == nullptr) {
        result = false;
        log_class_line(m4gic_logger_n4me, __func__,
                       "Abort: no replication destination (TavoEngine)");
    }
    return result;
}

TAVO_STATUS GroupDriverReplicator::adapter_group_create(TAVO_SESSION session,
                                                        Tavo_identity* group_identity,
                                                        Tavo_identity* manager,
                                                        identity_list* memberlist) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // The check runs outside change_mtx and the setters take no lock, which is why the drivers
    // must be set before operations start.
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;

    // Held through the source call, the destination call and any undoing, so no other change can
    // see the source holding a group the destination refused.
    std::lock_guard lock(change_mtx);
    const TAVO_STATUS src_status =
        repl_src->adapter_group_create(session, group_identity, manager, memberlist);
    if (src_status != TAVO_STATUS_OK) return src_status;
    const TAVO_STATUS dst_status =
        repl_dst->adapter_group_create(session, group_identity, manager, memberlist);
    if (dst_status == TAVO_STATUS_OK) return TAVO_STATUS_OK;
    // The source refuses an existing group, so the group it took is new: dissolving it is safe.
    if (repl_src->adapter_group_dissolve(session, group_identity, manager) == TAVO_STATUS_OK) {
        // The caller gets the destination's refusal, with the group dissolved from the source
        // again.
        return dst_status;
    }
    // Both the destination and the undoing failed, so the group stays in the source only and the
    // caller gets -9999 instead of an engine status.
    return static_cast<TAVO_STATUS>(kRollbackFailed);
}

TAVO_STATUS GroupDriverReplicator::adapter_group_dissolve(TAVO_SESSION session,
                                                          Tavo_identity* group_identity,
                                                          Tavo_identity* manager) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;

    std::lock_guard lock(change_mtx);
    const TAVO_STATUS src_status = repl_src->adapter_group_dissolve(session, group_identity, manager);
    if (src_status != TAVO_STATUS_OK) return src_status;
    // No undoing: the group stays dissolved in the source.
    return repl_dst->adapter_group_dissolve(session, group_identity, manager);
}

TAVO_STATUS GroupDriverReplicator::adapter_group_invite_member(TAVO_SESSION session,
                                                               Tavo_identity* group_identity,
                                                               Tavo_identity* group_member) noexcept {
    return replicate_membership(__func__, true, session, group_identity, group_member);
}

TAVO_STATUS GroupDriverReplicator::adapter_group_remove_member(TAVO_SESSION session,
                                                               Tavo_identity* group_identity,
                                                               Tavo_identity* group_member) noexcept {
    return replicate_membership(__func__, false, session, group_identity, group_member);
}

TAVO_STATUS GroupDriverReplicator::replicate_membership(const char* function, bool inviting,
                                                        TAVO_SESSION session,
                                                        Tavo_identity* group_identity,
                                                        Tavo_identity* group_member) noexcept {
    log_class_line(m4gic_logger_n4me, function, "called");
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;

    std::lock_guard lock(change_mtx);
    // The source treats inviting a member and removing a non-member as success; undoing such a
    // no-op would lose a membership (or invent one). A source that cannot tell is assumed to
    // have changed.
    bool was_member = !inviting;
    if (repl_src_membership != nullptr) {
        const TAVO_STATUS test_status =
            repl_src_membership->group_has_member(group_identity, group_member, &was_member);
        // A failed membership test ends the call before either driver is touched, returning the
        // test's status.
        if (test_status != TAVO_STATUS_OK) return test_status;
    }

    // Runs one invitation or removal on either driver; the undo step calls it with the flag
    // flipped.
    const auto apply = [&](GroupUpdateInterface& driver, bool invite) {
        return invite ? driver.adapter_group_invite_member(session, group_identity, group_member)
                      : driver.adapter_group_remove_member(session, group_identity, group_member);
    };
    const TAVO_STATUS src_status = apply(*repl_src, inviting);
    // A source refusal is returned without contacting the destination, so nothing needs undoing.
    if (src_status != TAVO_STATUS_OK) return src_status;
    const TAVO_STATUS dst_status = apply(*repl_dst, inviting);
    if (dst_status == TAVO_STATUS_OK) return TAVO_STATUS_OK;

    // Inviting someone who is already a member gives was_member true, so source_changed is false
    // and only the destination's status comes back. Inviting a newcomer gives true, and that
    // invitation is undone by a removal. Without a test, was_member starts as !inviting, which
    // makes source_changed true in both directions.
    const bool source_changed = inviting ? !was_member : was_member;
    if (!source_changed) return dst_status;
    if (apply(*repl_src, !inviting) == TAVO_STATUS_OK) return dst_status;
    // The destination refused and the opposite call on the source failed too, so the two drivers
    // now disagree on this membership.
    return static_cast<TAVO_STATUS>(kRollbackFailed);
}

TAVO_STATUS GroupDriverReplicator::adapter_group_join(TAVO_SESSION session,
                                                      Tavo_identity* group_identity,
                                                      Tavo_identity* as_member) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;

    std::lock_guard lock(change_mtx);
    // Passed on like the other changes but never undone, so a destination refusal is returned with
    // the source as the join left it.
    const TAVO_STATUS src_status = repl_src->adapter_group_join(session, group_identity, as_member);
    if (src_status != TAVO_STATUS_OK) return src_status;
    return repl_dst->adapter_group_join(session, group_identity, as_member);
}

TAVO_STATUS GroupDriverReplicator::group_query_groups(TAVO_SESSION session,
                                                      identity_list** groups) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // Both drivers are still required even though only the source is read, so queries fail in the
    // same state as changes.
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;
    // This runs without change_mtx, so a query may run during a change and its undoing and see the
    // source in between.
    return repl_src->group_query_groups(session, groups);
}

TAVO_STATUS GroupDriverReplicator::group_query_manager(TAVO_SESSION session,
                                                       const Tavo_identity* group,
                                                       Tavo_identity** manager) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;
    return repl_src->group_query_manager(session, group, manager);
}

TAVO_STATUS GroupDriverReplicator::group_query_members(TAVO_SESSION session,
                                                       const Tavo_identity* group,
                                                       identity_list** members) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_repl_src_and_dst()) return TAVO_UNKNOWN_ERROR;
    return repl_src->group_query_members(session, group, members);
}

}  // namespace Tavo::Adapter
