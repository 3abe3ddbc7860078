// The JSON writer: turns a value into compact or pretty JSON text.
//
// Strings are escaped byte by byte; without raw_utf8 their bytes are decoded as UTF-8 and every
// character above U+007E becomes a \u escape. A string that is not UTF-8 then ends the write with
// the decoder's utf8_exception, which is NOT a std::exception, unless replace_invalid_utf8 is
// given. Reals that are infinite or NaN are written as null, so the text is always JSON.
//
// Thread-safety: each call is independent; the value must not change during the call.

#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "json_spirit_value.hh"

namespace json_spirit {

// Option bits, combined with bitwise or.
enum Output_options {
    none = 0,
    pretty_print = 1,            // line breaks, four blanks per level, " : " in members
    raw_utf8 = 2,                // bytes that need no fixed escape are copied unchanged
    remove_trailing_zeros = 4,   // default precision of reals 16 instead of 17
    single_line_arrays = 8,      // pretty, but arrays without containers inside on one line
    always_escape_nonascii = 16, // without raw_utf8: \u escapes for printable ASCII as well
    // Each maximal ill-formed part of a string's UTF-8 is written as U+FFFD (raw, or \uFFFD
    // without raw_utf8), so the text is UTF-8 whatever the strings hold; nothing is thrown.
    replace_invalid_utf8 = 32,
};

// `precision_of_doubles` is the number of significant digits of reals; 0 selects the default
// (17, or 16 with remove_trailing_zeros).
std::string write(const Value& value, int options = none, unsigned precision_of_doubles = 0);

// As above, appended to `out`, whose capacity the caller may have reserved.
void write(const Value& value, std::string& out, int options = none, unsigned precision_of_doubles = 0);

// The length of the text that write(value, options, precision_of_doubles) gives, without
// building it; fails as write() does.
std::size_t written_size(const Value& value, int options = none, unsigned precision_of_doubles = 0);

// As above, into `os`. Switches `os` to decimal integer output and leaves its other formatting
// state as it was. On a UTF-8 error `os` receives nothing.
void write(const Value& value, std::ostream& os, int options = none,
           unsigned precision_of_doubles = 0);

std::string write_formatted(const Value& value, unsigned precision_of_doubles = 0);
void write_formatted(const Value& value, std::ostream& os, unsigned precision_of_doubles = 0);

// write(value, none, 0).
std::string simple_write(const Value& value);

// At most the first `limit` bytes of write(value, options), cut before a UTF-8 character that
// does not fit whole; `complete` tells whether that is the whole text. The walk stops at the
// limit, so a large value costs no more than its prefix.
std::string write_prefix(const Value& value, int options, std::size_t limit, bool& complete);

} // namespace json_spirit
