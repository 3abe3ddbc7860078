// Record constructors, list conventions, copies and free functions.
#include "engine_fixture.hh"

#include <cstring>

namespace {

using EngineRecords = EngineTest;

// Every free function takes NULL without effect, and each _dup function returns NULL for NULL.
TEST_F(EngineRecords, FreeFunctionsAcceptNull) {
    free_message(nullptr);
    free_identity(nullptr);
    free_identity_list(nullptr);
    free_stringlist(nullptr);
    free_stringpair(nullptr);
    free_stringpair_list(nullptr);
    free_bloblist(nullptr);
    free_string(nullptr);
    Tavo_free(nullptr);
    free_timestamp(nullptr);
    free_Sync_event(nullptr);
    release(nullptr);
    EXPECT_EQ(message_dup(nullptr), nullptr);
    EXPECT_EQ(identity_dup(nullptr), nullptr);
    EXPECT_EQ(stringlist_dup(nullptr), nullptr);
    EXPECT_EQ(identity_list_dup(nullptr), nullptr);
    EXPECT_EQ(stringpair_list_dup(nullptr), nullptr);
    EXPECT_EQ(timestamp_dup(nullptr), nullptr);
}

TEST_F(EngineRecords, StringListAddFollowsTheHeadRules) {
    // new_stringlist(NULL) gives a head node with no value. The first add fills that node in place
    // instead of appending.
    StringListPtr list(new_stringlist(nullptr));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->value, nullptr) << "NULL gives the empty head";

    EXPECT_EQ(stringlist_add(list.get(), "a"), list.get()) << "an empty head is filled";
    EXPECT_STREQ(list->value, "a");
    stringlist_t *b = stringlist_add(list.get(), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list->next, b) << "appended and returned as the new tail";
    // A NULL value adds no node; the call just returns the current tail.
    EXPECT_EQ(stringlist_add(list.get(), nullptr), b) << "NULL adds nothing, returns the tail";
    EXPECT_EQ(b->next, nullptr);

    // A NULL list makes a new one holding the value.
    StringListPtr fresh(stringlist_add(nullptr, "x"));
    ASSERT_TRUE(fresh);
    EXPECT_STREQ(fresh->value, "x");

    // The copy is deep: the strings have new addresses but equal contents.
    StringListPtr copy(stringlist_dup(list.get()));
    ASSERT_TRUE(copy && copy->next);
    EXPECT_NE(copy->value, list->value);
    EXPECT_STREQ(copy->next->value, "b");
}

TEST_F(EngineRecords, IdentityAndPairListsTakeTheirItems) {
    IdentityListPtr list(new_identity_list(nullptr));
    Tavo_identity *alice = new_identity("alice@example.org", nullptr, nullptr, "Alice");
    // The list takes the identity itself; alice is freed with the list and not separately.
    EXPECT_EQ(identity_list_add(list.get(), alice), list.get());
    EXPECT_EQ(list->ident, alice);
    identity_list *tail = identity_list_add(list.get(), new_identity("bob@example.org", nullptr, nullptr, nullptr));
    EXPECT_EQ(identity_list_add(list.get(), nullptr), tail);

    // identity_list_dup copies each identity, so copy->ident is a different object with the same
    // username.
    IdentityListPtr copy(identity_list_dup(list.get()));
    ASSERT_TRUE(copy && copy->next);
    EXPECT_NE(copy->ident, alice);
    EXPECT_STREQ(copy->ident->username, "Alice");

    // Keys and values of a pair may each be NULL. This list is freed by hand because no smart
    // pointer holds it.
    stringpair_list_t *pairs = new_stringpair_list(nullptr);
    EXPECT_EQ(stringpair_list_add(pairs, new_stringpair("k", nullptr)), pairs);
    stringpair_list_t *second = stringpair_list_add(pairs, new_stringpair(nullptr, "v"));
    EXPECT_EQ(pairs->next, second);
    EXPECT_EQ(pairs->value->value, nullptr);
    EXPECT_EQ(second->value->key, nullptr);
    free_stringpair_list(pairs);
}

TEST_F(EngineRecords, BlobListCreatesFillsAndAppends) {
    // A NULL list makes a new one (the first attachment of a message).
    bloblist_t *list = bloblist_add(nullptr, strdup("one"), 3, "text/plain", "one.txt");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, 3u);
    EXPECT_STREQ(list->filename, "one.txt");
    bloblist_t *two = bloblist_add(list, strdup("two!"), 4, nullptr, nullptr);
    EXPECT_EQ(list->next, two);
    EXPECT_EQ(two->mime_type, nullptr);
    free_bloblist(list);

    // An empty head (NULL value, size 0) is filled in place by the next add, the same rule as for
    // string lists.
    bloblist_t *head = new_bloblist(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->value, nullptr);
    EXPECT_EQ(bloblist_add(head, strdup("x"), 1, "a/b", "x"), head) << "an empty head is filled";
    EXPECT_EQ(head->release_value, nullptr);
    free_bloblist(head);
}

// new_string copies exactly the given length and terminates it. A NULL source yields that many
// zero bytes plus the terminator, so 4 gives 5 zeros.
TEST_F(EngineRecords, NewStringCopiesExactlyOrZeroes) {
    TextPtr part(new_string("abcdef", 3));
    EXPECT_STREQ(part.get(), "abc");
    TextPtr empty(new_string("abc", 0));
    EXPECT_STREQ(empty.get(), "");
    TextPtr zeroes(new_string(nullptr, 4));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zeroes.get()[i], '\0');
}

// message_dup deep-copies owned fields and keeps borrowed pointers as they are. rawmsg_ref and
// refering_msg_ref are shared; refered_by gets new nodes that point to the same message.
TEST_F(EngineRecords, MessageDupCopiesOwnedFieldsAndSharesBorrowedOnes) {
    static const char raw[] = "raw bytes";
    MessagePtr other(new_message(TAVO_dir_incoming));
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    msg->shortmsg = strdup("subject");
    msg->from = new_identity("me@example.org", "F1", nullptr, nullptr);
    msg->to = new_identity_list(new_identity("you@example.org", nullptr, nullptr, nullptr));
    msg->attachments = new_bloblist(strdup("data"), 4, "text/plain", nullptr);
    msg->opt_fields = new_stringpair_list(new_stringpair("X-A", "1"));
    msg->sent = new_timestamp(1000);
    msg->rawmsg_ref = raw;
    msg->rawmsg_size = sizeof raw;
    msg->refering_msg_ref = other.get();
    msg->refered_by = static_cast<message_ref_list *>(calloc(1, sizeof(message_ref_list)));
    msg->refered_by->msg_ref = other.get();
    msg->rating = TAVO_rating_trusted;

    MessagePtr copy(message_dup(msg.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->shortmsg, msg->shortmsg);
    EXPECT_STREQ(copy->shortmsg, "subject");
    EXPECT_NE(copy->from, msg->from);
    EXPECT_STREQ(copy->to->ident->address, "you@example.org");
    EXPECT_NE(copy->attachments->value, msg->attachments->value);
    EXPECT_EQ(memcmp(copy->attachments->value, "data", 4), 0);
    EXPECT_STREQ(copy->opt_fields->value->key, "X-A");
    EXPECT_EQ(timegm_with_gmtoff(copy->sent), 1000);
    EXPECT_EQ(copy->rawmsg_ref, raw);
    EXPECT_EQ(copy->refering_msg_ref, other.get());
    EXPECT_NE(copy->refered_by, msg->refered_by);
    EXPECT_EQ(copy->refered_by->msg_ref, other.get());
    EXPECT_EQ(copy->rating, TAVO_rating_trusted);
    // Freeing the copy releases its own refered_by nodes but not the message they point to, so
    // `other` is still valid.
    copy.reset(); // frees its own nodes, not `other`
    EXPECT_EQ(other->dir, TAVO_dir_incoming);
    // The node made here with calloc is not counted by the engine: release it ourselves.
    free(msg->refered_by);
    msg->refered_by = nullptr;
}

TEST_F(EngineRecords, TimestampsAreUtcAndHonourTheirOffset) {
    // 86400 + 3600 seconds is 1970-01-02 01:00 UTC: tm_year 70 (years since 1900), tm_mday 2,
    // tm_hour 1, offset 0.
    std::unique_ptr<timestamp, CFree<free_timestamp>> ts(new_timestamp(86400 + 3600));
    ASSERT_TRUE(ts);
    EXPECT_EQ(ts->tm_year, 70);
    EXPECT_EQ(ts->tm_mday, 2);
    EXPECT_EQ(ts->tm_hour, 1);
    EXPECT_EQ(ts->tm_gmtoff, 0);
    EXPECT_EQ(timegm_with_gmtoff(ts.get()), 86400 + 3600);
    // 03:00 at +7200 seconds is 01:00 UTC, so timegm_with_gmtoff subtracts the offset and returns
    // the same instant.
    ts->tm_hour = 3; // the same instant seen from UTC+2
    ts->tm_gmtoff = 7200;
    EXPECT_EQ(timegm_with_gmtoff(ts.get()), 86400 + 3600);
}

TEST_F(EngineRecords, InjectedAllocationFailureGivesNullAndLeaksNothing) {
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    msg->shortmsg = strdup("s");
    msg->longmsg = strdup("body");
    msg->from = new_identity("a@b", "F", "U", "N");
    msg->to = new_identity_list(new_identity("c@d", nullptr, nullptr, nullptr));
    identity_list_add(msg->to, new_identity("e@f", nullptr, nullptr, nullptr));
    msg->keywords = new_stringlist("k");
    msg->opt_fields = new_stringpair_list(new_stringpair("X", "Y"));
    msg->attachments = new_bloblist(strdup("z"), 1, "a/b", "f");

    int failures = 0;
    // Fails the allocation at each count n in turn until message_dup succeeds. Every failing count
    // must give NULL. More than 10 failing points are required, and 200 caps the search.
    for (long n = 0;; ++n) {
        tavo_test_fail_alloc_after(n);
        MessagePtr copy(message_dup(msg.get()));
        tavo_test_fail_alloc_after(-1);
        if (copy) break;
        ++failures;
        ASSERT_LT(n, 200) << "message_dup never succeeded";
    }
    EXPECT_GT(failures, 10);
    // With failure armed at 0 the first allocation fails, so each constructor returns nullptr.
    tavo_test_fail_alloc_after(0);
    EXPECT_EQ(new_identity(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(new_stringlist("x"), nullptr);
    EXPECT_EQ(new_sync_timeout_event(), nullptr);
    tavo_test_reset();
    EXPECT_NE(TextPtr(new_string("x", 1)), nullptr) << "reset ends the injection";
}

} // namespace
