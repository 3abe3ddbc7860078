// The script that describes a method table to browser clients (the server serves its own as
// "/Tavo_functions.js").
//
// It is the preamble (the type constants, the server's version and the add-sharks flag), then
// `var Tavo_functions = ` with one JSON object per table entry in table order, then a trailer:
//   heading: {"name": <heading>, "separator": true}
//   method:  {"name": <method>, "return": <type>, "params": [{"direction", "type"}...],
//             "separator": false}
// where "params" lists only the parameters a client sends. The list is written pretty, with raw
// UTF-8 and arrays of plain values on one line (an empty one as "[ ]").
//
// Thread-safety: all functions may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "method_objects.hh"

namespace method_description {

// The sixteen preamble lines and "var Tavo_functions = ". The release name and version text go
// in unescaped: neither may hold a double quote or a line feed.
std::string preamble(std::string_view release_name, std::string_view version, bool add_sharks);

// The JSON array that describes `table`.
std::string method_list(const FunctionMap& table);

inline constexpr std::string_view kTrailer = ";\n\n// End of generated file.\n";

// preamble + method_list(table) + kTrailer.
std::string script(std::string_view preamble_text, const FunctionMap& table);

}  // namespace method_description
