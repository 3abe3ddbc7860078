// Group management is split over interchangeable drivers behind two interfaces: changes
// (GroupUpdateInterface) and questions (GroupQueryInterface). A driver that can answer questions
// implements GroupManagerInterface, which joins both.
//
// Every operation reports its outcome as a TAVO_STATUS (0 = success) and lets no exception
// out. Records passed in stay the caller's; a driver neither keeps nor frees them. What a query
// writes to its out-pointer is new, made with the engine's constructors, and the caller frees
// it with free_identity or free_identity_list.
//
// Drivers are never destroyed through an interface pointer; their owners hold them by their own
// class. The destructors are protected so that the compiler keeps it that way.
#ifndef TAVO_ADAPTER_GROUP_DRIVER_HH
#define TAVO_ADAPTER_GROUP_DRIVER_HH

#include <tavo_engine.h>

namespace Tavo::Adapter {

class GroupUpdateInterface {
public:
    virtual TAVO_STATUS adapter_group_create(TAVO_SESSION session, Tavo_identity* group_identity,
                                             Tavo_identity* manager,
                                             identity_list* memberlist) noexcept = 0;
    virtual TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session, Tavo_identity* group_identity,
                                               Tavo_identity* manager) noexcept = 0;
    virtual TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session,
                                                    Tavo_identity* group_identity,
                                                    Tavo_identity* group_member) noexcept = 0;
    virtual TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session,
                                                    Tavo_identity* group_identity,
                                                    Tavo_identity* group_member) noexcept = 0;
    virtual TAVO_STATUS adapter_group_join(TAVO_SESSION session, Tavo_identity* group_identity,
                                           Tavo_identity* as_member) noexcept = 0;

protected:
    ~GroupUpdateInterface() = default;
};

class GroupQueryInterface {
public:
    // On success *groups is a new list of all known groups (possibly holding no identity).
    virtual TAVO_STATUS group_query_groups(TAVO_SESSION session, identity_list** groups) noexcept = 0;
    // On success *manager is a new identity record of the group's manager.
    virtual TAVO_STATUS group_query_manager(TAVO_SESSION session, const Tavo_identity* group,
                                            Tavo_identity** manager) noexcept = 0;
    // On success *members is a new list of the group's members (possibly holding no identity).
    virtual TAVO_STATUS group_query_members(TAVO_SESSION session, const Tavo_identity* group,
                                            identity_list** members) noexcept = 0;

protected:
    ~GroupQueryInterface() = default;
};

class GroupManagerInterface : public GroupUpdateInterface, public GroupQueryInterface {
protected:
    ~GroupManagerInterface() = default;
};

// Offered by a driver that stores groups itself, so that whoever undoes a change in it can tell
// whether the change altered anything. Asks the driver's own store only.
class GroupMembershipTest {
public:
    // On success *is_member tells whether `group_member` is a member of `group_identity`; an
    // unknown group has no members. TAVO_ILLEGAL_VALUE when an address is missing.
    virtual TAVO_STATUS group_has_member(const Tavo_identity* group_identity,
                                         const Tavo_identity* group_member,
                                         bool* is_member) noexcept = 0;

protected:
    ~GroupMembershipTest() = default;
};

}  // namespace Tavo::Adapter

#endif  // TAVO_ADAPTER_GROUP_DRIVER_HH
