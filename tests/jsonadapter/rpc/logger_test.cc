// The server logger: filtering, line layout, brackets, wrapping, targets and the log file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/logger.hh"

namespace {

using rpc_test::file_text;

// Every line of this process goes to kLogPath, so tests read back what they wrote.
const std::string kLogPath = rpc_test::log_to_temporary_file("logger-test");

// What `write` adds to the log, with every time stamp replaced by "<time>".
template <class Write>
std::string logged(Write&& write) {
    // Only the bytes after the current size are returned, so the file must only grow while `write`
    // runs.
    const std::size_t before = file_text(kLogPath).size();
    write();
    const std::string added = file_text(kLogPath).substr(before);
    // Matches the layout Logger::gmtime produces, e.g. 2000-02-29.00:00:00. It is static so the
    // pattern is compiled once.
    static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2})");
    return std::regex_replace(added, kTime, "<time>");
}

// The prefix of an output line of this thread at `mark`.
std::string line(const std::string& mark, const std::string& rest) {
    // A line is time, thread tag, mark, " :", then the text: line("»Info", "T:kept") gives "<time>
    // ¶xyz »Info :T:kept\n", with this thread's tag in place of " ¶xyz ".
    return "<time>" + Logger::thread_id() + mark + " :" + rest + "\n";
}

class LoggerTest : public ::testing::Test {
protected:
    // All tests share the logger's static state in one process, so each test puts back the file
    // target, the DebugInternal default level and 1000-byte lines for the next one.
    void TearDown() override {
        Logger::setDefaultTarget(Logger::File);
        Logger::setDefaultLevel(Logger::DebugInternal);
        Logger::setMaxLineLength(1000);
    }
};

TEST_F(LoggerTest, LogFileStartsWithTheStartLineAndIsOwnerOnly) {
    // Logger::start wrote this line during static initialisation; "°" is the Debug mark.
    EXPECT_EQ(file_text(kLogPath).find("° :#:Logger has been started.") != std::string::npos, true);
    struct stat st {};
    ASSERT_EQ(::stat(kLogPath.c_str(), &st), 0);
    // Only the owner may read and write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct LayoutCase {
    std::string message;
    std::string expected;  // after the line prefix of each line, lines joined by "\n"
    const char* why;
};

std::string a(std::size_t n) {
    return std::string(n, 'a');
}

// The limit counts the prefix "T:" but not the brackets or arrows. With a(999), 2 + 999 = 1001
// bytes, so 998 a's fit and one moves on. A character that would cross byte 1000 moves whole to
// the next piece: with a(996) + "€", 2 + 996 + 3 = 1001. Continuation pieces carry no prefix and
// take 1000 bytes of text each. The middle piece in a(1998) shows this.
TEST_F(LoggerTest, LinesAreBracketedAndWrappedWithoutCuttingCharacters) {
    // The logger "T" has the prefix "T:", which counts towards the 1000 bytes of a line.
    const LayoutCase cases[] = {
        {a(998), "T:" + a(998), "1000 bytes with the prefix fit one line"},
        {a(999), "⎡ T:" + a(998) + "↩\n⎣ ↪a", "1001 bytes make two pieces"},
        {a(997) + "é" + "b", "⎡ T:" + a(997) + "↩\n⎣ ↪éb", "cut inside a 2-byte character"},
        {a(996) + "€x", "⎡ T:" + a(996) + "↩\n⎣ ↪€x", "cut after the second byte of 3"},
        {a(997) + "€x", "⎡ T:" + a(997) + "↩\n⎣ ↪€x", "cut after the first byte of 3"},
        {a(995) + "😀z", "⎡ T:" + a(995) + "↩\n⎣ ↪😀z", "cut inside a 4-byte character"},
        {a(1998) + "b", "⎡ T:" + a(998) + "↩\n⎢ ↪" + a(1000) + "↩\n⎣ ↪b", "three pieces"},
        {"first\nsecond", "⎡ T:first\n⎣ second", "two lines"},
        {"a\nb\nc", "⎡ T:a\n⎢ b\n⎣ c", "three lines: the middle one gets the middle bracket"},
        {"a\n\nc", "⎡ T:a\n⎢ \n⎣ c", "an empty line is a line"},
    };
    Logger log("T");
    for (const LayoutCase& c : cases) {
        std::string expected;
        std::istringstream lines(c.expected);
        // Each output line gets its own time, thread tag and mark, so the expected text is built
        // line by line.
        for (std::string l; std::getline(lines, l);) expected += line("»Info", l);
        EXPECT_EQ(logged([&] { log.info(c.message); }), expected) << c.why;
    }
}

TEST_F(LoggerTest, TrailingLineFeedIsKeptBesideTheWritersOwn) {
    Logger log("T");
    // A final line feed is kept and does not start an empty last line, so the output ends in two
    // line feeds.
    EXPECT_EQ(logged([&] { log.notice(std::string("hello\n")); }), line("»Notice", "T:hello\n"));
}

TEST_F(LoggerTest, FormattedTextKeepsItsFirst999BytesEvenInsideACharacter) {
    Logger log("T");
    // 998 + 2 bytes are formatted; the last byte of "é" is cut, the prefix makes 1001 bytes.
    const std::string text = a(998) + "é";
    // Unlike a plain message, the formatted buffer is cut inside "é", so the second piece holds
    // the lone byte 0xC3.
    EXPECT_EQ(logged([&] { log.warning("%s", text.c_str()); }),
              line("»Warning", "⎡ T:" + a(998) + "↩") + line("»Warning", "⎣ ↪\xC3"));
}

TEST_F(LoggerTest, EachSeverityHasItsMark) {
    const std::pair<Logger::Severity, const char*> marks[] = {
        {Logger::Emergency, "»»EMERGENCY"},
        {Logger::Alert, "»»ALERT"},
        {Logger::Crit, "»»CRITICAL"},
        {Logger::Error, "»ERROR"},
        {Logger::Warn, "»Warning"},
        {Logger::Notice, "»Notice"},
        {Logger::Info, "»Info"},
        {Logger::Debug, "°"},
        {Logger::DebugInternal, "·"},
    };
    Logger log("T");
    // A structured binding walks the table: each severity is logged once and must give its own
    // mark.
    for (const auto& [severity, mark] : marks)
        EXPECT_EQ(logged([&] { log.log(severity, std::string("x")); }), line(mark, "T:x")) << mark;
}

TEST_F(LoggerTest, FilterDropsLinesAboveTheLoggersOrTheDefaultLevel) {
    Logger info_logger("T", Logger::Info);
    // Debug is above the logger's own level Info, so nothing is written.
    EXPECT_EQ(logged([&] { info_logger.debug("dropped"); }), "");
    EXPECT_EQ(logged([&] { info_logger.info("kept"); }), line("»Info", "T:kept"));

    Logger::setDefaultLevel(Logger::Warn);
    Logger inherited("T");
    // A logger made without a level takes the default level at construction.
    EXPECT_EQ(inherited.getLevel(), Logger::Warn);
    Logger verbose("T", Logger::DebugInternal);
    // A line must pass both the logger's level and the default level; Warn drops Info here
    // although the logger allows everything.
    EXPECT_EQ(logged([&] { verbose.info("dropped by the default level"); }), "");
    EXPECT_FALSE(verbose.enabled(Logger::Info));
    EXPECT_EQ(logged([&] { verbose.error("kept"); }), line("»ERROR", "T:kept"));
}

TEST_F(LoggerTest, TargetNoneWritesNothingAndStreamsBuildNothing) {
    Logger log("T");
    // The target is switched after the logger was made, and the check is made at logging time.
    Logger::setDefaultTarget(Logger::None);
    EXPECT_FALSE(log.enabled(Logger::Emergency));
    Logger::Stream stream = log << Logger::Emergency;
    stream << "text";
    // With the target None, the stream does not even collect its text.
    EXPECT_TRUE(stream.s.empty());
    EXPECT_EQ(logged([&] {
                  log.emergency("nothing");
                  log << Logger::Error << "nothing " << 1;
              }),
              "");
}

TEST_F(LoggerTest, StreamsFormatValuesAndEmitOnceWhenMoved) {
    Logger log("T");
    // The stream is returned by value and then moved again; the test expects one "moved" line,
    // written by the last owner only.
    const auto make_stream = [&log] {
        Logger::Stream stream = log << Logger::Info;
        stream << "moved";
        return stream;
    };
    EXPECT_EQ(logged([&] {
                  // Each value type is formatted on its own: true comes out as "true" and 2.5 as
                  // "2.5".
                  log << Logger::Info << "n=" << 5 << " u=" << 7u << " l=" << -3L << " b=" << true << " d=" << 2.5
                      << " s=" << std::string("x");
                  Logger::Stream held = make_stream();
                  Logger::Stream moved(std::move(held));
              }),
              line("»Info", "T:n=5 u=7 l=-3 b=true d=2.5 s=x") + line("»Info", "T:moved"));
}

TEST_F(LoggerTest, ChildPrefixesAndLevels) {
    Logger parent("JAI", Logger::Notice);
    Logger child(parent, "poll");
    EXPECT_EQ(child.getPrefix(), "JAI:poll::");
    EXPECT_EQ(child.getLevel(), Logger::Notice);
    // Levels out of range are clamped: 42 becomes DebugInternal, and -7 becomes Emergency.
    Logger clamped("T", static_cast<Logger::Severity>(42));
    EXPECT_EQ(clamped.getLevel(), Logger::DebugInternal);
    clamped.setLevel(static_cast<Logger::Severity>(-7));
    EXPECT_EQ(clamped.getLevel(), Logger::Emergency);
}

TEST_F(LoggerTest, ConsoleTargetWritesToStandardError) {
    Logger log("T");
    Logger::setDefaultTarget(Logger::Console);
    ::testing::internal::CaptureStderr();
    log.info("to stderr");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // TearDown puts the file target back afterwards.
    EXPECT_NE(err.find("»Info :T:to stderr\n"), std::string::npos) << err;
}

TEST(LoggerHelpers, ThreadTags) {
    // The number is written as three base-37 digits, lowest first, and wraps modulo 37³. 38 = 1 +
    // 1·37 gives "110", 37³ + 1 gives the same tag as 1, and 36 is the digit Z.
    EXPECT_EQ(Logger::thread_id(0), " ¶000 ");
    EXPECT_EQ(Logger::thread_id(38), " ¶110 ");
    EXPECT_EQ(Logger::thread_id(36), " ¶Z00 ");
    EXPECT_EQ(Logger::thread_id(37 * 37 * 37 + 1), " ¶100 ");
    EXPECT_EQ(Logger::thread_id().size(), 7u);
    // The same thread always gets the same tag.
    EXPECT_EQ(Logger::thread_id(), Logger::thread_id());
}

TEST(LoggerHelpers, TimeStampsAreUtc) {
    EXPECT_EQ(Logger::gmtime(0), "1970-01-01.00:00:00");
    EXPECT_EQ(Logger::gmtime(951782400), "2000-02-29.00:00:00");
}

TEST(LoggerHelpers, SystemLogPriorities) {
    EXPECT_EQ(Logger::syslog_priority(Logger::Emergency), LOG_EMERG);
    EXPECT_EQ(Logger::syslog_priority(Logger::Warn), LOG_WARNING);
    EXPECT_EQ(Logger::syslog_priority(Logger::Debug), LOG_DEBUG);
    // The system log knows no priority 8.
    EXPECT_EQ(Logger::syslog_priority(Logger::DebugInternal), LOG_DEBUG);
}

TEST(LoggerHelpers, MaxLineLengthIsCapped) {
    // 1 << 20 is capped to 65536. The length is set back at once because this test has no fixture
    // TearDown.
    Logger::setMaxLineLength(1 << 20);
    EXPECT_EQ(Logger::getMaxLineLength(), 65536u);
    Logger::setMaxLineLength(1000);
}

// A whole process: the probe starts the logger as the server does and exits normally.
int run_probe(const std::string& target, const std::string& file, const std::string& program) {
    // TAVO_LOGGER_PROBE is a macro holding the path of the probe program, which starts a logger
    // and writes one line.
    const std::string probe = std::string(TAVO_LOGGER_PROBE);
    const pid_t pid = ::fork();
    // In the child, _exit skips static destructors, so the RemoveAtExit of this program does not
    // delete the shared log file. 127 tells a failed exec apart from the probe's own codes.
    if (pid == 0) {
        ::execl(probe.c_str(), probe.c_str(), target.c_str(), file.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, e.g. when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoggerProcess, FileEndsWithShutdownLineAndIsCreatedOwnerOnly) {
    const std::string path = kLogPath + ".probe";
    ::umask(022);
    ASSERT_EQ(run_probe("file", path, "probe-program"), 0);
    const std::string text = file_text(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is removed before the expectations, so it is gone even when one of them fails.
    std::filesystem::remove(path);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(text.find("° :#:Logger has been started.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("»Info :probe:one line\n"), std::string::npos) << text;
    // "---<shutdown>---\n" is 17 bytes and must be the last thing in the file after a normal exit.
    ASSERT_GE(text.size(), 17u);
    EXPECT_EQ(text.substr(text.size() - 17), "---<shutdown>---\n");
}

TEST(LoggerProcess, NoneAndStderrCreateNoFile) {
    const std::string path = kLogPath + ".none";
    ASSERT_EQ(run_probe("none", path, "probe-program"), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(run_probe("stderr", path, "probe-program"), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LoggerProcess, UnopenableFileIsReportedAndStartGoesOn) {
    ::testing::internal::CaptureStderr();
    // The probe still exits with 0 after failing to open its file.
    EXPECT_EQ(run_probe("file", "/nonexistent-dir/x.log", "probe-program"), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open log file! : No such file or directory"), std::string::npos) << err;
}

}  // namespace
