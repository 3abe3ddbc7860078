// The reader's machinery: string unescaping, the value builder driven by the grammar's semantic
// actions, the grammar itself (Boost.Spirit classic) and the range entry points. Private to the
// library; json_spirit_reader.hh is the interface.

#pragma once

#ifndef BOOST_SPIRIT_THREADSAFE
#define BOOST_SPIRIT_THREADSAFE // the parser library's grammar bookkeeping is shared
#endif

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/spirit/include/classic_core.hpp>
#include <boost/thread/thread.hpp>

#include "json_spirit_reader.hh"
#include "json_spirit_reader_tokens.hh"
#include "json_spirit_value.hh"

namespace json_spirit {

namespace spirit_namespace = boost::spirit::classic;

// ---------------------------------------------------------------------------------------------
// Strings

template <class Iter_type>
char hex_str_to_char(Iter_type begin)
{
    const int c1 = hex_to_num(begin[0]);
    const int c2 = hex_to_num(begin[1]);
    return static_cast<char>((c1 << 4) + c2);
}

template <class Iter_type>
unsigned unicode_str_to_char(Iter_type begin)
{
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i)
        unit = (unit << 4) + static_cast<unsigned>(hex_to_num(begin[i]));
    return unit;
}

// The largest code unit an 8-bit string takes without encoding.
constexpr unsigned max_unencoded = 127;

// REQUIRES: code_point <= 0x10FFFF.
template <class String_type>
void encode_utf(String_type& s, std::uint32_t code_point)
{
    using Char = typename String_type::value_type;
    if (code_point <= 0x7F) {
        s += static_cast<Char>(code_point);
    } else if (code_point <= 0x7FF) {
        s += static_cast<Char>(0xC0 + (code_point >> 6));
        s += static_cast<Char>(0x80 + (code_point & 0x3F));
    } else if (code_point <= 0xFFFF) {
        s += static_cast<Char>(0xE0 + (code_point >> 12));
        s += static_cast<Char>(0x80 + ((code_point >> 6) & 0x3F));
        s += static_cast<Char>(0x80 + (code_point & 0x3F));
    } else {
        s += static_cast<Char>(0xF0 + (code_point >> 18));
        s += static_cast<Char>(0x80 + ((code_point >> 12) & 0x3F));
        s += static_cast<Char>(0x80 + ((code_point >> 6) & 0x3F));
        s += static_cast<Char>(0x80 + (code_point & 0x3F));
    }
}

// `it` is on a backslash inside a token whose content ends at `end`. Appends what the escape
// stands for and leaves `it` on the escape's last byte.
template <class String_type, class Iter_type>
void append_esc_char_and_incr_iter(String_type& s, Iter_type& it, Iter_type end)
{
    using Char = typename String_type::value_type;
    // The grammar pairs every backslash with the byte after it, so one always follows.
    assert(end - it >= 2);
    const Iter_type escape = it;
    const Char c = escape[1];
    it = escape + 1;
    switch (c) {
    case '"': s += '"'; return;
    case '\\': s += '\\'; return;
    case '/': s += '/'; return;
    case 'b': s += '\b'; return;
    case 'f': s += '\f'; return;
    case 'n': s += '\n'; return;
    case 'r': s += '\r'; return;
    case 't': s += '\t'; return;
    case 'x':
        // A single digit at the end of the token stays as text; the grammar keeps \x <= 0x7F.
        if (end - escape >= 4) {
            s += hex_str_to_char(escape + 2);
            it = escape + 3;
        }
        return;
    case 'u': break;
    default:
        throw std::runtime_error(std::string("Unknown char \"") + static_cast<char>(c) +
                                 "\" after backslash.");
    }
    if (end - escape < 6)
        throw std::runtime_error("After \\u I expect at least 4 hex digits.");
    const unsigned unit = unicode_str_to_char(escape + 2);
    it = escape + 5;
    if (unit <= max_unencoded) {
        s += static_cast<Char>(unit);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        throw std::runtime_error("Unexpected low surrogate.");
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The low half must follow at once as a second \u escape.
        if (end - escape < 12)
            throw std::runtime_error("Missing low surrogate at end of string. E0");
        if (escape[6] != '\\')
            throw std::runtime_error("Missing low surrogate at end of string. E1");
        if (escape[7] != 'u')
            throw std::runtime_error("Missing low surrogate at end of string. E2");
        const unsigned low = unicode_str_to_char(escape + 8);
        if (low < 0xDC00 || low > 0xDFFF)
            throw std::runtime_error("Missing low surrogate at end of string. E3");
        encode_utf(s, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
        it = escape + 11;
    } else {
        encode_utf(s, unit);
    }
}

// The content of a token between its quotes with every escape replaced.
template <class String_type>
String_type substitute_esc_chars(const char* begin, const char* end)
{
    String_type result;
    result.reserve(static_cast<std::size_t>(end - begin));
    const char* run = begin;
    while (const void* found = std::memchr(run, '\\', static_cast<std::size_t>(end - run))) {
        const char* it = static_cast<const char*>(found);
        result.append(run, it);
        append_esc_char_and_incr_iter(result, it, end);
        run = it + 1;
    }
    result.append(run, end);
    return result;
}

// A token with its quotes: drops them and unescapes the rest.
template <class String_type>
String_type get_str_(const String_type& token)
{
    assert(token.length() >= 2);
    return substitute_esc_chars<String_type>(token.data() + 1, token.data() + token.size() - 1);
}

template <class String_type, class Iter_type>
String_type get_str(Iter_type begin, Iter_type end)
{
    if constexpr (std::contiguous_iterator<Iter_type>) {
        // No need for the copy: the bytes are already contiguous.
        assert(end - begin >= 2);
        const char* first = std::to_address(begin);
        return substitute_esc_chars<String_type>(first + 1, first + (end - begin) - 1);
    } else {
        return get_str_(String_type(begin, end));
    }
}

// ---------------------------------------------------------------------------------------------
// Syntax errors

// A syntax error found at `where`. read() only needs to know that parsing failed;
// read_or_throw() turns the place into a line and a column.
template <class Iter_type>
struct Syntax_error {
    Iter_type where;
    std::string reason;
};

template <class Iter_type>
[[noreturn]] void throw_error(Iter_type where, const std::string& reason)
{
    throw Syntax_error<Iter_type>{where, reason};
}

// The document nests deeper than the parse on the calling thread may go; it is parsed again where
// the stack is known to be large enough.
struct Too_deep_for_this_stack {};

// The line and column of `where` in the text [begin, end), counted as the classic
// line-tracking iterator counts them: LF, CR and CR LF end a line, tabs stop every 4 columns.
template <class Iter_type>
Error_position error_position(Iter_type begin, Iter_type where, Iter_type end,
                              const std::string& reason)
{
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    for (Iter_type it = begin; it != where; ++it) {
        const char c = *it;
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (c == '\r') {
            if (it + 1 == end || it[1] != '\n') {
                ++line;
                column = 1;
            }
        } else if (c == '\t') {
            column += 4 - (column - 1) % 4;
        } else {
            ++column;
        }
    }
    return Error_position(line, column, reason);
}

// ---------------------------------------------------------------------------------------------
// Building the value

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The memory that the values being built take, counted before each allocation, so that a
// document that would take more than the limit stops before the memory is spent.
class Memory_budget {
public:
    explicit Memory_budget(std::size_t limit) : limit_(limit), left_(limit) {}

    void spend(std::size_t bytes)
    {
        if (bytes > left_)
            throw Memory_limit_exceeded(limit_);
        left_ -= bytes;
    }

    void refund(std::size_t bytes) { left_ += bytes; }

    // What a heap block of `size` bytes takes: the allocator adds a header of one word, rounds
    // up to 16 bytes and hands out no block below 32. AddressSanitizer's allocator puts a redzone
    // of 16 bytes or more beside each block instead.
    static constexpr std::size_t block(std::size_t size)
    {
        if constexpr (kAddressSanitizer) {
            const std::size_t redzone = size <= 48 ? 16 : size <= 96 ? 32 : size <= 448 ? 64 : 128;
            return ((size + 15) & ~std::size_t{15}) + redzone;
        }
        return std::max<std::size_t>(32, (size + sizeof(std::size_t) + 15) & ~std::size_t{15});
    }

private:
    const std::size_t limit_;
    std::size_t left_;
};

template <class Value_type, class Iter_type>
class Semantic_actions {
public:
    using Config_type = typename Value_type::Config_type;
    using String_type = typename Config_type::String_type;
    using Object_type = typename Config_type::Object_type;
    using Array_type = typename Config_type::Array_type;

    // Containers nest at most `depth_limit` deep: beyond kMaxNestingDepth that is a syntax
    // error, beyond a lower limit Too_deep_for_this_stack. The values take at most
    // `memory_limit` bytes, else Memory_limit_exceeded.
    Semantic_actions(Value_type& value, unsigned depth_limit, std::size_t memory_limit)
        : value_(value), depth_limit_(depth_limit), budget_(memory_limit)
    {
    }

    void begin_obj(Iter_type begin, Iter_type)
    {
        assert(*begin == '{');
        begin_compound<Object_type>(begin);
    }

    void end_obj(char c)
    {
        assert(c == '}');
        (void)c;
        end_compound();
    }

    void begin_array(Iter_type begin, Iter_type)
    {
        assert(*begin == '[');
        begin_compound<Array_type>(begin);
    }

    void end_array(char c)
    {
        assert(c == ']');
        (void)c;
        end_compound();
    }

    void new_name(Iter_type begin, Iter_type end)
    {
        assert(current_p_ != nullptr && current_p_->type() == obj_type);
        spend_on_string(begin, end);
        name_ = get_str<String_type>(begin, end);
    }

    void new_str(Iter_type begin, Iter_type end)
    {
        spend_on_string(begin, end);
        add_to_current(get_str<String_type>(begin, end));
    }

    void new_true([[maybe_unused]] Iter_type begin, [[maybe_unused]] Iter_type end)
    {
        assert(is_eq(begin, end, "true"));
        add_to_current(true);
    }

    void new_false([[maybe_unused]] Iter_type begin, [[maybe_unused]] Iter_type end)
    {
        assert(is_eq(begin, end, "false"));
        add_to_current(false);
    }

    void new_null([[maybe_unused]] Iter_type begin, [[maybe_unused]] Iter_type end)
    {
        assert(is_eq(begin, end, "null"));
        add_to_current(Value_type());
    }

    void new_int(std::int64_t i) { add_to_current(i); }
    void new_uint64(std::uint64_t ui) { add_to_current(ui); }
    void new_real(double d) { add_to_current(d); }

private:
    static bool is_eq(Iter_type begin, Iter_type end, const char* text)
    {
        for (; begin != end; ++begin, ++text) {
            if (*text == '\0' || *begin != *text)
                return false;
        }
        return *text == '\0';
    }

    // `content` is anything a value is constructed from; it is built in its final place.
    template <class Content>
    void add_first(Content&& content)
    {
        assert(current_p_ == nullptr);
        value_ = Value_type(std::forward<Content>(content));
        current_p_ = &value_;
    }

    template <class Content>
    Value_type* add_to_current(Content&& content)
    {
        if (current_p_ == nullptr) {
            add_first(std::forward<Content>(content));
            return current_p_;
        }
        if (current_p_->type() == array_type) {
            Array_type& array = current_p_->get_array();
            make_room(array);
            array.emplace_back(std::forward<Content>(content));
            return &array.back();
        }
        Object_type& object = current_p_->get_obj();
        make_room(object);
        return &Config_type::add(object, std::move(name_), Value_type(std::forward<Content>(content)));
    }

    // An array or object value keeps its elements in a block of its own.
    static constexpr std::size_t kContainerBlock = Memory_budget::block(sizeof(Array_type));
    static_assert(sizeof(Array_type) == sizeof(Object_type));

    // The unescaped token [begin, end) is at most as long as its content between the quotes;
    // short strings live inside the value.
    void spend_on_string(Iter_type begin, Iter_type end)
    {
        const auto length = static_cast<std::size_t>(end - begin) - 2;
        if (length > String_type().capacity())
            budget_.spend(Memory_budget::block(length + 1));
    }

    // Room for one more element in `elements`, the current array or object, growing it as the
    // library would (to twice its size). While its elements move to the new block, both blocks
    // exist, and every array or object among them gets a new block of its own before the old one
    // goes; they are counted as if each element were one.
    template <class Elements>
    void make_room(Elements& elements)
    {
        if (elements.size() < elements.capacity())
            return;
        using Element = typename Elements::value_type;
        const std::size_t size = elements.size();
        const std::size_t grown = std::max<std::size_t>(1, 2 * size);
        const std::size_t moved = size * kContainerBlock;
        budget_.spend(Memory_budget::block(grown * sizeof(Element)) + moved);
        elements.reserve(grown);
        budget_.refund((size == 0 ? 0 : Memory_budget::block(size * sizeof(Element))) + moved);
    }

    // Pointers on stack_ stay valid: a container only grows while it is current, and then none
    // of its elements is on the stack.
    template <class Container>
    void begin_compound(Iter_type begin)
    {
        if (current_p_ == nullptr) {
            budget_.spend(kContainerBlock);
            add_first(Container());
            return;
        }
        // Open after this one: the enclosing containers, the current one and the new one.
        if (stack_.size() + 2 > depth_limit_) {
            if (depth_limit_ < kMaxNestingDepth)
                throw Too_deep_for_this_stack{};
            throw_error(begin, "nesting too deep");
        }
        budget_.spend(kContainerBlock);
        stack_.push_back(current_p_);
        current_p_ = add_to_current(Container());
    }

    void end_compound()
    {
        if (current_p_ != &value_) {
            current_p_ = stack_.back();
            stack_.pop_back();
        }
    }

    Value_type& value_;
    const unsigned depth_limit_;
    Memory_budget budget_;
    Value_type* current_p_ = nullptr;
    std::vector<Value_type*> stack_;
    String_type name_;
};

// ---------------------------------------------------------------------------------------------
// The grammar

template <class Value_type, class Iter_type>
class Json_grammer : public spirit_namespace::grammar<Json_grammer<Value_type, Iter_type>> {
public:
    using Semantic_actions_t = Semantic_actions<Value_type, Iter_type>;

    explicit Json_grammer(Semantic_actions_t& semantic_actions) : actions_(semantic_actions) {}

    static void throw_not_value(Iter_type begin, Iter_type) { throw_error(begin, "not a value"); }
    static void throw_not_array(Iter_type begin, Iter_type) { throw_error(begin, "not an array"); }
    static void throw_not_object(Iter_type begin, Iter_type)
    {
        throw_error(begin, "not an object");
    }
    static void throw_not_colon(Iter_type begin, Iter_type)
    {
        throw_error(begin, "no colon in pair");
    }

    template <class ScannerT>
    class definition {
    public:
        explicit definition(const Json_grammer& self)
        {
            using namespace spirit_namespace;
            Semantic_actions_t& a = self.actions_;

            auto begin_obj = [&a](Iter_type b, Iter_type e) { a.begin_obj(b, e); };
            auto end_obj = [&a](char c) { a.end_obj(c); };
            auto begin_array = [&a](Iter_type b, Iter_type e) { a.begin_array(b, e); };
            auto end_array = [&a](char c) { a.end_array(c); };
            auto new_name = [&a](Iter_type b, Iter_type e) { a.new_name(b, e); };
            auto new_str = [&a](Iter_type b, Iter_type e) { a.new_str(b, e); };
            auto new_true = [&a](Iter_type b, Iter_type e) { a.new_true(b, e); };
            auto new_false = [&a](Iter_type b, Iter_type e) { a.new_false(b, e); };
            auto new_null = [&a](Iter_type b, Iter_type e) { a.new_null(b, e); };
            auto new_number = [&a](const Number& n) {
                switch (n.kind) {
                case Number::real: a.new_real(n.d); break;
                case Number::int64: a.new_int(n.i); break;
                case Number::uint64: a.new_uint64(n.u); break;
                }
            };

            // Each error alternative runs only once its construct has begun, so no action of an
            // abandoned alternative ever runs.
            json_ = value_ | eps_p[&throw_not_value];

            value_ = string_[new_str] | number_ | object_ | array_ |
                     str_p("true")[new_true] | str_p("false")[new_false] |
                     str_p("null")[new_null];

            object_ = str_p("{")[begin_obj] >> !members_ >>
                      (ch_p('}')[end_obj] | eps_p[&throw_not_object]);

            members_ = pair_ >> *(ch_p(',') >> pair_);

            pair_ = string_[new_name] >> (ch_p(':') | eps_p[&throw_not_colon]) >>
                    (value_ | eps_p[&throw_not_value]);

            array_ = str_p("[")[begin_array] >> !elements_ >>
                     (ch_p(']')[end_array] | eps_p[&throw_not_array]);

            elements_ = value_ >> *(ch_p(',') >> value_);

            string_ = lexeme_d[String_token_parser()];

            number_ = lexeme_d[Number_parser()][new_number];
        }

        spirit_namespace::rule<ScannerT> json_, object_, members_, pair_, array_, elements_,
            value_, string_, number_;

        const spirit_namespace::rule<ScannerT>& start() const { return json_; }
    };

private:
    Semantic_actions_t& actions_;
};

// ---------------------------------------------------------------------------------------------
// Entry points over ranges

// The grammar recurses for every level of nesting, and each level takes up to about 11 KiB of
// stack in an AddressSanitizer build (under 500 bytes in an optimised one). Documents up to
// kShallowDepth deep, which is every ordinary one, are parsed on the calling thread, where that
// is a small part of any thread's stack. A deeper one is parsed again from the start on a
// thread of its own whose stack holds kMaxNestingDepth levels several times over.
constexpr unsigned kShallowDepth = 64;
constexpr std::size_t kDeepStackSize = std::size_t{kMaxNestingDepth} * 64 * 1024;

// Parses one value from [begin, end) into `value`, nesting at most `depth_limit` deep and
// taking at most `memory_limit` bytes; returns the position right after it.
template <class Iter_type, class Value_type>
Iter_type parse_range(Iter_type begin, Iter_type end, Value_type& value, unsigned depth_limit,
                      std::size_t memory_limit)
{
    Semantic_actions<Value_type, Iter_type> semantic_actions(value, depth_limit, memory_limit);
    const spirit_namespace::parse_info<Iter_type> info =
        spirit_namespace::parse(begin, end, Json_grammer<Value_type, Iter_type>(semantic_actions),
                                Skip_parser());
    // json_ either matches or throws.
    assert(info.hit);
    return info.stop;
}

// Runs `function` on a new thread with a stack of `stack_size` bytes and waits for it; its
// result or exception comes back to the caller.
template <class Function>
auto on_thread_with_stack(std::size_t stack_size, Function&& function) -> decltype(function())
{
    std::optional<decltype(function())> result;
    std::exception_ptr failure;
    boost::thread::attributes attributes;
    attributes.set_stack_size(stack_size);
    boost::thread worker(attributes, [&] {
        try {
            result.emplace(function());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// No limit on the memory that the values take.
constexpr std::size_t kNoMemoryLimit = static_cast<std::size_t>(-1);

// Parses one value from [begin, end) into `value`; returns the position right after it.
template <class Iter_type, class Value_type>
Iter_type read_range_or_throw(Iter_type begin, Iter_type end, Value_type& value,
                              std::size_t memory_limit = kNoMemoryLimit)
{
    try {
        return parse_range(begin, end, value, kShallowDepth, memory_limit);
    } catch (const Too_deep_for_this_stack&) {
    }
    // What the first attempt built goes before the second builds it again.
    value = Value_type();
    return on_thread_with_stack(kDeepStackSize, [&] {
        return parse_range(begin, end, value, kMaxNestingDepth, memory_limit);
    });
}

template <class Iter_type, class Value_type>
bool read_range(Iter_type& begin, Iter_type end, Value_type& value)
{
    try {
        begin = read_range_or_throw(begin, end, value);
        return true;
    } catch (...) {
        return false;
    }
}

// Syntax errors come out as Error_position. The grammar runs over the plain iterators and the
// line and column are counted only for the error: a line-tracking iterator would make every
// level of nesting take several times the stack.
template <class Iter_type, class Value_type>
void read_range_or_throw_with_position(Iter_type begin, Iter_type end, Value_type& value,
                                       std::size_t memory_limit)
{
    try {
        read_range_or_throw(begin, end, value, memory_limit);
    } catch (const Syntax_error<Iter_type>& e) {
        throw error_position(begin, e.where, end, e.reason);
    }
}

template <class String_type, class Value_type>
bool read_string(const String_type& s, Value_type& value)
{
    typename String_type::const_iterator begin = s.begin();
    return read_range(begin, s.end(), value);
}

template <class String_type, class Value_type>
void read_string_or_throw(const String_type& s, Value_type& value, std::size_t memory_limit = kNoMemoryLimit)
{
    read_range_or_throw_with_position(s.begin(), s.end(), value, memory_limit);
}

} // namespace json_spirit
