// The JSON reader: turns JSON text into a value.
//
// Beyond standard JSON it accepts // and /* */ comments, vertical tab and form feed as blanks,
// numbers with a leading plus sign, leading zeros or a decimal point without digits on one side,
// raw control bytes inside strings, the escape \xHH (up to 0x7F), any value at the top, and any
// text after that value. Text outside escapes is copied unchanged and not checked as UTF-8.
//
// After a failure the target keeps what was built before it: unchanged if no value had been
// stored, otherwise the outermost container with the members and elements completed so far.
//
// Thread-safety: calls keep no state between them and may run on any number of threads at once.
// A deeply nested document is parsed on a short-lived thread that the call starts and joins.

#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "json_spirit_value.hh"

namespace json_spirit {

// Nesting arrays and objects deeper than this is a syntax error ("nesting too deep"). The
// parse recurses once per level; a document more than a few dozen levels deep is parsed on a
// thread of the reader's own with a stack sized for this limit, so the stack of the calling
// thread does not matter, in sanitizer builds too.
constexpr unsigned kMaxNestingDepth = 1024;

// A syntax error with its place in the text: line and column count from 1, a tab advances the
// column to the next multiple of four plus one, and CR, LF and CR LF each end a line.
class Error_position : public std::runtime_error {
public:
    Error_position(std::uint32_t line, std::uint32_t column, const std::string& reason);

    std::uint32_t line_;
    std::uint32_t column_;
    std::string reason_; // "not a value", "not an object", "no colon in pair", "not an array"
                         // or "nesting too deep"
};

// The values of a document would take more memory than the reader was allowed to spend. Its
// text: "JSON values would take more than <limit_> bytes of memory".
class Memory_limit_exceeded : public std::runtime_error {
public:
    explicit Memory_limit_exceeded(std::size_t limit);

    std::size_t limit_;
};

// Reads the value at the start of `s` into `value`. Returns false for any error, a failed
// allocation included.
bool read(const std::string& s, Value& value);

// As read(), but a syntax error throws Error_position and an invalid escape in a string throws
// std::runtime_error without a position. Every other exception passes as well.
void read_or_throw(const std::string& s, Value& value);

// As read_or_throw(s, value), but the values built may take at most `memory_limit` bytes: their
// strings, the storage of arrays and objects as it grows (both blocks while one is moved to the
// next) and the allocator's overhead, counted before each allocation. A document that would take
// more throws Memory_limit_exceeded before that memory is spent; `value` then holds what was
// built so far, as after a syntax error. Dense text takes far more than its size: the two octets
// 0, make a value of 40 bytes.
void read_or_throw(const std::string& s, Value& value, std::size_t memory_limit);

} // namespace json_spirit
