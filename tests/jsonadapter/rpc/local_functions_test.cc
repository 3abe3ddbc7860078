// The method table's own functions: whether a message goes only to Tavo users, and the engine's
// OpenPGP program path.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine_handles.hh"
#include "json_test_util.hh"
#include "rpc/local_functions.hh"
#include "rpc/record_json.hh"
#include "rpc_test_support.hh"
#include "tavo_engine_testing.h"

namespace {

using rpc_test::failure_of;
using rpc_test::json;

// Evaluated during static initialisation, so the default logger target is None before any test of
// this program logs; the call is what matters, and the bool only lets it stand at namespace scope.
const bool kQuietLog = rpc_test::log_nowhere();

// A message with the rating and recipients in `fields` (JSON members), to be rated.
Tavo::MessagePtr message_with(const std::string& fields) {
    // The fields are wrapped in braces and parsed, then converted to an owned message: `"rating":
    // {"rating": 6}` becomes the object `{"rating": {"rating": 6}}`.
    return Tavo::MessagePtr(from_json<message*>(json("{" + fields + "}")));
}

// Builds one JSON member named `field` with an identity per comm type, numbered r0@x, r1@x, and so
// on: recipients("to", {0x7f, 0xff}) gives `"to": [{"address": "r0@x", "comm_type": 127},
// {"address": "r1@x", "comm_type": 255}]`, since to_string writes decimal. An empty list gives
// `"to": []`.
std::string recipients(const char* field, std::initializer_list<int> comm_types) {
    std::string list = std::string("\"") + field + "\": [";
    int n = 0;
    for (int ct : comm_types) {
        // The index also picks the separator, so the first identity gets no leading comma.
        list += (n ? ", " : "") + std::string("{\"address\": \"r") + std::to_string(n) +
                "@x\", \"comm_type\": " + std::to_string(ct) + "}";
        ++n;
    }
    return list + "]";
}

// Read together, the rows give the rule: true only when the rating is at least 6 and every
// identity in to and cc has comm type 0x7f or 0xff. Identities in bcc don't count, and a missing
// or empty list counts as holding no non-Tavo identity.
TEST(PartnerInfo, OnlyTavoPartnersWithAReliableRatingGiveTrue) {
    struct Row {
        std::string fields;
        bool expected;
        const char* why;
    };
    const Row rows[] = {
        {R"("rating": {"rating": 6}, )" + recipients("to", {0x7f, 0xff}) + ", " + recipients("cc", {0xff}), true,
         "only Tavo users"},
        {R"("rating": {"rating": 9}, )" + recipients("to", {0xff}), true, "a rating above 6"},
        {R"("rating": {"rating": 5}, )" + recipients("to", {0xff}), false, "a rating below 6"},
        {R"("rating": {"rating": -1}, )" + recipients("to", {0xff}), false, "a negative rating"},
        {R"("rating": {"rating": -2147483648}, )" + recipients("to", {0xff}), false, "the lowest rating"},
        {R"("rating": {"rating": 6}, )" + recipients("to", {0xff}) + ", " + recipients("cc", {0xff, 0xbf}), false,
         "a cc of 0xbf"},
        {R"("rating": {"rating": 6}, )" + recipients("to", {0x38}), false, "a to of 0x38"},
        {R"("rating": {"rating": 6}, )" + recipients("to", {0xff}) + ", " + recipients("bcc", {0}), true,
         "bcc is not examined"},
        {R"("rating": {"rating": 6}, "to": [], "cc": [])", true, "empty lists hold no identity"},
        {R"("rating": {"rating": 6}, "to": [], )" + recipients("cc", {0x3f}), false, "[] to, non-Tavo cc"},
        {R"("rating": {"rating": 6})", true, "no recipients at all"},
    };
    TAVO_SESSION session = rpc_test::thread_session();
    for (const Row& row : rows) {
        auto msg = message_with(row.fields);
        TAVO_rating rating = TAVO_rating_undefined;
        // The flag starts as the opposite of the expected answer, so a call that never writes it
        // fails the row.
        bool only_Tavo = !row.expected;
        EXPECT_EQ(outgoing_message_rating_with_partner_info(session, msg.get(), &rating, &only_Tavo),
                  TAVO_STATUS_OK)
            << row.why;
        // The rating written out has to be the one the message itself carries.
        EXPECT_EQ(rating, msg->rating) << row.why;
        EXPECT_EQ(only_Tavo, row.expected) << row.why;
    }
}

TEST(PartnerInfo, FlagIsSetWhateverTheStatus) {
    TAVO_SESSION session = rpc_test::thread_session();
    // A null message: the engine refuses it, the flag becomes false and nothing is read.
    TAVO_rating rating = TAVO_rating_reliable;
    // Both outputs start as the opposite of what the check expects, so the test sees whether the
    // function writes them.
    bool only_Tavo = true;
    EXPECT_EQ(outgoing_message_rating_with_partner_info(session, nullptr, &rating, &only_Tavo),
              TAVO_ILLEGAL_VALUE);
    EXPECT_FALSE(only_Tavo);

    // The engine answers a status without writing a rating: the flag follows the rating the
    // output already holds.
    auto msg = message_with(R"("shortmsg": "status:1024", )" + recipients("to", {0xff}));
    // The rating is preset to reliable, so the flag comes out true although the status is not OK.
    rating = TAVO_rating_reliable;
    only_Tavo = false;
    EXPECT_EQ(outgoing_message_rating_with_partner_info(session, msg.get(), &rating, &only_Tavo), 0x400);
    EXPECT_TRUE(only_Tavo);
}

TEST(PartnerInfo, NonTavoUserIsAnyTypeButTheTwoTavoTypes) {
    // From -1 up to 0xff, every byte value and one negative one: only 0x7f and 0xff count as Tavo
    // types.
    for (int ct = -1; ct <= 0xff; ++ct) {
        auto msg = message_with(recipients("to", {ct}));
        EXPECT_EQ(has_non_Tavo_user(nullptr, msg->to), ct != 0x7f && ct != 0xff) << ct;
    }
    // A null list holds no identity, so the answer is false; the session is null in every call
    // here.
    EXPECT_FALSE(has_non_Tavo_user(nullptr, nullptr));
}

// The variable drives the test engine: a path is passed through, "null" gets no path even though
// the status is OK, and a status row gets that status. Each failure text names the status by
// number and by name, or as unknown when it has no name.
TEST(BinaryPath, EngineTextOrErrorWithTheStatusText) {
    const struct {
        const char* env;
        std::string path;
        std::string failure;
    } rows[] = {
        {"/opt/gpg/bin/gpg", "/opt/gpg/bin/gpg", ""},
        {"null", "", "getBinaryPath returns error: 0 \"TAVO_STATUS_OK\""},
        {"status:-2", "", "getBinaryPath returns error: -2 \"TAVO_OUT_OF_MEMORY\""},
        {"status:0x3333", "", "getBinaryPath returns error: 0x3333 \"unknown status code\""},
    };
    for (const auto& row : rows) {
        ::setenv("TAVO_ENGINE_BINARY_PATH", row.env, 1);
        tavo_test_reset();
        std::string path;
        // The assignment never happens when getBinaryPath throws, so the path stays empty in the
        // failing rows.
        EXPECT_EQ(failure_of([&] { path = getBinaryPath(); }), row.failure) << row.env;
        EXPECT_EQ(path, row.path) << row.env;
    }
    ::unsetenv("TAVO_ENGINE_BINARY_PATH");
    tavo_test_reset();
    // With the variable unset, the engine's own default path must be non-empty.
    EXPECT_FALSE(getBinaryPath().empty());
}

}  // namespace
