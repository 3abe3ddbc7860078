// The module's locales: the process-wide locale installed at import, and the Unicode
// normalisation applied to every text stored in an engine record.
#pragma once

#include <string>

namespace Tavo::PythonAdapter {

// Installs the environment's locale, made by a Boost.Locale generator with its default
// settings, as the process-wide std::locale, and prepares the normalisation locale, so that
// a missing back end fails the import rather than a later call.
void install_locales();

// `text` (UTF-8) in Unicode normalisation form C. Uses a "C.UTF-8" locale of Boost.Locale's ICU
// back end of its own, so that text is composed under every environment locale: the global
// locale of a "C" environment would read text as ASCII. Thread-safe.
std::string normalize_nfc(const std::string& text);

}  // namespace Tavo::PythonAdapter
