// The local group driver: groups kept in the list database, one list per group (list address
// = group address, moderator = manager address, members = member addresses). Only addresses
// are stored; the queries let the engine complete the identities they hand out.
//
// Updates make no engine call. Failures of the list database become statuses:
// TAVO_ILLEGAL_VALUE for a missing address, TAVO_GROUP_EXISTS, TAVO_GROUP_NOT_FOUND,
// TAVO_CANNOT_DISABLE_GROUP for a wrong manager, TAVO_OUT_OF_MEMORY when a query's result
// cannot be built, TAVO_UNKNOWN_ERROR for anything else. Out-pointers are written only on
// TAVO_STATUS_OK. Inviting a member twice and removing a non-member are successes.
//
// Thread-safety: every operation may be called from many threads at once.
#ifndef TAVO_ADAPTER_GROUP_DRIVER_DUMMY_HH
#define TAVO_ADAPTER_GROUP_DRIVER_DUMMY_HH

#include <mutex>
#include <string>

#include "group_driver.hh"
#include "list_manager.hh"
#include "tavo_log.hh"

namespace Tavo::Adapter {

class GroupDriverDummy final : public GroupManagerInterface, public GroupMembershipTest {
public:
    static bool log_enabled;

    TavoLog::TavoLogger logger;

    // The database file at `db_path` is opened by the first operation.
    explicit GroupDriverDummy(const std::string& db_path);
    GroupDriverDummy(const GroupDriverDummy&) = delete;
    GroupDriverDummy& operator=(const GroupDriverDummy&) = delete;
    ~GroupDriverDummy() = default;

    // Stores the group and then invites each member through this object's own
    // adapter_group_invite_member; the first refused member ends the creation, and what was
    // stored before stays.
    TAVO_STATUS adapter_group_create(TAVO_SESSION session, Tavo_identity* group_identity,
                                     Tavo_identity* manager,
                                     identity_list* memberlist) noexcept override;
    TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session, Tavo_identity* group_identity,
                                       Tavo_identity* manager) noexcept override;
    TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    // Stores nothing; always TAVO_STATUS_OK.
    TAVO_STATUS adapter_group_join(TAVO_SESSION session, Tavo_identity* group_identity,
                                   Tavo_identity* as_member) noexcept override;

    TAVO_STATUS group_query_groups(TAVO_SESSION session, identity_list** groups) noexcept override;
    TAVO_STATUS group_query_manager(TAVO_SESSION session, const Tavo_identity* group,
                                    Tavo_identity** manager) noexcept override;
    TAVO_STATUS group_query_members(TAVO_SESSION session, const Tavo_identity* group,
                                    identity_list** members) noexcept override;

    TAVO_STATUS group_has_member(const Tavo_identity* group_identity,
                                 const Tavo_identity* group_member,
                                 bool* is_member) noexcept override;

private:
    // Statuses for the list database's state exceptions; any other failure gives
    // TAVO_UNKNOWN_ERROR.
    struct StoreOutcomes {
        TAVO_STATUS already_exists = TAVO_UNKNOWN_ERROR;
        TAVO_STATUS list_missing = TAVO_UNKNOWN_ERROR;
        TAVO_STATUS member_missing = TAVO_UNKNOWN_ERROR;
    };
    // Runs one list database call; TAVO_STATUS_OK when it returns, else the status of what it
    // threw, which is logged under `function`.
    template <class Call>
    TAVO_STATUS call_store(const char* function, Call&& call, StoreOutcomes outcomes) noexcept;

    // Guards the test-then-act steps that span several list database calls (dissolve's
    // manager check, create's invitations). Recursive: create invites through the public
    // operation.
    std::recursive_mutex mtx;
    ListManagerDummy lmd;
    TavoLog::TavoLogger& m4gic_logger_n4me;
};

}  // namespace Tavo::Adapter

#endif  // TAVO_ADAPTER_GROUP_DRIVER_DUMMY_HH
