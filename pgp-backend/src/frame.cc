#include "frame.hh"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "openpgp/userid.hh"

namespace Tavo::Pgp {
namespace {

constexpr std::size_t kMaxIndent = 50;

thread_local std::size_t tls_trace_depth = 0;

std::string indentation() {
    const std::size_t d = tls_trace_depth;
    return std::string(d == 0 ? 0 : std::min(d - 1, kMaxIndent), ' ');
}

// Blocks SIGPIPE on this thread for its lifetime and swallows one that our own write raised,
// so a closed standard error cannot kill the host process.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec no_wait{0, 0};
                sigtimedwait(&pipe_, nullptr, &no_wait);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

bool trace_flag_from_env(const char* value) noexcept {
    if (value == nullptr) return false;
    return openpgp::is_utf8(value);
}

bool trace_enabled() noexcept {
    // A function-local static: racing first callers wait for the one initialiser.
    static const bool enabled = trace_flag_from_env(std::getenv("TAVO_TRACE"));
    return enabled;
}

std::size_t trace_depth() noexcept { return tls_trace_depth; }

void write_stderr(std::string_view entry) noexcept {
    SigpipeGuard guard;
    flockfile(stderr);
    fwrite_unlocked(entry.data(), 1, entry.size(), stderr);
    fflush_unlocked(stderr);
    clearerr_unlocked(stderr);
    funlockfile(stderr);
}

void fault(const std::string& message) { throw Fault(message); }

TraceScope::TraceScope(std::string_view name) noexcept : name_(name) { ++tls_trace_depth; }

TraceScope::~TraceScope() { --tls_trace_depth; }

namespace {

// Texts in trace lines come from outside too (user IDs, the engine's arguments, causes): their
// control characters are escaped, so that each entry keeps to its own lines.
void write_trace_line(std::string_view scope, std::string_view message, bool empty_line_after) {
    std::string entry = indentation();
    entry.append(scope).append(": ");
    append_escaped(entry, message);
    entry.push_back('\n');
    if (empty_line_after) entry.push_back('\n');
    write_stderr(entry);
}

}  // namespace

void trace_in_scope(std::string_view scope, std::string_view message) {
    if (trace_enabled()) write_trace_line(scope, message, false);
}

void TraceScope::line(std::string_view message) const { trace_in_scope(name_, message); }

void TraceScope::error_entry(const BackendError& error) const {
    std::string entry = indentation();
    entry.append(name_).append(": -> error: ");
    append_escaped(entry, error.display());
    for (const Cause* c = error.cause(); c != nullptr; c = c->inner()) {
        entry.append("\n  because: ");
        append_escaped(entry, c->text());
    }
    entry.push_back('\n');
    write_stderr(entry);
}

void TraceScope::panic(std::string_view message) const noexcept {
    try {
        std::string report;
        report.append(name_).append(": fault: ").append(message).push_back('\n');
        write_stderr(report);
        if (trace_enabled()) line("-> panic!");
    } catch (...) {
        // Out of memory while reporting: the abort below still stops the process.
    }
    std::abort();
}

void out_of_memory_abort() noexcept {
    static constexpr char kMessage[] = "tavo_pgp_backend: memory allocation failed\n";
    SigpipeGuard guard;
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

TavoStatus stub_export(std::string_view scope_name) noexcept {
    TraceScope scope(scope_name);
    if (trace_enabled()) write_trace_line(scope_name, std::string(scope_name) + " is a stub", true);
    return status::kUnknownError;
}

}  // namespace Tavo::Pgp
