/*
 * Table-driven tests of the json_spirit reader. They cover the lenient forms it accepts, syntax
 * errors with line and column, string escape decoding, and escape errors thrown as plain
 * runtime_error without a position. They also cover integer and real numbers, the partial value
 * kept after a failure, a memory limit on the built values, and a bounded nesting depth. reread
 * checks that read and read_or_throw agree and returns the compact raw_utf8 text. run_on_stack
 * runs a test body on a thread with a stack of a stated size.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pthread.h>

#include "json_spirit/json_spirit.hh"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer, detected through the GCC macro or clang's __has_feature. It selects
// the larger test stack, since sanitized frames are far bigger.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Runs `body` on a thread with a stack of `bytes`, so a test states the stack it relies on.
template <class Body>
void run_on_stack(std::size_t bytes, Body body)
{
    // If any ASSERT fails, run_on_stack returns early and the body never runs.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // The unary + turns the captureless lambda into the plain function pointer pthread_create
    // needs. It calls the body through the pointer passed as arg.
    auto trampoline = +[](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &body), 0);
    // The join must come before returning, because the thread uses `body` through its address on
    // this frame.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The compact raw text of what `text` reads as; fails the test if it does not read.
std::string reread(const std::string& text)
{
    // Both entry points must accept the text. The returned string comes from the plain read.
    js::Value value;
    EXPECT_TRUE(js::read(text, value)) << text;
    js::Value positioned;
    EXPECT_NO_THROW(js::read_or_throw(text, positioned)) << text;
    return js::write(value, js::raw_utf8);
}

TEST(JsonReader, AcceptsLeniencies)
{
    struct Case {
        std::string text;
        std::string compact;
    };
    // The reader takes the first value and ignores what follows ("42 and more", "{}{}", "trueX").
    // It allows comments, keeps duplicate keys in order, and accepts raw control characters in
    // strings, which are written back escaped. Invalid UTF-8 bytes pass through unchanged under
    // raw_utf8.
    const Case cases[] = {
        {"// line\n/* block */ 42 and more", "42"},
        {"{}{}", "{}"},
        {" \t\n\v\f\r[ /*a*/1 //b\r,2/**/ ]", "[1,2]"},
        {"trueX", "true"},
        {"false", "false"},
        {"null", "null"},
        {"\"top\"", "\"top\""},
        {"{\"a\":1,\"a\":2,\"b\":{\"c\":[]}}", "{\"a\":1,\"a\":2,\"b\":{\"c\":[]}}"},
        {"[\"raw\nline\ttab\x01\", \"\xFF\xC3\"]", "[\"raw\\nline\\ttab\\u0001\",\"\xFF\xC3\"]"},
        {"[1/*/ */]", "[1]"},
        {"1 // comment without line end", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reread(c.text), c.compact) << c.text;
    }
}

TEST(JsonReader, SyntaxErrorsCarryPositions)
{
    struct Case {
        std::string text;
        const char* reason;
        std::uint32_t line;
        std::uint32_t column;
    };
    // Lines and columns start at 1. For example, "[1 2]" reports column 4, the '2' where a comma
    // was due. "[1.5e]" reports column 3, because the number read is just 1 and the ".5e" after it
    // breaks the array. "\r\n" and a lone "\r" each count as one line break. Two leading tabs put
    // the x at column 9, four columns per tab. A leading byte order mark is not skipped.
    const Case cases[] = {
        {"", "not a value", 1, 1},
        {"\xEF\xBB\xBF{}", "not a value", 1, 1},
        {"   ", "not a value", 1, 4},
        {"[1,2,]", "not an array", 1, 5},
        {"[1 2]", "not an array", 1, 4},
        {"[", "not an array", 1, 2},
        {"[x]", "not an array", 1, 2},
        {"{a:1}", "not an object", 1, 2},
        {"{\"a\":1,}", "not an object", 1, 7},
        {"{\"a\":1,b}", "not an object", 1, 7},
        {"{\"a\" 1}", "no colon in pair", 1, 6},
        {"{\"a\":}", "not a value", 1, 6},
        {"\t\tx", "not a value", 1, 9},
        {"ab\tx", "not a value", 1, 1},
        {"\r\nx", "not a value", 2, 1},
        {"\rx", "not a value", 2, 1},
        {"\n\n  x", "not a value", 3, 3},
        {"[\"a\tb\",\n  \"\xC3\xA9\" x]", "not an array", 2, 8},
        {"[1.5e]", "not an array", 1, 3},
        {"18446744073709551616", "not a value", 1, 1},
        {"-", "not a value", 1, 1},
        {"- 1", "not a value", 1, 1},
        {"+18446744073709551615", "not a value", 1, 1},
        {"[0x10]", "not an array", 1, 3},
        {"NaN", "not a value", 1, 1},
        {"[Infinity]", "not an array", 1, 2},
        {"/* open", "not a value", 1, 1},
        {"[1 /* open", "not an array", 1, 4},
        {"\"\\x80\"", "not a value", 1, 1},
        {"\"\\x8F\"", "not a value", 1, 1},
        {"\"\\x\"", "not a value", 1, 1},
        {"\"unterminated", "not a value", 1, 1},
        {"True", "not a value", 1, 1},
    };
    for (const Case& c : cases) {
        js::Value value;
        EXPECT_FALSE(js::read(c.text, value)) << c.text;
        try {
            js::read_or_throw(c.text, value);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const js::Error_position& e) {
            EXPECT_EQ(e.reason_, c.reason) << c.text;
            EXPECT_EQ(e.line_, c.line) << c.text;
            EXPECT_EQ(e.column_, c.column) << c.text;
            // what() combines the reason, line and column into one fixed sentence.
            EXPECT_EQ(std::string(e.what()), "JsonSpirit Error: \"" + std::string(c.reason) +
                                                 "\" at line " + std::to_string(c.line) +
                                                 ", column " + std::to_string(c.column) + ".");
        }
    }
}

TEST(JsonReader, StringEscapes)
{
    struct Case {
        std::string token; // between the quotes
        std::string bytes;
    };
    const Case cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u00E9\u0041\u07FF\u0800\uFFFF)", "\xC3\xA9" "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
        {R"(\u0000)", std::string(1, '\0')},
        {R"(\x41)", "A"},
        {R"(a\x4)", "a4"},
        {R"(\x8)", "8"},
        {R"(\x7f)", "\x7F"},
        {"raw \xE2\x82\xAC\n", "raw \xE2\x82\xAC\n"},
    };
    for (const Case& c : cases) {
        js::Value value;
        ASSERT_TRUE(js::read("\"" + c.token + "\"", value)) << c.token;
        EXPECT_EQ(value.get_str(), c.bytes) << c.token;
        // The same token is also read as an object member name, so names and values must decode
        // alike.
        js::Value name_holder;
        ASSERT_TRUE(js::read("{\"" + c.token + "\":0}", name_holder)) << c.token;
        EXPECT_EQ(name_holder.get_obj()[0].name_, c.bytes) << c.token;
    }
}

TEST(JsonReader, EscapeErrorsHaveNoPosition)
{
    struct Case {
        std::string token;
        const char* message;
    };
    const Case cases[] = {
        {R"(\ude00)", "Unexpected low surrogate."},
        {R"(\ud83d)", "Missing low surrogate at end of string. E0"},
        {R"(\ud83dabcde)", "Missing low surrogate at end of string. E0"},
        {R"(\ud83dabcdef)", "Missing low surrogate at end of string. E1"},
        {R"(\ud83d\n1234)", "Missing low surrogate at end of string. E2"},
        {R"(\ud83d\u0041)", "Missing low surrogate at end of string. E3"},
        {R"(\ud83d\uzzzz)", "Char \"z\" is not a hex digit!"},
        {R"(\q)", "Unknown char \"q\" after backslash."},
        {R"(\X41)", "Unknown char \"X\" after backslash."},
        {R"(\U0041)", "Unknown char \"U\" after backslash."},
        {R"(\')", "Unknown char \"'\" after backslash."},
        {"\\\xC3\xA9", "Unknown char \"\xC3\" after backslash."},
        {R"(\u12)", "After \\u I expect at least 4 hex digits."},
        {R"(\u12g4)", "Char \"g\" is not a hex digit!"},
        {R"(\x4z)", "Char \"z\" is not a hex digit!"},
    };
    for (const Case& c : cases) {
        js::Value value;
        EXPECT_FALSE(js::read("\"" + c.token + "\"", value)) << c.token;
        try {
            // Wrapped in an array to show that even inside a container these errors come as
            // runtime_error and not as Error_position.
            js::read_or_throw("[\"" + c.token + "\"]", value);
            ADD_FAILURE() << "no error for " << c.token;
        } catch (const js::Error_position& e) {
            ADD_FAILURE() << c.token << " gave a syntax error: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.token;
        }
    }
}

TEST(JsonReader, Numbers)
{
    struct Case {
        const char* text;
        js::Value_type type;
        bool is_uint64;
        const char* compact; // written back with the default precision
    };
    // Values in the int64 range are int_type without is_uint64. 2^63 up to 2^64-1 are int_type
    // with is_uint64 set. A leading + and leading zeros are accepted. "1.5e" and "2e" read only
    // their integer part because trailing text is ignored. An exponent beyond the double range
    // gives infinity or NaN, both written as "null", and an underflow gives 0.
    const Case cases[] = {
        {"-9223372036854775808", js::int_type, false, "-9223372036854775808"},
        {"9223372036854775807", js::int_type, false, "9223372036854775807"},
        {"9223372036854775808", js::int_type, true, "9223372036854775808"},
        {"18446744073709551615", js::int_type, true, "18446744073709551615"},
        {"+5", js::int_type, false, "5"},
        {"007", js::int_type, false, "7"},
        {"-0", js::int_type, false, "0"},
        {"1.", js::real_type, false, "1"},
        {".5", js::real_type, false, "0.5"},
        {"+.5", js::real_type, false, "0.5"},
        {"-.5", js::real_type, false, "-0.5"},
        {"-1e3", js::real_type, false, "-1000"},
        {"2E+8", js::real_type, false, "200000000"},
        {"1.e2", js::real_type, false, "100"},
        {"-0.0", js::real_type, false, "-0"},
        {"1.5", js::real_type, false, "1.5"},
        {"1.5e", js::int_type, false, "1"},
        {"2e", js::int_type, false, "2"},
        {"3e+", js::int_type, false, "3"},
        {"1e99999999999", js::real_type, false, "null"},
        {"0e99999999999", js::real_type, false, "null"},
        {"1e-99999999999", js::real_type, false, "0"},
    };
    for (const Case& c : cases) {
        js::Value value;
        ASSERT_TRUE(js::read(c.text, value)) << c.text;
        EXPECT_EQ(value.type(), c.type) << c.text;
        EXPECT_EQ(value.is_uint64(), c.is_uint64) << c.text;
        EXPECT_EQ(js::write(value), c.compact) << c.text;
    }

    js::Value value;
    ASSERT_TRUE(js::read("1e400", value));
    EXPECT_EQ(value.get_real(), std::numeric_limits<double>::infinity());
    ASSERT_TRUE(js::read("-1e400", value));
    EXPECT_EQ(value.get_real(), -std::numeric_limits<double>::infinity());
    ASSERT_TRUE(js::read("0e400", value));
    EXPECT_TRUE(std::isnan(value.get_real()));
    ASSERT_TRUE(js::read("1e-400", value));
    EXPECT_EQ(value.get_real(), 0.0);
    // Digits beyond the double range make no number at all.
    EXPECT_FALSE(js::read(std::string(400, '9') + ".0", value));
    EXPECT_FALSE(js::read("[1." + std::string(400, '9') + "]", value));
}

TEST(JsonReader, FailureKeepsWhatWasBuilt)
{
    // A failure before any value is built leaves the target as it was.
    js::Value value("untouched");
    EXPECT_FALSE(js::read("  ]", value));
    EXPECT_EQ(value.get_str(), "untouched");
    EXPECT_FALSE(js::read("\"\\q\"", value));
    EXPECT_EQ(value.get_str(), "untouched");

    // A failure inside a container keeps what was built so far, closing the open containers. An
    // unfinished member such as "m" is dropped; an object whose first member fails stays {}.
    EXPECT_FALSE(js::read(R"({"a":[1,2)", value));
    EXPECT_EQ(js::write(value), R"({"a":[1,2]})");

    EXPECT_FALSE(js::read(R"({"a":"\q"})", value));
    EXPECT_EQ(js::write(value), "{}");

    EXPECT_FALSE(js::read(R"([{"k":[true,{"n":null,"m":)", value));
    EXPECT_EQ(js::write(value), R"([{"k":[true,{"n":null}]}])");

    // A successful read fills the target in place of what it held.
    ASSERT_TRUE(js::read("[7]", value));
    EXPECT_EQ(js::write(value), "[7]");
}

TEST(JsonReader, ValuesTakeAtMostTheMemoryAllowed)
{
    const auto repeat = [](const std::string& item, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i)
            text += item;
        return text;
    };
    // 1 << 20 is the 1048576 bytes named in the error message.
    constexpr std::size_t kLimit = 1 << 20;
    struct Case {
        const char* name;
        std::string text;
        bool fits;
    };
    // Dense text takes many times its size; a long string about its own.
    const Case cases[] = {
        {"numbers", "[" + repeat("0,", 20000) + "0]", false},
        {"empty arrays", "[" + repeat("[],", 20000) + "[]]", false},
        {"short strings", "[" + repeat("\"ab\",", 20000) + "0]", false},
        {"members", "{" + repeat("\"a\":0,", 20000) + "\"a\":0}", false},
        {"deep arrays", std::string(js::kMaxNestingDepth, '[') + std::string(js::kMaxNestingDepth, ']'), true},
        {"a few numbers", "[" + repeat("0,", 1000) + "0]", true},
        {"a long string", "[\"" + std::string(kLimit * 3 / 4, 'x') + "\", {\"k\": [1, 2]}]", true},
        {"a longer string", "[\"" + std::string(kLimit, 'x') + "\"]", false},
    };
    for (const Case& c : cases) {
        js::Value value;
        try {
            js::read_or_throw(c.text, value, kLimit);
            EXPECT_TRUE(c.fits) << c.name;
            js::Value unlimited;
            js::read_or_throw(c.text, unlimited);
            // A read within the limit must build the same value as a read with no limit.
            EXPECT_EQ(js::write(value), js::write(unlimited)) << c.name;
        } catch (const js::Memory_limit_exceeded& e) {
            EXPECT_FALSE(c.fits) << c.name;
            EXPECT_STREQ(e.what(), "JSON values would take more than 1048576 bytes of memory");
        }
    }
}

TEST(JsonReader, NestingDepthIsBoundedAndNeedsNoLargeStack)
{
    // A stack that holds an ordinary document's parse, but far from one kMaxNestingDepth levels
    // deep (about 11 KiB a level in an AddressSanitizer build, 500 bytes in an optimised one):
    // the reader takes such a document to a stack of its own.
    run_on_stack(kSanitized ? 2u << 20 : 256u << 10, [] {
        js::Value value;
        static_assert(js::kMaxNestingDepth >= 1000);
        const std::string deep_arrays =
            std::string(js::kMaxNestingDepth, '[') + std::string(js::kMaxNestingDepth, ']');
        EXPECT_TRUE(js::read(deep_arrays, value));

        std::string deep_objects;
        for (unsigned i = 0; i < js::kMaxNestingDepth; ++i)
            deep_objects += "{\"k\":";
        deep_objects += "0" + std::string(js::kMaxNestingDepth, '}');
        EXPECT_TRUE(js::read(deep_objects, value));

        // One level past kMaxNestingDepth fails. The position is the opening bracket that goes too
        // deep, column kMaxNestingDepth + 1.
        const std::string too_deep = std::string(js::kMaxNestingDepth + 1, '[');
        EXPECT_FALSE(js::read(too_deep, value));
        try {
            js::read_or_throw(too_deep + std::string(js::kMaxNestingDepth + 1, ']'), value);
            ADD_FAILURE() << "no error";
        } catch (const js::Error_position& e) {
            EXPECT_EQ(e.reason_, "nesting too deep");
            EXPECT_EQ(e.line_, 1u);
            EXPECT_EQ(e.column_, js::kMaxNestingDepth + 1);
        }
        // Ten million open brackets are refused on this small stack instead of overflowing it.
        EXPECT_FALSE(js::read(std::string(10'000'000, '['), value));
    });
}

} // namespace
