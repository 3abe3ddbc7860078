#include "utf8/utf8.hh"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::EndsWith;

// One malformed text: where decoding stops, the octet the decoder's exception carries, and the
// reason. Each text holds a single fault, so parseUtf8 from the fault's sequence and assert_utf8
// over the whole text stop at the same octet.
struct BadCase {
    std::string bytes;
    std::size_t sequence_start;  // where the faulty sequence begins
    uint32_t position;           // where decoding stops
    uint8_t octet;
    const char* reason;
    const char* why;
};

const BadCase kBadCases[] = {
    {"a\xC3", 1, 2, 0xC3, "Unexpected end of string", "two-octet sequence cut off by the end"},
    {"\xC3\x28", 0, 1, 0x28, "Unexpected end of string", "second octet is no continuation"},
    {"\xE2\x82", 0, 2, 0x82, "Unexpected end of string", "end after a continuation octet"},
    {"\xF0\x9F", 0, 2, 0x9F, "Unexpected end of string", "four-octet sequence cut after two"},
    {"\xF0\x9F\x98\x41", 0, 3, 0x41, "Unexpected end of string", "last octet is ASCII"},
    {"\x80", 0, 0, 0x80, "Continuation octet 0x80 without start octet", "lone continuation"},
    {"ab\xBF", 2, 2, 0xBF, "Continuation octet 0xBF without start octet", "after ASCII"},
    {"\xC0\x80", 0, 0, 0xC0, "Octet 0xC0 is illegal in UTF-8", "overlong NUL lead"},
    {"\xC1\xBF", 0, 0, 0xC1, "Octet 0xC1 is illegal in UTF-8", "other overlong lead"},
    {"\xF5\x80\x80\x80", 0, 0, 0xF5, "Octet 0xF5 is illegal in UTF-8", "lead above U+10FFFF"},
    {"\xFF", 0, 0, 0xFF, "Octet 0xFF is illegal in UTF-8", "never in UTF-8"},
    {"\xE0\x80\x80", 0, 2, 0xE0, "Overlong sequence for <U+0000>", "three-octet NUL"},
    {"\xE0\x9F\xBF", 0, 2, 0xE0, "Overlong sequence for <U+07FF>", "just below U+0800"},
    {"\xF0\x8F\xBF\xBF", 0, 3, 0xF0, "Overlong sequence for <U+FFFF>", "just below U+10000"},
    {"\xED\xA0\x80", 0, 2, 0xED, "UTF-8-encoded UTF-16 surrogate <U+D800> detected", "first"},
    {"\xED\xBF\xBF", 0, 2, 0xED, "UTF-8-encoded UTF-16 surrogate <U+DFFF> detected", "last"},
    {"\xF4\x90\x80\x80", 0, 3, 0xF4, "Value <U+110000> is too big for Unicode", "U+10FFFF + 1"},
    {"\xF4\xBF\xBF\xBF", 0, 3, 0xF4, "Value <U+13FFFF> is too big for Unicode", "largest F4 value"},
    {"ok\xE2\x82\xAC\xC3", 5, 6, 0xC3, "Unexpected end of string", "after a valid sequence"},
    {"0123456789\xC3\xA9"
     "abcd\xFF"
     "tail",
     16, 16, 0xFF, "Octet 0xFF is illegal in UTF-8", "past the eight-octet ASCII path"},
};

TEST(Utf8Decoder, ReportsEveryMalformedTextExactly) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.why);
        const char* p = c.bytes.data() + c.sequence_start;
        const char* const end = c.bytes.data() + c.bytes.size();
        try {
            parseUtf8(p, end);
            ADD_FAILURE() << "parseUtf8 accepted the text";
        } catch (const utf8_exception& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.octet, c.octet);
            EXPECT_EQ(p - c.bytes.data(), c.position);
        }
        try {
            assert_utf8(c.bytes);
            ADD_FAILURE() << "assert_utf8 accepted the text";
        } catch (const illegal_utf8& e) {
            EXPECT_THAT(e.what(), EndsWith("\" at position " + std::to_string(c.position) + ": " + c.reason));
        }
    }
}

// assert_utf8 checks sixteen octets at a time where it can; wherever a fault falls in such a
// block, and whatever well-formed text comes before and after it, it must be reported where the
// octet-by-octet walk finds it.
TEST(Utf8Decoder, ReportsFaultsExactlyAfterAnyPrefix) {
    const std::string units[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    const std::string suffixes[] = {"", " and ASCII after the fault, enough for two blocks",
                                    "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"};
    for (const std::string& unit : units) {
        std::string prefix;
        while (prefix.size() < 70) {
            for (const BadCase& c : kBadCases) {
                for (const std::string& suffix : suffixes) {
                    // A cut-off sequence followed by more text stops at the same octet.
                    const std::string text = prefix + c.bytes + suffix;
                    try {
                        assert_utf8(text);
                        ADD_FAILURE() << c.why << " after " << prefix.size() << " octets";
                    } catch (const illegal_utf8& e) {
                        EXPECT_THAT(e.what(),
                                    EndsWith("\" at position " + std::to_string(prefix.size() + c.position) +
                                             ": " + c.reason))
                            << c.why << " after " << prefix.size() << " octets";
                    }
                }
            }
            EXPECT_NO_THROW(assert_utf8(prefix + "\xF4\x8F\xBF\xBF" + prefix)) << prefix.size();
            prefix += unit;
        }
    }
}

TEST(Utf8Decoder, MessagesShowTheEscapedText) {
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"a\xC3",
         "Illegal UTF-8 string \"a\xC2\xAB"
         "c3\xC2\xBB\" at position 2: "
         "Unexpected end of string"},
        {"\xC0\x80",
         "Illegal UTF-8 string \"\xC2\xAB"
         "c0\xC2\xBB\xC2\xAB"
         "80\xC2\xBB\" at "
         "position 0: Octet 0xC0 is illegal in UTF-8"},
        // 0x7F and NUL are escaped, a blank is not; valid sequences are escaped octet by octet.
        {std::string("x \x7F\0\xC3\xA9\x80", 7),
         "Illegal UTF-8 string \"x \xC2\xAB"
         "7f\xC2\xBB\xC2\xAB"
         "00\xC2\xBB\xC2\xAB"
         "c3\xC2\xBB\xC2\xAB"
         "a9\xC2\xBB\xC2\xAB"
         "80\xC2\xBB\" at position 6: "
         "Continuation octet 0x80 without start octet"},
    };
    for (const auto& c : cases) {
        try {
            assert_utf8(c.bytes);
            ADD_FAILURE() << c.message;
        } catch (const illegal_utf8& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_STREQ(illegal_utf8("finished text").what(), "finished text");

    // A long text shows by its first kQuoteLimit octets and its length: escaped, it would take
    // up to six times its size.
    const std::string long_text = std::string(kQuoteLimit - 1, 'a') + "\xFF\xFF" + std::string(100, 'b');
    try {
        assert_utf8(long_text);
        ADD_FAILURE() << "no error";
    } catch (const illegal_utf8& e) {
        EXPECT_EQ(std::string(e.what()), "Illegal UTF-8 string \"" + std::string(kQuoteLimit - 1, 'a') +
                                             "\xC2\xAB"
                                             "ff\xC2\xBB\xE2\x80\xA6 (4197 bytes)\" at position " +
                                             std::to_string(kQuoteLimit - 1) + ": Octet 0xFF is illegal in UTF-8");
    }
}

TEST(Utf8Decoder, QuotesABoundedPrefix) {
    std::string accents;
    for (std::size_t i = 0; i < kQuoteLimit; ++i) accents += "\xC3\xA9";
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", ""},
        {std::string(kQuoteLimit, 'x'), std::string(kQuoteLimit, 'x')},
        {std::string(kQuoteLimit + 1, 'x'), std::string(kQuoteLimit, 'x') + "\xE2\x80\xA6 (4097 bytes)"},
        // Never a split character: the prefix ends before the sequence that crosses the limit.
        {"a" + accents, "a" + accents.substr(0, kQuoteLimit - 2) + "\xE2\x80\xA6 (8193 bytes)"},
        // Octets that are no UTF-8 are cut where the limit falls.
        {std::string(kQuoteLimit + 5, '\xFF'), std::string(kQuoteLimit, '\xFF') + "\xE2\x80\xA6 (4101 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_prefix(c.text), c.quoted) << c.text.size();
}

// A message is a C string on its way to the client: a NUL in a quoted text would end it there.
TEST(Utf8Decoder, QuotedTextShowsNulsWithinTheBoundedPrefix) {
    const std::string nul(1, '\0');
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {nul, "«00»"},
        // Only the NUL: other control octets, UTF-8 and octets that are no UTF-8 stay as they are.
        {"d" + nul + "e\x01\xC3\xA9\xFF", "d«00»e\x01\xC3\xA9\xFF"},
        {std::string(kQuoteLimit, 'x') + nul, std::string(kQuoteLimit, 'x') + "… (4097 bytes)"},
        {nul + std::string(1 << 20, 'x'), "«00»" + std::string(kQuoteLimit - 1, 'x') + "… (1048577 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text.size();
}

TEST(Utf8Decoder, AcceptsWellFormedText) {
    const std::string texts[] = {
        "",
        std::string("a\0b", 3),
        "\xEF\xBF\xBE\xEF\xBF\xBF",  // noncharacters U+FFFE, U+FFFF
        "\xF4\x8F\xBF\xBF",          // U+10FFFF
        "long ASCII run to pass the eight-octet fast path, then \xE2\x82\xAC and more ASCII",
    };
    for (const std::string& t : texts) EXPECT_NO_THROW(assert_utf8(t)) << t;
}

TEST(Utf8Decoder, LeavesPointerOnLastOctetOfSequence) {
    const std::string text = "A\xF0\x9F\x98\x80";
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    EXPECT_EQ(parseUtf8(p, end), 0x41u);
    EXPECT_EQ(p, text.data());
    ++p;
    EXPECT_EQ(parseUtf8(p, end), 0x1F600u);
    EXPECT_EQ(p, text.data() + 4);

    const char* at_end = end;
    try {
        parseUtf8(at_end, end);
        ADD_FAILURE();
    } catch (const utf8_exception& e) {
        EXPECT_EQ(e.reason(), "Unexpected end of string");
        EXPECT_EQ(e.octet, 0xFF);
        EXPECT_EQ(at_end, end);
    }
}

// Encoding and decoding agree on every code point; surrogates encode but do not decode.
TEST(Utf8Codec, RoundTripsEveryCodePoint) {
    std::string bytes;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        bytes.clear();
        toUtf8(static_cast<char32_t>(c), bytes);
        const char* p = bytes.data();
        const char* const end = bytes.data() + bytes.size();
        if (c >= 0xD800 && c <= 0xDFFF) {
            ASSERT_THROW(parseUtf8(p, end), utf8_exception) << std::hex << c;
            continue;
        }
        ASSERT_EQ(parseUtf8(p, end), c);
        ASSERT_EQ(p, end - 1) << std::hex << c;
    }
}

TEST(Utf8Codec, EncodesBoundaries) {
    EXPECT_EQ(toUtf8(std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}),
              "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(toUtf8(std::u32string{0xD800}), "\xED\xA0\x80");
    EXPECT_EQ(toUtf8(std::u32string{}), "");
}

TEST(Utf8Codec, RejectsValuesAboveUnicode) {
    std::string out = "kept";
    try {
        toUtf8(0x110000, out);
        ADD_FAILURE();
    } catch (const utf8_exception& e) {
        EXPECT_EQ(e.octet, 0);
        EXPECT_EQ(e.reason(), "Value <U+110000> is too big for Unicode");
    }
    EXPECT_EQ(out, "kept");
    EXPECT_THROW(toUtf8(std::u32string{0x41, 0xFFFFFFFF}), utf8_exception);
}

}  // namespace
