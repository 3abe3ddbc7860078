// User-ID grammar, e-mail normalisation, URIs, name parts, UTF-8 repair and the lenient
// fingerprint reader.
#include <gtest/gtest.h>

#include <unicode/uidna.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "openpgp/fingerprint.hh"
#include "openpgp/userid.hh"

namespace {

using openpgp::ErrorKind;

// nullopt: an error; "": success without address; else the address.
using Expect = std::optional<std::string>;
const Expect kError = std::nullopt;
const Expect kNone = std::string();

struct EmailCase {
    std::string_view user_id;
    Expect email;
    Expect uri;
    const char* why;
};

TEST(OpenpgpUserId, NormalisedEmailAndUri) {
    const EmailCase cases[] = {
        {"Alice <alice@Example.ORG>", "alice@example.org", kNone, "angle form, domain case folded"},
        {"ALICE@EXAMPLE.org", "alice@example.org", kNone, "bare address, whole address lower-cased"},
        {"Bob (work) <bob@bücher.example>", "bob@xn--bcher-kva.example", kNone, "IDNA domain"},
        {"<x@faß.de>", "x@xn--fa-hia.de", kNone, "non-transitional: ß is kept"},
        {"<ÄRGER@example.org>", "ärger@example.org", kNone, "non-ASCII local part, Unicode lower case"},
        {"<a_b@under_score.example>", "a_b@under_score.example", kNone, "no STD3 rules: '_' passes"},
        {"Alice <alice@example.org>  \t", "alice@example.org", kNone, "white space after '>'"},
        {"Alice", kNone, kNone, "a name only"},
        {"Alice Smith @home", kNone, kNone, "bare text with white space is a name"},
        {"", kNone, kNone, "empty"},
        {"<a@a..b>", kError, kNone, "empty label: IDNA error"},
        {"<a@-bad-.example>", kError, kNone, "hyphen rules: IDNA error"},
        {"<not an address>", kError, kNone, "angle content must be an addr-spec"},
        {"<a b@example.org>", kError, kNone, "white space in the local part"},
        {"<@example.org>", kError, kNone, "empty local part"},
        {"<a@>", kError, kNone, "empty domain"},
        {"<a@b@c.example>", kError, kNone, "two at-signs"},
        {"<>", kError, kNone, "empty angle brackets"},
        {"a(b)@example.org", kError, kNone, "forbidden character in a bare address"},
        {"mailto:alice@example.org", kError, "mailto:alice@example.org", "bare URI"},
        {"Alice <https://example.org/~alice>", kError, "https://example.org/~alice", "URI in angle brackets"},
        {"Alice <alice@example.org", kError, kError, "'<' without '>'"},
        {"Alice alice@example.org>", kError, kError, "'>' without '<'"},
        {"a <b> <c>", kError, kError, "two '<'"},
        {"Alice <alice@example.org> x", kError, kError, "text after '>'"},
        {"Alice >x< ", kError, kError, "'>' before '<'"},
    };
    for (const EmailCase& c : cases) {
        auto email = openpgp::normalized_email(c.user_id);
        if (!c.email) {
            EXPECT_FALSE(email.ok()) << c.why;
            if (!email.ok()) {
                EXPECT_EQ(email.error().kind, ErrorKind::InvalidUserId) << c.why;
            }
        } else {
            ASSERT_TRUE(email.ok()) << c.why << ": " << email.error().to_string();
            EXPECT_EQ(email->value_or(""), *c.email) << c.why;
        }
        auto uri = openpgp::user_id_uri(c.user_id);
        EXPECT_EQ(uri.ok(), c.uri.has_value()) << c.why;
        if (uri.ok() && c.uri) {
            EXPECT_EQ(uri->value_or(""), *c.uri) << c.why;
        }
    }
}

TEST(OpenpgpUserId, AddressPrefersEmailThenUri) {
    EXPECT_EQ(openpgp::user_id_address("A <a@EXAMPLE.org>"), "a@example.org");
    EXPECT_EQ(openpgp::user_id_address("xmpp:a@example.org"), "xmpp:a@example.org");
    EXPECT_EQ(openpgp::user_id_address("Alice"), std::nullopt);
    EXPECT_EQ(openpgp::user_id_address("<a@a..b>"), std::nullopt) << "neither e-mail nor URI";
    EXPECT_EQ(openpgp::user_id_address("A <a@b"), std::nullopt) << "malformed";
}

// ICU's UTS #46 ToASCII (non-transitional, no STD3 rules) then ASCII lower case: what
// normalisation must give for an address with an ASCII local part; nullopt where ICU refuses.
std::optional<std::string> icu_address(std::string_view local, std::string_view domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    char out[1024];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out,
                                             sizeof out, &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
    std::string address = std::string(local) + "@" + std::string(out, static_cast<std::size_t>(n));
    for (char& c : address) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return address;
}

// ASCII domains are normalised without ICU where the rules allow it; the result must be ICU's
// in every case, at the label and length limits and for the hyphen rules above all.
TEST(OpenpgpUserId, AsciiDomainsNormaliseAsIcuDoes) {
    std::vector<std::string> domains = {
        "example.org", "EXAMPLE.Org", "a.b.c.d", "1.2.3.4", "a-b.example", "a--b.example", "ab--c.example",
        "xn--bcher-kva.example", "XN--BCHER-KVA.example", "xn--a.example", "-a.example", "a-.example",
        "a..b", ".a", "a.", "a.b.", "a_b.example", "a+b.example", "ex ample.org",
        std::string(63, 'a') + ".org", std::string(64, 'a') + ".org",
    };
    const std::string label(63, 'b');
    std::string longest = label + "." + label + "." + label + "." + std::string(61, 'c');  // 253 octets
    domains.push_back(longest);
    domains.push_back(longest + "d");
    domains.push_back(longest + ".");
    std::mt19937 random(7);
    const std::string alphabet = "aZ9-.-._x";
    for (int i = 0; i < 3000; ++i) {
        std::string domain(1 + random() % 12, 'a');
        for (char& c : domain) c = alphabet[random() % alphabet.size()];
        domains.push_back(domain);
    }
    for (const std::string& domain : domains) {
        const std::optional<std::string> expected = icu_address("Local.Part", domain);
        auto email = openpgp::normalized_email("<Local.Part@" + domain + ">");
        ASSERT_EQ(email.ok(), expected.has_value()) << domain;
        if (expected) {
            EXPECT_EQ(email->value_or(""), *expected) << domain;
        }
    }
}

TEST(OpenpgpUserId, WhiteSpaceIsUnicodeWhiteSpace) {
    const struct { std::string_view user_id; Expect email; } cases[] = {
        {"\t\n\v\f\r a@example.org \r\n", "a@example.org"},
        {"\xC2\xA0" "a@example.org\xE3\x80\x80", "a@example.org"},  // NBSP, ideographic space
        {"a\x1F" "@example.org", kError},                              // unit separator is no white space
        {"Alice\xE2\x80\x83Smith", kNone},                          // em space makes a name
        {"<a\xC2\x85" "b@example.org>", kError},                        // NEL inside the local part
    };
    for (const auto& c : cases) {
        auto email = openpgp::normalized_email(c.user_id);
        ASSERT_EQ(email.ok(), c.email.has_value()) << c.user_id;
        if (c.email) {
            EXPECT_EQ(email->value_or(""), *c.email) << c.user_id;
        }
    }
}

TEST(OpenpgpUserId, NamePart) {
    const struct { std::string_view user_id; std::optional<std::string> name; } cases[] = {
        {"Alice R. <a@example.org>", "Alice R."},
        {"  Alice R. (work)  <a@example.org>", "Alice R."},
        {"Bob (a (b)) <b@example.org>", "Bob"},
        {"Bob (unbalanced)) <b@example.org>", "Bob (unbalanced))"},
        {"<a@example.org>", std::nullopt},
        {"(comment only) <a@example.org>", std::nullopt},
        {"Alice", std::nullopt},
        {"Alice <a@example.org", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(openpgp::user_id_name(c.user_id), c.name) << c.user_id;
}

TEST(OpenpgpUserId, Utf8LossyReplacesEachInvalidSequence) {
    const std::string_view fffd = "\xEF\xBF\xBD";
    const struct { std::string_view in; std::string out; const char* why; } cases[] = {
        {"A\xC3\xA9", "A\xC3\xA9", "2-byte sequence"},
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91", "4-byte sequence"},
        {"\xC0\xAF", std::string(fffd) + std::string(fffd), "overlong encoding of '/'"},
        {"\xED\xA0\x80", std::string(fffd) + std::string(fffd) + std::string(fffd), "UTF-16 surrogate"},
        {"\xE2\x82", std::string(fffd), "truncated 3-byte sequence"},
        {"\xE2\x82" "A", std::string(fffd) + "A", "truncated sequence before ASCII"},
        {"\xF4\x90\x80\x80", std::string(fffd) + fffd.data() + fffd.data() + fffd.data(), "above U+10FFFF"},
        {"\xFF", std::string(fffd), "never a lead byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openpgp::utf8_lossy(c.in), c.out) << c.why;
        EXPECT_EQ(openpgp::is_utf8(c.in), c.out == c.in) << c.why;
    }
}

TEST(OpenpgpFingerprint, LenientParser) {
    const std::string v4 = "0123456789ABCDEF0123456789abcdef01234567";
    const struct { std::string text; std::string hex; int version; const char* error; } cases[] = {
        {v4, "0123456789ABCDEF0123456789ABCDEF01234567", 4, nullptr},
        {"0x" + v4, "0123456789ABCDEF0123456789ABCDEF01234567", 4, nullptr},
        {"0123 4567 89AB CDEF 0123  4567 89ab cdef 0123 4567\n", "0123456789ABCDEF0123456789ABCDEF01234567", 4,
         nullptr},
        {" 0X12 34 ", "1234", 0, nullptr},
        {std::string(64, 'a'), std::string(64, 'A'), 5, nullptr},
        {"", "", 0, nullptr},
        {"12 3", "", 0, "Odd number of hex digits"},
        {"12G4", "", 0, "Invalid hex digit 'G'"},
        {"0x0x12", "", 0, "Invalid hex digit 'x'"},
        {"12\xC3\xA9", "", 0, "Invalid hex digit '\xC3\xA9'"},
    };
    for (const auto& c : cases) {
        auto parsed = openpgp::parse_fingerprint_lenient(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_EQ(parsed.error().message, c.error);
            EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidFingerprint);
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->hex(), c.hex);
        EXPECT_EQ(parsed->fingerprint_version(), c.version) << c.text;
        EXPECT_TRUE(parsed->is_fingerprint());
    }
}

TEST(OpenpgpFingerprint, KeyIdOfAHandle) {
    auto v4 = openpgp::parse_fingerprint_lenient("9AA32144CC212B29FBBDB866578819D98C6B4174");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->key_id().hex(), "578819D98C6B4174");
    EXPECT_FALSE(v4->key_id().is_fingerprint());
    auto short_one = openpgp::parse_fingerprint_lenient("ABCDEF");
    ASSERT_TRUE(short_one.ok());
    EXPECT_EQ(short_one->key_id().hex(), "ABCDEF") << "fewer than 8 bytes: all of them";
}

}  // namespace
