#include "json_spirit_value.hh"

#include <cassert>
#include <cstdlib>
#include <stdexcept>

#include "json_spirit_writer.hh"

namespace json_spirit {

std::string value_type_to_string(Value_type type)
{
    switch (type) {
    case obj_type: return "Object";
    case array_type: return "Array";
    case str_type: return "string";
    case bool_type: return "boolean";
    case int_type: return "integer";
    case real_type: return "real";
    case null_type: return "null";
    }
    assert(false && "value type out of range");
    std::abort();
}

template <class Config>
void throw_type_mismatch(Value_type wanted, const Value_impl<Config>& actual)
{
    std::string message = "get_value< ";
    message += value_type_to_string(wanted);
    message += " > called on '";
    message += value_type_to_string(actual.type());
    message += "' value: ";
    message += simple_write(actual);
    throw std::runtime_error(message);
}

template class Value_impl<Config>;
template void throw_type_mismatch(Value_type, const Value&);

} // namespace json_spirit
