// Conversions between JSON values and the plain values that methods take and return, and the
// type names that describe them to clients.
//
// from_json<T>(value) reads a T from JSON and to_json(t) writes one. They are deleted function
// templates with one explicit specialisation per supported type (scalars here, engine records
// and enumerations in record_json.hh), so an unsupported type fails to compile instead of taking
// an implicit conversion. Type2String<T>::get() is the JSON description of T.
//
// Failures are exceptions: the value model's type check ("get_value< ..."), the range check of
// the unsigned and wider integers ("Cannot convert <n> into type <mangled name>"), illegal_utf8
// for texts that are not UTF-8 in either direction, and text_with_nul for a text that the engine
// would get cut short.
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

// A text that the engine gets as a NUL-terminated text holds a NUL character: the engine would
// read only the part before it. The message quotes the text as illegal_utf8 does and names its
// place in the request:
//     Illegal string "<text>" at position <n> of params[0].from.address: NUL character
// The check that throws leaves the place empty; the readers of the values around the text add
// their steps as the error passes them, the innermost first.
class text_with_nul : public std::runtime_error {
public:
    text_with_nul(std::string_view text, std::size_t position);

    // The text was within the member `key` of an object, or within the item `index` of an array.
    void within(std::string_view key);
    void within(std::size_t index);

private:
    void prepend(const std::string& step);
    void restate();  // what() from quoted and place

    std::string quoted;  // 'Illegal string "<text>" at position <n>'
    std::string place;
};

// The text of a JSON string that reaches the engine as a NUL-terminated text; throws
// text_with_nul when it holds a NUL character. Not checked as UTF-8.
const std::string& c_text(const js::Value& value);

// Throws text_with_nul for the first NUL character of `text`.
void refuse_nul(std::string_view text);

// Runs `read`, which reads the member or item `step`, and adds `step` to the place of a NUL
// character that it meets.
template <class Step, class Read>
decltype(auto) read_within(Step step, Read&& read) {
    try {
        return read();
    } catch (text_with_nul& e) {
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
// The integer's low 32 bits as two's complement; no range check.
template <>
int from_json<int>(const js::Value& value);
// The integer read as 64 bits (negative values as their bit pattern), then range-checked.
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
