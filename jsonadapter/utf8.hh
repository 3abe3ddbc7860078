// UTF-8 decoding, checking and encoding.
//
// parseUtf8 decodes one sequence at a time and reports each kind of malformed input with its own
// utf8_exception subclass; assert_utf8 checks a whole text and reports the first malformed
// sequence as illegal_utf8, a std::runtime_error whose text names the position and the reason.
// Nothing here keeps state: every function may run on any thread at any time.

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

// A text that is not well-formed UTF-8.
class illegal_utf8 : public std::runtime_error {
public:
    // Message: Illegal UTF-8 string "<text>" at position <position>: <reason>, where every octet
    // of the text outside 0x20..0x7E is written as «hh».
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

// Appends the UTF-8 form of `c` to `out`. Surrogates are encoded like any other value.
// Throws utf8_exception (octet 0) for values above 0x10FFFF and then appends nothing.
void toUtf8(char32_t c, std::string& out);

// The UTF-8 form of every code point of `s`; throws as the overload above.
std::string toUtf8(const std::u32string& s);
