/*
 * Tests for the JSON writer: string escaping under the raw_utf8 and always_escape_nonascii
 * options, throwing on or replacing invalid UTF-8, writing a length-limited prefix, number
 * formatting with precision and remove_trailing_zeros, pretty and single-line layouts, and
 * agreement between the write forms and written_size. The str and sample_object helpers build the
 * inputs. WriteCase tables pair a value and its options with the exact expected text, and the case
 * name labels any failure.
 */
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json_spirit/json_spirit.hh"
#include "utf8/utf8.hh"

namespace {

// Taking std::string means a string built with an explicit length, such as the single NUL case,
// keeps every byte.
js::Value str(const std::string& s)
{
    return js::Value(s);
}

// {"a": 1, "b": [true, null], "c": {}}
js::Value sample_object()
{
    return js::Value(js::Object{
        js::Pair("a", js::Value(1)),
        js::Pair("b", js::Value(js::Array{js::Value(true), js::Value()})),
        js::Pair("c", js::Value(js::Object())),
    });
}

struct WriteCase {
    const char* name;
    js::Value value;
    int options;
    std::string expected;
};

TEST(JsonWriter, Escapes)
{
    const WriteCase cases[] = {
        {"empty", str(""), js::none, "\"\""},
        {"nul", str(std::string(1, '\0')), js::none, "\"\\u0000\""},
        {"fixed", str("\b\t\n\f\r\"\\"), js::none, "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {"controls", str("\x01\x0B\x1B\x7F"), js::none, "\"\\u0001\\u000B\\u001B\\u007F\""},
        {"controls raw", str("\x01\x7F"), js::raw_utf8, "\"\\u0001\\u007F\""},
        {"solidus", str("A/B"), js::none, "\"A/B\""},
        {"e acute", str("\xC3\xA9"), js::none, "\"\\u00E9\""},
        {"e acute raw", str("\xC3\xA9"), js::raw_utf8, "\"\xC3\xA9\""},
        {"astral", str("\xF0\x9F\x98\x80"), js::none, "\"\\uD83D\\uDE00\""},
        {"invalid raw", str("\xFF"), js::raw_utf8, "\"\xFF\""},
        {"escape ascii", str("AB"), js::always_escape_nonascii, "\"\\u0041\\u0042\""},
        {"escape ascii raw", str("A\xC3\xA9"), js::always_escape_nonascii | js::raw_utf8,
         "\"A\xC3\xA9\""},
        {"escape ascii fixed", str("\n/"), js::always_escape_nonascii, "\"\\n\\u002F\""},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(js::write(c.value, c.options), c.expected) << c.name;
}

TEST(JsonWriter, InvalidUtf8EndsTheWrite)
{
    const char* invalid[] = {"\xFF", "\x80", "a\xC3", "\xC3(", "\xE0\x80\x80", "\xED\xA0\x80",
                             "\xF4\x90\x80\x80"};
    for (const char* text : invalid) {
        const js::Value value(js::Array{str("ok"), str(text)});
        // The valid "ok" element comes first, yet both forms must throw.
        EXPECT_THROW(js::write(value), utf8_exception) << text;
        std::ostringstream os;
        EXPECT_THROW(js::write(value, os), utf8_exception);
        // Nothing may reach the stream before the error, not even the text of the valid first
        // element.
        EXPECT_EQ(os.str(), "");
        // raw_utf8 copies bytes without decoding them, so no invalid input throws.
        EXPECT_NO_THROW(js::write(value, js::raw_utf8));
    }
}

TEST(JsonWriter, ReplacesInvalidUtf8WhenAsked)
{
    // Each maximal ill-formed part is one U+FFFD, as strict decoders count them (Python's
    // bytes.decode with errors="replace" gives the same).
    struct Case {
        const char* text;
        int replacements;  // U+FFFD in place of the text
        const char* escaped;  // the text written without raw_utf8 when it is valid
    };
    const Case cases[] = {
        {"\xFF", 1, nullptr},
        {"\x80\xBF", 2, nullptr},              // continuations without a start
        {"\xC3", 1, nullptr},                  // cut short by the end
        {"\xC3(", 1, nullptr},                 // cut short by ASCII, which stays
        {"\xE2\x82", 1, nullptr},              // the start of a three-byte form
        {"\xF0\x9F\x98", 1, nullptr},          // the start of a four-byte form
        {"\xC0\xAF", 2, nullptr},              // overlong: no start fits
        {"\xE0\x80\x80", 3, nullptr},          // overlong three-byte form
        {"\xED\xA0\x80", 3, nullptr},          // a surrogate
        {"\xF4\x90\x80\x80", 4, nullptr},      // above U+10FFFF
        {"\xF5\x80", 2, nullptr},
        {"\xE2\x82\xAC", 0, "\\u20AC"},
        {"\xF4\x8F\xBF\xBF", 0, "\\uDBFF\\uDFFF"},
    };
    // U+FFFD in UTF-8, which is what raw output expects for each replacement.
    const std::string fffd = "\xEF\xBF\xBD";
    for (const Case& c : cases) {
        const std::string text = c.text;
        std::string raw;
        std::string escaped;
        // Valid texts pass unchanged when raw and take the escaped form from the table otherwise.
        if (c.replacements == 0) {
            raw = text;
            escaped = c.escaped;
        } else {
            for (int i = 0; i < c.replacements; ++i) {
                raw += fffd;
                escaped += "\\uFFFD";
            }
            // The only case with trailing ASCII: the '(' survives after its single replacement.
            if (text == "\xC3(") {
                raw += "(";
                escaped += "(";
            }
        }
        // In strings and in member names, raw or escaped.
        const js::Value value(js::Object{js::Pair("k" + text, js::Value(js::Array{str("a" + text + "\n")}))});
        EXPECT_EQ(js::write(value, js::raw_utf8 | js::replace_invalid_utf8),
                  "{\"k" + raw + "\":[\"a" + raw + "\\n\"]}")
            << text;
        EXPECT_EQ(js::write(value, js::replace_invalid_utf8), "{\"k" + escaped + "\":[\"a" + escaped + "\\n\"]}")
            << text;
    }
    // Valid text of every length passes unchanged, also next to a replacement.
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // mixed holds sequences of one, two, three and four bytes; the 0xFF between two copies must
    // become exactly one replacement, with both copies intact.
    EXPECT_EQ(js::write(str(mixed + "\xFF" + mixed), js::raw_utf8 | js::replace_invalid_utf8),
              "\"" + mixed + fffd + mixed + "\"");
}

TEST(JsonWriter, WritesAPrefix)
{
    std::string accents;
    for (int i = 0; i < 100; ++i)
        accents += "\xC3\xA9";
    const js::Value values[] = {
        js::Value(js::Array(100, sample_object())),
        str(accents),
        js::Value(js::Object{js::Pair(accents, js::Value(js::Array(50, str("x"))))}),
        str(std::string(300, '\x01')),  // escapes
    };
    for (const js::Value& value : values) {
        for (const int options : {int(js::raw_utf8), int(js::none)}) {
            const std::string whole = js::write(value, options);
            // The limits cover nothing, one byte, middle points, one short of the whole text,
            // exactly the whole text, and beyond it.
            for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{101},
                                            whole.size() - 1, whole.size(), whole.size() + 10}) {
                bool complete = false;
                const std::string prefix = js::write_prefix(value, options, limit, complete);
                EXPECT_EQ(complete, limit >= whole.size()) << whole.substr(0, 20) << " " << limit;
                EXPECT_EQ(whole.compare(0, prefix.size(), prefix), 0) << limit;
                EXPECT_LE(prefix.size(), limit);
                // The prefix may fall one byte short of the limit, as when the limit lands inside
                // a two-byte character, and assert_utf8 checks that no multi-byte sequence is cut.
                EXPECT_GE(prefix.size() + 1, std::min(limit, whole.size())) << "at most one character short";
                EXPECT_NO_THROW(assert_utf8(prefix));
            }
        }
    }
}

TEST(JsonWriter, Numbers)
{
    struct Case {
        js::Value value;
        int options;
        unsigned precision;
        const char* expected;
    };
    // With precision 0, reals print with 17 significant digits, so 0.1 becomes 0.10000000000000001
    // and 1e16 still fits in fixed form while 1e17 switches to an exponent. Exponents below -4, as
    // in 0.00001, also switch. Infinities and NaN are written as null, and the unsigned and signed
    // extremes print exactly.
    const Case cases[] = {
        {js::Value(std::numeric_limits<std::uint64_t>::max()), 0, 0, "18446744073709551615"},
        {js::Value(std::numeric_limits<std::int64_t>::min()), 0, 0, "-9223372036854775808"},
        {js::Value(0.1), 0, 0, "0.10000000000000001"},
        {js::Value(0.1), js::remove_trailing_zeros, 0, "0.1"},
        {js::Value(0.1), js::remove_trailing_zeros, 3, "0.1"},
        {js::Value(2.0 / 3), 0, 3, "0.667"},
        {js::Value(100.0), 0, 0, "100"},
        {js::Value(1.5), 0, 0, "1.5"},
        {js::Value(0.0001), 0, 0, "0.0001"},
        {js::Value(0.00001), 0, 0, "1.0000000000000001e-05"},
        {js::Value(1e16), 0, 0, "10000000000000000"},
        {js::Value(1e17), 0, 0, "1e+17"},
        {js::Value(-0.0), 0, 0, "-0"},
        {js::Value(std::numeric_limits<double>::infinity()), 0, 0, "null"},
        {js::Value(-std::numeric_limits<double>::infinity()), 0, 0, "null"},
        {js::Value(std::numeric_limits<double>::quiet_NaN()), 0, 0, "null"},
        {js::Value(1.0 / 3), 0, 200, nullptr},
    };
    for (const Case& c : cases) {
        const std::string text = js::write(c.value, c.options, c.precision);
        if (c.expected != nullptr) {
            EXPECT_EQ(text, c.expected);
        } else {
            // With 200 digits the expected text comes from printf's %.*g, and 400 bytes hold those
            // digits plus sign, point and exponent.
            char printf_text[400];
            std::snprintf(printf_text, sizeof printf_text, "%.*g", int(c.precision),
                          c.value.get_real());
            EXPECT_EQ(text, printf_text);
        }
    }
}

TEST(JsonWriter, Layouts)
{
    const js::Value nested_empty(js::Array{js::Value(js::Array())});
    const js::Value array_in_array(js::Array{js::Value(js::Array{js::Value(1)})});
    const js::Value repeated(
        js::Object{js::Pair("x", js::Value(1)), js::Pair("x", js::Value(2))});
    // Pretty printing indents by four spaces and puts " : " between name and value, and empty
    // containers still break onto two lines. single_line_arrays turns on pretty printing by itself
    // and keeps arrays holding no array on one line, with spaces inside the brackets, while an
    // array holding an array is still broken up. Repeated names are written in order, and a scalar
    // gets no line breaks.
    const WriteCase cases[] = {
        {"compact", sample_object(), js::none, R"({"a":1,"b":[true,null],"c":{}})"},
        {"pretty", sample_object(), js::pretty_print,
         "{\n    \"a\" : 1,\n    \"b\" : [\n        true,\n        null\n    ],\n"
         "    \"c\" : {\n    }\n}"},
        {"single line", sample_object(), js::pretty_print | js::single_line_arrays,
         "{\n    \"a\" : 1,\n    \"b\" : [ true, null ],\n    \"c\" : {\n    }\n}"},
        {"single line implies pretty", js::Value(js::Array{js::Value(1), js::Value(2)}),
         js::single_line_arrays, "[ 1, 2 ]"},
        {"single line empty", js::Value(js::Array()), js::single_line_arrays, "[ ]"},
        {"pretty empty", js::Value(js::Object()), js::pretty_print, "{\n}"},
        {"pretty nested empty", nested_empty, js::pretty_print, "[\n    [\n    ]\n]"},
        {"inner array one line", array_in_array, js::single_line_arrays, "[\n    [ 1 ]\n]"},
        {"repeated names", repeated, js::none, R"({"x":1,"x":2})"},
        {"scalar", js::Value(), js::pretty_print, "null"},
    };
    for (const WriteCase& c : cases)
        EXPECT_EQ(js::write(c.value, c.options), c.expected) << c.name;
}

TEST(JsonWriter, FormsAgree)
{
    const js::Value value = sample_object();
    // simple_write is compact output at precision 0, and write_formatted is pretty_print.
    EXPECT_EQ(js::simple_write(value), js::write(value, js::none, 0));
    EXPECT_EQ(js::write_formatted(value), js::write(value, js::pretty_print));

    // The stream form switches to decimal and leaves the rest of the stream's state alone.
    std::ostringstream os;
    // The hex, showpos and precision 3 settings check that the writer prints 255 in decimal
    // without '+' and 0.1 at full precision, and that showpos and precision are still set
    // afterwards.
    os << std::hex << std::showpos;
    os.precision(3);
    js::write(js::Value(js::Array{js::Value(255), js::Value(0.1)}), os);
    EXPECT_EQ(os.str(), "[255,0.10000000000000001]");
    EXPECT_TRUE(os.flags() & std::ios::showpos);
    EXPECT_EQ(os.precision(), 3);

    std::ostringstream formatted;
    js::write_formatted(js::Value(js::Array{js::Value(1)}), formatted);
    EXPECT_EQ(formatted.str(), "[\n    1\n]");

    // written_size counts what write() writes, in every layout.
    const js::Value mixed(js::Array{sample_object(), str("\x01\"\xC3\xA9"), js::Value(0.1), js::Value(-7)});
    // written_size must match the length of write's output under each layout, including escapes
    // and reals.
    for (const int options : {int(js::none), int(js::raw_utf8), int(js::pretty_print),
                              int(js::pretty_print | js::single_line_arrays), int(js::remove_trailing_zeros)})
        EXPECT_EQ(js::written_size(mixed, options), js::write(mixed, options).size()) << options;
    const js::Value invalid(js::Array{str("a\xFF\xC3"), str("\xE2\x82")});
    for (const int options : {int(js::replace_invalid_utf8), int(js::raw_utf8 | js::replace_invalid_utf8)})
        EXPECT_EQ(js::written_size(invalid, options), js::write(invalid, options).size()) << options;
}

} // namespace
