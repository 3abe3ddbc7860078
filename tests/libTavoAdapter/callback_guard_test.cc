// The guard of engine callbacks: statuses pass, nothing escapes, each failure reaches the
// boundary's reporter with the right status and text; the adapter library's reporter logs.
#include "callback_guard.hh"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavo_log.hh"

namespace {

// Checks Tavo::guard_callback, which runs a callback body, returns its status and turns any
// exception into a status handed to a reporter. A table gives, for each body, the expected status
// and the expected report, if any. The first test captures the reporter's arguments into Report
// and compares them field by field. The other tests show that a throwing reporter does not escape
// the guard, and that AdapterLogReport writes to stderr only while the adapter log is on.
struct Report {
    std::string where;
    TAVO_STATUS status;
    std::optional<std::string> what;  // nullopt: the guard passed no text
    bool failure_visible;             // std::current_exception() was set in the reporter
};

// One table row. why labels the assertion messages, and body is what the guard runs.
struct GuardCase {
    const char* why;
    std::function<TAVO_STATUS()> body;
    TAVO_STATUS expected;
    std::optional<Report> report;  // nullopt: the reporter must not run
};

// bad_alloc maps to TAVO_OUT_OF_MEMORY and every other exception to TAVO_UNKNOWN_ERROR. Only
// exceptions derived from std::exception carry text; throw 42 gives none.
const GuardCase kGuardCases[] = {
    {"a body's status passes through unreported", [] { return TAVO_PASSPHRASE_REQUIRED; },
     TAVO_PASSPHRASE_REQUIRED, std::nullopt},
    {"out of memory", []() -> TAVO_STATUS { throw std::bad_alloc(); }, TAVO_OUT_OF_MEMORY,
     Report{"cb", TAVO_OUT_OF_MEMORY, std::string(std::bad_alloc().what()), true}},
    {"a standard exception keeps its text",
     []() -> TAVO_STATUS { throw std::runtime_error("disk on fire"); }, TAVO_UNKNOWN_ERROR,
     Report{"cb", TAVO_UNKNOWN_ERROR, std::string("disk on fire"), true}},
    {"anything else has no text", []() -> TAVO_STATUS { throw 42; }, TAVO_UNKNOWN_ERROR,
     Report{"cb", TAVO_UNKNOWN_ERROR, std::nullopt, true}},
};

TEST(CallbackGuard, StatusAndReportForEachOutcome)
{
    for (const GuardCase& c : kGuardCases) {
        std::optional<Report> seen;
        const TAVO_STATUS status = Tavo::guard_callback(
            "cb", c.body, [&](const char* where, TAVO_STATUS reported, const char* what) {
                seen = Report{where, reported,
                              what ? std::optional<std::string>(what) : std::nullopt,
                              std::current_exception() != nullptr};
            });
        EXPECT_EQ(status, c.expected) << c.why;
        // ASSERT ends the test here, so a missing report is never dereferenced below.
        ASSERT_EQ(seen.has_value(), c.report.has_value()) << c.why;
        if (!seen)
            continue;
        EXPECT_EQ(seen->where, c.report->where) << c.why;
        EXPECT_EQ(seen->status, c.report->status) << c.why;
        EXPECT_EQ(seen->what, c.report->what) << c.why;
        EXPECT_TRUE(seen->failure_visible) << c.why;  // the Python reporter rethrows it
    }
}

// A reporter that fails itself must not take the process down (the guard is noexcept).
TEST(CallbackGuard, FailingReporterIsSwallowed)
{
    const auto failing_report = [](const char*, TAVO_STATUS, const char*) {
        throw std::runtime_error("log gone");
    };
    // The status still comes from the body's exception even though the reporter throws.
    EXPECT_EQ(Tavo::guard_callback(
                  "cb", []() -> TAVO_STATUS { throw std::logic_error("x"); }, failing_report),
              TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(Tavo::guard_callback(
                  "cb", []() -> TAVO_STATUS { throw std::bad_alloc(); }, failing_report),
              TAVO_OUT_OF_MEMORY);
}

// Sets the adapter log on or off, runs the guard with AdapterLogReport for "here.cc" and returns
// what went to stderr. The log is switched off again so later tests find it off.
std::string adapter_log_of(const std::function<TAVO_STATUS()>& body, bool log_on)
{
    Tavo::Adapter::TavoLog::set_enabled(log_on);
    ::testing::internal::CaptureStderr();
    Tavo::guard_callback("where", body, Tavo::AdapterLogReport("here.cc"));
    std::string written = ::testing::internal::GetCapturedStderr();
    Tavo::Adapter::TavoLog::set_enabled(false);
    return written;
}

TEST(CallbackGuard, AdapterLogReportWritesFunctionLinesWhileTheLogIsOn)
{
    EXPECT_NE(adapter_log_of([]() -> TAVO_STATUS { throw std::runtime_error("boom"); }, true)
                  .find("here.cc::where - boom"),
              std::string::npos);
    EXPECT_NE(adapter_log_of([]() -> TAVO_STATUS { throw 42; }, true)
                  .find("here.cc::where - unknown exception"),
              std::string::npos);
    EXPECT_EQ(adapter_log_of([]() -> TAVO_STATUS { throw std::bad_alloc(); }, true)
                  .find("here.cc::where"),
              std::string::npos)
        << "out of memory is not logged";
    // With the log off, nothing is written, even for an exception that carries text.
    EXPECT_EQ(adapter_log_of([]() -> TAVO_STATUS { throw std::runtime_error("boom"); }, false),
              "");
}

}  // namespace
