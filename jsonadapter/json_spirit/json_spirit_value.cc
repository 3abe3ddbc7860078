/*
 * Names the JSON value kinds for messages and builds the exception thrown when an accessor meets
 * the wrong kind. It also instantiates the value class and that thrower for the one configuration,
 * matching the extern declarations in the header, so other files need not instantiate them.
 */
#include "json_spirit_value.hh"

#include <cassert>
#include <cstdlib>
#include <stdexcept>

#include "json_spirit_writer.hh"
#include "utf8/utf8.hh"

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
    // Reached only for a value outside the enumeration: the assert stops debug builds and abort
    // stops the others.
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
    // A huge value shows by its start and the length of its whole text.
    bool complete = false;
    message += write_prefix(actual, none, kQuoteLimit, complete);
    if (!complete)
        message += cut_mark(written_size(actual));
    throw std::runtime_error(message);
}

template class Value_impl<Config>;
template void throw_type_mismatch(Value_type, const Value&);

} // namespace json_spirit
