// The reader's token scanners: blanks and comments, string tokens and numbers. Each is a
// Boost.Spirit classic primitive that scans its token in one pass; the grammar runs the string
// and number scanners under lexeme_d, so they see the bytes without skipping. Private to the
// library.

#pragma once

#ifndef BOOST_SPIRIT_THREADSAFE
#define BOOST_SPIRIT_THREADSAFE // the parser library's grammar bookkeeping is shared
#endif

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/spirit/include/classic_core.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_spirit {

namespace spirit_namespace = boost::spirit::classic;

// The value of a hexadecimal digit; throws for anything else.
template <class Char>
int hex_to_num(Char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::runtime_error(std::string("Char \"") + static_cast<char>(c) +
                             "\" is not a hex digit!");
}

// Blanks and comments: the six ASCII white-space bytes, // to the end of the line, /* to */.
// An unterminated block comment is left alone, so its "/" is then an unexpected byte.
struct Skip_parser : spirit_namespace::parser<Skip_parser> {
    using self_t = Skip_parser;

    template <class ScannerT>
    typename spirit_namespace::parser_result<self_t, ScannerT>::type
    parse(const ScannerT& scan) const
    {
        using Iter = typename ScannerT::iterator_t;
        Iter it = scan.first;
        const Iter end = scan.last;
        std::ptrdiff_t length = 0;
        for (;;) {
            if (it == end)
                break;
            const char c = *it;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
                ++it;
                ++length;
                continue;
            }
            if (c != '/')
                break;
            Iter next = it;
            ++next;
            if (next == end)
                break;
            if (*next == '/') {
                it = ++next;
                length += 2;
                while (it != end && *it != '\n' && *it != '\r') {
                    ++it;
                    ++length;
                }
                if (it != end && *it == '\r') {
                    ++it;
                    ++length;
                }
                if (it != end && *it == '\n') {
                    ++it;
                    ++length;
                }
                continue;
            }
            if (*next != '*')
                break;
            // Look for "*/" before committing to the comment.
            Iter scan_it = ++next;
            std::ptrdiff_t comment_length = 2;
            bool closed = false;
            char previous = '\0';
            while (scan_it != end) {
                const char b = *scan_it;
                ++scan_it;
                ++comment_length;
                if (previous == '*' && b == '/') {
                    closed = true;
                    break;
                }
                previous = b;
            }
            if (!closed)
                break;
            it = scan_it;
            length += comment_length;
        }
        if (length == 0)
            return scan.no_match();
        Iter begin = scan.first;
        scan.first = it;
        return scan.create_match(static_cast<std::size_t>(length), spirit_namespace::nil_t(),
                                 begin, it);
    }
};

inline bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A string token: a quote, items, a quote. An item is a byte other than quote and backslash, or
// a backslash with the byte after it; \x and \X need one or two hex digits worth at most 0x7F.
struct String_token_parser : spirit_namespace::parser<String_token_parser> {
    using self_t = String_token_parser;

    // `it` is just past a backslash and an "x" or "X": moves it past the one or two digits.
    template <class Iter>
    static bool skip_hex_escape(Iter& it, const Iter& end)
    {
        if (it == end || !is_hex_digit(*it))
            return false;
        const int first = hex_to_num(*it);
        ++it;
        if (it != end && is_hex_digit(*it)) {
            if (first >= 8)
                return false;
            ++it;
        }
        return true;
    }

    // Moves `it` past the closing quote; false when the text is no string token.
    template <class Iter>
    static bool scan_token(Iter& it, const Iter& end)
    {
        if (it == end || *it != '"')
            return false;
        ++it;
        for (;;) {
            if constexpr (std::contiguous_iterator<Iter>) {
                it += find_quote_or_backslash(std::to_address(it), end - it);
            }
            if (it == end)
                return false;
            const char c = *it;
            ++it;
            if (c == '"')
                return true;
            if (c != '\\')
                continue;
            if (it == end)
                return false;
            const char escaped = *it;
            ++it;
            if ((escaped == 'x' || escaped == 'X') && !skip_hex_escape(it, end))
                return false;
        }
    }

    // The offset of the first quote or backslash in [p, p + n), or n.
    static std::ptrdiff_t find_quote_or_backslash(const char* p, std::ptrdiff_t n)
    {
        std::ptrdiff_t i = 0;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; i + 16 <= n; i += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const int mask = _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
            if (mask != 0)
                return i + __builtin_ctz(static_cast<unsigned>(mask));
        }
#endif
        for (; i < n; ++i) {
            if (p[i] == '"' || p[i] == '\\')
                return i;
        }
        return n;
    }

    template <class ScannerT>
    typename spirit_namespace::parser_result<self_t, ScannerT>::type
    parse(const ScannerT& scan) const
    {
        using Iter = typename ScannerT::iterator_t;
        const Iter begin = scan.first;
        Iter it = begin;
        if (!scan_token(it, scan.last))
            return scan.no_match();
        scan.first = it;
        return scan.create_match(static_cast<std::size_t>(std::distance(begin, it)),
                                 spirit_namespace::nil_t(), begin, it);
    }
};

// What a number token holds; the grammar hands it to new_real, new_int or new_uint64.
struct Number {
    enum Kind { real, int64, uint64 } kind = int64;
    double d = 0;
    std::int64_t i = 0;
    std::uint64_t u = 0;
};

// A number: a real if the text has a "." or an exponent, else a signed 64-bit integer, else an
// unsigned one. The real is computed in double arithmetic the way the reader always has (integer
// part, plus the fraction digits scaled by a power of ten, times ten to the exponent), which is
// not always correctly rounded.
struct Number_parser : spirit_namespace::parser<Number_parser> {
    using self_t = Number_parser;

    template <class ScannerT>
    struct result {
        using type = typename spirit_namespace::match_result<ScannerT, Number>::type;
    };

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Accumulates decimal digits into a double; false if the value leaves the double range.
    template <class Iter>
    static bool digits_to_double(Iter& it, const Iter& end, double& n, std::ptrdiff_t& count)
    {
        constexpr double kMax = std::numeric_limits<double>::max();
        while (it != end && is_digit(*it)) {
            const double digit = *it - '0';
            if (n > kMax / 10)
                return false;
            n *= 10;
            if (n > kMax - digit)
                return false;
            n += digit;
            ++it;
            ++count;
        }
        return true;
    }

    // An exponent after "e"/"E": optional sign and at least one digit. Its magnitude is capped
    // where ten to it is already infinite or zero, so any length of digits keeps its meaning.
    template <class Iter>
    static bool exponent(Iter& it, const Iter& end, int& e)
    {
        constexpr int kCap = 100000;
        bool negative = false;
        if (it != end && (*it == '+' || *it == '-')) {
            negative = *it == '-';
            ++it;
        }
        if (it == end || !is_digit(*it))
            return false;
        int magnitude = 0;
        while (it != end && is_digit(*it)) {
            magnitude = std::min(magnitude * 10 + (*it - '0'), kCap);
            ++it;
        }
        e = negative ? -magnitude : magnitude;
        return true;
    }

    template <class Iter>
    static bool real(Iter& it, const Iter& end, double& value)
    {
        bool negative = false;
        if (it != end && (*it == '+' || *it == '-')) {
            negative = *it == '-';
            ++it;
        }
        double n = 0;
        std::ptrdiff_t integer_digits = 0;
        if (!digits_to_double(it, end, n, integer_digits))
            return false;
        if (negative)
            n = -n;
        if (it != end && *it == '.') {
            ++it;
            double fraction = 0;
            std::ptrdiff_t fraction_digits = 0;
            // A fraction whose digits alone leave the double range makes the text no real.
            if (!digits_to_double(it, end, fraction, fraction_digits))
                return false;
            if (integer_digits == 0 && fraction_digits == 0)
                return false;
            if (fraction_digits > 0) {
                fraction *= std::pow(10.0, -static_cast<double>(fraction_digits));
                n = negative ? n - fraction : n + fraction;
            }
            if (it == end || (*it != 'e' && *it != 'E')) {
                value = n;
                return true;
            }
        } else if (integer_digits == 0 || it == end || (*it != 'e' && *it != 'E')) {
            return false;
        }
        ++it; // the e or E
        int e = 0;
        if (!exponent(it, end, e))
            return false;
        value = n * std::pow(10.0, static_cast<double>(e));
        return true;
    }

    template <class Iter>
    static bool integer(Iter& it, const Iter& end, Number& number)
    {
        bool negative = false;
        bool sign = false;
        if (it != end && (*it == '+' || *it == '-')) {
            negative = *it == '-';
            sign = true;
            ++it;
        }
        if (it == end || !is_digit(*it))
            return false;
        std::uint64_t magnitude = 0;
        while (it != end && is_digit(*it)) {
            const unsigned digit = static_cast<unsigned>(*it - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return false; // beyond both integer forms
            magnitude = magnitude * 10 + digit;
            ++it;
        }
        constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
        if (negative) {
            if (magnitude > kInt64Max + 1)
                return false;
            number.kind = Number::int64;
            number.i = static_cast<std::int64_t>(0 - magnitude);
            return true;
        }
        if (magnitude <= kInt64Max) {
            number.kind = Number::int64;
            number.i = static_cast<std::int64_t>(magnitude);
            return true;
        }
        if (sign)
            return false; // the unsigned form takes no sign
        number.kind = Number::uint64;
        number.u = magnitude;
        return true;
    }

    template <class ScannerT>
    typename spirit_namespace::parser_result<self_t, ScannerT>::type
    parse(const ScannerT& scan) const
    {
        using Iter = typename ScannerT::iterator_t;
        const Iter begin = scan.first;
        if (begin == scan.last)
            return scan.no_match();
        const char c = *begin;
        if (!is_digit(c) && c != '-' && c != '+' && c != '.')
            return scan.no_match();
        Number number;
        Iter it = begin;
        if (real(it, scan.last, number.d)) {
            number.kind = Number::real;
        } else {
            it = begin;
            if (!integer(it, scan.last, number))
                return scan.no_match();
        }
        scan.first = it;
        return scan.create_match(static_cast<std::size_t>(std::distance(begin, it)), number,
                                 begin, it);
    }
};

} // namespace json_spirit
