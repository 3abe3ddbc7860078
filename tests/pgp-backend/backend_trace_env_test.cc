// The trace switch as the engine's process sees it: one fresh process per environment.
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the probe with TAVO_TRACE set to `value` (or absent) and returns its standard error.
std::string probe_stderr(const std::optional<std::string>& value) {
    // The child writes its standard error into the pipe, and the parent reads all of it.
    int fds[2];
    if (pipe(fds) != 0) return "<pipe failed>";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        // The probe gets an environment with only this one variable. An unset TAVO_TRACE is
        // therefore shown by an unrelated variable instead.
        std::string var = value ? "TAVO_TRACE=" + *value : "UNRELATED=1";
        char* envp[] = {var.data(), nullptr};
        char* argv[] = {const_cast<char*>(TAVO_TRACE_PROBE), nullptr};
        execve(TAVO_TRACE_PROBE, argv, envp);
        // Reached only when execve fails; exit status 127 makes the parent's exit check fail.
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child is gone. Reading to
    // the end before waitpid keeps a full pipe from blocking the child.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe failed";
    return out;
}

// The probe's trace with tracing on: both of its calls, the second one rejected for its NULL
// buffer.
constexpr const char* kTraced =
    "pgp_binary: entered\n"
    "pgp_binary: -> success\n"
    "pgp_random: entered\n"
    "pgp_random: -> error: Illegal value: buffer must not be NULL\n";

TEST(TraceEnvironment, OnlyAPresentValidUtf8ValueTurnsTracingOn) {
    struct Case {
        std::optional<std::string> value;
        const char* expected;
    };
    // Any present value turns tracing on, even an empty one or "no". An unset variable, or a value
    // that is not valid UTF-8, leaves tracing off.
    const Case cases[] = {
        {std::nullopt, ""},
        {"", kTraced},
        {"no", kTraced},
        {"\xff", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probe_stderr(c.value), c.expected) << (c.value ? "TAVO_TRACE=" + *c.value : "unset");
    }
}

}  // namespace
