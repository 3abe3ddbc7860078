// The guard of every engine callback: the dispatcher's two callbacks, the ensure-passphrase
// callback, and the listeners of the JSON-RPC server and the Python binding.
//
// Nothing may unwind into the engine, a C library. A body's status passes through;
// std::bad_alloc becomes TAVO_OUT_OF_MEMORY; anything else becomes TAVO_UNKNOWN_ERROR. Each
// boundary reports failures its own way (the adapter log, the server's log, Python's
// unraisable hook), so the guard takes the reporter as an argument.
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include "tavo_engine.h"

namespace Tavo {

// Runs `body`, which returns a TAVO_STATUS, and returns that status; on an exception returns
// the status above after calling `report(where, status, what)`. `what` is the exception's
// text, null for one that is no std::exception. `report` runs inside the handler, so
// std::current_exception() (or a rethrow) is the failure there; whatever it throws itself is
// swallowed.
template <class Body, class Report>
TAVO_STATUS guard_callback(const char* where, Body&& body, Report&& report) noexcept
{
    const auto report_quietly = [&](TAVO_STATUS status, const char* what) noexcept {
        try {
            report(where, status, what);
        } catch (...) {
        }
    };
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        report_quietly(TAVO_OUT_OF_MEMORY, e.what());
        return TAVO_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        report_quietly(TAVO_UNKNOWN_ERROR, e.what());
    } catch (...) {
        report_quietly(TAVO_UNKNOWN_ERROR, nullptr);
    }
    return TAVO_UNKNOWN_ERROR;
}

// A reporter for the adapter library's own callbacks: while the adapter log is on, a
// function-form line from source file `file` (as TAVO_LOG writes it there) with the
// exception's text, or "unknown exception". Running out of memory is not logged.
class AdapterLogReport {
public:
    explicit constexpr AdapterLogReport(std::string_view file) : _file(file) {}

    void operator()(const char* where, TAVO_STATUS status, const char* what) const;

private:
    std::string_view _file;
};

}  // namespace Tavo
