// The local group driver over the list database, and the engine driver's pass-through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tavo_engine.h>
#include <tavo_engine_testing.h>

#include "group_driver_dummy.hh"
#include "group_driver_engine.hh"
#include "group_test_support.hh"
#include "list_manager.hh"

namespace {

using namespace group_test;
using Tavo::Adapter::GroupDriverDummy;
using Strings = std::vector<std::string>;

// Each test gets a fresh database file in its own temporary directory and a local driver bound to
// it. tavo_test_reset runs before and after every test, so no test starts with state that another
// one left behind.
class LocalDriver : public ::testing::Test {
protected:
    void SetUp() override { tavo_test_reset(); }
    void TearDown() override { tavo_test_reset(); }

    // The members the list database holds for `address`, read through a store of its own.
    Strings stored_members(const char* address) {
        // A second store opened on the same path shows what the driver wrote to the database,
        // rather than what the driver's own calls report.
        Tavo::ListManagerDummy store(path);
        // The marker "(no group)" keeps a dissolved group apart from a group that exists with no
        // members, which yields an empty vector.
        return store.list_exists(address) ? store.members(address) : Strings{"(no group)"};
    }

    // Members are initialized in declaration order, so dir must come before path and path before
    // driver; reordering them would hand the driver an unset path.
    TempDir dir;
    std::string path = dir.file("groups.db");
    GroupDriverDummy driver{path};
    // Only the query tests use the session; the update calls in this fixture pass a null session
    // and still succeed.
    SessionPtr session = new_session();
    IdentityPtr group = identity("group@x");
    IdentityPtr manager = identity("boss@x");
};

// Each row's call runs while the array is built, and a braced initializer list evaluates its
// elements left to right. Later rows therefore see what earlier rows did: "invite twice" runs
// after "invite", and every row runs against the group boss@x created just below.
TEST_F(LocalDriver, UpdatesGiveTheStatusOfWhatTheStoreSays) {
    IdentityPtr alice = identity("alice@x");
    IdentityPtr unknown = identity("nogroup@x");
    IdentityPtr boss_upper = identity("BOSS@x");
    IdentityPtr empty = identity("");
    IdentityPtr no_address = identity(nullptr);
    // The group must exist before the table is built, because most rows expect it to be there.
    ASSERT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), nullptr), TAVO_STATUS_OK);

    struct Case {
        TAVO_STATUS got;
        TAVO_STATUS expected;
        const char* why;
    };
    // Rows show the driver's rules. A repeated invite and the removal of a non-member both
    // succeed. Address matching is case-sensitive, so BOSS@x is not the manager. Join stores
    // nothing. A null identity, a missing address or an empty address is an illegal value.
    const Case cases[] = {
        {driver.adapter_group_create(nullptr, group.get(), alice.get(), nullptr), TAVO_GROUP_EXISTS, "group exists"},
        {driver.adapter_group_invite_member(nullptr, group.get(), alice.get()), TAVO_STATUS_OK, "invite"},
        {driver.adapter_group_invite_member(nullptr, group.get(), alice.get()), TAVO_STATUS_OK, "invite twice"},
        {driver.adapter_group_invite_member(nullptr, unknown.get(), alice.get()), TAVO_GROUP_NOT_FOUND, "invite, no group"},
        {driver.adapter_group_remove_member(nullptr, group.get(), manager.get()), TAVO_STATUS_OK, "remove non-member"},
        {driver.adapter_group_remove_member(nullptr, unknown.get(), alice.get()), TAVO_GROUP_NOT_FOUND, "remove, no group"},
        {driver.adapter_group_dissolve(nullptr, group.get(), boss_upper.get()), TAVO_CANNOT_DISABLE_GROUP, "manager differs in case"},
        {driver.adapter_group_dissolve(nullptr, unknown.get(), manager.get()), TAVO_GROUP_NOT_FOUND, "dissolve, no group"},
        {driver.adapter_group_join(nullptr, nullptr, nullptr), TAVO_STATUS_OK, "join stores nothing"},
        {driver.adapter_group_create(nullptr, empty.get(), manager.get(), nullptr), TAVO_ILLEGAL_VALUE, "empty group"},
        {driver.adapter_group_create(nullptr, group.get(), nullptr, nullptr), TAVO_ILLEGAL_VALUE, "no manager"},
        {driver.adapter_group_dissolve(nullptr, group.get(), no_address.get()), TAVO_ILLEGAL_VALUE, "manager without address"},
        {driver.adapter_group_invite_member(nullptr, group.get(), empty.get()), TAVO_ILLEGAL_VALUE, "empty member"},
        {driver.adapter_group_remove_member(nullptr, nullptr, alice.get()), TAVO_ILLEGAL_VALUE, "no group"},
    };
    // The why text labels the failing row, since all rows share one EXPECT.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.why;
    // Only alice remains. The double invite stored her once, removing the manager changed nothing,
    // and the refused second create did not make her manager or member.
    EXPECT_EQ(stored_members("group@x"), Strings{"alice@x"});

    // Dissolving with the exact manager address deletes the list outright, rather than just
    // emptying it.
    EXPECT_EQ(driver.adapter_group_dissolve(nullptr, group.get(), manager.get()), TAVO_STATUS_OK);
    EXPECT_EQ(stored_members("group@x"), Strings{"(no group)"});
}

TEST_F(LocalDriver, CreateInvitesMembersUntilOneIsRefused) {
    // The duplicate a@x is stored once, so three entries give two members.
    IdentityListPtr members = identity_list_of({"a@x", "a@x", "b@x"});
    EXPECT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), members.get()), TAVO_STATUS_OK);
    EXPECT_EQ(stored_members("group@x"), (Strings{"a@x", "b@x"}));

    // A refused member ends the creation; what was stored before stays.
    IdentityPtr second = identity("second@x");
    // The empty address in the middle is refused. first@x is already stored by then, and third@x
    // is never tried.
    IdentityListPtr bad = identity_list_of({"first@x", "", "third@x"});
    EXPECT_EQ(driver.adapter_group_create(nullptr, second.get(), manager.get(), bad.get()), TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(stored_members("second@x"), Strings{"first@x"});

    IdentityPtr third = identity("third@x");
    // An empty member list still creates the group, and the store then reports no members rather
    // than the "(no group)" marker.
    IdentityListPtr none = identity_list_of({});
    EXPECT_EQ(driver.adapter_group_create(nullptr, third.get(), manager.get(), none.get()), TAVO_STATUS_OK);
    EXPECT_EQ(stored_members("third@x"), Strings{});
}

// Query results are new allocations owned by the caller. Each is wrapped in a smart pointer right
// after the call.
TEST_F(LocalDriver, QueriesHandOutNewCompletedIdentities) {
    identity_list* groups = nullptr;
    ASSERT_EQ(driver.group_query_groups(session.get(), &groups), TAVO_STATUS_OK);
    // Ownership is taken before the ASSERT below, so the list is freed even if that assertion ends
    // the test.
    IdentityListPtr owned_groups(groups);
    ASSERT_NE(groups, nullptr);
    // With no groups stored, the query still hands out a non-null list that holds no addresses.
    EXPECT_EQ(addresses_of(groups), Strings{});

    // The engine knows the manager: the query hands out what it knows beyond the address.
    ASSERT_EQ(myself(session.get(), manager.get()), TAVO_STATUS_OK);
    // myself has given manager a fingerprint. The manager returned later must carry the same one,
    // though the store holds only the address.
    IdentityListPtr members = identity_list_of({"a@x", "b@x"});
    ASSERT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), members.get()), TAVO_STATUS_OK);

    identity_list* all = nullptr;
    ASSERT_EQ(driver.group_query_groups(session.get(), &all), TAVO_STATUS_OK);
    IdentityListPtr owned_all(all);
    EXPECT_EQ(addresses_of(all), Strings{"group@x"});

    Tavo_identity* found_manager = nullptr;
    ASSERT_EQ(driver.group_query_manager(session.get(), group.get(), &found_manager), TAVO_STATUS_OK);
    IdentityPtr owned_manager(found_manager);
    EXPECT_STREQ(found_manager->address, "boss@x");
    ASSERT_NE(found_manager->fpr, nullptr);
    EXPECT_STREQ(found_manager->fpr, manager->fpr);

    identity_list* found_members = nullptr;
    ASSERT_EQ(driver.group_query_members(session.get(), group.get(), &found_members), TAVO_STATUS_OK);
    IdentityListPtr owned_members(found_members);
    EXPECT_EQ(addresses_of(found_members), (Strings{"a@x", "b@x"}));
}

// The sentinel 0x1 is never dereferenced; a refused query must return before writing to its output
// parameter.
TEST_F(LocalDriver, RefusedQueriesLeaveTheOutputAlone) {
    IdentityPtr empty = identity("");
    IdentityPtr unknown = identity("nogroup@x");
    identity_list* const sentinel_list = reinterpret_cast<identity_list*>(0x1);
    Tavo_identity* const sentinel_ident = reinterpret_cast<Tavo_identity*>(0x1);
    identity_list* list = sentinel_list;
    Tavo_identity* ident = sentinel_ident;

    // A null session is refused for the groups query.
    EXPECT_EQ(driver.group_query_groups(nullptr, &list), TAVO_ILLEGAL_VALUE);
    // For members, an empty group address is refused outright. Compare the manager query below,
    // which sends the empty address on to the store.
    EXPECT_EQ(driver.group_query_members(session.get(), empty.get(), &list), TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(driver.group_query_members(session.get(), unknown.get(), &list), TAVO_GROUP_NOT_FOUND);
    EXPECT_EQ(driver.group_query_manager(session.get(), nullptr, &ident), TAVO_ILLEGAL_VALUE);
    // An empty address is a question for the store, which knows no such group.
    EXPECT_EQ(driver.group_query_manager(session.get(), empty.get(), &ident), TAVO_GROUP_NOT_FOUND);
    EXPECT_EQ(list, sentinel_list);
    EXPECT_EQ(ident, sentinel_ident);
}

TEST_F(LocalDriver, OutOfMemoryFreesThePartialResult) {
    IdentityListPtr members = identity_list_of({"a@x", "b@x", "c@x"});
    ASSERT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), members.get()), TAVO_STATUS_OK);
    // Baselines are taken after the group is created, so only the query's own allocations are
    // counted.
    const long identities_before = tavo_test_live("identities");
    const long nodes_before = tavo_test_live("list_nodes");

    // Fail the first, second, ... allocation of the query until it gets through.
    bool completed = false;
    // n is handed to tavo_test_fail_alloc_after, starting at 0. The cap of 32 bounds the loop if
    // the query never gets through.
    for (long n = 0; n < 32 && !completed; ++n) {
        tavo_test_fail_alloc_after(n);
        // The sentinel checks that a failed query leaves out untouched.
        identity_list* out = reinterpret_cast<identity_list*>(0x1);
        const TAVO_STATUS status = driver.group_query_members(session.get(), group.get(), &out);
        // Injection is switched off at once, so that addresses_of and free_identity_list in the
        // checks below are not failed themselves.
        tavo_test_fail_alloc_after(-1);
        if (status == TAVO_STATUS_OK) {
            EXPECT_EQ(addresses_of(out), (Strings{"a@x", "b@x", "c@x"}));
            free_identity_list(out);
            completed = true;
        } else {
            EXPECT_EQ(status, TAVO_OUT_OF_MEMORY) << "after " << n;
            EXPECT_EQ(out, reinterpret_cast<identity_list*>(0x1)) << "after " << n;
        }
        // After every attempt the live counts match the baseline. A failure must free whatever
        // part of the result it had built, and a success was freed at the line above.
        EXPECT_EQ(tavo_test_live("identities"), identities_before) << "after " << n;
        EXPECT_EQ(tavo_test_live("list_nodes"), nodes_before) << "after " << n;
    }
    // At least one attempt under the cap must get through.
    EXPECT_TRUE(completed);

    // With argument 0, the manager query reports out of memory and leaves found at nullptr.
    tavo_test_fail_alloc_after(0);
    Tavo_identity* found = nullptr;
    EXPECT_EQ(driver.group_query_manager(session.get(), group.get(), &found), TAVO_OUT_OF_MEMORY);
    tavo_test_fail_alloc_after(-1);
    EXPECT_EQ(found, nullptr);
}

// group_has_member takes no session and consults only the stored lists.
TEST_F(LocalDriver, MembershipTestAsksTheStoreOnly) {
    IdentityPtr alice = identity("alice@x");
    IdentityPtr empty = identity("");
    // is_member starts true, so the false below proves the call wrote it.
    bool is_member = true;
    EXPECT_EQ(driver.group_has_member(group.get(), alice.get(), &is_member), TAVO_STATUS_OK);
    EXPECT_FALSE(is_member);  // no group, no members
    ASSERT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), nullptr), TAVO_STATUS_OK);
    ASSERT_EQ(driver.adapter_group_invite_member(nullptr, group.get(), alice.get()), TAVO_STATUS_OK);
    EXPECT_EQ(driver.group_has_member(group.get(), alice.get(), &is_member), TAVO_STATUS_OK);
    EXPECT_TRUE(is_member);
    // An empty member address is refused even though the group now exists.
    EXPECT_EQ(driver.group_has_member(group.get(), empty.get(), &is_member), TAVO_ILLEGAL_VALUE);
}

// The "missing" subdirectory is never created, so the database cannot be opened. Building the
// driver still succeeds, but every call reports TAVO_UNKNOWN_ERROR and the query leaves list at
// nullptr.
TEST(LocalDriverBroken, DatabaseFailuresAreUnknownErrors) {
    TempDir dir;
    GroupDriverDummy driver(dir.file("missing/groups.db"));
    IdentityPtr group = identity("group@x");
    IdentityPtr manager = identity("boss@x");
    identity_list* list = nullptr;
    SessionPtr session = new_session();
    EXPECT_EQ(driver.adapter_group_create(nullptr, group.get(), manager.get(), nullptr), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(driver.adapter_group_dissolve(nullptr, group.get(), manager.get()), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(driver.group_query_groups(session.get(), &list), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(list, nullptr);
}

// No fixture here, so the engine's test state is reset by hand at both ends.
TEST(EngineDriver, PassesStatusesThroughUnchanged) {
    tavo_test_reset();
    SessionPtr session = new_session();
    Tavo::Adapter::GroupDriverEngine driver;
    IdentityPtr group = identity("group@x");
    IdentityPtr manager = identity("boss@x");
    // The first create runs with no forced status and succeeds.
    EXPECT_EQ(driver.adapter_group_create(session.get(), group.get(), manager.get(), nullptr), TAVO_STATUS_OK);
    // -12345 is no named status. Getting it back shows the engine driver returns the engine's
    // value as it is, without mapping it.
    for (const TAVO_STATUS forced : {TAVO_GROUP_EXISTS, TAVO_UNKNOWN_ERROR, static_cast<TAVO_STATUS>(-12345)}) {
        // The count 5 matches the five driver calls made in each round.
        tavo_test_force_status("*", forced, 5);
        EXPECT_EQ(driver.adapter_group_create(session.get(), group.get(), manager.get(), nullptr), forced);
        EXPECT_EQ(driver.adapter_group_dissolve(session.get(), group.get(), manager.get()), forced);
        EXPECT_EQ(driver.adapter_group_invite_member(session.get(), group.get(), manager.get()), forced);
        EXPECT_EQ(driver.adapter_group_remove_member(session.get(), group.get(), manager.get()), forced);
        EXPECT_EQ(driver.adapter_group_join(session.get(), group.get(), manager.get()), forced);
    }
    tavo_test_reset();
}

}  // namespace
