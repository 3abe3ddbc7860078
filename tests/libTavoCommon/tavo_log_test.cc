/*
 * Tests the TavoLog adapter by capturing stderr and comparing it with expected lines built from
 * head() and white_line(). Plain log calls always write, whatever the switch says. TAVO_LOG writes
 * only while the process-wide switch is on, and logger objects and the class-form macro obey their
 * own switch. The fixture requires the switch to be off when a test starts and turns it off again
 * at the end.
 */
#include "tavo_log.hh"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

namespace TavoLog = Tavo::Adapter::TavoLog;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string kWhite = "\033[37m";
const std::string kReset = "\033[0m";

// The bracketed process and thread id that starts each decorated line; it is only equal to a
// logged line's prefix when called on the same thread as the log call.
std::string head()
{
    std::ostringstream s;
    s << "[" << ::getpid() << " " << std::this_thread::get_id() << "]";
    return s.str();
}

// Every white line has this shape: the color code, the text, a reset and a newline.
std::string white_line(const std::string& text)
{
    return kWhite + text + kReset + "\n";
}

// Switch state is process-wide; every test starts and ends with it off.
class TavoLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(TavoLog::get_enabled()); }
    void TearDown() override
    {
        // Turning the switch off announces it while it is still on, so the announcement is
        // captured and discarded here instead of leaking into the test output.
        CaptureStderr();
        TavoLog::set_enabled(false);
        GetCapturedStderr();
    }
};

// A class that logs in class form, as the group layer does.
class Widget {
public:
    static bool log_enabled;
    explicit Widget(const std::string& note) { TAVO_LOG_CLASS(note); }
    void poke() const { TAVO_LOG_CLASS("poked"); }

    // The logger copies the static switch when a Widget is built, so changing log_enabled only
    // affects Widgets made afterwards.
    TavoLog::TavoLogger logger{"Widget", log_enabled};
    // This is a reference, not a copy, so it takes no new instance number.
    TavoLog::TavoLogger& m4gic_logger_n4me = logger;
};
bool Widget::log_enabled = false;

}  // namespace

TEST_F(TavoLogTest, LogWritesWhateverTheSwitch)
{
    CaptureStderr();
    TavoLog::log("plain line", Tavo::Utils::Color::WHITE);
    TavoLog::log("red", Tavo::Utils::Color::RED);
    // The red code is the same as white's with 31 in place of 37.
    EXPECT_EQ(GetCapturedStderr(), white_line("plain line") + "\033[31mred" + kReset + "\n");
}

TEST_F(TavoLogTest, SwitchAnnouncesEachChangeOnce)
{
    // set_enabled names its source file and function, not a class.
    const std::string prefix = head() + " - tavo_log.cc::set_enabled - ";

    CaptureStderr();
    TavoLog::set_enabled(false);  // already off: silent
    TavoLog::set_enabled(true);
    TavoLog::set_enabled(true);   // already on: silent
    EXPECT_TRUE(TavoLog::get_enabled());
    // Disabling is announced before the switch goes off; enabling is announced after it comes on,
    // so both changes are written.
    TavoLog::set_enabled(false);  // announced while still on
    EXPECT_FALSE(TavoLog::get_enabled());
    EXPECT_EQ(GetCapturedStderr(), white_line(prefix + "TavoLog enabled...") +
                                       white_line(prefix + "TavoLog disabled..."));
}

TEST_F(TavoLogTest, FunctionFormOnlyWhileSwitchedOn)
{
    int built = 0;
    const auto message = [&] {
        ++built;
        return std::string("hello");
    };

    CaptureStderr();
    TAVO_LOG(message());
    EXPECT_EQ(GetCapturedStderr(), "");
    // The counter shows that TAVO_LOG does not evaluate its argument while the switch is off.
    EXPECT_EQ(built, 0) << "the line must not be built while the log is off";

    TavoLog::set_enabled(true);
    CaptureStderr();
    TAVO_LOG(message());
    // The function name is TestBody because gtest runs the test's body in that method.
    EXPECT_EQ(GetCapturedStderr(),
              white_line(head() + " - tavo_log_test.cc::TestBody - hello"));
}

TEST_F(TavoLogTest, Decorations)
{
    // There are 58 fill characters per side for three bytes and 59 for two, which gives lines of
    // 121 and 122 bytes.
    EXPECT_EQ(TavoLog::decorate_centered("abc", '='),
              std::string(58, '=') + " abc " + std::string(58, '='));
    EXPECT_EQ(TavoLog::decorate_centered("ab", '-'),
              std::string(59, '-') + " ab " + std::string(59, '-'));

    const std::string long_msg(200, 'x');
    // Text longer than 110 bytes is cut to 110 and gets three fill characters on each side.
    EXPECT_EQ(TavoLog::decorate_centered(long_msg, '='),
              "=== " + std::string(110, 'x') + "... ===");
    // Exactly 110 bytes also gets the ellipsis although nothing is cut.
    EXPECT_EQ(TavoLog::decorate_centered(std::string(110, 'y'), '='),
              "=== " + std::string(110, 'y') + "... ===");

    const std::string rule(120, '=');
    EXPECT_EQ(TavoLog::decorate_three_lines("title", '='), rule + "\ntitle\n" + rule);

    CaptureStderr();
    TavoLog::logH1("t", Tavo::Utils::Color::WHITE);
    TavoLog::logH2("t", Tavo::Utils::Color::WHITE);
    TavoLog::logH3("t", Tavo::Utils::Color::WHITE);
    // H1 uses the three-line form, H2 is the centered form after a blank line, and H3 is the
    // centered form filled with dashes.
    EXPECT_EQ(GetCapturedStderr(),
              white_line(TavoLog::decorate_three_lines("t", '=')) +
                  white_line("\n" + TavoLog::decorate_centered("t", '=')) +
                  white_line(TavoLog::decorate_centered("t", '-')));
}

TEST_F(TavoLogTest, LoggerInstanceNumbers)
{
    TavoLog::TavoLogger first("A", false);
    const int n = std::stoi(first.get_instancename());
    EXPECT_GE(n, 1);

    TavoLog::TavoLogger copy(first);
    EXPECT_EQ(copy.get_instancename(), std::to_string(n + 1));
    EXPECT_EQ(copy.get_classname(), "A");

    TavoLog::TavoLogger other("B", true);
    other = first;
    // Constructing other took n+2 and the assignment took n+3, but the class name and switch come
    // from first.
    EXPECT_EQ(other.get_instancename(), std::to_string(n + 3));
    EXPECT_EQ(other.get_classname(), "A");
    EXPECT_FALSE(other.get_enabled());
}

TEST_F(TavoLogTest, LoggerSwitchIsItsOwn)
{
    bool class_switch = false;
    TavoLog::TavoLogger quiet("Quiet", class_switch);
    class_switch = true;  // copied at construction: no effect on `quiet`
    TavoLog::set_enabled(true);

    CaptureStderr();
    // The global switch being on does not override this logger's own off switch.
    quiet.log("dropped");
    EXPECT_EQ(GetCapturedStderr(), "");
    TavoLog::set_enabled(false);

    TavoLog::TavoLogger loud("Loud", false);
    loud.set_enabled(true);
    CaptureStderr();
    loud.log("kept");
    // logRaw writes the text without the head or the class name.
    loud.logRaw("raw");
    EXPECT_EQ(GetCapturedStderr(),
              white_line(head() + " - Loud[" + loud.get_instancename() + "] - kept") +
                  white_line("raw"));
}

TEST_F(TavoLogTest, ClassFormLine)
{
    Widget silent("built");  // log_enabled is false: nothing written
    CaptureStderr();
    silent.poke();
    EXPECT_EQ(GetCapturedStderr(), "");

    Widget::log_enabled = true;
    CaptureStderr();
    Widget loud("built");
    loud.poke();
    // The switch is reset before the checks, so a failed check cannot leave it on for later tests.
    Widget::log_enabled = false;
    const std::string id = "Widget[" + loud.logger.get_instancename() + "]";
    EXPECT_EQ(GetCapturedStderr(), white_line(head() + " - " + id + "::Widget - built") +
                                       white_line(head() + " - " + id + "::poke - poked"));
}

TEST_F(TavoLogTest, ConcurrentLinesDoNotInterleave)
{
    // Four threads write 200 lines each; every line must come out whole, which makes 800 lines in
    // total.
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text(80, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                TavoLog::log(text, Tavo::Utils::Color::WHITE);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::istringstream out(GetCapturedStderr());
    int lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        // The letter right after the color code identifies the thread; a short line yields '?', so
        // the check below fails.
        const char c = line.size() > kWhite.size() ? line[kWhite.size()] : '?';
        ASSERT_EQ(line, kWhite + std::string(80, c) + kReset) << "line " << lines;
        ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << "line " << lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}
