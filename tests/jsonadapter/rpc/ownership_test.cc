// Ownership: with the engine's allocations failing at every point in turn, every reader and every
// call frees what it made (the engine's live counters return to where they were; LeakSanitizer
// covers texts, buffers and timestamps).
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/base64.hh"
#include "rpc/json_rpc.hh"
#include "rpc/logger.hh"
#include "rpc/record_json.hh"
#include "rpc_test_support.hh"
#include "tavo_engine_testing.h"

namespace {

using rpc_test::compact;
using rpc_test::json;

// Runs the log redirection once at static initialization, as in the other test files.
const bool kQuietLog = rpc_test::log_nowhere();

// Names of the engine objects whose live counts tavo_test_live reports. The index into this array
// matches the index into live_at_start.
constexpr const char* kCounted[] = {"messages", "identities", "list_nodes"};

const std::string kIdentity =
    R"({"address":"alice@x","fpr":"A1","user_id":"u","username":"Alice","lang":"de","comm_type":56,"me":true})";

// Built to reach many reader paths: an attachment with empty value, an empty attachment object, {}
// inside "to", a null and a keyless pair in opt_fields, and several identities. Failures can thus
// strike in each of these paths.
const std::string kMessage =
    R"({"dir":1,"id":"<1@x>","shortmsg":"s","longmsg":"l","longmsg_formatted":"f",)"
    R"("attachments":[{"value":"YWJj","mime_type":"text/plain","filename":"a"},{"value":"","mime_type":"x/y"},{}],)"
    R"("sent":1,"recv":2,"from":)" +
    kIdentity + R"(,"to":[)" + kIdentity + R"(,{},)" + kIdentity + R"(],"recv_by":)" + kIdentity + R"(,"cc":[)" +
    kIdentity +
    R"(],"bcc":[],"reply_to":[{}],)"
    R"("in_reply_to":["a","b"],"references":["c"],"keywords":[],"comments":"c",)"
    R"("opt_fields":[{"key":"X-1","value":"1"},null,{"key":"X-2"}],"enc_format":3,"rating":{"rating":6}})";

class OwnershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavo_test_reset();
        // Objects the session makes thus belong to the baseline and are not taken for leaks.
        rpc_test::thread_session();  // made before counting
        for (int i = 0; i < 3; ++i) live_at_start[i] = tavo_test_live(kCounted[i]);
    }
    void TearDown() override {
        // -1 turns off the failure point, so later tests' allocations succeed.
        tavo_test_fail_alloc_after(-1);
        tavo_test_reset();
    }

    // n only labels the message; -1 is used where no failure point applies.
    void expect_all_freed(long n) {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tavo_test_live(kCounted[i]), live_at_start[i]) << kCounted[i] << " after failure at " << n;
    }

    // Runs `attempt` with the engine's allocations failing after 0, 1, 2, ... successes until
    // it gives `expected` (no failure was hit). `attempt` must free what it gets.
    template <class Attempt>
    void at_every_failure(const std::string& expected, Attempt&& attempt) {
        // Each n lets n allocations succeed and fails the next. Once the result equals the
        // unfailed result, every earlier failure point has been tried, so the loop stops. 100000
        // bounds the search.
        for (long n = 0; n < 100000; ++n) {
            tavo_test_fail_alloc_after(n);
            std::string got;
            try {
                got = attempt();
            } catch (const std::bad_alloc&) {
                got = "bad_alloc";
            } catch (const std::runtime_error& e) {
                got = e.what();
                EXPECT_TRUE(got == "Out of memory while allocating blob" || got == "Couldn't add blob to bloblist")
                    << got;
            }
            // Allocation is allowed again before the counters are compared and before the next
            // round.
            tavo_test_fail_alloc_after(-1);
            expect_all_freed(n);
            if (got == expected) return;
            // Stops at the first failure point that broke an expectation, so a single leak does
            // not repeat for every later n.
            if (HasFailure()) return;
        }
        ADD_FAILURE() << "never succeeded";
    }

    template <class T>
    void reader_frees_at_every_failure(const std::string& text) {
        const js::Value value = json(text);
        const auto attempt = [&] {
            // Reading, writing and releasing all happen inside the attempt, so each failure point
            // can strike anywhere in that sequence.
            T* record = from_json<T*>(value);
            const std::string written = compact(to_json(record));
            Ownership<T*>::release(record);
            return written;
        };
        // The reference result is taken with failures switched off.
        tavo_test_fail_alloc_after(-1);
        const std::string expected = attempt();
        at_every_failure(expected, attempt);
    }

    void call_frees_at_every_failure(const std::string& method, const std::string& params) {
        const js::Value request = json(std::string(R"({"jsonrpc":"2.0","security_token":")") + rpc_test::kToken +
                                       R"(","id":1,"method":")" + method + R"(","params":)" + params + "}");
        rpc_test::TestAdapter adapter;
        const auto attempt = [&] {
            return compact(js::Value(call(rpc_test::test_table(), request.get_obj(), &adapter)));
        };
        const std::string expected = attempt();
        // The unfailed call must succeed. Otherwise an error answer produced by a failure could
        // equal "expected" and end the loop early.
        ASSERT_EQ(expected.find("\"error\""), std::string::npos) << expected;
        // Calls such as import_key and myself change the engine's stored state, so it is reset
        // before the first failing attempt.
        tavo_test_reset();
        at_every_failure(expected, [&] {
            const std::string answer = attempt();
            tavo_test_reset();  // the engine's own state (stored identities, keys) starts afresh
            return answer;
        });
    }

    // Live count of each kCounted kind, taken in SetUp after the session exists.
    long live_at_start[3] = {};
};

TEST_F(OwnershipTest, Readers) {
    reader_frees_at_every_failure<message>(kMessage);
    reader_frees_at_every_failure<Tavo_identity>(kIdentity);
    reader_frees_at_every_failure<identity_list>("[" + kIdentity + ",null," + kIdentity + "]");
    reader_frees_at_every_failure<stringlist_t>(R"(["a","b","c"])");
    reader_frees_at_every_failure<stringpair_list_t>(R"([{"key":"k","value":"v"},null,{"key":"k2"}])");
    reader_frees_at_every_failure<bloblist_t>(R"([{"value":"YWJj"},{"value":"ZA==","filename":"f"}])");
}

TEST_F(OwnershipTest, ReaderFailingOnLateMemberFreesWhatItBuilt) {
    // Everything before "rating" is built and linked into the message when the rating fails.
    const std::string text = kMessage.substr(0, kMessage.rfind(",\"rating\":{")) + R"(,"rating":6})";
    EXPECT_EQ(
        rpc_test::failure_of([&] { from_json<message*>(json(text)); }),
        R"(JSON object has a member for key "rating" with incompatible type integer instead of expected type Object)");
    expect_all_freed(-1);
}

TEST_F(OwnershipTest, Calls) {
    // The key text is base64-encoded because import_key's first parameter is a binary string.
    const std::string key = base64_encode(
        "-----BEGIN TAVO TEST KEY-----\nfpr: 0123ABCD\naddress: alice@x\n"
        "secret: yes\n-----END TAVO TEST KEY-----\n");
    call_frees_at_every_failure("encrypt_message", "[" + kMessage + R"(,["F1","F2"],null,3,0])");
    call_frees_at_every_failure("decrypt_message", "[" + kMessage + R"(,null,["K"],null,5])");
    call_frees_at_every_failure("import_key", R"([")" + key + R"(",null,null])");
    call_frees_at_every_failure("mime_decode_message", R"(["Subject: hi\r\nX-A: 1\r\n\r\nbody",null,null])");
    call_frees_at_every_failure("mime_encode_message", "[" + kMessage + ",false,null]");
    call_frees_at_every_failure("get_trustwords", "[" + kIdentity + "," + kIdentity + R"(,"en",null,null,false])");
    call_frees_at_every_failure("myself", "[" + kIdentity + "]");
    call_frees_at_every_failure("renew_key", R"(["A1",1700000000])");
    call_frees_at_every_failure("echo_pairs", R"([[{"key":"a","value":"b"},{"key":"c","value":"d"}],null])");
    call_frees_at_every_failure("echo_strings", R"([["x","y"]])");
    call_frees_at_every_failure("deliverHandshakeResult", "[0,[" + kIdentity + "]]");
    call_frees_at_every_failure("touch_message", "[" + kMessage + "]");
}

}  // namespace
