// The export frame: trace scopes, the error-to-status step and faults.
//
// Tracing is switched on for the whole process by the environment variable TAVO_TRACE (present
// and valid UTF-8, the empty value included) and read once. Each thread keeps its own nesting
// depth; a line at depth d is indented by min(d - 1, 50) spaces.
//
// Faults (a broken calling contract, a violated assertion) are thrown as `Fault` and caught only
// at the export boundary, which reports them and stops the process: nothing unwinds into the
// engine.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// The process-wide switch; computed on first use, then constant.
bool trace_enabled() noexcept;
// Whether a value of TAVO_TRACE turns tracing on (null = variable absent).
bool trace_flag_from_env(const char* value) noexcept;
// The calling thread's nesting depth.
std::size_t trace_depth() noexcept;

// Writes one whole entry to standard error under the stream's lock. A failed write is dropped:
// losing a diagnostic line must not stop the engine's process.
void write_stderr(std::string_view entry) noexcept;

// Writes "<indent><scope>: <message>" at the calling thread's current depth when tracing is on,
// so that an operation body can write in its export's scope.
void trace_in_scope(std::string_view scope, std::string_view message);

class Fault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void fault(const std::string& message);

// Raises the thread's depth for its lifetime. Lines written through it carry its name.
class TraceScope {
public:
    explicit TraceScope(std::string_view name) noexcept;
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    std::string_view name() const noexcept { return name_; }

    // Writes "<indent><name>: <message>\n" when tracing is on.
    void line(std::string_view message) const;
    // Builds the message (a std::string returned by `make`) only when tracing is on.
    template <class MakeMessage>
    void trace(MakeMessage&& make) const {
        if (trace_enabled()) line(make());
    }
    // "-> error: <display>" and one "  because: " line per cause.
    void error_entry(const BackendError& error) const;

    // Reports a fault at this scope's indentation and stops the process.
    [[noreturn]] void panic(std::string_view message) const noexcept;

private:
    std::string_view name_;
};

// Stops the process when memory for the backend's own buffers cannot be had.
[[noreturn]] void out_of_memory_abort() noexcept;

// Runs `body` (returning Outcome) as the export `scope`: entered line, body, status, result line.
template <class Body>
TavoStatus export_frame(std::string_view scope_name, Body&& body) noexcept {
    TraceScope scope(scope_name);
    try {
        if (trace_enabled()) scope.line("entered");
        Outcome outcome = body();
        if (!outcome) {
            if (trace_enabled()) scope.line("-> success");
            return status::kOk;
        }
        if (trace_enabled()) scope.error_entry(*outcome);
        return outcome->status();
    } catch (const std::bad_alloc&) {
        out_of_memory_abort();
    } catch (const std::exception& e) {
        scope.panic(e.what());
    } catch (...) {
        scope.panic("unknown fault");
    }
}

// An export whose operation this backend does not offer: one line, then -1.
TavoStatus stub_export(std::string_view scope_name) noexcept;

}  // namespace Tavo::Pgp
