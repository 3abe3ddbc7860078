/*
 * Tests for js::Value: the type names, which kind each constructor picks, the messages thrown when
 * an accessor is asked for the wrong kind, how integer accessors convert, how find_value looks
 * names up, copying, and Config::add. The mismatch_text helper runs one accessor call and hands
 * back the runtime_error text, so the message tests can compare whole strings.
 */
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "json_spirit/json_spirit.hh"
#include "utf8/utf8.hh"

namespace {

// The message of the runtime_error that `access` throws, or "" if it throws none.
template <class Access>
std::string mismatch_text(Access access)
{
    // Only std::runtime_error and types derived from it are caught here; any other exception
    // leaves the helper and fails the test that called it.
    try {
        access();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // An empty result means the accessor returned normally, so a case whose accessor matched its
    // value fails its comparison with the expected message.
    return "";
}

TEST(JsonValue, TypeNames)
{
    EXPECT_EQ(js::value_type_to_string(js::obj_type), "Object");
    EXPECT_EQ(js::value_type_to_string(js::array_type), "Array");
    EXPECT_EQ(js::value_type_to_string(js::str_type), "string");
    EXPECT_EQ(js::value_type_to_string(js::bool_type), "boolean");
    EXPECT_EQ(js::value_type_to_string(js::int_type), "integer");
    EXPECT_EQ(js::value_type_to_string(js::real_type), "real");
    EXPECT_EQ(js::value_type_to_string(js::null_type), "null");
}

TEST(JsonValue, ConstructorsPickTheirKind)
{
    EXPECT_TRUE(js::Value().is_null());
    EXPECT_EQ(js::Value(js::Object()).type(), js::obj_type);
    EXPECT_EQ(js::Value(js::Array()).type(), js::array_type);
    EXPECT_EQ(js::Value("abc").get_str(), "abc");
    // The length-taking std::string constructor keeps the embedded NUL; going through a plain char
    // pointer would stop at it and give size 1.
    EXPECT_EQ(js::Value(std::string("a\0b", 3)).get_str().size(), 3u);
    EXPECT_EQ(js::Value(true).type(), js::bool_type);
    EXPECT_EQ(js::Value(1.5).type(), js::real_type);

    const js::Value from_int(7);
    EXPECT_EQ(from_int.type(), js::int_type);
    // A value built from a plain int is int_type but not flagged as unsigned; only the
    // std::uint64_t constructor sets is_uint64.
    EXPECT_FALSE(from_int.is_uint64());
    EXPECT_TRUE(js::Value(std::uint64_t{7}).is_uint64());
}

// Each accessor asked for the wrong kind: the message names both kinds and shows the value.
TEST(JsonValue, MismatchMessages)
{
    struct Case {
        js::Value value;
        std::string (*access)(const js::Value&);
        const char* message;
    };
    const Case cases[] = {
        {js::Value(), [](const js::Value& v) { return mismatch_text([&] { v.get_str(); }); },
         "get_value< string > called on 'null' value: null"},
        {js::Value(5), [](const js::Value& v) { return mismatch_text([&] { v.get_str(); }); },
         "get_value< string > called on 'integer' value: 5"},
        {js::Value("abc"), [](const js::Value& v) { return mismatch_text([&] { v.get_obj(); }); },
         "get_value< Object > called on 'string' value: \"abc\""},
        {js::Value(true), [](const js::Value& v) { return mismatch_text([&] { v.get_real(); }); },
         "get_value< real > called on 'boolean' value: true"},
        {js::Value(1.0), [](const js::Value& v) { return mismatch_text([&] { v.get_int(); }); },
         "get_value< integer > called on 'real' value: 1"},
        {js::Value(js::Array{js::Value("\xC3\xA9")}),
         [](const js::Value& v) { return mismatch_text([&] { v.get_bool(); }); },
         "get_value< boolean > called on 'Array' value: [\"\\u00E9\"]"},
        {js::Value(js::Object{js::Pair("k", js::Value(1))}),
         [](const js::Value& v) { return mismatch_text([&] { v.get_array(); }); },
         "get_value< Array > called on 'Object' value: {\"k\":1}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.access(c.value), c.message);

    // A large value shows by the start of its text and that text's length.
    const js::Value large(js::Array(3000, js::Value(12)));
    // The array is 3000 copies of "12" joined by 2999 commas inside brackets, so whole is 9001
    // bytes; the message keeps only the first kQuoteLimit bytes, then the ellipsis and that total.
    const std::string whole = js::write(large);
    EXPECT_EQ(mismatch_text([&] { large.get_str(); }),
              "get_value< string > called on 'Array' value: " + whole.substr(0, kQuoteLimit) + "\xE2\x80\xA6 (" +
                  std::to_string(whole.size()) + " bytes)");
}

// The message writes the value without raw_utf8, so a string that is not UTF-8 makes the
// decoder's exception escape instead.
TEST(JsonValue, MismatchOnInvalidUtf8ThrowsDecoderError)
{
    const js::Value value(std::string("\xFF"));
    EXPECT_THROW(value.get_int(), utf8_exception);
}

TEST(JsonValue, IntegerAlternativesConvertByBitPattern)
{
    const js::Value max_unsigned(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(max_unsigned.type(), js::int_type);
    EXPECT_TRUE(max_unsigned.is_uint64());
    EXPECT_EQ(max_unsigned.get_uint64(), std::numeric_limits<std::uint64_t>::max());
    // The largest uint64 has all 64 bits set, which read as int64 is -1, and get_int keeps the
    // same bits.
    EXPECT_EQ(max_unsigned.get_int64(), -1);
    EXPECT_EQ(max_unsigned.get_int(), -1);
    // Converted to double, 2^64 - 1 rounds up to 2^64.
    EXPECT_EQ(max_unsigned.get_real(), 18446744073709551616.0);

    const js::Value minus_one(std::int64_t{-1});
    EXPECT_EQ(minus_one.get_uint64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(minus_one.is_uint64());
    EXPECT_EQ(minus_one.get_real(), -1.0);

    // 4294967297 is 2^32 + 1; get_int keeps the low 32 bits, giving 1.
    EXPECT_EQ(js::Value(std::int64_t{4294967297}).get_int(), 1);
}

TEST(JsonValue, FindValueTakesFirstMatchAndSharesNull)
{
    // The repeated name "a" is kept as a separate member, so the size stays 3.
    const js::Object obj{js::Pair("a", js::Value(1)), js::Pair("b", js::Value(2)),
                         js::Pair("a", js::Value(3))};
    EXPECT_EQ(obj.size(), 3u);
    // Lookup returns the first member with the name in order, so 1 and not 3.
    EXPECT_EQ(js::find_value(obj, "a").get_int(), 1);
    EXPECT_EQ(js::find_value(obj, std::string("b")).get_int(), 2);

    // Every miss returns a reference to one shared null value; comparing addresses checks that,
    // and "A" shows that lookup is case-sensitive.
    const js::Value& miss = js::find_value(obj, "c");
    EXPECT_TRUE(miss.is_null());
    EXPECT_EQ(&miss, &js::find_value(obj, "A"));
    EXPECT_EQ(&miss, &js::find_value(js::Object(), "a"));
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsHarmless)
{
    js::Value original(js::Array{js::Value(js::Object{js::Pair("x", js::Value("y"))})});
    js::Value copy = original;
    // Changing a nested member of the copy must leave the original alone, which shows the copy did
    // not share its array or object.
    copy.get_array()[0].get_obj()[0].value_ = js::Value(42);
    EXPECT_EQ(original.get_array()[0].get_obj()[0].value_.get_str(), "y");

    js::Value& alias = original;
    // Assigning a value to itself through a reference must leave its contents intact.
    original = alias;
    EXPECT_EQ(js::simple_write(original), "[{\"x\":\"y\"}]");

    js::Value moved = std::move(copy);
    EXPECT_EQ(js::simple_write(moved), "[{\"x\":42}]");
}

TEST(JsonValue, ConfigAddAppendsEvenForRepeatedNames)
{
    js::Object obj;
    // add returns a reference to the value it appended; adding the same name again appends a
    // second member instead of replacing the first.
    js::Value& first = js::Config::add(obj, "n", js::Value(1));
    EXPECT_EQ(first.get_int(), 1);
    js::Config::add(obj, "n", js::Value(2));
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(js::Config::get_name(obj[1]), "n");
    EXPECT_EQ(js::Config::get_value(obj[1]).get_int(), 2);
}

} // namespace
