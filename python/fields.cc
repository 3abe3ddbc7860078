/*
 * Converts between fields of engine records and Python values for the properties built on them.
 * Each field kind has a getter overload that builds a fresh Python value and a setter overload
 * that builds a fresh engine value. Setters assemble the replacement through the helpers in the
 * unnamed namespace, then free the old field and store the new pointer. Identity items pass
 * through record_copy, which may call the engine through Adapter::session() and so needs the
 * thread's session.
 */
#include "fields.hh"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

#include <boost/python/errors.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/str.hpp>

#include "session.hh"
#include "status.hh"
#include "text.hh"
#include "timestamp_range.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

// A copy of `ident`'s record, completed by update_identity when `update`. Throws what the
// conversion, the copy or the engine's status throws; nothing is left behind then.
IdentityPtr record_copy(const py::object& ident, bool update)
{
    // The Identity's conversion to a record throws std::invalid_argument for an Identity without
    // one, before anything is allocated.
    const Tavo_identity* source = py::extract<Identity&>(ident)();
    IdentityPtr copy(identity_dup(source));
    if (!copy)
        throw std::bad_alloc();
    if (update)
        _throw_status(update_identity(Adapter::session(), copy.get()));
    return copy;
}

IdentityListPtr identity_list_of(const py::object& items, bool update)
{
    IdentityListPtr list(new_identity_list(nullptr));
    if (!list)
        throw std::bad_alloc();
    const py::ssize_t length = py::len(items);
    for (py::ssize_t i = 0; i < length; ++i) {
        // If the copy or the add fails, the copy still owned here and the list built so far are
        // freed by their smart pointers. The release comes only after the list accepted the copy,
        // so the copy never has two owners.
        IdentityPtr copy = record_copy(items[i], update);
        if (!identity_list_add(list.get(), copy.get()))
            throw std::bad_alloc();
        copy.release();  // the list's now
    }
    return list;
}

// Every caller checks the pointer for null first, because py::str is built from a C string.
py::str text(const char* value)
{
    return py::str(value);
}

StringListPtr new_string_list(const py::list& value, bool normalize)
{
    StringListPtr list(new_stringlist(nullptr));
    if (!list)
        throw std::bad_alloc();
    const py::ssize_t length = py::len(value);
    for (py::ssize_t i = 0; i < length; ++i) {
        // Each item is converted through Utf8Text before it is added. If an item fails to convert,
        // the partly built list is freed by its pointer.
        std::string text = py::extract<Utf8Text>(value[i])();
        if (normalize)
            text = normalize_nfc(text);
        if (!stringlist_add(list.get(), text.c_str()))
            throw std::bad_alloc();
    }
    return list;
}

}  // namespace

std::string str_attr(const char* field)
{
    return field ? std::string(field) : std::string();
}

void str_attr(char*& field, const std::string& value)
{
    const std::string normalized = normalize_nfc(value);
    // The field is freed only once strdup of the normalised text has succeeded, so the field never
    // points at freed memory.
    char* copy = strdup(normalized.c_str());
    if (!copy)
        throw std::bad_alloc();
    std::free(field);
    field = copy;
}

long timestamp_attr(const timestamp* field)
{
    if (!field)
        return 0;
    timestamp utc = *field;  // timegm normalises its argument; the record stays as it is
    return static_cast<long>(timegm(&utc));
}

void timestamp_attr(timestamp*& field, long value)
{
    TimestampPtr stamp;
    try {
        stamp = make_timestamp(value);
    } catch (const std::overflow_error& e) {
        // Boost.Python would make any standard exception but a few a RuntimeError.
        PyErr_SetString(PyExc_OverflowError, e.what());
        py::throw_error_already_set();
    }
    // This line is reached only when make_timestamp succeeded. On overflow the Python error is
    // already set, and the throw leaves stamp empty and the field untouched.
    free_timestamp(field);
    field = stamp.release();
}

py::list strlist_attr(const stringlist_t* field)
{
    return from_stringlist(field);
}

void strlist_attr(stringlist_t*& field, const py::list& value)
{
    StringListPtr list = new_string_list(value, true);
    free_stringlist(field);
    field = list.release();
}

py::dict strdict_attr(const stringpair_list_t* field)
{
    py::dict result;
    for (const stringpair_list_t* node = field; node && node->value; node = node->next) {
        // Duplicate keys keep the later node's value: pairs a→1 then a→2 read as {'a': '2'}.
        if (node->value->key && node->value->value)
            result[text(node->value->key)] = text(node->value->value);
    }
    return result;
}

void strdict_attr(stringpair_list_t*& field, const py::dict& value)
{
    StringPairListPtr list(new_stringpair_list(nullptr));
    if (!list)
        throw std::bad_alloc();
    const py::list items = value.items();
    const py::ssize_t length = py::len(items);
    for (py::ssize_t i = 0; i < length; ++i) {
        // Both key and value are normalised. Two Python keys that normalise to the same text, such
        // as a decomposed and a precomposed é, become two pairs with equal keys, and the getter
        // above then keeps the later one.
        const std::string key = normalize_nfc(py::extract<Utf8Text>(items[i][0])());
        const std::string text = normalize_nfc(py::extract<Utf8Text>(items[i][1])());
        StringPairPtr pair(new_stringpair(key.c_str(), text.c_str()));
        if (!pair || !stringpair_list_add(list.get(), pair.get()))
            throw std::bad_alloc();
        pair.release();  // the list's now
    }
    free_stringpair_list(field);
    field = list.release();
}

Identity identity_attr(const Tavo_identity* field)
{
    if (!field)
        throw std::out_of_range("no identity assigned");
    IdentityPtr copy(identity_dup(field));
    if (!copy)
        throw std::bad_alloc();
    // The returned Identity owns a private copy, so changing it leaves the record's field
    // unchanged.
    return Identity(copy.release());
}

void identity_attr(Tavo_identity*& field, const py::object& value)
{
    // update is true here, so the engine completes the copy before the old identity is freed.
    IdentityPtr copy = record_copy(value, true);
    free_identity(field);
    field = copy.release();
}

py::list identitylist_attr(const identity_list* field)
{
    py::list result;
    for (const identity_list* node = field; node && node->ident; node = node->next) {
        IdentityPtr copy(identity_dup(node->ident));
        if (!copy)
            throw std::bad_alloc();
        result.append(Identity(copy.release()));
    }
    return result;
}

void identitylist_attr(identity_list*& field, const py::list& value)
{
    IdentityListPtr list = identity_list_of(value, true);
    free_identity_list(field);
    field = list.release();
}

StringListPtr to_stringlist(const py::list& value)
{
    return new_string_list(value, false);
}

IdentityListPtr to_identitylist(const py::object& items)
{
    return identity_list_of(items, false);
}

py::list from_stringlist(const stringlist_t* list)
{
    py::list result;
    for (const stringlist_t* node = list; node && node->value; node = node->next)
        result.append(text(node->value));
    return result;
}

py::object repr(const py::object& object)
{
    return object.attr("__repr__")();
}

std::string repr(const std::string& text)
{
    // Python chooses the quotes, so a text containing a single quote, such as it's, comes back
    // wrapped in double quotes.
    return py::extract<std::string>(repr(py::str(text)))();
}

}  // namespace Tavo::PythonAdapter
