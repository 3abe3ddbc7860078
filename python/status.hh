// Engine statuses as Python exceptions. Boost.Python's standard translation turns what these
// throw into the Python exception: std::bad_alloc into MemoryError, std::invalid_argument into
// ValueError, std::out_of_range into IndexError and any other standard exception into
// RuntimeError, each with the exception's text.
#pragma once

#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

// Returns for TAVO_STATUS_OK and for the decryption and verification results 0x400 to 0x4ff.
// Otherwise throws std::bad_alloc for TAVO_OUT_OF_MEMORY, std::invalid_argument "illegal value"
// for TAVO_ILLEGAL_VALUE, and std::runtime_error with the status's name, or "Tavo 0x" and the
// status in hexadecimal (at least four digits) when it has none. Called before any engine output
// is converted for Python.
void _throw_status(TAVO_STATUS status);

// Throws std::runtime_error "<call> returned no result" when an output that must come with a
// passing status is null, so that nothing is read through it. Returns `output`.
template <class T>
T* require_output(T* output, const char* call);

// Throws std::runtime_error "<call> returned no result".
[[noreturn]] void throw_no_result(const char* call);

template <class T>
T* require_output(T* output, const char* call)
{
    if (!output)
        throw_no_result(call);
    return output;
}

}  // namespace Tavo::PythonAdapter
