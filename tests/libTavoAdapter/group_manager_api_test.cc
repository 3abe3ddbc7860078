// The group-manager functions end to end: list database "groups.db" in the engine's per-user
// directory, then the project's engine.
//
// The group layer is process-wide. Under CTest every test runs in a process of its own; run
// directly, the tests that need the layer unset come first.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <tavo_engine.h>
#include <tavo_engine_testing.h>

#include "group_manager_api.h"
#include "group_test_support.hh"
#include "tavo_log.hh"

namespace {

using namespace group_test;
using Strings = std::vector<std::string>;

// Set by the TavoHome environment for the whole run and read by groups_db(); it is null outside
// the environment's lifetime.
TempDir* tavo_home = nullptr;

// Runs once before all tests. It creates a temporary directory and points TAVO_HOME at it, which
// the schema test expects to hold groups.db.
class TavoHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        tavo_home = home_.get();
        // The last argument 1 overwrites any TAVO_HOME already set in the process.
        setenv("TAVO_HOME", home_->path().c_str(), 1);
        tavo_test_reset();
    }
    // The global is cleared before the directory is destroyed, so no pointer to a freed TempDir
    // remains.
    void TearDown() override {
        tavo_home = nullptr;
        home_.reset();
    }

private:
    std::unique_ptr<TempDir> home_;
};
// Registration happens during static initialization, and gtest takes ownership of the environment
// object. The variable exists only to trigger that registration.
[[maybe_unused]] const auto* const kTavoHome = ::testing::AddGlobalTestEnvironment(new TavoHome);

std::string groups_db() { return tavo_home->file("groups.db"); }

// EXPECT is used rather than ASSERT because this helper returns a value. The list is owned before
// it is read, so it is freed on every path.
Strings groups_in(TAVO_SESSION session) {
    identity_list* groups = nullptr;
    EXPECT_EQ(adapter_group_query_groups(session, &groups), TAVO_STATUS_OK);
    IdentityListPtr owned(groups);
    return addresses_of(groups);
}

Strings members_of(TAVO_SESSION session, const Tavo_identity* group) {
    identity_list* members = nullptr;
    const TAVO_STATUS status = adapter_group_query_members(session, group, &members);
    IdentityListPtr owned(members);
    // A failing status becomes a one-element vector such as "status N", so it shows up in the
    // comparison output instead of ending the test.
    return status == TAVO_STATUS_OK ? addresses_of(members) : Strings{"status " + std::to_string(status)};
}

// Must run before any successful init, because the group layer is process-wide. While it is unset,
// queries are refused and their output is left untouched.
TEST(GroupApiUnset, OperationsAreRefusedAndAMissingDirectoryFailsInit) {
    SessionPtr session = new_session();
    identity_list* const untouched = reinterpret_cast<identity_list*>(0x1);
    identity_list* groups = untouched;
    EXPECT_EQ(adapter_group_query_groups(session.get(), &groups), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(groups, untouched);

    // With no per-user directory, init fails and the layer stays unset, so the create below is
    // refused too.
    tavo_test_set_per_user_directory(nullptr);
    EXPECT_EQ(adapter_group_init(), TAVO_UNKNOWN_ERROR);
    // tavo_test_reset gives the engine a directory again, which the next init relies on.
    tavo_test_reset();
    IdentityPtr group = identity("group@x");
    IdentityPtr manager = identity("boss@x");
    EXPECT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), nullptr), TAVO_UNKNOWN_ERROR);

    // Once the engine names a directory, init sets the layer up.
    EXPECT_EQ(adapter_group_init(), TAVO_STATUS_OK);
    EXPECT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), nullptr), TAVO_STATUS_OK);
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), manager.get()), TAVO_STATUS_OK);
}

class GroupApi : public ::testing::Test {
protected:
    // The second init must also return OK, so init can be called repeatedly.
    void SetUp() override {
        tavo_test_reset();
        ASSERT_EQ(adapter_group_init(), TAVO_STATUS_OK);
        ASSERT_EQ(adapter_group_init(), TAVO_STATUS_OK);  // again: nothing new
    }
    void TearDown() override { tavo_test_reset(); }

    SessionPtr session = new_session();
    IdentityPtr manager = identity("boss@x");
};

TEST_F(GroupApi, ChangesReachTheListDatabaseAndTheEngine) {
    IdentityPtr group = identity("team@x");
    IdentityListPtr members = identity_list_of({"a@x", "b@x"});
    ASSERT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), members.get()), TAVO_STATUS_OK);
    EXPECT_EQ(members_of(session.get(), group.get()), (Strings{"a@x", "b@x"}));

    Tavo_identity* found = nullptr;
    ASSERT_EQ(adapter_group_query_manager(session.get(), group.get(), &found), TAVO_STATUS_OK);
    IdentityPtr owned_found(found);
    EXPECT_STREQ(found->address, "boss@x");

    IdentityPtr c = identity("c@x");
    IdentityPtr a = identity("a@x");
    // After inviting c, removing a and letting c join, the members are b and c; the join adds no
    // second entry.
    EXPECT_EQ(adapter_group_invite_member(session.get(), group.get(), c.get()), TAVO_STATUS_OK);
    EXPECT_EQ(adapter_group_remove_member(session.get(), group.get(), a.get()), TAVO_STATUS_OK);
    EXPECT_EQ(adapter_group_join(session.get(), group.get(), c.get()), TAVO_STATUS_OK);
    EXPECT_EQ(members_of(session.get(), group.get()), (Strings{"b@x", "c@x"}));
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), manager.get()), TAVO_STATUS_OK);
    EXPECT_EQ(groups_in(session.get()), Strings{});

    // The call log is released with free and may be null, which the next line turns into an empty
    // string.
    std::unique_ptr<char, decltype(&free)> log(tavo_test_call_log(), &free);
    const std::string calls = log ? log.get() : "";
    // Each update must have reached the engine, not just the list database.
    for (const char* fn : {"group_create", "group_invite_member", "group_remove_member", "group_join",
                           "group_dissolve"}) {
        EXPECT_NE(calls.find(fn), std::string::npos) << fn << " did not reach the engine";
    }
}

TEST_F(GroupApi, EngineRefusalsAreUndoneInTheListDatabase) {
    IdentityPtr group = identity("refused@x");
    IdentityListPtr members = identity_list_of({"a@x"});
    // The count 1 forces only the next group_create.
    tavo_test_force_status("group_create", TAVO_CANNOT_FIND_IDENTITY, 1);
    EXPECT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), members.get()),
              TAVO_CANNOT_FIND_IDENTITY);
    // The engine refused, so the group written to the list database first was removed again.
    EXPECT_EQ(groups_in(session.get()), Strings{});

    ASSERT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), members.get()), TAVO_STATUS_OK);
    IdentityPtr a = identity("a@x");
    IdentityPtr b = identity("b@x");
    // The count 2 covers both invitations below.
    tavo_test_force_status("group_invite_member", TAVO_UNKNOWN_ERROR, 2);
    // b was not a member. It is added, then removed once the engine refuses, as the member list
    // below confirms.
    EXPECT_EQ(adapter_group_invite_member(session.get(), group.get(), b.get()), TAVO_UNKNOWN_ERROR);
    // Re-inviting a member the engine refuses must not lose the membership.
    EXPECT_EQ(adapter_group_invite_member(session.get(), group.get(), a.get()), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(members_of(session.get(), group.get()), Strings{"a@x"});

    // Likewise: a stays a member after the refused removal, and b is not added by the refused
    // removal of a non-member.
    tavo_test_force_status("group_remove_member", TAVO_UNKNOWN_ERROR, 2);
    EXPECT_EQ(adapter_group_remove_member(session.get(), group.get(), a.get()), TAVO_UNKNOWN_ERROR);
    // Removing a non-member the engine refuses must not invent a membership.
    EXPECT_EQ(adapter_group_remove_member(session.get(), group.get(), b.get()), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(members_of(session.get(), group.get()), Strings{"a@x"});

    // A refused dissolve is not undone.
    tavo_test_force_status("group_dissolve", TAVO_UNKNOWN_ERROR, 1);
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), manager.get()), TAVO_UNKNOWN_ERROR);
    // The group is gone from the list database even though the engine refused the dissolve.
    EXPECT_EQ(groups_in(session.get()), Strings{});
}

// Quotes and SQL syntax in addresses must be stored and returned character for character.
TEST_F(GroupApi, AddressesThatLookLikeSqlAreKeptExactly) {
    IdentityPtr group = identity("x');DROP TABLE lists;--");
    IdentityPtr irish = identity("o'brien@x");
    IdentityListPtr members = identity_list_of({"o'brien@x", "x');DROP TABLE lists;--"});
    ASSERT_EQ(adapter_group_create(session.get(), group.get(), irish.get(), members.get()), TAVO_STATUS_OK);
    EXPECT_EQ(groups_in(session.get()), Strings{"x');DROP TABLE lists;--"});
    EXPECT_EQ(members_of(session.get(), group.get()), (Strings{"o'brien@x", "x');DROP TABLE lists;--"}));
    Tavo_identity* found = nullptr;
    ASSERT_EQ(adapter_group_query_manager(session.get(), group.get(), &found), TAVO_STATUS_OK);
    IdentityPtr owned(found);
    EXPECT_STREQ(found->address, "o'brien@x");
    // The group's manager is o'brien@x, so dissolving it as boss@x is refused.
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), manager.get()), TAVO_CANNOT_DISABLE_GROUP);
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), irish.get()), TAVO_STATUS_OK);
}

// The class loggers stay silent; the function-form lines appear only while the log is on.
TEST_F(GroupApi, LogsOnlyWhileTheAdapterLogIsOn) {
    IdentityPtr group = identity("logged@x");
    ::testing::internal::CaptureStderr();
    // With the log off, neither a create nor a repeated init writes anything to stderr.
    EXPECT_EQ(adapter_group_create(session.get(), group.get(), manager.get(), nullptr), TAVO_STATUS_OK);
    EXPECT_EQ(adapter_group_init(), TAVO_STATUS_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The log is switched off again before any check, so a failing assertion cannot leave it on
    // for later tests.
    Tavo::Adapter::TavoLog::set_enabled(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(adapter_group_dissolve(session.get(), group.get(), manager.get()), TAVO_STATUS_OK);
    const std::string written = ::testing::internal::GetCapturedStderr();
    Tavo::Adapter::TavoLog::set_enabled(false);
    // Expected line format: a space, a dash, the source file, a double colon, the function name, "
    // - called".
    EXPECT_NE(written.find(" - group_manager_api.cc::adapter_group_dissolve - called"), std::string::npos)
        << written;
    EXPECT_EQ(written.find("GroupDriver"), std::string::npos) << written;
}

// What the sqlite3 tool shows for the file: exactly our two tables.
TEST_F(GroupApi, SchemaOfGroupsDbIsOurs) {
    // Called for its side effect of opening the database before the schema is read. It comes
    // before the skip check, so the file is opened even when the test is skipped.
    groups_in(session.get());  // opens the file
    if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
    // The database path is wrapped in single quotes for the shell.
    const std::string command = "sqlite3 '" + groups_db() + "' .schema";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::string schema;
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr) schema += buf.data();
    // Compared exactly, spacing included, so any extra table, index or column change fails the
    // test.
    EXPECT_EQ(schema,
              "CREATE TABLE lists(address          TEXT     NOT NULL,moderator_address  TEXT     NOT "
              "NULL,PRIMARY KEY(address));\n"
              "CREATE TABLE member_of(address      TEXT     NOT NULL,list_address TEXT     NOT "
              "NULL,PRIMARY KEY (address, list_address),FOREIGN KEY(list_address) REFERENCES "
              "lists(address) ON DELETE CASCADE);\n");
}

}  // namespace
