#include "text.hh"

#include <algorithm>
#include <locale>

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>

namespace Tavo::PythonAdapter {

namespace {

const std::locale& nfc_locale()
{
    static const std::locale locale = [] {
        boost::locale::localization_backend_manager backends =
            boost::locale::localization_backend_manager::global();
        backends.select("icu");
        return boost::locale::generator(backends)("C.UTF-8");
    }();
    return locale;
}

bool is_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void install_locales()
{
    boost::locale::generator generator;
    std::locale::global(generator(""));
    nfc_locale();
}

std::string normalize_nfc(const std::string& text)
{
    // ASCII is its own normal form; spare it the round trip through UTF-16.
    if (is_ascii(text))
        return text;
    return boost::locale::normalize(text, boost::locale::norm_nfc, nfc_locale());
}

}  // namespace Tavo::PythonAdapter
