// The replicating group driver: source first, destination second, undoing in the source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tavo_engine.h>

#include "group_driver.hh"
#include "group_driver_dummy.hh"
#include "group_driver_replicator.hh"
#include "group_test_support.hh"

namespace {

using namespace group_test;
using Tavo::Adapter::GroupDriverDummy;
using Tavo::Adapter::GroupDriverReplicator;
using Tavo::Adapter::GroupManagerInterface;
using Tavo::Adapter::GroupMembershipTest;
using Tavo::Adapter::GroupUpdateInterface;
using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

// A result equal to kRefused can only be the mocked refusal passed through, since the real drivers
// never produce it.
constexpr TAVO_STATUS kRefused = static_cast<TAVO_STATUS>(0x7777);
// The replicator's own status when undoing in the source fails.
constexpr TAVO_STATUS kRollbackFailed = static_cast<TAVO_STATUS>(GroupDriverReplicator::kRollbackFailed);

// Shared by both mocks: the five update calls, each noexcept and overriding.
#define GROUP_UPDATE_MOCKS                                                                         \
    MOCK_METHOD(TAVO_STATUS, adapter_group_create,                                                 \
                (TAVO_SESSION, Tavo_identity*, Tavo_identity*, identity_list*), (noexcept, override)); \
    MOCK_METHOD(TAVO_STATUS, adapter_group_dissolve, (TAVO_SESSION, Tavo_identity*, Tavo_identity*), \
                (noexcept, override));                                                             \
    MOCK_METHOD(TAVO_STATUS, adapter_group_invite_member,                                          \
                (TAVO_SESSION, Tavo_identity*, Tavo_identity*), (noexcept, override));             \
    MOCK_METHOD(TAVO_STATUS, adapter_group_remove_member,                                          \
                (TAVO_SESSION, Tavo_identity*, Tavo_identity*), (noexcept, override));             \
    MOCK_METHOD(TAVO_STATUS, adapter_group_join, (TAVO_SESSION, Tavo_identity*, Tavo_identity*),     \
                (noexcept, override))

// A source that cannot tell whether a member is there.
class MockSource : public GroupManagerInterface {
public:
    virtual ~MockSource() = default;  // StrictMock derives from it
    GROUP_UPDATE_MOCKS;
    MOCK_METHOD(TAVO_STATUS, group_query_groups, (TAVO_SESSION, identity_list**), (noexcept, override));
    MOCK_METHOD(TAVO_STATUS, group_query_manager, (TAVO_SESSION, const Tavo_identity*, Tavo_identity**),
                (noexcept, override));
    MOCK_METHOD(TAVO_STATUS, group_query_members, (TAVO_SESSION, const Tavo_identity*, identity_list**),
                (noexcept, override));
};

// A source that can.
class MockStoringSource : public MockSource, public GroupMembershipTest {
public:
    MOCK_METHOD(TAVO_STATUS, group_has_member, (const Tavo_identity*, const Tavo_identity*, bool*),
                (noexcept, override));
};

// Only the update interface. The destination has no queries, so the replicator cannot ask it
// anything else.
class MockDestination : public GroupUpdateInterface {
public:
    virtual ~MockDestination() = default;  // StrictMock derives from it
    GROUP_UPDATE_MOCKS;
};

// Strict mocks fail the test on any call not expected. The identities stay zero-initialized and
// are matched by address only. The session is a fake pointer that is never dereferenced.
class Replicator : public ::testing::Test {
protected:
    // Both drivers must be set before the replicator does anything.
    void connect() {
        replicator.set_replication_source(src);
        replicator.set_replication_destination(dst);
    }

    StrictMock<MockStoringSource> src;
    StrictMock<MockDestination> dst;
    GroupDriverReplicator replicator;
    TAVO_SESSION session = reinterpret_cast<TAVO_SESSION>(0x5e55);
    Tavo_identity group{}, manager{}, member{};
    identity_list members{};
};

TEST_F(Replicator, RefusesEverythingUntilBothDriversAreSet) {
    identity_list* list = reinterpret_cast<identity_list*>(0x1);
    Tavo_identity* ident = nullptr;
    // Run twice: once with no driver set and once with only the source. The strict mocks prove
    // that no call reaches either driver.
    const auto all_refused = [&] {
        EXPECT_EQ(replicator.adapter_group_create(session, &group, &manager, &members), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.adapter_group_dissolve(session, &group, &manager), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.adapter_group_invite_member(session, &group, &member), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.adapter_group_remove_member(session, &group, &member), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.adapter_group_join(session, &group, &member), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.group_query_groups(session, &list), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.group_query_manager(session, &group, &ident), TAVO_UNKNOWN_ERROR);
        EXPECT_EQ(replicator.group_query_members(session, &group, &list), TAVO_UNKNOWN_ERROR);
    };
    all_refused();
    // The queries need only the source, yet without a destination they are still refused.
    replicator.set_replication_source(src);  // queries need only the source, yet are refused
    all_refused();
    EXPECT_EQ(list, reinterpret_cast<identity_list*>(0x1));
}

// A refusing source's status comes back unchanged. Since no destination calls are expected, the
// strict mock proves the destination is never called.
TEST_F(Replicator, ASourceRefusalNeverReachesTheDestination) {
    connect();
    EXPECT_CALL(src, adapter_group_create(session, &group, &manager, &members)).WillOnce(Return(kRefused));
    EXPECT_CALL(src, adapter_group_dissolve).WillOnce(Return(TAVO_GROUP_NOT_FOUND));
    EXPECT_CALL(src, adapter_group_join).WillOnce(Return(static_cast<TAVO_STATUS>(-3)));
    // Invite and remove check membership first, so the membership test is answered, here with
    // false, before the source's refusals.
    EXPECT_CALL(src, group_has_member).WillRepeatedly(DoAll(SetArgPointee<2>(false), Return(TAVO_STATUS_OK)));
    EXPECT_CALL(src, adapter_group_invite_member).WillOnce(Return(TAVO_ILLEGAL_VALUE));
    EXPECT_CALL(src, adapter_group_remove_member).WillOnce(Return(TAVO_GROUP_NOT_FOUND));

    EXPECT_EQ(replicator.adapter_group_create(session, &group, &manager, &members), kRefused);
    EXPECT_EQ(replicator.adapter_group_dissolve(session, &group, &manager), TAVO_GROUP_NOT_FOUND);
    EXPECT_EQ(replicator.adapter_group_join(session, &group, &member), static_cast<TAVO_STATUS>(-3));
    EXPECT_EQ(replicator.adapter_group_invite_member(session, &group, &member), TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(replicator.adapter_group_remove_member(session, &group, &member), TAVO_GROUP_NOT_FOUND);
}

// The order is source create, refused destination create, then dissolve in the source. If the undo
// succeeds, the destination's status is returned; if it fails, kRollbackFailed is returned.
TEST_F(Replicator, RefusedCreateIsDissolvedInTheSource) {
    connect();
    for (const TAVO_STATUS rollback : {TAVO_STATUS_OK, TAVO_UNKNOWN_ERROR}) {
        // Declared inside the loop, so each round's order is its own and ends with that round.
        InSequence order;
        EXPECT_CALL(src, adapter_group_create(session, &group, &manager, &members)).WillOnce(Return(TAVO_STATUS_OK));
        EXPECT_CALL(dst, adapter_group_create(session, &group, &manager, &members)).WillOnce(Return(kRefused));
        EXPECT_CALL(src, adapter_group_dissolve(session, &group, &manager)).WillOnce(Return(rollback));
        EXPECT_EQ(replicator.adapter_group_create(session, &group, &manager, &members),
                  rollback == TAVO_STATUS_OK ? kRefused : kRollbackFailed);
    }
}

// Neither dissolve nor join is undone; only the source and destination calls are expected.
TEST_F(Replicator, RefusedDissolveAndJoinStayDoneInTheSource) {
    connect();
    EXPECT_CALL(src, adapter_group_dissolve).WillOnce(Return(TAVO_STATUS_OK));
    EXPECT_CALL(dst, adapter_group_dissolve).WillOnce(Return(kRefused));
    EXPECT_CALL(src, adapter_group_join).WillOnce(Return(TAVO_STATUS_OK));
    EXPECT_CALL(dst, adapter_group_join).WillOnce(Return(kRefused));
    EXPECT_EQ(replicator.adapter_group_dissolve(session, &group, &manager), kRefused);
    EXPECT_EQ(replicator.adapter_group_join(session, &group, &member), kRefused);
}

// Invitation and removal: undone only when the source really changed.
TEST_F(Replicator, RefusedMembershipChangeIsUndoneOnlyWhenItChangedTheSource) {
    connect();
    struct Case {
        bool inviting;
        bool was_member;
        // The rows show when an undo happens. An invite is undone only if the member was absent
        // before it. A removal is undone only if the member was present. Each undo call's failure
        // turns the result into kRollbackFailed.
        TAVO_STATUS rollback;  // status of the undoing call, if one is expected
        TAVO_STATUS result;
        bool undone;
    };
    const Case cases[] = {
        {true, false, TAVO_STATUS_OK, kRefused, true},
        {true, false, TAVO_UNKNOWN_ERROR, kRollbackFailed, true},
        {true, true, TAVO_STATUS_OK, kRefused, false},   // an existing member stays
        {false, true, TAVO_STATUS_OK, kRefused, true},
        {false, true, TAVO_GROUP_NOT_FOUND, kRollbackFailed, true},
        {false, false, TAVO_STATUS_OK, kRefused, false}, // a non-member is not invented
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "inviting " << c.inviting << ", was member " << c.was_member);
        InSequence order;
        // The replicator asks the source about membership before changing anything, and that
        // answer decides whether an undo follows.
        EXPECT_CALL(src, group_has_member(&group, &member, _))
            .WillOnce(DoAll(SetArgPointee<2>(c.was_member), Return(TAVO_STATUS_OK)));
        if (c.inviting) {
            EXPECT_CALL(src, adapter_group_invite_member(session, &group, &member)).WillOnce(Return(TAVO_STATUS_OK));
            EXPECT_CALL(dst, adapter_group_invite_member(session, &group, &member)).WillOnce(Return(kRefused));
            if (c.undone) {
                EXPECT_CALL(src, adapter_group_remove_member(session, &group, &member)).WillOnce(Return(c.rollback));
            }
            EXPECT_EQ(replicator.adapter_group_invite_member(session, &group, &member), c.result);
        } else {
            EXPECT_CALL(src, adapter_group_remove_member(session, &group, &member)).WillOnce(Return(TAVO_STATUS_OK));
            EXPECT_CALL(dst, adapter_group_remove_member(session, &group, &member)).WillOnce(Return(kRefused));
            if (c.undone) {
                EXPECT_CALL(src, adapter_group_invite_member(session, &group, &member)).WillOnce(Return(c.rollback));
            }
            EXPECT_EQ(replicator.adapter_group_remove_member(session, &group, &member), c.result);
        }
        ::testing::Mock::VerifyAndClearExpectations(&src);
        ::testing::Mock::VerifyAndClearExpectations(&dst);
    }
}

// A failed membership test returns its own status. The strict mocks show that neither driver is
// changed.
TEST_F(Replicator, AFailedMembershipTestChangesNothing) {
    connect();
    EXPECT_CALL(src, group_has_member).WillOnce(Return(TAVO_UNKNOWN_ERROR));
    EXPECT_EQ(replicator.adapter_group_invite_member(session, &group, &member), TAVO_UNKNOWN_ERROR);
}

// This source has no membership test, so the replicator cannot tell whether the invite changed
// anything and always removes again.
TEST_F(Replicator, ASourceWithoutMembershipTestIsAlwaysUndone) {
    StrictMock<MockSource> plain_src;
    replicator.set_replication_source(plain_src);
    replicator.set_replication_destination(dst);
    InSequence order;
    EXPECT_CALL(plain_src, adapter_group_invite_member).WillOnce(Return(TAVO_STATUS_OK));
    EXPECT_CALL(dst, adapter_group_invite_member).WillOnce(Return(kRefused));
    EXPECT_CALL(plain_src, adapter_group_remove_member).WillOnce(Return(TAVO_STATUS_OK));
    EXPECT_EQ(replicator.adapter_group_invite_member(session, &group, &member), kRefused);
}

TEST_F(Replicator, QueriesAreAnsweredByTheSourceAlone) {
    connect();  // the strict destination fails the test if it is asked anything
    // The fake pointers must come back unchanged, which shows the source's results are handed
    // through as they are.
    identity_list* answer = reinterpret_cast<identity_list*>(0xa);
    Tavo_identity* answer_ident = reinterpret_cast<Tavo_identity*>(0xb);
    EXPECT_CALL(src, group_query_groups(session, _)).WillOnce(DoAll(SetArgPointee<1>(answer), Return(TAVO_STATUS_OK)));
    EXPECT_CALL(src, group_query_manager(session, &group, _))
        .WillOnce(DoAll(SetArgPointee<2>(answer_ident), Return(TAVO_STATUS_OK)));
    EXPECT_CALL(src, group_query_members(session, &group, _)).WillOnce(Return(TAVO_GROUP_NOT_FOUND));

    identity_list* list = nullptr;
    Tavo_identity* ident = nullptr;
    EXPECT_EQ(replicator.group_query_groups(session, &list), TAVO_STATUS_OK);
    EXPECT_EQ(list, answer);
    EXPECT_EQ(replicator.group_query_manager(session, &group, &ident), TAVO_STATUS_OK);
    EXPECT_EQ(ident, answer_ident);
    EXPECT_EQ(replicator.group_query_members(session, &group, &list), TAVO_GROUP_NOT_FOUND);
}

// With the list database as source, a re-invitation or a removal of a non-member that the
// destination refuses leaves the database as it was.
TEST(ReplicatorOverListDatabase, RefusedNoOpsKeepTheDatabaseAsItWas) {
    TempDir dir;
    GroupDriverDummy local(dir.file("groups.db"));
    StrictMock<MockDestination> dst;
    GroupDriverReplicator replicator;
    replicator.set_replication_source(local);
    replicator.set_replication_destination(dst);

    IdentityPtr group = identity("group@x");
    IdentityPtr manager = identity("boss@x");
    IdentityPtr alice = identity("alice@x");
    IdentityPtr bob = identity("bob@x");
    IdentityListPtr members = identity_list_of({"alice@x"});
    // alice is made a member directly in the database, bypassing the replicator and its
    // destination.
    ASSERT_EQ(local.adapter_group_create(nullptr, group.get(), manager.get(), members.get()), TAVO_STATUS_OK);

    EXPECT_CALL(dst, adapter_group_invite_member).WillRepeatedly(Return(kRefused));
    EXPECT_CALL(dst, adapter_group_remove_member).WillRepeatedly(Return(kRefused));
    // alice is already a member, so the refused invitation must not be undone by removing her.
    // Likewise bob was never a member, so the refused removal must not invite him.
    EXPECT_EQ(replicator.adapter_group_invite_member(nullptr, group.get(), alice.get()), kRefused);
    EXPECT_EQ(replicator.adapter_group_remove_member(nullptr, group.get(), bob.get()), kRefused);
    // Real changes are undone.
    EXPECT_EQ(replicator.adapter_group_invite_member(nullptr, group.get(), bob.get()), kRefused);
    EXPECT_EQ(replicator.adapter_group_remove_member(nullptr, group.get(), alice.get()), kRefused);

    // A separate store reads the file, showing alice is still the only member after all four
    // refused calls.
    Tavo::ListManagerDummy store(dir.file("groups.db"));
    EXPECT_EQ(store.members("group@x"), std::vector<std::string>{"alice@x"});
}

}  // namespace
