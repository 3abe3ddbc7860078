// Unicode Normalization Form C (UAX #15) over the Unicode 14.0 tables.
//
// Composition follows the standard in full: a starter also combines with a directly following
// starter (U+09C7 U+09BE), and conjoining Hangul jamo are composed algorithmically, so toNFC
// agrees with any conforming normaliser of Unicode 14.0.
//
// Malformed UTF-8 is reported as illegal_utf8 (see utf8.hh). The tables are built during static
// initialisation and only read afterwards: do not call these functions before main() starts;
// after that every function may run on any number of threads at once.

#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <boost/utility/string_view.hpp>

// Result of the quick check. Maybe: only normalising tells.
enum class IsNFC { No = 0, Maybe = 1, Yes = 2 };

// Writes "No", "Maybe" or "Yes"; throws std::logic_error for any other value.
std::ostream& operator<<(std::ostream& os, IsNFC value);

IsNFC isNFC_quick_check(boost::string_view text);
bool isNFC(boost::string_view text);

// The text in NFC. A text whose quick check is Yes is returned unchanged without decoding it
// twice.
std::string toNFC(boost::string_view text);

// Whether [begin, end) is well-formed UTF-8. Never throws for malformed input.
bool isUtf8(const char* begin, const char* end);

// The canonical decomposition of the text, canonically ordered. Hangul syllables are left
// whole: createNFC would only recompose them.
std::u32string fromUtf8_decompose(boost::string_view text);

// The canonical composition of a text that fromUtf8_decompose produced.
std::u32string createNFC(std::u32string nfd);

// Canonical pairs (first, second) -> primary composite.
using NFCComposeMap = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

// Every two-code-point mapping of NFC_Decompose whose composite is not in NFC_No.
NFCComposeMap generate_nfc_compose();

// The tables (Unicode 14.0, generated into nfc_tables.cc). None holds a Hangul syllable.
extern const std::set<uint32_t> NFC_No;                                      // NFC_Quick_Check=No
extern const std::set<uint32_t> NFC_Maybe;                                   // NFC_Quick_Check=Maybe
extern const std::map<uint32_t, uint8_t> NFC_CombiningClass;                 // classes other than 0
extern const std::map<uint32_t, std::pair<int32_t, int32_t>> NFC_Decompose;  // second -1: single
extern const NFCComposeMap NFC_Compose;
