/* Group management with C linkage: create, dissolve, invite to, remove from and join groups,
 * and ask which groups exist, who manages one and who its members are.
 *
 * Every change goes first into the local list database "groups.db" in the engine's per-user
 * directory and then to the engine; when the engine refuses a create, an invitation or a
 * removal, the change is undone in the list database. Questions are answered from the list
 * database alone.
 *
 * Results: the drivers' statuses; TAVO_UNKNOWN_ERROR (-1) before adapter_group_init succeeded;
 * -9999 (no named status) when the engine refused a change and undoing it failed too.
 *
 * Ownership: records passed in stay the caller's. What a query writes to its out-pointer (only
 * on TAVO_STATUS_OK) is new and the caller's to free with free_identity_list or free_identity.
 *
 * Thread-safety: call adapter_group_init once before the threads that use the operations start;
 * the operations may then be called from any thread, each with its own engine session.
 *
 * Visibility: exported from a shared library compiled with TAVO_ADAPTER_EXPORTS, internal
 * otherwise. */
#ifndef TAVO_ADAPTER_GROUP_MANAGER_API_H
#define TAVO_ADAPTER_GROUP_MANAGER_API_H

#include <tavo_engine.h>

#if defined(TAVO_ADAPTER_EXPORTS)
#define TAVO_ADAPTER_API __attribute__((visibility("default")))
#else
#define TAVO_ADAPTER_API __attribute__((visibility("hidden")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the group layer up: the list database at per_user_directory() + "/groups.db" and the
 * engine as replication target. Calling it again creates nothing new and returns 0. Returns -1
 * when anything fails, also when the engine names no per-user directory. */
TAVO_ADAPTER_API TAVO_STATUS adapter_group_init(void);

TAVO_ADAPTER_API TAVO_STATUS adapter_group_create(TAVO_SESSION session,
                                                  Tavo_identity *group_identity,
                                                  Tavo_identity *manager,
                                                  identity_list *memberlist);
TAVO_ADAPTER_API TAVO_STATUS adapter_group_dissolve(TAVO_SESSION session,
                                                    Tavo_identity *group_identity,
                                                    Tavo_identity *manager);
TAVO_ADAPTER_API TAVO_STATUS adapter_group_invite_member(TAVO_SESSION session,
                                                         Tavo_identity *group_identity,
                                                         Tavo_identity *group_member);
TAVO_ADAPTER_API TAVO_STATUS adapter_group_remove_member(TAVO_SESSION session,
                                                         Tavo_identity *group_identity,
                                                         Tavo_identity *group_member);
TAVO_ADAPTER_API TAVO_STATUS adapter_group_join(TAVO_SESSION session,
                                                Tavo_identity *group_identity,
                                                Tavo_identity *as_member);

/* On success *groups is a new list (holding no identity when there is no group). */
TAVO_ADAPTER_API TAVO_STATUS adapter_group_query_groups(TAVO_SESSION session,
                                                        identity_list **groups);
/* On success *manager is a new identity record. */
TAVO_ADAPTER_API TAVO_STATUS adapter_group_query_manager(TAVO_SESSION session,
                                                         const Tavo_identity *group,
                                                         Tavo_identity **manager);
/* On success *members is a new list (holding no identity when the group has no member). */
TAVO_ADAPTER_API TAVO_STATUS adapter_group_query_members(TAVO_SESSION session,
                                                         const Tavo_identity *group,
                                                         identity_list **members);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_ADAPTER_GROUP_MANAGER_API_H */
