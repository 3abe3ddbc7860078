/*
 * Bridges Python's codec registry to the engine's conversions for sync and distribution messages.
 * decode_with reads a contiguous buffer and returns the engine's text; encode_with passes text and
 * returns the engine's bytes. Both take the engine's output into TextPtr before checking the
 * status, then raise on a bad status or on missing output. Each search function returns a
 * CodecInfo only for its own exact name.
 */
#include "codecs.hh"

#include <boost/python/args.hpp>
#include <boost/python/import.hpp>
#include <boost/python/make_function.hpp>
#include <boost/python/str.hpp>

#include "buffer.hh"
#include "engine_handles.hh"
#include "status.hh"
#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

using ToText = TAVO_STATUS (*)(const char*, size_t, char**);
using ToBinary = TAVO_STATUS (*)(const char*, char**, size_t*);

py::tuple decode_with(ToText convert, const char* call, const py::object& data)
{
    char* converted = nullptr;
    TAVO_STATUS status;
    {
        ContiguousBuffer bytes(data.ptr());
        status = convert(bytes.data(), bytes.size(), &converted);
    }
    // Taken into TextPtr before the status check, so that a throwing status still leaves the
    // output with its owner.
    TextPtr text(converted);
    _throw_status(status);
    const char* xer = require_output(text.get(), call);
    // The second element is the consumed length that codecs expects; it is 0 whatever the input
    // size.
    return py::make_tuple(py::str(xer), 0);
}

py::tuple encode_with(ToBinary convert, const char* call, const std::string& text)
{
    char* converted = nullptr;
    size_t size = 0;
    const TAVO_STATUS status = convert(text.c_str(), &converted, &size);
    TextPtr data(converted);
    _throw_status(status);
    // The length comes from the engine, not from a terminator, so the bytes may contain zeros.
    PyObject* bytes = PyBytes_FromStringAndSize(require_output(data.get(), call),
                                                static_cast<Py_ssize_t>(size));
    if (!bytes)
        py::throw_error_already_set();
    // The handle takes over the new reference that PyBytes_FromStringAndSize returned.
    return py::make_tuple(py::object(py::handle<>(bytes)), 0);
}

// codecs.CodecInfo(encode, decode) over the two functions.
template <class Encode, class Decode>
py::object codec_info(Encode encode, Decode decode)
{
    // errors defaults to None and is accepted only so the functions match the codec call
    // signature.
    const auto errors = py::arg("errors") = py::object();
    return py::import("codecs").attr("CodecInfo")(
        py::make_function(encode, py::default_call_policies(), (py::arg("input"), errors)),
        py::make_function(decode, py::default_call_policies(), (py::arg("input"), errors)));
}

}  // namespace

py::tuple sync_decode(const py::object& data, const py::object&)
{
    return decode_with(PER_to_XER_Sync_msg, "PER_to_XER_Sync_msg", data);
}

py::tuple Distribution_decode(const py::object& data, const py::object&)
{
    return decode_with(PER_to_XER_Distribution_msg, "PER_to_XER_Distribution_msg", data);
}

py::tuple sync_encode(const Utf8Text& text, const py::object&)
{
    return encode_with(XER_to_PER_Sync_msg, "XER_to_PER_Sync_msg", text);
}

py::tuple distribution_encode(const Utf8Text& text, const py::object&)
{
    return encode_with(XER_to_PER_Distribution_msg, "XER_to_PER_Distribution_msg", text);
}

py::object sync_search(const std::string& name)
{
    // Returning None lets the registry go on to the next search function.
    if (name != "tavo.sync")
        return py::object();
    return codec_info(&sync_encode, &sync_decode);
}

py::object distribution_search(const std::string& name)
{
    if (name != "tavo.distribution")
        return py::object();
    return codec_info(&distribution_encode, &Distribution_decode);
}

void register_codecs()
{
    py::import("codecs").attr("register")(py::make_function(&sync_search));
    py::import("codecs").attr("register")(py::make_function(&distribution_search));
}

}  // namespace Tavo::PythonAdapter
