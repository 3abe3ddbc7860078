#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exports.hh"
#include "frame.hh"

namespace {

using namespace Tavo::Pgp;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The switch is read once per process: turn tracing on before anything asks.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

TEST(Trace, EmptyValueTurnsTracingOn) {
    ASSERT_TRUE(kTraceSwitchedOn);
    EXPECT_TRUE(trace_enabled());
    EXPECT_TRUE(trace_flag_from_env(""));
    EXPECT_TRUE(trace_flag_from_env("0"));
    EXPECT_FALSE(trace_flag_from_env(nullptr));
    EXPECT_FALSE(trace_flag_from_env("\xC0\xAF")) << "invalid UTF-8 leaves tracing off";
}

TEST(Trace, FailingOutermostExportWritesTwoEntriesAtColumnZero) {
    CaptureStderr();
    EXPECT_EQ(pgp_cipher_suite_is_supported(nullptr, 0), -4);
    EXPECT_EQ(GetCapturedStderr(),
              "pgp_cipher_suite_is_supported: entered\n"
              "pgp_cipher_suite_is_supported: -> error: Illegal value: session may not be NULL\n");
    EXPECT_EQ(trace_depth(), 0u) << "the error path lowers the depth again";

    CaptureStderr();
    const char* path = "not null";
    EXPECT_EQ(pgp_binary(&path), 0);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(GetCapturedStderr(), "pgp_binary: entered\npgp_binary: -> success\n");
}

TEST(Trace, ErrorEntryListsTheCauseChainInOrder) {
    CaptureStderr();
    const TavoStatus status = export_frame("test_export", [] {
        TraceScope inner("inner_scope");
        inner.line("working");
        return Outcome(BackendError::UnknownDbError(Cause("outer cause", Cause("inner cause")), "executing query"));
    });
    EXPECT_EQ(status, 0x1ff);
    EXPECT_EQ(GetCapturedStderr(),
              "test_export: entered\n"
              " inner_scope: working\n"
              "test_export: -> error: Database error: executing query\n"
              "  because: outer cause\n"
              "  because: inner cause\n");
}

void nest(int levels) {
    TraceScope scope("deep");
    if (levels > 1) return nest(levels - 1);
    scope.line("bottom");
}

TEST(Trace, IndentationStopsAtFiftySpaces) {
    CaptureStderr();
    nest(60);
    EXPECT_EQ(GetCapturedStderr(), std::string(50, ' ') + "deep: bottom\n");
    EXPECT_EQ(trace_depth(), 0u);
}

TEST(Trace, StubsWriteOneLineAndAnEmptyOne) {
    CaptureStderr();
    EXPECT_EQ(pgp_list_keyinfo(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(pgp_recv_key(nullptr, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "pgp_list_keyinfo: pgp_list_keyinfo is a stub\n\n"
              "pgp_recv_key: pgp_recv_key is a stub\n\n");
}

// Texts from outside (user IDs, the engine's arguments, causes) must not start lines of their
// own or steer a terminal: control characters are escaped; UTF-8 and backslashes pass.
TEST(Trace, ControlCharactersAreEscaped) {
    CaptureStderr();
    const TavoStatus status = export_frame("test_export", [] {
        trace_in_scope("test_export",
                       "User ID: Eve\ntest_export: -> success\r\t\x1b[2J\x7f \xC2\x9B J\xC3\xBCrgen \\n");
        return Outcome(BackendError::UnknownError(Cause("bad\nline", Cause("C1 \xC2\x85 here")), "context\n"));
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(GetCapturedStderr(),
              "test_export: entered\n"
              "test_export: User ID: Eve\\ntest_export: -> success\\r\\t\\x1b[2J\\x7f \\u009b J\xC3\xBCrgen \\n\n"
              "test_export: -> error: Unknown error: context\\n\n"
              "  because: bad\\nline\n"
              "  because: C1 \\u0085 here\n");
}

TEST(Trace, ErrorWithoutCauseIsOneLine) {
    CaptureStderr();
    const TavoStatus status = export_frame("test_export", [] {
        return Outcome(BackendError::UnknownError("test_export is not available"));
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(GetCapturedStderr(),
              "test_export: entered\n"
              "test_export: -> error: Unknown error: test_export is not available\n");
}

TEST(FrameDeathTest, FaultIsReportedAtTheExportsIndentationAndAborts) {
    EXPECT_DEATH(export_frame("test_export",
                              []() -> Outcome {
                                  TraceScope inner("inner_scope");
                                  fault("state went missing");
                              }),
                 "test_export: fault: state went missing\ntest_export: -> panic!\n");
}

TEST(FrameDeathTest, BzipHookNamesTheErrorCode) {
    EXPECT_DEATH(bz_internal_error(1007), "bzip2 internal error 1007");
}

// A trace line that cannot be written is dropped; the engine's process goes on.
TEST(FrameDeathTest, FailedTraceWriteDoesNotEndTheProcess) {
    auto call_with_stderr_on = [](int fd) {
        signal(SIGPIPE, SIG_DFL);
        dup2(fd, STDERR_FILENO);
        const char* path = nullptr;
        const bool ok = pgp_binary(&path) == 0 && pgp_list_keyinfo(nullptr, nullptr, nullptr) == -1;
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(call_with_stderr_on(open("/dev/full", O_WRONLY)), ::testing::ExitedWithCode(0), "")
        << "write fails with ENOSPC";
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(2);
            close(fds[0]);
            call_with_stderr_on(fds[1]);
        },
        ::testing::ExitedWithCode(0), "")
        << "write to a pipe without reader raises SIGPIPE";
}

}  // namespace
