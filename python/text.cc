/*
 * Converts Python str and bytes arguments into the module's UTF-8 text types through
 * Boost.Python's converter registry, and normalises texts to NFC with an ICU-backed locale. Each
 * conversion checks that the text is valid UTF-8 and, for Utf8Text only, refuses NUL before
 * building the value in Boost.Python's storage, so a rejected text raises before the wrapped
 * function runs. install_locales sets the global locale and builds the normalisation locale once,
 * at import.
 */
#include "text.hh"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <locale>
#include <new>
#include <type_traits>

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/type_id.hpp>

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>

namespace Tavo::PythonAdapter {

namespace {

namespace converter = boost::python::converter;

const std::locale& nfc_locale()
{
    // A function-local static is initialised once and thread-safely, so every caller shares one
    // locale.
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

void* text_convertible(PyObject* object)
{
    // Returning null tells Boost.Python that this converter does not apply, so other types go on
    // to other converters or to an argument error.
    return PyUnicode_Check(object) || PyBytes_Check(object) ? object : nullptr;
}

template <class Text>
void construct_text(PyObject* object, converter::rvalue_from_python_stage1_data* data)
{
    const char* utf8 = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(object)) {
        utf8 = PyUnicode_AsUTF8AndSize(object, &size);  // strict: a lone surrogate raises
        if (!utf8)
            boost::python::throw_error_already_set();
    } else {
        char* bytes = nullptr;
        if (PyBytes_AsStringAndSize(object, &bytes, &size) != 0)
            boost::python::throw_error_already_set();
        // Python's own decoder, for its exact UnicodeDecodeError.
        PyObject* decoded = PyUnicode_DecodeUTF8(bytes, size, "strict");
        if (!decoded)
            boost::python::throw_error_already_set();
        Py_DECREF(decoded);
        utf8 = bytes;
    }
    // SizedUtf8Text keeps NUL characters, because it is passed on with its length.
    if constexpr (std::is_same_v<Text, Utf8Text>) {
        if (std::memchr(utf8, '\0', static_cast<std::size_t>(size))) {
            PyErr_SetString(PyExc_ValueError, PyUnicode_Check(object) ? "embedded null character"
                                                                      : "embedded null byte");
            boost::python::throw_error_already_set();
        }
    }
    void* storage =
        reinterpret_cast<converter::rvalue_from_python_storage<Text>*>(data)->storage.bytes;
    // Placement new puts the value into the storage that Boost.Python reserved. Setting
    // convertible to that storage tells Boost.Python that the value lives there and must be
    // destroyed after the call.
    new (storage) Text(utf8, static_cast<std::size_t>(size));
    data->convertible = storage;
}

}  // namespace

void register_text_conversion()
{
    converter::registry::push_back(&text_convertible, &construct_text<Utf8Text>,
                                   boost::python::type_id<Utf8Text>());
    converter::registry::push_back(&text_convertible, &construct_text<SizedUtf8Text>,
                                   boost::python::type_id<SizedUtf8Text>());
}

void install_locales()
{
    boost::locale::generator generator;
    std::locale::global(generator(""));
    // Calling it here builds the ICU locale at import, so a missing back end fails the import
    // rather than a later call.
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
