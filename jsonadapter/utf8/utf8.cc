#include "utf8.hh"

#include <bit>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVO_UTF8_BLOCKS 1
#endif

namespace {

// "0x" and two upper-case hex digits.
std::string o2h(uint8_t octet) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02hhX", octet);
    return buf;
}

// "<U+" and at least four upper-case hex digits and ">".
std::string u2h(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(value));
    return buf;
}

// The text with every octet for which `shown_as_is` is false written as «hh».
template <class ShownAsIs>
std::string escape(boost::string_view text, ShownAsIs shown_as_is) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto octet = static_cast<uint8_t>(ch);
        if (shown_as_is(octet)) {
            out += ch;
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\xC2\xAB%02x\xC2\xBB", static_cast<unsigned>(octet));
            out += buf;
        }
    }
    return out;
}

class cont_without_start : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override { return "Continuation octet " + o2h(octet) + " without start octet"; }
};

class no_unicode : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override { return "Octet " + o2h(octet) + " is illegal in UTF-8"; }
};

class unexpected_end : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override { return "Unexpected end of string"; }
};

class overlong_sequence : public utf8_exception {
public:
    overlong_sequence(uint8_t octet_, uint32_t value) : utf8_exception(octet_), unicode(value) {}
    std::string reason() const override { return "Overlong sequence for " + u2h(unicode); }
    uint32_t unicode;
};

class surrogate : public utf8_exception {
public:
    surrogate(uint8_t octet_, uint32_t value) : utf8_exception(octet_), surr(value) {}
    std::string reason() const override { return "UTF-8-encoded UTF-16 surrogate " + u2h(surr) + " detected"; }
    uint32_t surr;
};

class too_big : public utf8_exception {
public:
    too_big(uint8_t octet_, uint32_t value) : utf8_exception(octet_), unicode(value) {}
    std::string reason() const override { return "Value " + u2h(unicode) + " is too big for Unicode"; }
    uint32_t unicode;
};

// Steps onto the next octet and returns it if it continues the sequence. `last` is the octet
// read before it, which an unexpected end of the text reports.
inline uint8_t next_continuation(const char*& p, const char* end, uint8_t last) {
    ++p;
    if (p == end) throw unexpected_end(last);
    const auto octet = static_cast<uint8_t>(*p);
    if ((octet & 0xC0) != 0x80) throw unexpected_end(octet);
    return octet;
}

// The decoder proper, kept inline so that assert_utf8's loop gets it without a call.
inline uint32_t decode(const char*& p, const char* end) {
    if (p >= end) throw unexpected_end(0xFF);
    const auto lead = static_cast<uint8_t>(*p);
    if (lead < 0x80) return lead;
    if (lead < 0xC0) throw cont_without_start(lead);
    if (lead < 0xC2) throw no_unicode(lead);
    if (lead < 0xE0) {
        // Leads from 0xC2 up give at least 0x80: never overlong.
        const uint8_t c1 = next_continuation(p, end, lead);
        return (uint32_t{lead} & 0x1F) << 6 | (c1 & 0x3F);
    }
    if (lead < 0xF0) {
        const uint8_t c1 = next_continuation(p, end, lead);
        const uint8_t c2 = next_continuation(p, end, c1);
        const uint32_t value = (uint32_t{lead} & 0x0F) << 12 | uint32_t{c1 & 0x3Fu} << 6 | (c2 & 0x3F);
        if (value < 0x800) throw overlong_sequence(lead, value);
        if (value >= 0xD800 && value <= 0xDFFF) throw surrogate(lead, value);
        return value;
    }
    if (lead < 0xF5) {
        const uint8_t c1 = next_continuation(p, end, lead);
        const uint8_t c2 = next_continuation(p, end, c1);
        const uint8_t c3 = next_continuation(p, end, c2);
        const uint32_t value =
            (uint32_t{lead} & 0x07) << 18 | uint32_t{c1 & 0x3Fu} << 12 | uint32_t{c2 & 0x3Fu} << 6 | (c3 & 0x3F);
        if (value < 0x10000) throw overlong_sequence(lead, value);
        if (value > 0x10FFFF) throw too_big(lead, value);
        return value;
    }
    throw no_unicode(lead);
}

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Given the high bits of eight octets read from memory, the number of leading octets with a
// clear high bit.
inline int ascii_octets_before(uint64_t high) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(high) / 8;
    return std::countl_zero(high) / 8;
}

inline bool continues(uint8_t octet) {
    return (octet & 0xC0) == 0x80;
}

// Passes over well-formed multi-octet sequences while four octets can be read, and returns
// where it stopped: at an ASCII octet, at a sequence it does not vouch for (decode then reports
// it exactly as it would have without this pass), or near the end. Each sequence costs one
// predictable branch on its length and one, never taken, for its checks.
inline const char* skip_multi_octet(const char* p, const char* end) {
    while (end - p >= 4) {
        const auto lead = static_cast<uint8_t>(p[0]);
        const auto c1 = static_cast<uint8_t>(p[1]);
        const auto c2 = static_cast<uint8_t>(p[2]);
        const auto c3 = static_cast<uint8_t>(p[3]);
        if (lead < 0xC2) break;  // ASCII, a stray continuation or an illegal lead
        if (lead < 0xE0) {
            if (!continues(c1)) break;
            p += 2;
        } else if (lead < 0xF0) {
            // 0xE0 needs c1 >= 0xA0 (else overlong), 0xED c1 <= 0x9F (else a surrogate).
            if (!continues(c1) || !continues(c2) || (lead == 0xE0 && c1 < 0xA0) || (lead == 0xED && c1 > 0x9F))
                break;
            p += 3;
        } else {
            // 0xF0 needs c1 >= 0x90 (else overlong), 0xF4 c1 <= 0x8F (else above U+10FFFF).
            if (lead > 0xF4 || !continues(c1) || !continues(c2) || !continues(c3) || (lead == 0xF0 && c1 < 0x90) ||
                (lead == 0xF4 && c1 > 0x8F))
                break;
            p += 4;
        }
    }
    return p;
}

#ifdef TAVO_UTF8_BLOCKS
// Checks the text sixteen octets at a time without a branch per sequence, by the method of
// Keiser and Lemire ("Validating UTF-8 in less than one instruction per byte", 2021): three
// table lookups on the nibbles of each octet and of the octet before it flag every ill-formed
// pair of octets, and a comparison with the octets two and three back checks that third and
// fourth octets of a sequence are continuations exactly where they must be. It only tells
// whether a block is well-formed; the exact report is left to decode. Returns the start of
// the last sequence that began before the first block it could not vouch for (or before the
// last block it could check whole), from where the octet-by-octet walk goes on as if it had
// walked all the way.
__attribute__((target("ssse3"))) const char* skip_valid_blocks_ssse3(const char* const start,
                                                                     const char* const end) {
    // One bit per kind of ill-formed pair (first octet, second octet).
    constexpr uint8_t kTooShort = 1 << 0;   // lead, then no continuation
    constexpr uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
    constexpr uint8_t kOverlong3 = 1 << 2;  // E0, then 80..9F
    constexpr uint8_t kTooLarge = 1 << 3;   // F4..FF, then 90..BF
    constexpr uint8_t kSurrogate = 1 << 4;  // ED, then A0..BF
    constexpr uint8_t kOverlong2 = 1 << 5;  // C0..C1, then a continuation
    constexpr uint8_t kOverlong4 = 1 << 6;  // F0, then 80..8F; also F5..FF, then 80..8F
    constexpr uint8_t kTwoConts = 1 << 7;   // two continuations: right only inside a sequence
    constexpr uint8_t kTooLarge1000 = kOverlong4;
    constexpr uint8_t kAnyLow = kTooShort | kTooLong | kTwoConts;  // whatever the low nibble

    // By the high nibble of the first octet, its low nibble, and the high nibble of the second.
    const __m128i first_high = _mm_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, char(kTwoConts),
        char(kTwoConts), char(kTwoConts), char(kTwoConts), kTooShort | kOverlong2, kTooShort,
        kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
    const __m128i first_low = _mm_setr_epi8(
        char(kAnyLow | kOverlong3 | kOverlong2 | kOverlong4), char(kAnyLow | kOverlong2), char(kAnyLow),
        char(kAnyLow), char(kAnyLow | kTooLarge), char(kAnyLow | kTooLarge | kTooLarge1000),
        char(kAnyLow | kTooLarge | kTooLarge1000), char(kAnyLow | kTooLarge | kTooLarge1000),
        char(kAnyLow | kTooLarge | kTooLarge1000), char(kAnyLow | kTooLarge | kTooLarge1000),
        char(kAnyLow | kTooLarge | kTooLarge1000), char(kAnyLow | kTooLarge | kTooLarge1000),
        char(kAnyLow | kTooLarge | kTooLarge1000), char(kAnyLow | kTooLarge | kTooLarge1000 | kSurrogate),
        char(kAnyLow | kTooLarge | kTooLarge1000), char(kAnyLow | kTooLarge | kTooLarge1000));
    const __m128i second_high =
        _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                      char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                      char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                      char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                      char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort,
                      kTooShort, kTooShort);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    // Octets at or above these, in the last three places of a block, start a sequence that the
    // block does not finish.
    const __m128i unfinished_from = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));

    __m128i previous = _mm_setzero_si128();  // the text is preceded by nothing: ASCII
    __m128i unfinished = _mm_setzero_si128();
    const char* p = start;
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i error;
        if (_mm_movemask_epi8(block) == 0) {
            error = unfinished;  // all ASCII: fine unless the block before left a sequence open
        } else {
            const __m128i prev1 = _mm_alignr_epi8(block, previous, 15);
            const __m128i prev2 = _mm_alignr_epi8(block, previous, 14);
            const __m128i prev3 = _mm_alignr_epi8(block, previous, 13);
            const __m128i pairs = _mm_and_si128(
                _mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                              _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
                _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(block, 4), nibble)));
            // The high bit is set where the octet two back is E0 or above, or three back F0
            // or above: exactly there two continuations in a row are right.
            const __m128i third_or_fourth =
                _mm_and_si128(_mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(0xE0 - 0x80)),
                                           _mm_subs_epu8(prev3, _mm_set1_epi8(0xF0 - 0x80))),
                              _mm_set1_epi8(char(0x80)));
            error = _mm_xor_si128(pairs, third_or_fourth);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF) break;
        unfinished = _mm_subs_epu8(block, unfinished_from);
        previous = block;
        p += 16;
    }
    // Every octet before p passed, so at most three continuations stand before it.
    if (p != start) {
        --p;
        while (p != start && continues(static_cast<uint8_t>(*p))) --p;
    }
    return p;
}
#endif

// Returns how far from `start` the text is known to be well-formed, at the start of a sequence.
inline const char* skip_valid_blocks(const char* start, const char* end) {
#ifdef TAVO_UTF8_BLOCKS
    __builtin_cpu_init();  // a no-op once done; needed if called before static constructors ran
    if (__builtin_cpu_supports("ssse3")) return skip_valid_blocks_ssse3(start, end);
#endif
    return start;
}

}  // namespace

utf8_exception::~utf8_exception() = default;

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t size = limit;
    while (size > 0 && (static_cast<uint8_t>(text[size]) & 0xC0) == 0x80) --size;
    return size;
}

std::string cut_mark(std::size_t total) {
    return "… (" + std::to_string(total) + " bytes)";
}

std::string quote_prefix(std::string_view text) {
    if (text.size() <= kQuoteLimit) return std::string(text);
    return std::string(text.substr(0, utf8_prefix_length(text, kQuoteLimit))) + cut_mark(text.size());
}

// The escaped octets are up to six times the text: a long text shows by its start.
std::string shown_octets(boost::string_view text) {
    return escape(text.substr(0, kQuoteLimit), [](uint8_t octet) { return octet >= 0x20 && octet <= 0x7E; }) +
           (text.size() > kQuoteLimit ? cut_mark(text.size()) : std::string());
}

std::string quoted_text(std::string_view text) {
    return escape(quote_prefix(text), [](uint8_t octet) { return octet != 0; });
}

illegal_utf8::illegal_utf8(boost::string_view text, uint32_t position, const std::string& reason)
    : std::runtime_error("Illegal UTF-8 string \"" + shown_octets(text) + "\" at position " +
                         std::to_string(position) + ": " + reason) {}

illegal_utf8::illegal_utf8(const std::string& message) : std::runtime_error(message) {}

illegal_utf8::~illegal_utf8() = default;

uint32_t parseUtf8(const char*& p, const char* end) {
    return decode(p, end);
}

void assert_utf8(boost::string_view text) {
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* p = skip_valid_blocks(start, end);
    try {
        while (p < end) {
            // Most text is mostly ASCII: pass over it eight octets at a time, and jump straight
            // to the first octet that is not ASCII, so that mixed text costs no branch per
            // ASCII octet.
            if (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, sizeof word);
                const uint64_t high = word & kHighBits;
                if (high == 0) {
                    p += 8;
                    continue;
                }
                p += ascii_octets_before(high);
            }
            p = skip_multi_octet(p, end);
            if (p == end) break;
            decode(p, end);
            ++p;
        }
    } catch (const utf8_exception& e) {
        throw illegal_utf8(text, static_cast<uint32_t>(p - start), e.reason());
    }
}

void toUtf8(char32_t c, std::string& out) {
    const auto v = static_cast<uint32_t>(c);
    if (v <= 0x7F) {
        out += static_cast<char>(v);
    } else if (v <= 0x7FF) {
        const char seq[] = {static_cast<char>(0xC0 | v >> 6), static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else if (v <= 0xFFFF) {
        const char seq[] = {static_cast<char>(0xE0 | v >> 12), static_cast<char>(0x80 | (v >> 6 & 0x3F)),
                            static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else if (v <= 0x10FFFF) {
        const char seq[] = {static_cast<char>(0xF0 | v >> 18), static_cast<char>(0x80 | (v >> 12 & 0x3F)),
                            static_cast<char>(0x80 | (v >> 6 & 0x3F)), static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else {
        throw too_big(0, v);
    }
}

std::string toUtf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s) toUtf8(c, out);
    return out;
}
