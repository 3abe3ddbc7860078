// The text of "/Tavo_functions.js": a script that describes a method table to browser clients.
//
// It is the preamble (the type constants, the server's version and the add-sharks flag), then
// `var Tavo_functions = ` with one JSON object per table entry in table order, then a trailer:
//   heading: {"name": <heading>, "separator": true}
//   method:  {"name": <method>, "return": <type>, "params": [{"direction", "type"}...],
//             "separator": false}
// where "params" lists only the parameters a client sends. The list is written pretty, with raw
// UTF-8 and arrays of plain values on one line (an empty one as "[ ]").
//
// Thread-safety: all functions may run on any number of threads at once; add_sharks() is meant
// for start-up, before the server accepts connections.
#pragma once

#include <string>
#include <string_view>

#include "method_objects.hh"

namespace functions_js {

// The sixteen preamble lines and "var Tavo_functions = ". The release name and version text go
// in unescaped: neither may hold a double quote or a line feed.
std::string preamble(std::string_view release_name, std::string_view version, bool add_sharks);

// The JSON array that describes `table`.
std::string method_list(const FunctionMap& table);

inline constexpr std::string_view kTrailer = ";\n\n// End of generated file.\n";

// preamble + method_list(table) + kTrailer.
std::string script(std::string_view preamble_text, const FunctionMap& table);

// The add-sharks flag of the server's script: false until add_sharks() sets it.
void add_sharks();
bool sharks_added();

} // namespace functions_js
