// Conversions between JSON values and the plain values that methods take and return, and the
// type names that describe them to clients.
//
// from_json<T>(value) reads a T from JSON and to_json(t) writes one. They are deleted function
// templates with one explicit specialisation per supported type (scalars here, engine records
// and enumerations in record_json.hh), so an unsupported type fails to compile instead of taking
// an implicit conversion. Type2String<T>::get() is the JSON description of T.
//
// Failures are exceptions: the value model's type check ("get_value< ..."), integer_out_of_range
// for an integer that its type cannot hold, illegal_utf8 for texts that are not UTF-8 in either
// direction, and text_with_nul for a text that the engine would get cut short.
//
// Everything here keeps no state and may run on any number of threads at once.

#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json_spirit/json_spirit_value.hh"

// Tag types that select the text kinds of parameter.
struct c_string {};       // a NUL-terminated text
struct binary_string {};  // bytes that travel as Base64 text

// A value of the request that the engine cannot take, with its place in the request:
//     <head> of params[0].from.address<tail>
// The check that throws leaves the place empty; the readers of the values around it add their
// steps as the error passes them (read_within), the innermost first.
class refused_value : public std::runtime_error {
public:
    // The value was within the member `key` of an object, or within the item `index` of an array.
    void within(std::string_view key);
    void within(std::size_t index);

protected:
    refused_value(std::string head_text, std::string tail_text);

private:
    void prepend(const std::string& step);
    void restate();  // what() from head, place and tail

    std::string head;
    std::string tail;
    std::string place;
};

// A text that the engine gets as a NUL-terminated text holds a NUL character: the engine would
// read only the part before it. The message quotes the text as illegal_utf8 does:
//     Illegal string "<text>" at position <n> of params[0].from.address: NUL character
class text_with_nul : public refused_value {
public:
    text_with_nul(std::string_view text, std::size_t position);
};

// A JSON integer that the type it is read as cannot hold, which the engine would get wrapped:
//     Cannot convert <n> into type <t> of params[0].from.major_ver
// <n> as the request wrote it (json_integer_text), <t> the type's run-time name: the platform
// ABI's code of the type, as clients have always seen it ("j" for unsigned int).
class integer_out_of_range : public refused_value {
public:
    integer_out_of_range(const std::string& written, const char* type_name);
};

// The decimal text of a JSON integer as the request wrote it (the value model holds one above
// the signed 64-bit range unsigned). Not an integer: the value model's type check fails.
std::string json_integer_text(const js::Value& value);

// The text of a JSON string that reaches the engine as a NUL-terminated text; throws
// text_with_nul when it holds a NUL character. Not checked as UTF-8.
const std::string& c_text(const js::Value& value);

// Throws text_with_nul for the first NUL character of `text`.
void refuse_nul(std::string_view text);

// Runs `read`, which reads the member or item `step`, and adds `step` to the place of a value
// that it refuses.
template <class Step, class Read>
decltype(auto) read_within(Step step, Read&& read) {
    try {
        return read();
    } catch (refused_value& e) {
        e.within(step);
        throw;
    }
}

// Only the explicit specialisations exist.
template <class T>
T from_json(const js::Value& value) = delete;

template <class T>
js::Value to_json(const T& value) = delete;

template <>
bool from_json<bool>(const js::Value& value);
// Integers by their value, never by their bit pattern: one that the type cannot hold throws
// integer_out_of_range.
template <>
int from_json<int>(const js::Value& value);
template <>
unsigned int from_json<unsigned int>(const js::Value& value);
template <>
long from_json<long>(const js::Value& value);
template <>
unsigned long from_json<unsigned long>(const js::Value& value);
template <>
long long from_json<long long>(const js::Value& value);
template <>
unsigned long long from_json<unsigned long long>(const js::Value& value);
// A copy of a JSON string that is valid UTF-8.
template <>
std::string from_json<std::string>(const js::Value& value);
// The same text in place, for readers that need no copy of their own.
const std::string& utf8_text(const js::Value& value);

template <>
js::Value to_json<bool>(const bool& value);
template <>
js::Value to_json<int>(const int& value);
template <>
js::Value to_json<unsigned int>(const unsigned int& value);
template <>
js::Value to_json<long>(const long& value);
template <>
js::Value to_json<unsigned long>(const unsigned long& value);
template <>
js::Value to_json<long long>(const long long& value);
template <>
js::Value to_json<unsigned long long>(const unsigned long long& value);
// Checked as UTF-8.
template <>
js::Value to_json<std::string>(const std::string& value);
// Null for a null pointer; otherwise the text up to its NUL, checked as UTF-8.
template <>
js::Value to_json<const char*>(const char* const& value);
template <>
js::Value to_json<char*>(char* const& value);
template <>
js::Value to_json<js::Array>(const js::Array& value);

// The JSON description of a value type or parameter wrapper. Specialised per type; the primary
// template is left undefined so that a type without a description fails to compile.
template <class T>
struct Type2String;

#define TAVO_TYPE_NAME(T, name)                            \
    template <>                                            \
    struct Type2String<T> {                                \
        static js::Value get() { return js::Value(name); } \
    }

TAVO_TYPE_NAME(void, "Void");
TAVO_TYPE_NAME(std::string, "String");
TAVO_TYPE_NAME(c_string, "String");
TAVO_TYPE_NAME(char*, "String");
TAVO_TYPE_NAME(const char*, "String");
TAVO_TYPE_NAME(binary_string, "BinaryString");
TAVO_TYPE_NAME(int, "Integer");
TAVO_TYPE_NAME(long, "Integer");
TAVO_TYPE_NAME(long long, "Integer");
TAVO_TYPE_NAME(unsigned int, "Integer");
TAVO_TYPE_NAME(unsigned long, "Integer");
TAVO_TYPE_NAME(unsigned long long, "Integer");
TAVO_TYPE_NAME(bool, "Bool");
TAVO_TYPE_NAME(js::Array, "Array");
