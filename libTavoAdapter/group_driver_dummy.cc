/*
 * Keeps groups as lists in `lmd`: the group address names a list, the manager is its moderator and
 * the members are its entries. It serves both group interfaces and the membership test from that
 * store. Each operation first checks the addresses it needs, then runs every store call through
 * call_store, which logs any exception through m4gic_logger_n4me and turns it into a status chosen
 * for that call. Queries turn the stored addresses into new identities that the engine completes,
 * and hand them over only once the whole result is built.
 */
#include "group_driver_dummy.hh"

#include <new>
#include <vector>

#include "engine_handles.hh"
#include "group_log.hh"
#include "std_utils.hh"
#include "record_dump.hh"

namespace Tavo::Adapter {

// The constructor passes this to `logger`, so it must be set before a driver is built to affect
// that driver's logging.
bool GroupDriverDummy::log_enabled = false;

namespace {

// Checked before any lock or store call, so an identity without a usable address ends the
// operation with TAVO_ILLEGAL_VALUE and changes nothing.
bool has_address(const Tavo_identity* ident) {
    return ident != nullptr && !Utils::is_c_str_empty(ident->address);
}

// A new identity for `address`, completed by the engine (whose status does not matter: the
// address is what the group holds). Null when the engine is out of memory.
IdentityPtr completed_identity(TAVO_SESSION session, const std::string& address) {
    // When new_identity fails, the null handle is returned as it is, and callers turn it into
    // TAVO_OUT_OF_MEMORY.
    IdentityPtr ident(new_identity(address.c_str(), nullptr, nullptr, nullptr));
    if (ident) update_identity(session, ident.get());
    return ident;
}

// A new list of completed identities, in the order given; an empty `addresses` gives a list
// that holds no identity. Null when the engine is out of memory, with nothing left behind.
IdentityListPtr completed_identity_list(TAVO_SESSION session,
                                        const std::vector<std::string>& addresses) {
    // `list` owns the head from the start, so each early return below frees it together with every
    // identity already appended.
    IdentityListPtr list(new_identity_list(nullptr));
    if (!list) return nullptr;
    identity_list* tail = list.get();
    for (const std::string& address : addresses) {
        IdentityPtr ident = completed_identity(session, address);
        if (!ident) return nullptr;
        // Appending to the tail keeps the build linear; a refused node leaves the identity ours.
        tail = identity_list_add(tail, ident.get());
        if (tail == nullptr) return nullptr;
        // Released only after the list took it, so each identity has exactly one owner at every
        // step.
        ident.release();
    }
    // For addresses {"a", "b"} the list holds the completed identity of a, then that of b.
    return list;
}

}  // namespace

// `logger` is built from log_enabled as it is now; m4gic_logger_n4me is initialised from `logger`,
// so `logger` must be declared before it.
GroupDriverDummy::GroupDriverDummy(const std::string& db_path)
    : logger("GroupDriverDummy", log_enabled), lmd(db_path), m4gic_logger_n4me(logger) {
    TAVO_LOG_CLASS("called");
}

// Success gives TAVO_STATUS_OK; each of the three store exceptions gives the status the caller
// chose in `outcomes`, or the StoreOutcomes default for a field it left out; anything else gives
// TAVO_UNKNOWN_ERROR. Every exception is logged, even one that is mapped to success. The store's
// own exceptions are caught before std::exception, so that each gets its chosen status.
template <class Call>
TAVO_STATUS GroupDriverDummy::call_store(const char* function, Call&& call,
                                         StoreOutcomes outcomes) noexcept {
    try {
        call();
        return TAVO_STATUS_OK;
    } catch (const AlreadyExistsException& e) {
        log_class_exception(m4gic_logger_n4me, function, e);
        return outcomes.already_exists;
    } catch (const ListDoesNotExistException& e) {
        log_class_exception(m4gic_logger_n4me, function, e);
        return outcomes.list_missing;
    } catch (const MemberDoesNotExistException& e) {
        log_class_exception(m4gic_logger_n4me, function, e);
        return outcomes.member_missing;
    } catch (const std::exception& e) {
        log_class_exception(m4gic_logger_n4me, function, e);
        return TAVO_UNKNOWN_ERROR;
    } catch (...) {
        log_class_line(m4gic_logger_n4me, function, "unknown exception");
        return TAVO_UNKNOWN_ERROR;
    }
}

TAVO_STATUS GroupDriverDummy::adapter_group_create(TAVO_SESSION session,
                                                   Tavo_identity* group_identity,
                                                   Tavo_identity* manager,
                                                   identity_list* memberlist) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // The member list is not checked here: each member goes through adapter_group_invite_member,
    // which checks its address.
    if (!has_address(group_identity) || !has_address(manager)) return TAVO_ILLEGAL_VALUE;

    std::lock_guard lock(mtx);
    // An existing list gives TAVO_GROUP_EXISTS and stops before any invitation.
    TAVO_STATUS status = call_store(
        __func__, [&] { lmd.list_add(group_identity->address, manager->address); },
        {.already_exists = TAVO_GROUP_EXISTS});
    if (status != TAVO_STATUS_OK) return status;

    std::vector<Tavo_identity*> members;
    // The function is noexcept, so a failed allocation must become a status here; the list created
    // above stays in the store.
    try {
        if (memberlist != nullptr) members = Utils::to_cxx(*memberlist);
    } catch (const std::bad_alloc&) {
        return TAVO_OUT_OF_MEMORY;
    }
    // Members are invited in list order, and the first failure is returned. The group and the
    // members invited before it stay. A member already present counts as success, so a duplicate
    // in memberlist does not fail.
    for (Tavo_identity* member : members) {
        status = adapter_group_invite_member(session, group_identity, member);
        if (status != TAVO_STATUS_OK) return status;
    }
    return TAVO_STATUS_OK;
}

TAVO_STATUS GroupDriverDummy::adapter_group_dissolve(TAVO_SESSION /*session*/,
                                                     Tavo_identity* group_identity,
                                                     Tavo_identity* manager) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_address(group_identity) || !has_address(manager)) return TAVO_ILLEGAL_VALUE;

    std::lock_guard lock(mtx);  // the manager checked is the manager of the list deleted
    std::string stored_manager;
    TAVO_STATUS status = call_store(
        __func__, [&] { stored_manager = lmd.moderator(group_identity->address); },
        {.list_missing = TAVO_GROUP_NOT_FOUND});
    if (status != TAVO_STATUS_OK) return status;
    // Only the stored moderator may dissolve: manager b for a group stored with moderator a gives
    // TAVO_CANNOT_DISABLE_GROUP and deletes nothing.
    if (stored_manager != manager->address) return TAVO_CANNOT_DISABLE_GROUP;
    return call_store(
        __func__, [&] { lmd.list_delete(group_identity->address); },
        {.list_missing = TAVO_GROUP_NOT_FOUND});
}

TAVO_STATUS GroupDriverDummy::adapter_group_invite_member(TAVO_SESSION /*session*/,
                                                          Tavo_identity* group_identity,
                                                          Tavo_identity* group_member) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_address(group_identity) || !has_address(group_member)) return TAVO_ILLEGAL_VALUE;

    std::lock_guard lock(mtx);
    // Inviting an existing member returns TAVO_STATUS_OK, so an invitation can be repeated; a
    // missing group gives TAVO_GROUP_NOT_FOUND.
    return call_store(
        __func__, [&] { lmd.member_add(group_identity->address, group_member->address); },
        {.already_exists = TAVO_STATUS_OK, .list_missing = TAVO_GROUP_NOT_FOUND});
}

TAVO_STATUS GroupDriverDummy::adapter_group_remove_member(TAVO_SESSION /*session*/,
                                                          Tavo_identity* group_identity,
                                                          Tavo_identity* group_member) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_address(group_identity) || !has_address(group_member)) return TAVO_ILLEGAL_VALUE;

    std::lock_guard lock(mtx);
    // Removing an address that is no member succeeds as well, so a removal can be repeated.
    return call_store(
        __func__, [&] { lmd.member_remove(group_identity->address, group_member->address); },
        {.list_missing = TAVO_GROUP_NOT_FOUND, .member_missing = TAVO_STATUS_OK});
}

TAVO_STATUS GroupDriverDummy::adapter_group_join(TAVO_SESSION /*session*/,
                                                 Tavo_identity* /*group_identity*/,
                                                 Tavo_identity* /*as_member*/) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // Does nothing and reports success; no group or member is checked.
    return TAVO_STATUS_OK;
}

TAVO_STATUS GroupDriverDummy::group_query_groups(TAVO_SESSION session,
                                                 identity_list** groups) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // The session is checked up front because completed_identity_list hands it to update_identity.
    if (session == nullptr) return TAVO_ILLEGAL_VALUE;

    std::vector<std::string> addresses;
    // No outcome is chosen, so every store exception gets the StoreOutcomes default or
    // TAVO_UNKNOWN_ERROR.
    const TAVO_STATUS status = call_store(__func__, [&] { addresses = lmd.lists(); }, {});
    if (status != TAVO_STATUS_OK) return status;
    IdentityListPtr result = completed_identity_list(session, addresses);
    if (!result) return TAVO_OUT_OF_MEMORY;
    *groups = result.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS GroupDriverDummy::group_query_manager(TAVO_SESSION session, const Tavo_identity* group,
                                                  Tavo_identity** manager) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // An empty address is a question the list database answers (no such group).
    if (session == nullptr || group == nullptr || group->address == nullptr) {
        return TAVO_ILLEGAL_VALUE;
    }

    std::string address;
    const TAVO_STATUS status = call_store(
        __func__, [&] { address = lmd.moderator(group->address); },
        {.list_missing = TAVO_GROUP_NOT_FOUND});
    if (status != TAVO_STATUS_OK) return status;
    // The manager identity is built from the stored moderator address alone, completed by the
    // engine.
    IdentityPtr result = completed_identity(session, address);
    if (!result) return TAVO_OUT_OF_MEMORY;
    *manager = result.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS GroupDriverDummy::group_query_members(TAVO_SESSION session, const Tavo_identity* group,
                                                  identity_list** members) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    // Unlike group_query_manager, an empty group address is rejected here before the store is
    // asked.
    if (session == nullptr || !has_address(group)) return TAVO_ILLEGAL_VALUE;

    std::vector<std::string> addresses;
    const TAVO_STATUS status = call_store(
        __func__, [&] { addresses = lmd.members(group->address); },
        {.list_missing = TAVO_GROUP_NOT_FOUND});
    if (status != TAVO_STATUS_OK) return status;
    IdentityListPtr result = completed_identity_list(session, addresses);
    if (!result) return TAVO_OUT_OF_MEMORY;
    *members = result.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS GroupDriverDummy::group_has_member(const Tavo_identity* group_identity,
                                               const Tavo_identity* group_member,
                                               bool* is_member) noexcept {
    log_class_line(m4gic_logger_n4me, __func__, "called");
    if (!has_address(group_identity) || !has_address(group_member) || is_member == nullptr) {
        return TAVO_ILLEGAL_VALUE;
    }

    bool found = false;
    const TAVO_STATUS status = call_store(
        __func__, [&] { found = lmd.member_exists(group_identity->address, group_member->address); },
        {});
    // Written only when the store call succeeded; on failure *is_member keeps its previous value.
    if (status == TAVO_STATUS_OK) *is_member = found;
    return status;
}

}  // namespace Tavo::Adapter
