/*
 * Defines the reader's two exception types and its three public entry points, which pass the whole
 * string to the range readers; read() reports any failure as false, while each read_or_throw
 * overload throws syntax errors as Error_position and, with a limit, stops early with
 * Memory_limit_exceeded.
 */
#include "json_spirit_reader.hh"

#include "json_spirit_reader_template.hh"

namespace json_spirit {
namespace {

std::string error_position_text(std::uint32_t line, std::uint32_t column,
                                const std::string& reason)
{
    return "JsonSpirit Error: \"" + reason + "\" at line " + std::to_string(line) + ", column " +
           std::to_string(column) + ".";
}

} // namespace

Error_position::Error_position(std::uint32_t line, std::uint32_t column,
                               const std::string& reason)
    : std::runtime_error(error_position_text(line, column, reason)),
      line_(line),
      column_(column),
      reason_(reason)
{
}

Memory_limit_exceeded::Memory_limit_exceeded(std::size_t limit)
    : std::runtime_error("JSON values would take more than " + std::to_string(limit) + " bytes of memory"),
      limit_(limit)
{
}

bool read(const std::string& s, Value& value)
{
    // The range reader catches every exception, so allocation failures also become false.
    return read_string(s, value);
}

void read_or_throw(const std::string& s, Value& value)
{
    read_string_or_throw(s, value);
}

void read_or_throw(const std::string& s, Value& value, std::size_t memory_limit)
{
    read_string_or_throw(s, value, memory_limit);
}

} // namespace json_spirit
