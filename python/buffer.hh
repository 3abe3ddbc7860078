// A contiguous read view of a Python object's bytes (the buffer protocol), released when the
// view goes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <stdexcept>

namespace Tavo::PythonAdapter {

class ContiguousBuffer {
public:
    // Throws std::invalid_argument "need a contiguous buffer to read" when `object` offers no
    // contiguous buffer (a str, for one).
    explicit ContiguousBuffer(PyObject* object)
    {
        if (PyObject_GetBuffer(object, &_view, PyBUF_ND) != 0) {
            PyErr_Clear();
            throw std::invalid_argument("need a contiguous buffer to read");
        }
    }
    ~ContiguousBuffer() { PyBuffer_Release(&_view); }
    ContiguousBuffer(const ContiguousBuffer&) = delete;
    ContiguousBuffer& operator=(const ContiguousBuffer&) = delete;

    const char* data() const { return static_cast<const char*>(_view.buf); }
    std::size_t size() const { return static_cast<std::size_t>(_view.len); }

private:
    Py_buffer _view;
};

}  // namespace Tavo::PythonAdapter
