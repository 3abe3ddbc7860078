// Many threads changing the members of one group at once, through the group-manager functions
// and through the list database directly. Meant for ThreadSanitizer as much as for the results.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <tavo_engine.h>
#include <tavo_engine_testing.h>

#include "group_manager_api.h"
#include "group_test_support.hh"
#include "list_manager.hh"

namespace {

using namespace group_test;
using Strings = std::vector<std::string>;

constexpr int kThreads = 4;
constexpr int kRounds = 12;

std::string member_address(int thread, int n) {
    return "m" + std::to_string(thread) + "-" + std::to_string(n) + "@x";
}

TEST(GroupConcurrency, InvitesAndRemovalsOfOneGroupInterleaveSafely) {
    TempDir home;
    setenv("TAVO_HOME", home.path().c_str(), 1);
    tavo_test_reset();
    ASSERT_EQ(adapter_group_init(), TAVO_STATUS_OK);

    SessionPtr main_session = new_session();
    IdentityPtr group = identity("crowd@x");
    IdentityPtr manager = identity("boss@x");
    ASSERT_EQ(adapter_group_create(main_session.get(), group.get(), manager.get(), nullptr), TAVO_STATUS_OK);

    // Every thread invites its own members, removes every other one again, and meanwhile
    // invites and removes one member that all threads share.
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            SessionPtr session = new_session();  // one engine session per thread
            IdentityPtr shared = identity("shared@x");
            for (int n = 0; n < kRounds; ++n) {
                IdentityPtr member = identity(member_address(t, n).c_str());
                failures[t] += adapter_group_invite_member(session.get(), group.get(), member.get()) != TAVO_STATUS_OK;
                if (n % 2 == 1) {
                    failures[t] += adapter_group_remove_member(session.get(), group.get(), member.get()) != TAVO_STATUS_OK;
                }
                // The engine refuses to remove a non-member; the list database keeps no trace.
                const TAVO_STATUS shared_status =
                    (n + t) % 2 == 0
                        ? adapter_group_invite_member(session.get(), group.get(), shared.get())
                        : adapter_group_remove_member(session.get(), group.get(), shared.get());
                failures[t] += shared_status != TAVO_STATUS_OK &&
                               shared_status != TAVO_CANNOT_DEACTIVATE_GROUP_MEMBER;
                identity_list* members = nullptr;
                failures[t] += adapter_group_query_members(session.get(), group.get(), &members) != TAVO_STATUS_OK;
                free_identity_list(members);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // Every thread's members with an even number stay; the shared one may or may not.
    Strings expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kRounds; n += 2) expected.push_back(member_address(t, n));
    }
    identity_list* members = nullptr;
    ASSERT_EQ(adapter_group_query_members(main_session.get(), group.get(), &members), TAVO_STATUS_OK);
    IdentityListPtr owned(members);
    Strings actual = addresses_of(members);
    std::erase(actual, "shared@x");
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actual, expected);
}

TEST(GroupConcurrency, ListDatabaseServesManyThreadsOnOneConnection) {
    TempDir dir;
    Tavo::ListManagerDummy store(dir.file("groups.db"));  // opened lazily by whichever thread is first
    std::vector<std::thread> threads;
    std::vector<int> errors(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string list = "list" + std::to_string(t % 2);
            try {
                store.list_add(list, "boss");
            } catch (const Tavo::AlreadyExistsException&) {
            }
            for (int n = 0; n < kRounds; ++n) {
                try {
                    store.member_add(list, member_address(t, n));
                    if (!store.member_exists(list, member_address(t, n))) ++errors[t];
                    store.member_remove(list, member_address(t, n));
                    store.members(list);
                } catch (const std::exception&) {
                    ++errors[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
    EXPECT_EQ(store.members("list0"), Strings{});
    EXPECT_EQ(store.members("list1"), Strings{});
}

}  // namespace
