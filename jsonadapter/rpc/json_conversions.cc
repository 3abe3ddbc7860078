#include "json_conversions.hh"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "utf8/utf8.hh"

namespace {

// The run-time type name in the text is the platform ABI's code of the type ("j" for unsigned
// int), as clients have always seen it.
template <class T>
[[noreturn]] void throw_out_of_range(const std::string& value) {
    throw std::runtime_error("Cannot convert " + value + " into type " + typeid(T).name());
}

template <class T>
T checked_integer(const js::Value& value) {
    if constexpr (std::is_unsigned_v<T>) {
        const std::uint64_t u = value.get_uint64();
        if (u > std::numeric_limits<T>::max()) throw_out_of_range<T>(std::to_string(u));
        return static_cast<T>(u);
    } else {
        const std::int64_t i = value.get_int64();
        if (i > std::numeric_limits<T>::max() || i < std::numeric_limits<T>::min())
            throw_out_of_range<T>(std::to_string(i));
        return static_cast<T>(i);
    }
}

}  // namespace

template <>
bool from_json<bool>(const js::Value& value) {
    return value.get_bool();
}
template <>
int from_json<int>(const js::Value& value) {
    return value.get_int();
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

text_with_nul::text_with_nul(std::string_view text, std::size_t position)
    : std::runtime_error(std::string()),
      quoted("Illegal string \"" + shown_octets(boost::string_view(text.data(), text.size())) + "\" at position " +
             std::to_string(position)) {
    restate();
}

void text_with_nul::within(std::string_view key) {
    prepend(std::string(key));
}

void text_with_nul::within(std::size_t index) {
    prepend("[" + std::to_string(index) + "]");
}

void text_with_nul::prepend(const std::string& step) {
    // A member that follows is joined with a dot: params[0].from.address.
    const bool member_follows = !place.empty() && place.front() != '[';
    place.insert(0, member_follows ? step + "." : step);
    restate();
}

void text_with_nul::restate() {
    std::runtime_error& message = *this;
    message = std::runtime_error(quoted + (place.empty() ? std::string() : " of " + place) + ": NUL character");
}

void refuse_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) throw text_with_nul(text, nul);
}

const std::string& c_text(const js::Value& value) {
    const std::string& text = value.get_str();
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
    if (value == nullptr) return js::Value();
    std::string text(value);
    assert_utf8(text);
    return js::Value(std::move(text));
}

template <>
js::Value to_json<char*>(char* const& value) {
    const char* text = value;
    return to_json(text);
}

template <>
js::Value to_json<js::Array>(const js::Array& value) {
    return js::Value(value);
}
