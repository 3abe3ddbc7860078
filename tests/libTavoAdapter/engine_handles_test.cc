// Owning handles for engine records: each frees with its record's own function, release()
// hands the record on, moves leave one owner. The stand-in's live counters show what is freed;
// LeakSanitizer covers the records it does not count.
#include "engine_handles.hh"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "tavo_engine_testing.h"

namespace {

struct Live {
    long messages = tavo_test_live("messages");
    long identities = tavo_test_live("identities");
    long list_nodes = tavo_test_live("list_nodes");

    bool operator==(const Live& o) const
    {
        return messages == o.messages && identities == o.identities && list_nodes == o.list_nodes;
    }
};

struct HandleCase {
    const char* why;
    std::function<void()> own_and_drop;  // makes a record, holds it in its handle, drops it
};

const HandleCase kHandleCases[] = {
    {"message", [] { Tavo::MessagePtr(new_message(TAVO_dir_outgoing)); }},
    {"identity", [] { Tavo::IdentityPtr(new_identity("a@x", nullptr, nullptr, nullptr)); }},
    {"identity list frees its nodes and identities",
     [] { Tavo::IdentityListPtr(new_identity_list(new_identity("a@x", nullptr, nullptr, nullptr))); }},
    {"string list frees its nodes", [] { Tavo::StringListPtr(new_stringlist("a")); }},
    {"string pair", [] { Tavo::StringPairPtr(new_stringpair("k", "v")); }},
    {"string pair list frees its nodes and pairs",
     [] { Tavo::StringPairListPtr(new_stringpair_list(new_stringpair("k", "v"))); }},
    {"blob list frees its nodes and data",
     [] { Tavo::BlobListPtr(new_bloblist(new_string("abc", 3), 3, "text/plain", "a.txt")); }},
    {"timestamp", [] { Tavo::TimestampPtr(new_timestamp(86400)); }},
    {"engine text", [] { Tavo::TextPtr(new_string("abc", 3)); }},
};

TEST(EngineHandles, EachFreesWithItsRecordsOwnFunction)
{
    for (const HandleCase& c : kHandleCases) {
        const Live before;
        c.own_and_drop();
        EXPECT_TRUE(Live() == before) << c.why;
    }
}

TEST(EngineHandles, ReleaseHandsOnAndMovesLeaveOneOwner)
{
    const Live before;
    Tavo::MessagePtr first(new_message(TAVO_dir_outgoing));
    Tavo::MessagePtr second = std::move(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(tavo_test_live("messages"), before.messages + 1);

    message* handed_on = second.release();
    EXPECT_EQ(second, nullptr);
    second.reset();  // a null handle frees nothing
    EXPECT_EQ(tavo_test_live("messages"), before.messages + 1);

    free_message(handed_on);
    EXPECT_TRUE(Live() == before);
}

}  // namespace
