// JSON forms of engine records: readers and writers, empty and omitted members, type errors.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine_handles.hh"
#include "json_test_util.hh"
#include "rpc/logger.hh"
#include "rpc/record_json.hh"

namespace {

using rpc_test::compact;
using rpc_test::failure_of;
using rpc_test::json;
using Tavo::BlobListPtr;
using Tavo::EngineHandle;
using Tavo::IdentityListPtr;
using Tavo::IdentityPtr;
using Tavo::MessagePtr;
using Tavo::StringListPtr;
using Tavo::StringPairListPtr;
using Tavo::TimestampPtr;

// Same static-initialization call as in the other test files.
const bool kQuietLog = rpc_test::log_nowhere();

// Wraps the reader's result in a handle freed by Free, so records are released even when an
// expectation fails. A null result gives an empty handle, which ASSERT_TRUE can test.
template <class T, auto Free>
EngineHandle<T, Free> read(const std::string& text) {
    return EngineHandle<T, Free>(from_json<T*>(json(text)));
}

MessagePtr read_message(const std::string& text) {
    return read<message, free_message>(text);
}
IdentityPtr read_identity(const std::string& text) {
    return read<Tavo_identity, free_identity>(text);
}

TEST(Records, MessageRoundTripKeepsMemberOrder) {
    // Members are given in the order the writer emits them, so the compact write-back must equal
    // the text byte for byte; "size":3 matches the decoded "abc".
    const std::string text =
        R"({"dir":1,"id":"<1@x>","shortmsg":"Grüße","longmsg":"body","longmsg_formatted":"<p>body</p>",)"
        R"("attachments":[{"value":"YWJj","size":3,"mime_type":"text/plain","filename":"a.txt"}],)"
        R"("sent":1700000000,"recv":-5,)"
        R"("from":{"address":"a@x","fpr":"F1","user_id":"u1","username":"A","comm_type":56,"lang":"de","me":true,"major_ver":3,"minor_ver":1,"flags":256},)"
        R"("to":[{"address":"b@x","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0}],)"
        R"("recv_by":{"address":"c@x","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0},)"
        R"("cc":[],"bcc":[],"reply_to":[],"in_reply_to":["<0@x>"],"references":["r1","r2"],"keywords":["k"],)"
        R"("comments":"c","opt_fields":[{"key":"X-A","value":"1"}],"enc_format":3,"rating":{"rating":6}})";
    const MessagePtr msg = read_message(text);
    // "YWJj" decodes to 3 bytes. Comparing 5 bytes shows at least two zero bytes after the data.
    EXPECT_EQ(msg->attachments->size, 3u);
    EXPECT_EQ(std::memcmp(msg->attachments->value, "abc\0\0", 5), 0);
    // {"rating":6} is read as TAVO_rating_reliable.
    EXPECT_EQ(msg->rating, TAVO_rating_reliable);
    EXPECT_STREQ(msg->from->lang, "de");
    EXPECT_EQ(compact(to_json(msg.get())), text);
}

TEST(Records, EmptyObjectsAndNulls) {
    // Null gives a null pointer for both kinds. {} gives null for an identity but an empty message
    // (dir incoming), which is written back as {}.
    EXPECT_EQ(from_json<message*>(js::Value()), nullptr);
    EXPECT_EQ(from_json<Tavo_identity*>(js::Value()), nullptr);
    EXPECT_EQ(from_json<Tavo_identity*>(json("{}")), nullptr) << "{} is no identity";

    const MessagePtr empty = read_message("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dir, TAVO_dir_incoming);
    EXPECT_EQ(compact(to_json(empty.get())), "{}");

    // A null address leaves the field null, and the writer omits null texts while still writing
    // comm_type, me, major_ver, minor_ver and flags.
    const IdentityPtr nameless = read_identity(R"({"address": null})");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->address, nullptr);
    EXPECT_EQ(nameless->fpr, nullptr);
    EXPECT_EQ(compact(to_json(nameless.get())),
              R"({"comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0})");

    const message* no_message = nullptr;
    EXPECT_EQ(compact(to_json(no_message)), "null");
}

TEST(Records, EmptyArraysPerListKind) {
    // An empty array gives a string list or identity list node whose value is null, and it is
    // written back as []. Pair and blob lists give null for [], as does a string list read from
    // null.
    const StringListPtr strings = read<stringlist_t, free_stringlist>("[]");
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->value, nullptr);
    EXPECT_EQ(compact(to_json(strings.get())), "[]");

    const IdentityListPtr identities = read<identity_list, free_identity_list>("[]");
    ASSERT_TRUE(identities);
    EXPECT_EQ(identities->ident, nullptr);
    EXPECT_EQ(compact(to_json(identities.get())), "[]");

    EXPECT_EQ(from_json<stringpair_list_t*>(json("[]")), nullptr);
    EXPECT_EQ(from_json<bloblist_t*>(json("[]")), nullptr);
    EXPECT_EQ(from_json<stringlist_t*>(js::Value()), nullptr);

    stringlist_t* no_list = nullptr;
    EXPECT_EQ(compact(to_json(no_list)), "[]");
}

TEST(Records, ListsKeepOrderAndSkipEmptyItems) {
    // {} and null items are dropped while the rest keep their order.
    const IdentityListPtr identities =
        read<identity_list, free_identity_list>(R"([{}, {"address":"a"}, null, {"address":"b"}])");
    EXPECT_EQ(compact(to_json(identities.get())),
              R"([{"address":"a","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0},)"
              R"({"address":"b","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0}])");

    // Null is dropped, but a pair with only a key or only a value is kept.
    const StringPairListPtr pairs = read<stringpair_list_t, free_stringpair_list>(
        R"([null, {"key":"k"}, {"value":"v"}, {"key":"a","value":"b"}])");
    // A pair without key or value is written with null in its place.
    EXPECT_EQ(compact(to_json(pairs.get())),
              R"([{"key":"k","value":null},{"key":null,"value":"v"},{"key":"a","value":"b"}])");

    // A non-string element fails with the value library's own get_value message.
    EXPECT_EQ(failure_of([] { read<stringlist_t, free_stringlist>(R"(["a", 1])"); }),
              "get_value< string > called on 'integer' value: 1");
}

TEST(Records, IncompatibleMemberTypes) {
    // Each mismatch names the key, the type found and the type expected.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"address":"a","me":1})",
         R"(JSON object has a member for key "me" with incompatible type integer instead of expected type boolean)"},
        {R"({"address":"a","comm_type":"56"})",
         R"(JSON object has a member for key "comm_type" with incompatible type string instead of expected type integer)"},
        {R"({"address":["a"]})",
         R"(JSON object has a member for key "address" with incompatible type Array instead of expected type string)"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(failure_of([&] { read_identity(text); }), error) << text;

    // Errors inside an array element come from the value library. The base64 error names '-' by
    // its code, 45, and a top-level array cannot be read as a message.
    const std::pair<std::string, std::string> message_cases[] = {
        {R"({"rating":0})",
         R"(JSON object has a member for key "rating" with incompatible type integer instead of expected type Object)"},
        {R"({"sent":1.5})",
         R"(JSON object has a member for key "sent" with incompatible type real instead of expected type integer)"},
        {R"({"to":{}})",
         R"(JSON object has a member for key "to" with incompatible type Object instead of expected type Array)"},
        {R"({"from":"a@x"})",
         R"(JSON object has a member for key "from" with incompatible type string instead of expected type Object)"},
        {R"({"attachments":[5]})", "get_value< Object > called on 'integer' value: 5"},
        {R"({"attachments":[{"value":"a-b"}]})", R"(Illegal character (45) in base64-encoded string "a-b")"},
        {R"([])", "get_value< Object > called on 'Array' value: []"},
    };
    for (const auto& [text, error] : message_cases)
        EXPECT_EQ(failure_of([&] { read_message(text); }), error) << text;
}

TEST(Records, RatingsAndMissingMembers) {
    // Both {"rating":0} and {} read as 0, and -3 reads as under_attack. A bare integer is refused,
    // trusted is written as {"rating":7}, and "me":null reads as false.
    EXPECT_EQ(read_message(R"({"rating":{"rating":0}})")->rating, 0);
    EXPECT_EQ(read_message(R"({"rating":{}})")->rating, 0);
    EXPECT_EQ(from_json<TAVO_rating>(json(R"({"rating":-3})")), TAVO_rating_under_attack);
    EXPECT_EQ(failure_of([] { from_json<TAVO_rating>(json("6")); }),
              "get_value< Object > called on 'integer' value: 6");
    EXPECT_EQ(compact(to_json(TAVO_rating_trusted)), R"({"rating":7})");
    EXPECT_EQ(read_identity(R"({"address":"a","me":null})")->me, false);
}

TEST(Records, LanguageOfAnIdentity) {
    // A one-letter lang reads as empty, and "deu" is cut to its first two characters, "de".
    EXPECT_STREQ(read_identity(R"({"lang":"e"})")->lang, "");
    EXPECT_STREQ(read_identity(R"({"lang":""})")->lang, "");
    EXPECT_STREQ(read_identity(R"({"lang":"deu"})")->lang, "de");
    // Even without a "lang" member the identity has a writable lang buffer. After it is set to the
    // one-character "x", the writer still leaves lang out.
    const IdentityPtr one_letter = read_identity(R"({"address":"a"})");
    one_letter->lang[0] = 'x';
    EXPECT_EQ(compact(to_json(one_letter.get())).find("lang"), std::string::npos);
}

TEST(Records, Attachments) {
    // "size":99 is ignored. A blob with a mime_type only, or with an empty value, gets size 0 and
    // a value buffer starting with zero bytes. The writer always writes "size" but leaves out an
    // empty value.
    const BlobListPtr blobs =
        read<bloblist_t, free_bloblist>(R"([{"value":"YWJj","size":99}, {"mime_type":"x/y"}, {"value":""}])");
    ASSERT_TRUE(blobs && blobs->next && blobs->next->next);
    EXPECT_EQ(blobs->size, 3u) << "the decoded length counts, not \"size\"";
    EXPECT_EQ(blobs->next->size, 0u);
    EXPECT_EQ(std::memcmp(blobs->next->value, "\0\0", 2), 0);
    EXPECT_EQ(compact(to_json(blobs.get())),
              R"([{"value":"YWJj","size":3},{"size":0,"mime_type":"x/y"},{"size":0}])");
}

TEST(Records, TimestampsAndIntegers) {
    // A time before 1970 round-trips unchanged. Null is refused when reading, and a null timestamp
    // is written as null.
    const TimestampPtr before_1970 = read<timestamp, free_timestamp>("-86400");
    EXPECT_EQ(compact(to_json(before_1970.get())), "-86400");
    EXPECT_EQ(failure_of([] { from_json<timestamp*>(js::Value()); }),
              "get_value< integer > called on 'null' value: null");
    timestamp* no_time = nullptr;
    EXPECT_TRUE(to_json(no_time).is_null());
    // A timestamp's year is an int: its first and last seconds come back unchanged, and a time
    // beyond them is refused and named as it was sent, above the signed 64-bit range too (where
    // the value model holds it unsigned).
    for (const std::string edge : {"-67768040609740800", "67768036191676799"})
        EXPECT_EQ(compact(to_json(read<timestamp, free_timestamp>(edge).get())), edge);
    // Among these, -9223372036854775808 is the lowest signed 64-bit value, and the last three
    // exceed the signed 64-bit range. Every value is named in the error exactly as it was sent.
    for (const std::string beyond :
         {"-67768040609740801", "67768036191676800", "9300000000000000000", "-9223372036854775808",
          "9223372036854775808", "18446744073000000000", "18446744073709551615"})
        EXPECT_EQ(
            failure_of([&] { read<timestamp, free_timestamp>(beyond); }),
            "Time " + beyond +
                " is out of range: a timestamp holds the seconds from -67768040609740800 to 67768036191676799");

    // major_ver takes the full unsigned 32-bit range, and flags keeps -1 as a signed value.
    const IdentityPtr ident = read_identity(R"({"address":"a","major_ver":4294967295,"flags":-1})");
    EXPECT_EQ(ident->major_ver, 4294967295u);
    EXPECT_EQ(compact(to_json(ident.get())),
              R"({"address":"a","comm_type":0,"me":false,"major_ver":4294967295,"minor_ver":0,"flags":-1})");
}

// Each integer field takes the whole range of its type, and comes back unchanged at both ends;
// one beyond them, or 2^64 - 1, is refused as it was sent, naming its place, and what was read
// before it is freed (LeakSanitizer).
TEST(Records, IntegersBeyondTheirFieldsAreRefusedNamingTheirPlace) {
    struct Range {
        std::string type;  // the ABI code of the field's JSON form
        // below and above lie one past each end of the range.
        std::string lowest, highest, below, above;
    };
    const Range int32{"i", "-2147483648", "2147483647", "-2147483649", "2147483648"};
    const Range uint32{"j", "0", "4294967295", "-1", "4294967296"};
    // Each case puts the number between before and after. place is the path the error must name.
    const struct {
        std::string before, after;  // a message whose field holds the number between them
        std::string place;
        const Range& range;
    } cases[] = {
        {R"({"dir":)", "}", "dir", int32},
        {R"({"enc_format":)", "}", "enc_format", int32},
        {R"({"rating":{"rating":)", "}}", "rating.rating", int32},
        {R"({"from":{"address":"a","comm_type":)", "}}", "from.comm_type", int32},
        {R"({"to":[{"address":"a"},{"address":"b","flags":)", "}]}", "to[1].flags", int32},
        {R"({"recv_by":{"address":"a","major_ver":)", "}}", "recv_by.major_ver", uint32},
        {R"({"cc":[{"address":"a","minor_ver":)", "}]}", "cc[0].minor_ver", uint32},
    };
    for (const auto& c : cases) {
        // Takes the text after the last dot: "to[1].flags" gives "\"flags\":". For "dir",
        // find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is used.
        const std::string member = "\"" + c.place.substr(c.place.find_last_of('.') + 1) + "\":";
        for (const std::string& edge : {c.range.lowest, c.range.highest}) {
            const std::string written = compact(to_json(read_message(c.before + edge + c.after).get()));
            // The written message must contain the member followed by the same digits that were
            // read.
            EXPECT_NE(written.find(member + edge), std::string::npos) << c.place << " " << written;
        }
        // For example, 2147483648 in to[1].flags must fail with "Cannot convert 2147483648 into
        // type i of to[1].flags".
        for (const std::string& beyond : {c.range.below, c.range.above, std::string("18446744073709551615")})
            EXPECT_EQ(failure_of([&] { read_message(c.before + beyond + c.after); }),
                      "Cannot convert " + beyond + " into type " + c.range.type + " of " + c.place);
    }
}

// The engine keeps these texts as NUL-terminated texts, which a NUL character would end early:
// refused, naming the text's place; what was read before is freed (LeakSanitizer). Attachment
// data is bytes and keeps its NULs.
TEST(Records, TextsWithANulAreRefusedNamingTheirPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"shortmsg":"a\u0000b"})", "shortmsg"},
        {R"({"from":{"address":"a\u0000b"}})", "from.address"},
        {R"({"to":[{"address":"x"},{"username":"a\u0000b"}]})", "to[1].username"},
        {R"({"recv_by":{"lang":"a\u0000b"}})", "recv_by.lang"},
        {R"({"keywords":["x","a\u0000b"]})", "keywords[1]"},
        {R"({"opt_fields":[{"key":"k","value":"v"},{"key":"a\u0000b","value":"v"}]})", "opt_fields[1].key"},
        {R"({"attachments":[{"value":"AA==","mime_type":"a\u0000b"}]})", "attachments[0].mime_type"},
    };
    for (const auto& [text, place] : cases)
        EXPECT_EQ(failure_of([&] { read_message(text); }),
                  "Illegal string \"a«00»b\" at position 1 of " + place + ": NUL character")
            << text;
    // "YQBi" decodes to a, NUL, b, and all three bytes are kept as attachment data.
    const MessagePtr msg = read_message(R"({"attachments":[{"value":"YQBi"}]})");
    ASSERT_TRUE(msg->attachments);
    EXPECT_EQ(std::string(msg->attachments->value, msg->attachments->size), std::string("a\0b", 3));
}

TEST(Records, StatusesAndSignals) {
    // A positive status is written with a 0x prefix, while zero and negative codes are written as
    // plain decimals, each followed by its name.
    EXPECT_EQ(compact(to_json(static_cast<TAVO_STATUS>(1024))),
              R"({"status":1024,"hex":"0x400 \"TAVO_UNENCRYPTED\""})");
    EXPECT_EQ(compact(to_json(TAVO_STATUS_OK)), R"({"status":0,"hex":"0 \"TAVO_STATUS_OK\""})");
    EXPECT_EQ(compact(to_json(TAVO_OUT_OF_MEMORY)), R"({"status":-2,"hex":"-2 \"TAVO_OUT_OF_MEMORY\""})");
    // A sync signal becomes an object, an encryption format a bare integer. 4294967297 does not
    // fit type i, and with no enclosing record the error names no place.
    EXPECT_EQ(compact(to_json(SYNC_NOTIFY_STOP)), R"({"sync_handshake_signal":127})");
    EXPECT_EQ(compact(to_json(TAVO_enc_PGP_MIME)), "3");
    EXPECT_EQ(failure_of([] { from_json<TAVO_CIPHER_SUITE>(json("4294967297")); }),
              "Cannot convert 4294967297 into type i");
}

TEST(Records, OnlyMessageAndIdentityTextsAreCheckedWhenWritten) {
    const MessagePtr msg = read_message(R"({"keywords":["\u00ff"],"opt_fields":[{"key":"k","value":"v"}]})");
    msg->keywords->value[1] = '\xff';  // now not UTF-8
    msg->opt_fields->value->value[0] = '\xfe';
    const std::string written = js::write(to_json(msg.get()), js::raw_utf8);
    EXPECT_NE(written.find("\xff"), std::string::npos);

    // The keyword text is freed and cleared first so the next step tests only shortmsg.
    free(msg->keywords->value);
    msg->keywords->value = nullptr;
    msg->shortmsg = new_string("\xff", 1);
    EXPECT_EQ(failure_of([&] { to_json(msg.get()); }).rfind("Illegal UTF-8 string \"«ff»\"", 0), 0u);
}

TEST(Records, MemberReaderAndWriter) {
    const js::Object o = json(R"({"n":7,"s":"x","b":true,"none":null})").get_obj();
    using Tavo::utility::from_json_object;
    // A missing member reads as 0 and a null string as "". The writer calls leave out a zero enum
    // value and a null text, so only "format" is written.
    EXPECT_EQ((from_json_object<int, js::int_type>(o, "n")), 7);
    EXPECT_EQ((from_json_object<int, js::int_type>(o, "missing")), 0);
    EXPECT_EQ((from_json_object<std::string, js::str_type>(o, "s")), "x");
    EXPECT_EQ((from_json_object<std::string, js::str_type>(o, "none")), "");
    EXPECT_EQ((from_json_object<bool, js::bool_type>(o, "b")), true);

    js::Object out;
    Tavo::utility::to_json_object(out, "zero", TAVO_enc_none);
    Tavo::utility::to_json_object(out, "format", TAVO_enc_inline);
    char* no_text = nullptr;
    Tavo::utility::to_json_object(out, "text", no_text);
    EXPECT_EQ(compact(js::Value(out)), R"({"format":1})");
}

}  // namespace
