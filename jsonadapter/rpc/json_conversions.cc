/*
 * Implements the scalar and text conversions between JSON values and C++ types, and the
 * refused_value errors that report where in a request a value was rejected. Integer reads compare
 * the JSON value with the target range before casting. Text reads check for a NUL character or for
 * UTF-8 on the string in place. A refused_value rebuilds its what() text each time a place step is
 * prepended.
 */
#include "json_conversions.hh"

#include <cstdint>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "utf8/utf8.hh"

namespace {

// By value: a negative integer never reaches an unsigned type as its bit pattern, nor one above
// the signed 64-bit range (held unsigned) a signed type.
template <class T>
T checked_integer(const js::Value& value) {
    // The value model holds an integer above the signed 64-bit range as unsigned, so each branch
    // checks the form it was stored in. E.g. -1 read as unsigned int fails in_range and throws
    // instead of becoming 4294967295.
    if (value.is_uint64()) {
        const std::uint64_t u = value.get_uint64();
        if (std::in_range<T>(u)) return static_cast<T>(u);
    } else {
        const std::int64_t i = value.get_int64();
        if (std::in_range<T>(i)) return static_cast<T>(i);
    }
    // Reached from either branch when the value does not fit; the message shows the integer as
    // written.
    throw integer_out_of_range(json_integer_text(value), typeid(T).name());
}

}  // namespace

template <>
bool from_json<bool>(const js::Value& value) {
    return value.get_bool();
}
template <>
int from_json<int>(const js::Value& value) {
    return checked_integer<int>(value);
}
template <>
unsigned int from_json<unsigned int>(const js::Value& value) {
    return checked_integer<unsigned int>(value);
}
template <>
long from_json<long>(const js::Value& value) {
    return checked_integer<long>(value);
}
template <>
unsigned long from_json<unsigned long>(const js::Value& value) {
    return checked_integer<unsigned long>(value);
}
template <>
long long from_json<long long>(const js::Value& value) {
    return checked_integer<long long>(value);
}
template <>
unsigned long long from_json<unsigned long long>(const js::Value& value) {
    return checked_integer<unsigned long long>(value);
}

refused_value::refused_value(std::string head_text, std::string tail_text)
    : std::runtime_error(std::string()), head(std::move(head_text)), tail(std::move(tail_text)) {
    restate();
}

void refused_value::within(std::string_view key) {
    prepend(std::string(key));
}

void refused_value::within(std::size_t index) {
    // An index step is bracketed, e.g. 0 becomes "[0]".
    prepend("[" + std::to_string(index) + "]");
}

void refused_value::prepend(const std::string& step) {
    // A member that follows is joined with a dot: params[0].from.address.
    const bool member_follows = !place.empty() && place.front() != '[';
    place.insert(0, member_follows ? step + "." : step);
    restate();
}

void refused_value::restate() {
    std::runtime_error& message = *this;
    // Assigning a fresh std::runtime_error to the base subobject replaces what(), while head, tail
    // and place stay in the derived members for later steps.
    message = std::runtime_error(head + (place.empty() ? std::string() : " of " + place) + tail);
}

text_with_nul::text_with_nul(std::string_view text, std::size_t position)
    : refused_value("Illegal string \"" + shown_octets(boost::string_view(text.data(), text.size())) +
                        "\" at position " + std::to_string(position),
                    ": NUL character") {}

integer_out_of_range::integer_out_of_range(const std::string& written, const char* type_name)
    : refused_value("Cannot convert " + written + " into type " + type_name, std::string()) {}

std::string json_integer_text(const js::Value& value) {
    // Prints the stored form, so an integer above the signed 64-bit range appears as its unsigned
    // value, not a negative one.
    return value.is_uint64() ? std::to_string(value.get_uint64()) : std::to_string(value.get_int64());
}

void refuse_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) throw text_with_nul(text, nul);
}

const std::string& c_text(const js::Value& value) {
    const std::string& text = value.get_str();
    // The reference points into the JSON value, so it is valid only as long as that value lives.
    refuse_nul(text);
    return text;
}

const std::string& utf8_text(const js::Value& value) {
    const std::string& text = value.get_str();
    assert_utf8(text);
    return text;
}

template <>
std::string from_json<std::string>(const js::Value& value) {
    return utf8_text(value);
}

template <>
js::Value to_json<bool>(const bool& value) {
    return js::Value(value);
}
template <>
js::Value to_json<int>(const int& value) {
    return js::Value(value);
}
template <>
js::Value to_json<unsigned int>(const unsigned int& value) {
    // Widened to the unsigned 64-bit form, as the wider unsigned types are.
    return js::Value(static_cast<std::uint64_t>(value));
}
template <>
js::Value to_json<long>(const long& value) {
    return js::Value(static_cast<std::int64_t>(value));
}
template <>
js::Value to_json<unsigned long>(const unsigned long& value) {
    return js::Value(static_cast<std::uint64_t>(value));
}
template <>
js::Value to_json<long long>(const long long& value) {
    return js::Value(static_cast<std::int64_t>(value));
}
template <>
js::Value to_json<unsigned long long>(const unsigned long long& value) {
    return js::Value(static_cast<std::uint64_t>(value));
}

template <>
js::Value to_json<std::string>(const std::string& value) {
    assert_utf8(value);
    return js::Value(value);
}

template <>
js::Value to_json<const char*>(const char* const& value) {
    // A null pointer becomes JSON null rather than an empty string.
    if (value == nullptr) return js::Value();
    std::string text(value);
    assert_utf8(text);
    return js::Value(std::move(text));
}

template <>
js::Value to_json<char*>(char* const& value) {
    const char* text = value;
    // Routes through the const char* specialisation so both pointer types share the null and UTF-8
    // handling.
    return to_json(text);
}

template <>
js::Value to_json<js::Array>(const js::Array& value) {
    return js::Value(value);
}
