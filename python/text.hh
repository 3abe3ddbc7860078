// The module's texts: the type that every text argument arrives as, the process-wide locale
// installed at import, and the Unicode normalisation applied to every text stored in an engine
// record.
#pragma once

#include <string>

namespace Tavo::PythonAdapter {

// A text handed over from Python, as UTF-8: a str, or bytes that hold valid UTF-8. Bytes that do
// not raise UnicodeDecodeError before the called function runs, so a refused text changes
// nothing. The engine gets the text as a NUL-terminated text, which a NUL character would cut
// short, so a text that holds one raises ValueError "embedded null character" ("embedded null
// byte" for bytes), as CPython's own conversions to such texts do. Binary data (key data) is
// taken as std::string instead, which accepts any bytes.
struct Utf8Text : std::string {
    using std::string::string;
};

// The same for a text that is passed on with its length, never as a NUL-terminated text (a MIME
// text, a codec name): NUL characters are kept.
struct SizedUtf8Text : std::string {
    using std::string::string;
};

// Registers the conversions from Python to Utf8Text and SizedUtf8Text. Once per process, before
// any call.
void register_text_conversion();

// The member `Method` of `Class` that takes one text, as Python calls it: the text arrives as
// Utf8Text.
template <class Class, void (Class::*Method)(const std::string&)>
void text_method(Class& object, const Utf8Text& text)
{
    (object.*Method)(text);
}

// Installs the environment's locale, made by a Boost.Locale generator with its default
// settings, as the process-wide std::locale, and prepares the normalisation locale, so that
// a missing back end fails the import rather than a later call.
void install_locales();

// `text` (UTF-8) in Unicode normalisation form C. Uses a "C.UTF-8" locale of Boost.Locale's ICU
// back end of its own, so that text is composed under every environment locale: the global
// locale of a "C" environment would read text as ASCII. Thread-safe.
std::string normalize_nfc(const std::string& text);

}  // namespace Tavo::PythonAdapter
