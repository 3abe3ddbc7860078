// UTF-8 decoding, checking and encoding.
//
// parseUtf8 decodes one sequence at a time and reports each kind of malformed input with its own
// utf8_exception subclass; assert_utf8 checks a whole text and reports the first malformed
// sequence as illegal_utf8, a std::runtime_error whose text names the position and the reason.
// Nothing here keeps state: every function may run on any thread at any time.

#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/utility/string_view.hpp>

// Root of the decoder's exceptions. Deliberately not a std::exception: code that only handles
// standard exceptions (the JSON writer) lets it pass. assert_utf8 turns it into illegal_utf8.
class utf8_exception {
public:
    explicit utf8_exception(uint8_t octet_) : octet(octet_) {}
    virtual ~utf8_exception();

    // The reason text, e.g. "Unexpected end of string".
    virtual std::string reason() const = 0;

    // The lead octet of the offending sequence. For an unexpected end: the octet read last, or
    // 0xFF when the text ended before a sequence began. 0 when thrown by toUtf8.
    uint8_t octet;
};

// The most octets of a request's text that an error message quotes: a huge request then makes
// no huge message, and the start and the total length still show what was sent.
constexpr std::size_t kQuoteLimit = 4096;

// The length of the longest start of `text` that has at most `limit` octets and does not end
// inside a UTF-8 sequence. Only continuation octets are looked at, so any text will do.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// What stands after a prefix of a text of `total` octets: "… (<total> bytes)".
std::string cut_mark(std::size_t total);

// `text` itself when it has at most kQuoteLimit octets; else its first
// utf8_prefix_length(text, kQuoteLimit) octets and cut_mark(text.size()).
std::string quote_prefix(std::string_view text);

// `text` as an error message shows it: every octet outside 0x20..0x7E written as «hh», so that
// any text can be shown; a text longer than kQuoteLimit octets by its first kQuoteLimit octets and
// then cut_mark(its length).
std::string shown_octets(boost::string_view text);

// A text of a request as an error message quotes it: quote_prefix(text) with every NUL octet
// written as «00», as shown_octets writes it. A message travels as a C string (what()), which a
// NUL would end early.
std::string quoted_text(std::string_view text);

// A text that is not well-formed UTF-8.
class illegal_utf8 : public std::runtime_error {
public:
    // Message: Illegal UTF-8 string "<text>" at position <position>: <reason>, the text written
    // as shown_octets writes it.
    illegal_utf8(boost::string_view text, uint32_t position, const std::string& reason);

    // Takes a finished message unchanged.
    explicit illegal_utf8(const std::string& message);

    ~illegal_utf8() override;
};

// Decodes the UTF-8 sequence that starts at `p` and returns its code point.
// REQUIRES: `end` is one past the last octet of the text.
// On success `p` is left on the sequence's LAST octet (unchanged for ASCII); step past it with
// ++p. On failure throws a utf8_exception and leaves `p` on the octet where the fault was found
// (at `end` when the text ends inside the sequence).
uint32_t parseUtf8(const char*& p, const char* end);

// Throws illegal_utf8 for the first malformed sequence of `text`; NUL octets are ordinary octets.
void assert_utf8(boost::string_view text);

// The sequence that starts at `p`, found without exceptions: `length` octets, well-formed or
// not. An ill-formed one is its maximal subpart: the longest start of a well-formed sequence
// that is there, or else the single octet at `p`. Replacing each maximal subpart by one U+FFFD
// is what strict decoders (Python, WHATWG) do, so texts repaired this way read the same there.
// REQUIRES: p < end.
struct Utf8Sequence {
    unsigned length;  // 1 to 4
    bool valid;
};

inline Utf8Sequence next_utf8_sequence(const char* p, const char* end) {
    const auto lead = static_cast<uint8_t>(*p);
    if (lead < 0x80) return {1, true};
    // The second octet's range depends on the lead: it rules out overlong forms, surrogates and
    // values above U+10FFFF. Later octets are plain continuations.
    unsigned need;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead < 0xC2) {
        return {1, false};  // a continuation without start, or an overlong two-octet lead
    } else if (lead < 0xE0) {
        need = 2;
    } else if (lead < 0xF0) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead < 0xF5) {
        need = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (unsigned i = 1; i < need; ++i) {
        if (end - p <= static_cast<std::ptrdiff_t>(i)) return {i, false};
        const auto octet = static_cast<uint8_t>(p[i]);
        if (octet < low || octet > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {need, true};
}

// Appends the UTF-8 form of `c` to `out`. Surrogates are encoded like any other value.
// Throws utf8_exception (octet 0) for values above 0x10FFFF and then appends nothing.
void toUtf8(char32_t c, std::string& out);

// The UTF-8 form of every code point of `s`; throws as the overload above.
std::string toUtf8(const std::u32string& s);
