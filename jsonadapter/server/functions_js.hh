// The generated JavaScript description of the method table, served as "/Tavo_functions.js".
#pragma once

#include <string>

// The whole script text. Thread-safe.
std::string functions_js_body();
