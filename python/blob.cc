/*
 * Implements the Python Blob class over one engine attachment node. The full constructor copies a
 * Python object's bytes into a fresh node that the Blob owns; the other constructor refers to a
 * node inside a shared AttachmentList. Live buffer views are counted, in the list's per-node
 * exports map for a shared node or in the Blob's own counter for an owned one, so exported() can
 * answer. def_blob_class installs getbuffer and releasebuffer as the type's buffer procedures, and
 * they turn every C++ exception into a Python error. When no encoding is given, decode picks a
 * codec from the MIME type.
 */
#include "blob.hh"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/python/args.hpp>
#include <boost/python/back_reference.hpp>
#include <boost/python/class.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/import.hpp>
#include <boost/python/init.hpp>

#include "buffer.hh"
#include "fields.hh"
#include "text.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

using Blob = Message::Blob;

namespace {

// None becomes an empty string; any other object must convert to Utf8Text, else the extraction
// throws.
std::string text_or_empty(const py::object& text)
{
    if (text.is_none())
        return std::string();
    return py::extract<Utf8Text>(text)();
}

// The Blob a Python object holds, or null.
Blob* blob_of(PyObject* exporter)
{
    // py::borrowed makes the handle take its own reference, so destroying owner leaves the
    // exporter's count as it was.
    py::object owner{py::handle<>(py::borrowed(exporter))};
    py::extract<Blob&> blob(owner);
    // check() tests without throwing, so a non-Blob object yields null instead of an exception.
    return blob.check() ? &blob() : nullptr;
}

int refuse_buffer(Py_buffer* view, PyObject* type, const char* text)
{
    PyErr_SetString(type, text);
    // Python requires view->obj to be null when a getbuffer call fails.
    view->obj = nullptr;
    return -1;
}

std::string decode(py::back_reference<Blob&> self, const SizedUtf8Text& encoding)
{
    std::string chosen = encoding;
    // With an empty encoding the codec follows the MIME type: "application/Tavo.sync" selects
    // "tavo.sync", which codecs.cc registers, and any unlisted type decodes as "ascii".
    if (chosen.empty()) {
        const std::string mime_type = self.get().mime_type();
        if (mime_type == "application/Tavo.sync")
            chosen = "tavo.sync";
        else if (mime_type == "application/Tavo.keyreset")
            chosen = "tavo.distribution";
        else
            chosen = "ascii";
    }
    // self.source() is the Python object wrapping this Blob, so codecs.decode reads its bytes
    // through getbuffer.
    return py::extract<std::string>(py::import("codecs").attr("decode")(self.source(), chosen))();
}

std::string decode_by_mime_type(py::back_reference<Blob&> self)
{
    return decode(self, "");
}

}  // namespace

PyBufferProcs Blob::bp = {Blob::getbuffer, Blob::releasebuffer};

Blob::Blob(bloblist_t* node, std::shared_ptr<AttachmentList> list)
    : _node(node), _list(std::move(list))
{
    // Keeps the invariant that _node is never null.
    if (!_node)
        throw std::bad_alloc();
}

Blob::Blob(const py::object& data, const py::object& mime_type, const py::object& filename)
    : _node(nullptr)
{
    // The node stays in BlobListPtr until the end, so _node is set only after every step that can
    // throw has succeeded.
    BlobListPtr node(new_bloblist(nullptr, 0, nullptr, nullptr));
    if (!node)
        throw std::bad_alloc();
    {
        // Scoped so the source object's buffer is released right after the copy.
        ContiguousBuffer bytes(data.ptr());
        // At least one byte, so that empty data is data all the same.
        char* copy = static_cast<char*>(std::malloc(bytes.size() ? bytes.size() : 1));
        if (!copy)
            throw std::bad_alloc();
        std::memcpy(copy, bytes.data(), bytes.size());
        node->value = copy;
        // size stays 0 for empty data although one byte was allocated: b'' gives a one-byte
        // allocation and a Blob of length 0.
        node->size = bytes.size();
    }
    str_attr(node->mime_type, text_or_empty(mime_type));
    str_attr(node->filename, text_or_empty(filename));
    _node = node.release();
}

Blob::Blob(const py::object& data, const py::object& mime_type)
    : Blob(data, mime_type, py::object())
{
}

Blob::Blob(const py::object& data) : Blob(data, py::object(), py::object()) {}

Blob::~Blob()
{
    // A node inside an AttachmentList belongs to that list, so only an owned node is freed here.
    if (!_list)
        free_bloblist(_node);
}

std::string Blob::mime_type() const
{
    return str_attr(_node->mime_type);
}

void Blob::mime_type(const std::string& value)
{
    str_attr(_node->mime_type, value);
}

std::string Blob::filename() const
{
    return str_attr(_node->filename);
}

void Blob::filename(const std::string& value)
{
    str_attr(_node->filename, value);
}

std::string Blob::_repr() const
{
    return "Blob(bytes(" + std::to_string(size()) + "), " + repr(mime_type()) + ", " +
           repr(filename()) + ")";
}

bool Blob::exported() const
{
    // For a shared node, being in the map means at least one live view, because remove_export
    // erases entries that reach zero.
    return _list ? _list->exports.count(_node) != 0 : _exports != 0;
}

void Blob::add_export()
{
    if (_list)
        ++_list->exports[_node];
    else
        ++_exports;
}

void Blob::remove_export()
{
    if (!_list) {
        --_exports;
        return;
    }
    const auto found = _list->exports.find(_node);
    // Erasing at zero keeps exported() a plain presence test.
    if (found != _list->exports.end() && --found->second == 0)
        _list->exports.erase(found);
}

int Blob::getbuffer(PyObject* exporter, Py_buffer* view, int flags)
{
    // Called by Python: nothing may unwind through it.
    try {
        Blob* blob = blob_of(exporter);
        if (!blob)
            return refuse_buffer(view, PyExc_RuntimeError, "extract not possible");
        if (!blob->_node->value)
            return refuse_buffer(view, PyExc_RuntimeError, "no data available");
        // The export is counted before the view is filled and taken back if filling fails, so the
        // count matches only live views; readonly 0 lets Python write into the node's bytes in
        // place.
        blob->add_export();
        if (PyBuffer_FillInfo(view, exporter, blob->_node->value,
                              static_cast<Py_ssize_t>(blob->_node->size), 0, flags) != 0) {
            blob->remove_export();
            view->obj = nullptr;
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "extract not possible");
    }
    view->obj = nullptr;
    return -1;
}

void Blob::releasebuffer(PyObject* exporter, Py_buffer*)
{
    try {
        // An exporter that is not a Blob was never counted, so nothing is taken back.
        if (Blob* blob = blob_of(exporter))
            blob->remove_export();
    } catch (...) {
        PyErr_Clear();  // a view's release cannot report anything
    }
}

void def_blob_class()
{
    using Text = std::string (Blob::*)() const;

    // Held by shared_ptr and noncopyable, matching the deleted copy operations of Blob.
    py::class_<Blob, std::shared_ptr<Blob>, boost::noncopyable> blob(
        "Blob",
        "Blob(data, mime_type='', filename='')\n"
        "\n"
        "Binary large object\n"
        "\n"
        "   data            bytes-like object\n"
        "   mime_type       MIME type for the data\n"
        "   filename        filename to store the data\n",
        // self named too: Boost.Python crashes on a keyword call that leaves out an
        // unnamed argument.
        py::init<py::object, py::object, py::object>(
            (py::arg("self"), py::arg("data"), py::arg("mime_type"), py::arg("filename"))));
    // The two decode registrations overload: blob.decode() goes to decode_by_mime_type,
    // blob.decode(encoding) to decode.
    blob.def(py::init<py::object, py::object>())
        .def(py::init<py::object>())
        .def("__repr__", &Blob::_repr)
        .def("__len__", &Blob::size, "size of Blob data in bytes")
        .def("decode", &decode_by_mime_type)
        .def("decode", &decode,
             "text = blob.decode(encoding='')\n"
             "\n"
             "decode Blob data into string depending on MIME type if encoding=''\n"
             "\n"
             "   mime_type='application/Tavo.sync'      decode as 'Tavo.sync'\n"
             "   mime_type='application/Tavo.keyreset'  decode as 'Tavo.keyreset'\n"
             "   other mime_type                       decode as 'ascii' by default\n")
        .add_property("mime_type", static_cast<Text>(&Blob::mime_type),
                      &text_method<Blob, &Blob::mime_type>, "MIME type of object in Blob")
        .add_property("filename", static_cast<Text>(&Blob::filename),
                      &text_method<Blob, &Blob::filename>, "filename of object in Blob");
    // Set after the class is created, so every Blob instance exports its data through getbuffer
    // and releasebuffer.
    reinterpret_cast<PyTypeObject*>(blob.ptr())->tp_as_buffer = &Blob::bp;
}

}  // namespace Tavo::PythonAdapter
