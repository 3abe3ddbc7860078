/*
 * Turns a Value into JSON text. One Generator template walks the tree recursively and writes
 * either into a std::string or into a Length_counter that only adds up lengths, so written_size
 * measures the text without building it. The option bits fix the layout (compact, indented, or
 * arrays of scalars on one line) and how strings treat control bytes, bytes from 0x80 up and
 * malformed UTF-8. write_prefix passes a byte limit. The generator checks it before each value and
 * inside each string and throws Limit_reached once it is passed, and the caught result is then
 * trimmed by utf8_prefix_length.
 */
#include "json_spirit_writer.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <system_error>

#include "utf8/utf8.hh"

namespace json_spirit {
namespace {

// Bytes that a string copies unchanged: printable ASCII except the quote and the backslash, and
// with raw_utf8 also every byte from 0x80 up.
constexpr std::array<bool, 256> make_plain_bytes(bool raw)
{
    // Value-initialised, so control bytes and 0x7F stay false and always reach escape_one.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c)
        plain[c] = c != '"' && c != '\\';
    for (int c = 0x80; c < 0x100; ++c)
        plain[c] = raw;
    return plain;
}

// kPlainEscaped sends every byte from 0x80 up to the escaping path; kPlainRaw copies such bytes
// untouched.
constexpr std::array<bool, 256> kPlainEscaped = make_plain_bytes(false);
constexpr std::array<bool, 256> kPlainRaw = make_plain_bytes(true);
constexpr std::array<bool, 256> kPlainNone{};

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::size_t kNoLimit = std::string::npos;

// Thrown once a prefix-limited write has written as much as it may.
struct Limit_reached {};

// Takes what a Generator writes and keeps only its length.
class Length_counter {
public:
    // These members are the only calls Generator makes on its output, so a string and a counter
    // can stand in for each other.
    Length_counter& operator+=(char) { return add(1); }
    Length_counter& operator+=(const char* text) { return add(std::strlen(text)); }
    void append(const char* begin, const char* end) { add(static_cast<std::size_t>(end - begin)); }
    void append(const char*, std::size_t count) { add(count); }
    void append(std::size_t count, char) { add(count); }
    std::size_t size() const { return size_; }

private:
    Length_counter& add(std::size_t count)
    {
        size_ += count;
        return *this;
    }

    std::size_t size_ = 0;
};

// One write call: the options, the indentation level and the text built so far (a std::string,
// or a Length_counter that only counts it).
template <class Out>
class Generator {
public:
    // Precision 0 picks a default of 17 significant digits, or 16 with remove_trailing_zeros;
    // single_line_arrays implies the line breaks and indentation of pretty_print for everything
    // except flat arrays.
    Generator(Out& out, int options, unsigned precision_of_doubles, std::size_t limit = kNoLimit)
        : out_(out),
          pretty_((options & (pretty_print | single_line_arrays)) != 0),
          raw_utf8_((options & raw_utf8) != 0),
          esc_nonascii_((options & always_escape_nonascii) != 0),
          single_line_arrays_((options & single_line_arrays) != 0),
          replace_invalid_((options & replace_invalid_utf8) != 0),
          precision_of_doubles_(precision_of_doubles > 0 ? precision_of_doubles
                                : (options & remove_trailing_zeros) != 0 ? 16
                                                                         : 17),
          // Checking UTF-8 needs every octet from 0x80 up to stop the plain runs.
          plain_(raw_utf8_ ? (replace_invalid_ ? kPlainEscaped : kPlainRaw)
                           : esc_nonascii_ ? kPlainNone : kPlainEscaped),
          limit_(limit)
    {
    }

    void output(const Value& value)
    {
        // Checked before every value, nested ones included, so a limited write stops at the first
        // value that starts at or after the limit; text already past it is cut later by
        // write_prefix.
        if (out_.size() >= limit_)
            throw Limit_reached{};
        switch (value.type()) {
        case obj_type: output_object(value.get_obj()); break;
        case array_type: output_array(value.get_array()); break;
        case str_type: output_string(value.get_str()); break;
        case bool_type: out_ += value.get_bool() ? "true" : "false"; break;
        case int_type:
            if (value.is_uint64())
                output_integer(value.get_uint64());
            else
                output_integer(value.get_int64());
            break;
        case real_type: output_real(value.get_real()); break;
        case null_type: out_ += "null"; break;
        default: assert(false && "value of unknown type");
        }
    }

private:
    void output_object(const Object& obj)
    {
        open_container('{');
        // With pretty_print, {"a":1,"b":2} at the top level becomes the brace and a newline, then
        // four spaces, "a" : 1, a comma and a newline, the same for "b" without the comma, and the
        // closing brace.
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            indent();
            output_string(it->name_);
            out_ += pretty_ ? " : " : ":";
            output(it->value_);
            end_element(it + 1 == obj.end());
        }
        close_container('}');
    }

    void output_array(const Array& arr)
    {
        // Only arrays holding no object or array stay on one line: [1,2] gives "[ 1, 2 ]" and an
        // empty array gives "[ ]"; the others fall back to the indented form.
        if (single_line_arrays_ && !holds_container(arr)) {
            out_ += "[ ";
            for (auto it = arr.begin(); it != arr.end(); ++it) {
                output(*it);
                if (it + 1 != arr.end())
                    out_ += ',';
                out_ += ' ';
            }
            out_ += ']';
            return;
        }
        open_container('[');
        for (auto it = arr.begin(); it != arr.end(); ++it) {
            indent();
            output(*it);
            end_element(it + 1 == arr.end());
        }
        close_container(']');
    }

    static bool holds_container(const Array& arr)
    {
        for (const Value& element : arr) {
            if (element.type() == obj_type || element.type() == array_type)
                return true;
        }
        return false;
    }

    void open_container(char bracket)
    {
        out_ += bracket;
        if (pretty_)
            out_ += '\n';
        // The level rises after the opening bracket so members indent one step deeper;
        // close_container lowers it before indenting, so the closing bracket lines up with its
        // parent.
        ++indentation_level_;
    }

    void end_element(bool last)
    {
        if (!last)
            out_ += ',';
        if (pretty_)
            out_ += '\n';
    }

    void close_container(char bracket)
    {
        --indentation_level_;
        indent();
        out_ += bracket;
    }

    void indent()
    {
        if (pretty_)
            out_.append(static_cast<std::size_t>(indentation_level_) * 4, ' ');
    }

    // The leaves stay out of line: their buffers would otherwise widen every frame of the
    // recursion over nested containers (by kilobytes in sanitizer builds).
    template <class Integer>
    [[gnu::noinline]] void output_integer(Integer n)
    {
        // 24 bytes hold any 64-bit integer, which needs at most 20 digits and a sign, so to_chars
        // has room here.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
        out_.append(buffer, result.ptr);
    }

    // printf's %g at the chosen precision. Infinity and NaN have no JSON form: null instead.
    [[gnu::noinline]] void output_real(double d)
    {
        if (!std::isfinite(d)) {
            out_ += "null";
            return;
        }
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general,
                                    static_cast<int>(precision_of_doubles_));
        if (result.ec == std::errc()) {
            out_.append(buffer, result.ptr);
            return;
        }
        // Only very large precisions need more room than the buffer.
        std::string big(precision_of_doubles_ + 32, '\0');
        result = std::to_chars(big.data(), big.data() + big.size(), d, std::chars_format::general,
                               static_cast<int>(precision_of_doubles_));
        out_.append(big.data(), result.ptr);
    }

    [[gnu::noinline]] void output_string(const std::string& s)
    {
        out_ += '"';
        const char* p = s.data();
        const char* end = p + s.size();
        // Every input byte gives at least one output byte, so a few bytes past the room left
        // are enough for the prefix.
        const bool cut = limit_ != kNoLimit && limit_ - std::min(limit_, out_.size()) + 4 < s.size();
        if (cut) {
            end = p + (limit_ - std::min(limit_, out_.size()) + 4);
            // Never split a character: its end would read as malformed.
            while (end != p && (static_cast<unsigned char>(*end) & 0xC0) == 0x80)
                --end;
        }
        // Well-formed characters from 0x80 up are copied as they are when raw_utf8 is set.
        const bool take_valid_runs = raw_utf8_ && replace_invalid_;
        // Each pass copies the longest run of plain bytes in one append, together with well-formed
        // multi-byte characters when runs may take them, and then escapes the single character
        // that ended the run.
        while (p != end) {
            const char* run = p;
            for (;;) {
                while (p != end && plain_[static_cast<unsigned char>(*p)])
                    ++p;
                // The run ends at the end of the input, at an ASCII byte that needs escaping, or
                // at a byte from 0x80 up when runs may not take characters.
                if (p == end || !take_valid_runs || static_cast<unsigned char>(*p) < 0x80)
                    break;
                const Utf8Sequence sequence = next_utf8_sequence(p, end);
                // A malformed sequence ends the run so that escape_one replaces it.
                if (!sequence.valid)
                    break;
                p += sequence.length;
            }
            out_.append(run, p);
            if (p == end)
                break;
            escape_one(p, end);
            ++p;
        }
        // Thrown after the taken bytes are written and before the closing quote, so the prefix
        // ends inside the string.
        if (cut)
            throw Limit_reached{};
        out_ += '"';
    }

    // Writes the escape of the character starting at `p`; leaves `p` on its last byte.
    void escape_one(const char*& p, const char* end)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\b': out_ += "\\b"; return;
        case '\t': out_ += "\\t"; return;
        case '\n': out_ += "\\n"; return;
        case '\f': out_ += "\\f"; return;
        case '\r': out_ += "\\r"; return;
        case '"': out_ += "\\\""; return;
        case '\\': out_ += "\\\\"; return;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            output_unicode_escape(c);
            return;
        }
        if (replace_invalid_) {
            const Utf8Sequence sequence = next_utf8_sequence(p, end);
            // A malformed sequence becomes one U+FFFD, written raw or escaped according to
            // raw_utf8. Adding sequence.length - 1 leaves p on its last byte, so the caller's ++p
            // steps past all of it.
            if (!sequence.valid) {
                if (raw_utf8_)
                    out_ += "\xEF\xBF\xBD";
                else
                    output_unicode_escape(0xFFFD);
                p += sequence.length - 1;
                return;
            }
        }
        // Without raw_utf8 (or where runs stopped at it) a character to decode and escape.
        const std::uint32_t code_point = parseUtf8(p, end);
        if (code_point > 0xFFFF) {
            const std::uint32_t offset = code_point - 0x10000;
            output_unicode_escape(0xD800 + (offset >> 10));
            output_unicode_escape(0xDC00 + (offset & 0x3FF));
        } else {
            output_unicode_escape(code_point);
        }
    }

    void output_unicode_escape(std::uint32_t unit)
    {
        const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF],
                                kHexDigits[(unit >> 8) & 0xF], kHexDigits[(unit >> 4) & 0xF],
                                kHexDigits[unit & 0xF]};
        out_.append(escape, sizeof escape);
    }

    Out& out_;
    int indentation_level_ = 0;
    const bool pretty_;
    const bool raw_utf8_;
    const bool esc_nonascii_;
    const bool single_line_arrays_;
    const bool replace_invalid_;
    const unsigned precision_of_doubles_;
    const std::array<bool, 256>& plain_;
    const std::size_t limit_;  // kNoLimit, or where write_prefix stops
};

} // namespace

std::string write(const Value& value, int options, unsigned precision_of_doubles)
{
    std::string text;
    Generator<std::string>(text, options, precision_of_doubles).output(value);
    return text;
}

// Appends to `out` instead of replacing what it holds.
void write(const Value& value, std::string& out, int options, unsigned precision_of_doubles)
{
    Generator<std::string>(out, options, precision_of_doubles).output(value);
}

std::size_t written_size(const Value& value, int options, unsigned precision_of_doubles)
{
    Length_counter counter;
    // Same walk with the same options as write, so the count equals the length write would return.
    Generator<Length_counter>(counter, options, precision_of_doubles).output(value);
    return counter.size();
}

void write(const Value& value, std::ostream& os, int options, unsigned precision_of_doubles)
{
    os << std::dec;
    // The whole text is built before the stream sees any of it, so an exception from the generator
    // leaves the stream untouched.
    const std::string text = write(value, options, precision_of_doubles);
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string write_formatted(const Value& value, unsigned precision_of_doubles)
{
    return write(value, pretty_print, precision_of_doubles);
}

void write_formatted(const Value& value, std::ostream& os, unsigned precision_of_doubles)
{
    write(value, os, pretty_print, precision_of_doubles);
}

std::string simple_write(const Value& value)
{
    return write(value, none, 0);
}

std::string write_prefix(const Value& value, int options, std::size_t limit, bool& complete)
{
    std::string text;
    try {
        Generator<std::string>(text, options, 0, limit).output(value);
        // A write can finish without throwing and still overshoot, because the limit is checked
        // only as each value starts and inside strings; a long number begun just before the limit
        // is one example.
        complete = text.size() <= limit;
    } catch (const Limit_reached&) {
        complete = false;
    }
    if (!complete)
        text.resize(utf8_prefix_length(text, limit));
    return text;
}

} // namespace json_spirit
