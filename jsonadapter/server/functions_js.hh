// The generated JavaScript description of the method table, served as "/Tavo_functions.js".
#pragma once

#include <string>

// The whole script text. Thread-safe.
std::string functions_js_body();

// Makes the script report the "add-sharks" option. Call before the server accepts connections.
void functions_js_add_sharks();
