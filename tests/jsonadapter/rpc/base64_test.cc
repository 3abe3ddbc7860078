// Base64: canonical encoding, lenient decoding, and the error for illegal bytes.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/base64.hh"
#include "rpc/logger.hh"

namespace {

// Only the initialisation matters: it runs before any test and routes the decoder's log output
// away, so the error test below produces no log noise.
const bool kQuietLog = rpc_test::log_nowhere();

TEST(Base64, EncodesWithPadding) {
    // One input byte yields two symbols plus "==", and two bytes yield three symbols plus "=". The
    // three-byte case is built with an explicit length so that its leading NUL stays in the
    // string, and it exercises both "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    // Every canonical encoding must also decode back to its original bytes.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
}

TEST(Base64, DecodesLeniently) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zg==", "f"},
        {"Zg=", "f"},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {" Z\tm\n9\fv\r", "foo"},   // blanks anywhere, inside a group too
        {"Zg==Zm8=", "ffo"},        // padding ends a group, not the text
        {"Zm9vY", "foo"},           // a lone character at the end gives nothing
        {"Zh==", "f"},              // leftover low bits are ignored
        {"=QUJD", "\xfd\x05\x09"},  // a leading "=" counts as 255
    };
    // For example, "=QUJD" decodes as follows. "=" counts as 255, Q is 16, U is 20 and J is 9,
    // which gives (1020 + 1) & 0xFF = 253, (256 + 5) & 0xFF = 5 and (1280 + 9) & 0xFF = 9. The
    // lone "D" at the end then meets the end of the text, so it yields nothing.
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << '"' << text << '"';
}

// The byte in each message is printed as a signed char, so 0xC3 appears as -61.
TEST(Base64, IllegalBytesNameTheByteAsSigned) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm\x0b"
         "9v",
         "Illegal character (11) in base64-encoded string \"Zm\x0b"
         "9v\""},
        {"Zm-9", "Illegal character (45) in base64-encoded string \"Zm-9\""},
        {"Zm_9", "Illegal character (95) in base64-encoded string \"Zm_9\""},
        {"\xc3\xa9", "Illegal character (-61) in base64-encoded string \"\xc3\xa9\""},
    };
    for (const auto& [text, message] : cases) {
        // Each case must throw a std::runtime_error carrying the exact message. If the call
        // returns instead, ADD_FAILURE records the accepted text and the loop moves on.
        try {
            base64_decode(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 299 cover all three remainders modulo 3. Bytes built from n * 37, truncated to
    // char, reach high values as well as NUL.
    for (int n = 0; n < 300; ++n) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
        // An encoding has four symbols for each started group of three bytes, so four bytes give
        // (4 + 2) / 3 * 4 = 8.
        EXPECT_EQ(base64_encode(bytes).size(), (bytes.size() + 2) / 3 * 4);
        bytes += static_cast<char>(n * 37);
    }
}

// The decoding rules written out plainly, one fetch at a time.
std::string reference_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t cursor = 0;
    // Both "=" and the end of the text return 255. Blanks are skipped, and any other character
    // returns its alphabet index, which is its 6-bit value.
    const auto fetch = [&]() -> unsigned {
        while (cursor < text.size()) {
            const char c = text[cursor++];
            if (c == '=') return 255;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
            return static_cast<unsigned>(alphabet.find(c));
        }
        return 255;
    };
    std::string bytes;
    // Each pass takes four fetches. A byte is appended only when the later of its two contributing
    // symbols is not 255, and "& 0xFF" drops the bits shifted above eight.
    while (cursor < text.size()) {
        const unsigned a = fetch(), b = fetch(), c = fetch(), d = fetch();
        if (b != 255) bytes += static_cast<char>((a * 4 + (b >> 4)) & 0xFF);
        if (c != 255) bytes += static_cast<char>((b * 16 + (c >> 2)) & 0xFF);
        if (d != 255) bytes += static_cast<char>((c * 64 + d) & 0xFF);
    }
    return bytes;
}

TEST(Base64, DecodesLikeThePlainRulesOnMixedText) {
    // A fixed seed makes every failing text reproducible. The extra "A" and "=" characters make
    // zero groups and padding frequent, and the texts are 0 to 39 characters long.
    std::mt19937 rng(13);
    const std::string characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/AAAA==== \n";
    for (int i = 0; i < 5000; ++i) {
        std::string text(rng() % 40, 'A');
        for (char& c : text) c = characters[rng() % characters.size()];
        EXPECT_EQ(base64_decode(text), reference_decode(text)) << '"' << text << '"';
    }
}

}  // namespace
