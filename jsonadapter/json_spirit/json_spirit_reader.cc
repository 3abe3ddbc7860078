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

bool read(const std::string& s, Value& value)
{
    return read_string(s, value);
}

void read_or_throw(const std::string& s, Value& value)
{
    read_string_or_throw(s, value);
}

} // namespace json_spirit
