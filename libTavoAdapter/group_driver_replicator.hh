// The group driver behind the group-manager functions: applies every change first to a
// replication source (a driver that can also answer questions) and then to a replication
// destination, and answers every question from the source alone.
//
// When the destination refuses a create, an invitation or a removal that the source carried
// out, the change is undone in the source with the opposite operation: the destination's status
// is returned, or -9999 when undoing failed too. A refused dissolve or join is not undone.
// An invitation or removal is undone only when it really changed the source: a source that
// offers GroupMembershipTest is asked beforehand whether the member is there.
//
// The replicator owns neither driver; whoever sets them keeps them alive while it is used.
// Without a source and a destination every operation returns TAVO_UNKNOWN_ERROR.
//
// Thread-safety: set the drivers before any operation runs. The operations may then be called
// from many threads at once; changes are serialised, so each change and its undoing form one
// step for every other change. Queries are not serialised.
#ifndef TAVO_ADAPTER_GROUP_DRIVER_REPLICATOR_HH
#define TAVO_ADAPTER_GROUP_DRIVER_REPLICATOR_HH

#include <memory>
#include <mutex>

#include "group_driver.hh"
#include "tavo_log.hh"

namespace Tavo::Adapter {

class GroupDriverReplicator final : public GroupManagerInterface {
public:
    // The destination refused a change and undoing it in the source failed; names no engine
    // status.
    static constexpr int kRollbackFailed = -9999;

    static bool log_enabled;

    TavoLog::TavoLogger logger;

    GroupDriverReplicator();
    GroupDriverReplicator(const GroupDriverReplicator&) = delete;
    GroupDriverReplicator& operator=(const GroupDriverReplicator&) = delete;
    ~GroupDriverReplicator();

    // Replaces any earlier source.
    void set_replication_source(GroupManagerInterface& src);
    // Replaces any earlier destination.
    void set_replication_destination(GroupUpdateInterface& dst);

    TAVO_STATUS adapter_group_create(TAVO_SESSION session, Tavo_identity* group_identity,
                                     Tavo_identity* manager,
                                     identity_list* memberlist) noexcept override;
    TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session, Tavo_identity* group_identity,
                                       Tavo_identity* manager) noexcept override;
    TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session, Tavo_identity* group_identity,
                                            Tavo_identity* group_member) noexcept override;
    TAVO_STATUS adapter_group_join(TAVO_SESSION session, Tavo_identity* group_identity,
                                   Tavo_identity* as_member) noexcept override;

    TAVO_STATUS group_query_groups(TAVO_SESSION session, identity_list** groups) noexcept override;
    TAVO_STATUS group_query_manager(TAVO_SESSION session, const Tavo_identity* group,
                                    Tavo_identity** manager) noexcept override;
    TAVO_STATUS group_query_members(TAVO_SESSION session, const Tavo_identity* group,
                                    identity_list** members) noexcept override;

private:
    bool has_repl_src_and_dst() noexcept;
    // Invitation (`inviting`) or removal of `group_member`, undone in the source when the
    // destination refuses it and the source really changed.
    TAVO_STATUS replicate_membership(const char* function, bool inviting, TAVO_SESSION session,
                                     Tavo_identity* group_identity,
                                     Tavo_identity* group_member) noexcept;

    std::shared_ptr<GroupManagerInterface> default_repl_src;  // never set
    std::shared_ptr<GroupUpdateInterface> default_repl_dst;   // never set
    GroupManagerInterface* repl_src = nullptr;                // not owned
    GroupUpdateInterface* repl_dst = nullptr;                 // not owned
    GroupMembershipTest* repl_src_membership = nullptr;       // repl_src's test, if it has one
    std::mutex change_mtx;  // held for a whole change: source, destination and undoing
    TavoLog::TavoLogger& m4gic_logger_n4me;
};

}  // namespace Tavo::Adapter

#endif  // TAVO_ADAPTER_GROUP_DRIVER_REPLICATOR_HH
