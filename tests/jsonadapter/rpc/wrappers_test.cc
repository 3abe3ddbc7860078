// Parameter wrappers and scalar conversions: ranges, type checks, texts, lengths, ownership
// flags and the type descriptions.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/logger.hh"
#include "rpc/param_wrappers.hh"
#include "rpc_test_support.hh"

namespace {

using rpc_test::failure_of;
using rpc_test::json;

// Calls rpc_test::log_nowhere() once during static initialization, before any test runs.
const bool kQuietLog = rpc_test::log_nowhere();

// Members are initialized in declaration order, so adapter and client_id exist before ctx is built
// from them.
class WrapperTest : public ::testing::Test {
protected:
    rpc_test::TestAdapter adapter;
    std::string client_id = "client";
    Context ctx{&adapter, client_id};
};

// Returns the failure text from building W out of the parsed text, or an empty string when
// construction succeeds. The wrapper is destroyed inside the lambda.
template <class W>
std::string construct(const std::string& text, Context* ctx, unsigned position = 0) {
    return failure_of([&] { W wrapper(json(text), ctx, position); });
}

TEST_F(WrapperTest, IntegerRangesAndTypes) {
    struct Case {
        std::string text;
        std::string expected;  // the value, or the failure text
    };
    // Compares either the value as a decimal string or, if reading failed, the failure text
    // against one expected string, so a single table holds both outcomes.
    const auto check = [&](const char* type, const Case& c, auto read) {
        std::string got;
        const std::string failure = failure_of([&] { got = std::to_string(read(json(c.text))); });
        EXPECT_EQ(failure.empty() ? got : failure, c.expected) << type << " " << c.text;
    };
    // Both edges pass unchanged; beyond them, and at 2^64 - 1 (which the value model holds
    // unsigned), the integer is refused as the request wrote it, never wrapped.
    for (const Case& c : std::initializer_list<Case>{
             {"0", "0"},
             {"4294967295", "4294967295"},
             {"-1", "Cannot convert -1 into type j"},
             {"4294967296", "Cannot convert 4294967296 into type j"},
             {"18446744073709551615", "Cannot convert 18446744073709551615 into type j"},
         })
        check("unsigned int", c, [](const js::Value& v) { return In<unsigned int>(v, nullptr, 0).get_value(); });
    // 4294967297 is refused rather than cut to 32 bits, where it would read as 1. A real 1.0 and
    // the string "1" are refused by type, not converted.
    for (const Case& c : std::initializer_list<Case>{
             {"-2147483648", "-2147483648"},
             {"2147483647", "2147483647"},
             {"-2147483649", "Cannot convert -2147483649 into type i"},
             {"2147483648", "Cannot convert 2147483648 into type i"},
             {"4294967297", "Cannot convert 4294967297 into type i"},
             {"18446744073709551615", "Cannot convert 18446744073709551615 into type i"},
             {"1.0", "get_value< integer > called on 'real' value: 1"},
             {"\"1\"", "get_value< integer > called on 'string' value: \"1\""},
         })
        check("int", c, [](const js::Value& v) { return In<int>(v, nullptr, 0).get_value(); });
    // 2^63 is one past the largest long and is refused, even though the value model could hold it
    // unsigned.
    for (const Case& c : std::initializer_list<Case>{
             {"-9223372036854775808", "-9223372036854775808"},
             {"9223372036854775807", "9223372036854775807"},
             {"9223372036854775808", "Cannot convert 9223372036854775808 into type l"},
             {"18446744073709551615", "Cannot convert 18446744073709551615 into type l"},
         })
        check("long", c, [](const js::Value& v) { return In<long>(v, nullptr, 0).get_value(); });
    // The full unsigned 64-bit range is accepted; only negatives are refused.
    for (const Case& c : std::initializer_list<Case>{
             {"0", "0"},
             {"18446744073709551615", "18446744073709551615"},
             {"-1", "Cannot convert -1 into type m"},
         })
        check("unsigned long", c, [](const js::Value& v) { return In<unsigned long>(v, nullptr, 0).get_value(); });
    // Only a JSON boolean is accepted: neither the integer 1 nor null stands in for it.
    for (const Case& c : std::initializer_list<Case>{
             {"true", "1"},
             {"1", "get_value< boolean > called on 'integer' value: 1"},
             {"null", "get_value< boolean > called on 'null' value: null"},
         })
        check("bool", c, [](const js::Value& v) { return In<bool>(v, nullptr, 0).get_value(); });
}

TEST_F(WrapperTest, TextsAreCheckedAsUtf8AndStoreTheirLength) {
    {
        In<c_string> text(json("\"a\\u0000b\""), &ctx, 1);
        // Four bytes are compared so that the terminating NUL after "b" is checked too.
        EXPECT_EQ(std::memcmp(text.get_value(), "a\0b", 4), 0);
        // InLength at position p ignores its own JSON value and reads what position p - 1 stored,
        // here 3.
        InLength<> length(js::Value(), &ctx, 2);
        EXPECT_EQ(length.get_value(), 3u);  // bytes after an embedded NUL count
    }
    EXPECT_EQ(construct<In<c_string>>("null", &ctx), "get_value< string > called on 'null' value: null");
    // rfind(prefix, 0) == 0 is a starts-with test. The bad byte appears as «ff» with its byte
    // position.
    EXPECT_EQ(construct<In<std::string>>("\"\xff\"", &ctx).rfind("Illegal UTF-8 string \"«ff»\" at position 0", 0),
              0u);
    // A text is read in place: a session id can be as large as the request.
    const js::Value id("session id");
    // The same address proves that the wrapper hands out a reference to the request's own string,
    // with no copy.
    EXPECT_EQ(&In<std::string>(id, &ctx, 0).get_value(), &id.get_str());
    // A lead byte with no continuation at the end of the text is rejected as well.
    EXPECT_EQ(construct<In<c_string>>("\"ok\xc3\"", &ctx).rfind("Illegal UTF-8 string \"ok«c3»\"", 0), 0u);
}

TEST_F(WrapperTest, NullOkayTextGivesANullPointerAndLengthZero) {
    // A null value is accepted only because of NullOkay; it still stores a length, 0, under its
    // own position.
    In<c_string, ParamFlag::NullOkay> null_text(js::Value(), &ctx, 4);
    EXPECT_EQ(null_text.get_value(), nullptr);
    EXPECT_EQ(ctx.retrieve(4), 0u);

    // An empty text stays a non-null empty string and is not turned into null.
    In<c_string, ParamFlag::NullOkay> empty_text(json("\"\""), &ctx, 6);
    ASSERT_NE(empty_text.get_value(), nullptr);
    EXPECT_STREQ(empty_text.get_value(), "");
}

TEST_F(WrapperTest, BinaryStringsAreDecodedAfterTheUtf8Check) {
    {
        // Even an empty Base64 text gives a non-null buffer, and length 0 is stored for the next
        // position.
        In<binary_string> empty(json("\"\""), &ctx, 0);
        EXPECT_NE(empty.get_value(), nullptr);
        EXPECT_EQ(InLength<>(js::Value(), &ctx, 1).get_value(), 0u);
    }
    {
        Context other(&adapter, client_id);
        In<binary_string> bytes(json("\"AP8A\""), &other, 3);
        // Four Base64 characters give three bytes, and a NUL follows them, hence four compared
        // bytes.
        EXPECT_EQ(std::memcmp(bytes.get_value(), "\0\xff\0", 4), 0);  // followed by a NUL
        // The object passed to InLength is ignored; the length stored by position 3 is returned.
        EXPECT_EQ(InLength<>(json("{\"ignored\": 1}"), &other, 4).get_value(), 3u);
    }
    // 45 is the character code of '-', which is not in the Base64 alphabet, so decoding fails.
    EXPECT_EQ(construct<In<binary_string>>("\"AP-8\"", &ctx),
              "Illegal character (45) in base64-encoded string \"AP-8\"");
    // The UTF-8 check runs before Base64 decoding, so a non-UTF-8 byte reports a UTF-8 failure.
    EXPECT_EQ(construct<In<binary_string>>("\"\xff\"", &ctx).rfind("Illegal UTF-8 string", 0), 0u);
}

TEST_F(WrapperTest, LengthWithoutStoredValueFails) {
    // Nothing is stored under position 2, so the lookup's std::map::at exception text comes
    // through unchanged.
    EXPECT_EQ(construct<InLength<>>("null", &ctx, 3), "map::at:  key not found");
}

TEST_F(WrapperTest, ContextKeepsTheFirstValueOfAPosition) {
    // The second store to the same position is ignored, so the first length stays.
    ctx.store(2, 5);
    ctx.store(2, 9);
    EXPECT_EQ(ctx.retrieve(2), 5u);
    EXPECT_EQ(ctx.client_id(), "client");
    // cache() passes the context's client id along with the name to the adapter, which only
    // records them.
    ctx.cache("conf_p_m", [](TAVO_SESSION) {});
    ASSERT_EQ(adapter.cached().size(), 1u);
    EXPECT_EQ(adapter.cached()[0], std::make_pair(std::string("client"), std::string("conf_p_m")));
}

TEST_F(WrapperTest, OutputsStartEmptyAndReportWhatTheFunctionLeft) {
    {
        // The JSON value is ignored; the output slot starts as nullptr, and to_json of a null text
        // gives JSON null.
        Out<char*> text(json("{\"placeholder\": true}"), &ctx, 0);
        EXPECT_EQ(*text.get_value(), nullptr);
        EXPECT_TRUE(text.to_json().is_null());
        *text.get_value() = new_string("words", 5);  // released by the wrapper
        EXPECT_EQ(text.to_json().get_str(), "words");
    }
    {
        // 5 | 0x100 = 261, and the result stays an unsigned JSON integer.
        InOutP<unsigned int> flags(json("5"), &ctx, 0);
        EXPECT_EQ(*flags.get_value(), 5u);
        *flags.get_value() |= 0x100;
        EXPECT_EQ(rpc_test::compact(flags.to_json()), "261");
        EXPECT_TRUE(flags.to_json().is_uint64());
    }
    {
        // Untouched outputs: a null string list gives [] rather than null, a null identity gives
        // null, a rating gives {"rating":0}, and a bool gives false.
        Out<stringlist_t*> none(js::Value(), &ctx, 0);
        EXPECT_EQ(rpc_test::compact(none.to_json()), "[]");
        Out<Tavo_identity*> nobody(js::Value(), &ctx, 0);
        EXPECT_TRUE(nobody.to_json().is_null());
        Out<TAVO_rating> rating(js::Value(), &ctx, 0);
        EXPECT_EQ(rpc_test::compact(rating.to_json()), "{\"rating\":0}");
        Out<bool> flag(js::Value(), &ctx, 0);
        EXPECT_EQ(rpc_test::compact(flag.to_json()), "false");
    }
}

TEST_F(WrapperTest, DontOwnLeavesTheRecordToTheCaller) {
    message* kept = nullptr;
    {
        // With DontOwn, the record outlives the wrapper, so the test must free it itself.
        In<message*, ParamFlag::DontOwn> borrowed(json("{\"shortmsg\": \"hi\"}"), &ctx, 0);
        kept = borrowed.get_value();
    }
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->shortmsg, "hi");
    free_message(kept);
}

// Both the three-byte and the empty text are refused with the same message; a non-string fails the
// type check first.
TEST_F(WrapperTest, LanguageIsExactlyTwoBytes) {
    EXPECT_STREQ(In<Language>(json("\"de\""), &ctx, 0).get_value(), "de");
    EXPECT_EQ(construct<In<Language>>("\"deu\"", &ctx),
              "Language must be a string of length 2, but I got \"deu\".");
    EXPECT_EQ(construct<In<Language>>("\"\"", &ctx), "Language must be a string of length 2, but I got \"\".");
    EXPECT_EQ(construct<In<Language>>("2", &ctx).rfind("get_value< string >", 0), 0u);
}

// The session wrapper and NoInput wrappers consume no "params" element; InLength does. The Out,
// InOut and InOutP wrappers count as outputs, and a plain In does not.
TEST_F(WrapperTest, HiddenArgumentsTakeNoElement) {
    EXPECT_FALSE((In<bool, ParamFlag::NoInput>::takes_input));
    EXPECT_FALSE(In_Tavo_Session::takes_input);
    // With no input, the NoInput wrappers give a default: false for bool, and nullptr for bool*.
    EXPECT_EQ((In<bool, ParamFlag::NoInput>(js::Value(), &ctx, 3).get_value()), false);
    EXPECT_EQ((In<bool*, ParamFlag::NoInput>(js::Value(), &ctx, 3).get_value()), nullptr);
    EXPECT_TRUE(InLength<>::takes_input);
    EXPECT_TRUE((Out<message*>::is_output && InOut<message*>::is_output && InOutP<unsigned>::is_output));
    EXPECT_FALSE((In<message*>::is_output));
}

// Writing a text checks UTF-8 too; a null char* becomes JSON null, and an unsigned value stays
// uint64.
TEST(ScalarConversions, WritersCheckTexts) {
    EXPECT_EQ(rpc_test::compact(to_json(std::string("é"))), "\"é\"");
    EXPECT_EQ(failure_of([] { to_json(std::string("\xff")); }).rfind("Illegal UTF-8 string", 0), 0u);
    const char* none = nullptr;
    EXPECT_TRUE(to_json(none).is_null());
    EXPECT_TRUE(to_json(4294967295u).is_uint64());
    EXPECT_EQ(rpc_test::compact(to_json(-5L)), "-5");
}

TEST(TypeDescriptions, MethodParametersAsClientsSeeThem) {
    js::Array params;
    // Eleven wrappers give nine entries: the session and the NoInput bool add nothing. InLength
    // shows as an In Integer, and a NullOkay text as a plain String.
    Type2Json<In_Tavo_Session, In<binary_string>, InLength<>, Out<identity_list*>, InOutP<stringlist_t*>,
              InOut<message*>, In<c_string, ParamFlag::NullOkay>, In<bool, ParamFlag::NoInput>, In<Language>,
              In<const timestamp*>, Out<TAVO_comm_type>>::get(params);
    EXPECT_EQ(rpc_test::compact(js::Value(params)),
              "[{\"direction\":\"In\",\"type\":\"BinaryString\"},"
              "{\"direction\":\"In\",\"type\":\"Integer\"},"
              "{\"direction\":\"Out\",\"type\":\"IdentityList\"},"
              "{\"direction\":\"InOut\",\"type\":\"StringList\"},"
              "{\"direction\":\"InOut\",\"type\":\"Message\"},"
              "{\"direction\":\"In\",\"type\":\"String\"},"
              "{\"direction\":\"In\",\"type\":\"Language\"},"
              "{\"direction\":\"In\",\"type\":\"Timestamp\"},"
              "{\"direction\":\"Out\",\"type\":\"TAVO_comm_type\"}]");
    // Type names for return and enum types as clients see them; sync_handshake_result gets a TAVO_
    // prefix.
    EXPECT_EQ(Type2String<void>::get().get_str(), "Void");
    EXPECT_EQ(Type2String<TAVO_STATUS>::get().get_str(), "TAVO_STATUS");
    EXPECT_EQ(Type2String<sync_handshake_result>::get().get_str(), "TAVO_sync_handshake_result");
}

}  // namespace
