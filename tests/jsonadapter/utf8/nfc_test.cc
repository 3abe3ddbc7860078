/*
 * Tests the NFC normaliser in three layers. It checks the generated Unicode tables by size and end
 * entries, and runs a table of texts through the quick check, isNFC and toNFC. It also runs
 * decomposition and composition on code-point strings directly. Malformed UTF-8 must be reported
 * with the octet position where decoding stops, whichever entry point meets it first. Each table
 * case runs under SCOPED_TRACE with its why text, so a failure names the case.
 */
#include "utf8/nfc.hh"

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utf8/utf8.hh"

namespace {

// Pins the size and first and last entries of each table, so regenerating from other Unicode data
// shows up here.
TEST(NfcTables, HaveTheUnicode14Content) {
    EXPECT_EQ(NFC_No.size(), 1120u);
    EXPECT_EQ(*NFC_No.begin(), 0x0340u);
    EXPECT_EQ(*NFC_No.rbegin(), 0x2FA1Du);

    EXPECT_EQ(NFC_Maybe.size(), 111u);
    EXPECT_EQ(*NFC_Maybe.begin(), 0x0300u);
    EXPECT_EQ(*NFC_Maybe.rbegin(), 0x11930u);

    EXPECT_EQ(NFC_CombiningClass.size(), 912u);
    EXPECT_EQ(NFC_CombiningClass.begin()->first, 0x0300u);
    EXPECT_EQ(NFC_CombiningClass.begin()->second, 230);
    EXPECT_EQ(NFC_CombiningClass.rbegin()->first, 0x1E94Au);
    EXPECT_EQ(NFC_CombiningClass.rbegin()->second, 7);

    EXPECT_EQ(NFC_Decompose.size(), 2061u);
    std::size_t singles = 0;
    // A negative second element marks a single-code-point decomposition, as in the last entry,
    // 0x2FA1D to (0x2A600, -1).
    for (const auto& entry : NFC_Decompose) singles += entry.second.second < 0;
    EXPECT_EQ(singles, 1035u);
    EXPECT_EQ(NFC_Decompose.begin()->first, 0x00C0u);
    EXPECT_EQ(NFC_Decompose.begin()->second, std::make_pair(0x41, 0x300));
    EXPECT_EQ(NFC_Decompose.rbegin()->first, 0x2FA1Du);
    EXPECT_EQ(NFC_Decompose.rbegin()->second, std::make_pair(0x2A600, -1));

    EXPECT_EQ(NFC_Compose.size(), 941u);
    EXPECT_EQ(NFC_Compose.begin()->first, std::make_pair(0x3Cu, 0x338u));
    EXPECT_EQ(NFC_Compose.begin()->second, 0x226Eu);
    EXPECT_EQ(NFC_Compose.rbegin()->first, std::make_pair(0x11935u, 0x11930u));
    EXPECT_EQ(NFC_Compose.rbegin()->second, 0x11938u);
    // The composition map must equal what generate_nfc_compose rebuilds from the other tables.
    EXPECT_EQ(generate_nfc_compose(), NFC_Compose);
}

struct NfcCase {
    std::string text;
    IsNFC quick_check;
    std::string nfc;
    const char* why;
};

// For "a U+0301 U+0323", canonical ordering puts U+0323 (class 220) before U+0301 (230). Then a
// composes with U+0323 into U+1EA1, which takes no U+0301, giving "U+1EA1 U+0301".
const NfcCase kNfcCases[] = {
    {"", IsNFC::Yes, "", "empty text"},
    {"plain ASCII", IsNFC::Yes, "plain ASCII", "ASCII"},
    {"\xC3\xA9", IsNFC::Yes, "\xC3\xA9", "precomposed e acute"},
    {"e\xCC\x81", IsNFC::Maybe, "\xC3\xA9", "e + U+0301 composes"},
    {"a\xCC\xA3\xCC\x82", IsNFC::Maybe, "\xE1\xBA\xAD", "a + U+0323 + U+0302 -> U+1EAD"},
    {"a\xCC\x82\xCC\xA3", IsNFC::Maybe, "\xE1\xBA\xAD", "reordered first, then composed"},
    {"a\xCC\x81\xCC\xA3", IsNFC::Maybe, "\xE1\xBA\xA1\xCC\x81", "U+1EA1 U+0301"},
    {"a\xCC\x95\xCC\x96", IsNFC::No, "a\xCC\x96\xCC\x95", "classes 232 then 220"},
    {"a\xCC\x81\xCC\x96", IsNFC::Maybe, "\xC3\xA1\xCC\x96", "stops at U+0301"},
    {"\xE0\xA5\x98", IsNFC::No, "\xE0\xA4\x95\xE0\xA4\xBC", "U+0958 is excluded"},
    {"\xE2\x84\xAB", IsNFC::No, "\xC3\x85", "ANGSTROM SIGN is a singleton"},
    {"\xCC\x81", IsNFC::Maybe, "\xCC\x81", "leading non-starter stays"},
    {"a\xCC\x81\xCC\x81", IsNFC::Maybe, "\xC3\xA1\xCC\x81", "second identical mark is blocked"},
    // Standard composition beyond the tables' non-starters:
    {"\xE0\xA7\x87\xE0\xA6\xBE", IsNFC::Maybe, "\xE0\xA7\x8B", "U+09C7 U+09BE: two starters"},
    {"\xE0\xA7\x87x\xE0\xA6\xBE", IsNFC::Maybe, "\xE0\xA7\x87x\xE0\xA6\xBE", "not adjacent"},
    {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", IsNFC::Maybe, "\xEA\xB0\x81", "Hangul L+V+T"},
    {"\xEA\xB0\x80\xE1\x86\xA8", IsNFC::Maybe, "\xEA\xB0\x81", "Hangul LV+T"},
    {"\xEA\xB0\x81\xE1\x86\xA8", IsNFC::Maybe, "\xEA\xB0\x81\xE1\x86\xA8", "LVT takes no T"},
    {"\xE1\x84\x80\xCC\x81\xE1\x85\xA1", IsNFC::Maybe, "\xE1\x84\x80\xCC\x81\xE1\x85\xA1", "a mark blocks L+V"},
};

TEST(Nfc, NormalisesAndChecks) {
    for (const NfcCase& c : kNfcCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isNFC_quick_check(c.text), c.quick_check);
        EXPECT_EQ(toNFC(c.text), c.nfc);
        // isNFC is true exactly when toNFC leaves the text unchanged, and toNFC's output always
        // passes isNFC.
        EXPECT_EQ(isNFC(c.text), c.text == c.nfc);
        EXPECT_TRUE(isNFC(c.nfc));
    }
}

TEST(Nfc, DecomposesAndComposes) {
    // U+1EA1 U+0315 U+0302 U+0958: full decomposition, then marks ordered by class.
    EXPECT_EQ(fromUtf8_decompose("\xE1\xBA\xA1\xCC\x95\xCC\x82\xE0\xA5\x98"),
              (std::u32string{'a', 0x323, 0x302, 0x315, 0x915, 0x93C}));
    // a, U+0323 and U+0302 compose step by step into U+1EAD. U+0315 stays, and U+0915 U+093C stay
    // apart because U+0958 is excluded from composition.
    EXPECT_EQ(createNFC({'a', 0x323, 0x302, 0x315, 0x915, 0x93C}), (std::u32string{0x1EAD, 0x315, 0x915, 0x93C}));
    EXPECT_EQ(createNFC({0x301}), std::u32string{0x301});
    EXPECT_EQ(createNFC({}), std::u32string{});
}

TEST(Nfc, ReportsMalformedTextWithItsPosition) {
    const struct {
        std::string text;
        uint32_t position;
        const char* reason;
        bool isNFC_reaches_it;  // false: the quick check says No before the fault
    } cases[] = {
        {"\xFF", 0, "Octet 0xFF is illegal in UTF-8", true},
        // The quick check stops at U+0301 (Maybe), before the bad octet; decomposition meets it.
        {"e\xCC\x81 \xC3", 5, "Unexpected end of string", true},
        {"\xE2\x84\xAB\x80", 3, "Continuation octet 0x80 without start octet", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Messages begin with the quoted text, so only their end, position and reason, is
        // compared.
        const auto tail = ::testing::EndsWith("\" at position " + std::to_string(c.position) + ": " + c.reason);
        try {
            (void)toNFC(c.text);
            ADD_FAILURE() << "toNFC";
        } catch (const illegal_utf8& e) {
            EXPECT_THAT(e.what(), tail);
        }
        try {
            (void)fromUtf8_decompose(c.text);
            ADD_FAILURE() << "fromUtf8_decompose";
        } catch (const illegal_utf8& e) {
            EXPECT_THAT(e.what(), tail);
        }
        if (c.isNFC_reaches_it) {
            try {
                (void)isNFC(c.text);
                ADD_FAILURE() << "isNFC";
            } catch (const illegal_utf8& e) {
                EXPECT_THAT(e.what(), tail);
            }
        } else {
            // U+212B already gives No at position 0, so isNFC returns false without reading the
            // stray continuation octet at 3.
            EXPECT_FALSE(isNFC(c.text));
        }
    }
    try {
        (void)isNFC_quick_check("\xFF");
        ADD_FAILURE();
    } catch (const illegal_utf8& e) {
        // The bad octet appears as two hex digits between « and ».
        EXPECT_STREQ(e.what(),
                     "Illegal UTF-8 string \"\xC2\xAB"
                     "ff\xC2\xBB\" at position 0: "
                     "Octet 0xFF is illegal in UTF-8");
    }
}

TEST(Nfc, IsUtf8) {
    const std::string bad = "\xC3\x28", good = "a";
    EXPECT_FALSE(isUtf8(bad.data(), bad.data() + bad.size()));
    EXPECT_TRUE(isUtf8(good.data(), good.data() + good.size()));
    // An empty range counts as UTF-8.
    EXPECT_TRUE(isUtf8(good.data(), good.data()));
}

TEST(Nfc, WritesQuickCheckResults) {
    std::ostringstream os;
    os << IsNFC::No << ' ' << IsNFC::Maybe << ' ' << IsNFC::Yes;
    EXPECT_EQ(os.str(), "No Maybe Yes");
    // A value outside the three enumerators throws on output instead of printing.
    EXPECT_THROW(os << static_cast<IsNFC>(3), std::logic_error);
}

}  // namespace
