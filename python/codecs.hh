// The codecs "tavo.sync" and "tavo.distribution": decoding turns a protocol message's binary
// form into its text form, encoding turns text back into bytes, both through the engine's
// conversions. Registered with Python's codec registry at import.
#pragma once

#include <string>

#include <boost/python/object.hpp>
#include <boost/python/tuple.hpp>

#include "text.hh"

namespace Tavo::PythonAdapter {

// Codec search functions: the CodecInfo for their own name, None for any other.
boost::python::object sync_search(const std::string& name);
boost::python::object distribution_search(const std::string& name);

// (text, 0) from any object with a contiguous buffer, else ValueError "need a contiguous buffer
// to read". The error handling name is ignored.
boost::python::tuple sync_decode(const boost::python::object& data,
                                 const boost::python::object& errors);
boost::python::tuple Distribution_decode(const boost::python::object& data,
                                         const boost::python::object& errors);
// (bytes, 0). The error handling name is ignored.
boost::python::tuple sync_encode(const Utf8Text& text, const boost::python::object& errors);
boost::python::tuple distribution_encode(const Utf8Text& text,
                                         const boost::python::object& errors);

// Registers both search functions with the codecs module.
void register_codecs();

}  // namespace Tavo::PythonAdapter
