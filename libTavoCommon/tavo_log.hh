// The adapter log: debugging lines on standard error, each wrapped in a terminal colour and
// written whole under one process-wide lock (a leaf lock: nothing else is taken while it is
// held). Writers to standard error outside this log are not held back.
//
// Two ways to log:
//  - function form, for code without a logger: TAVO_LOG(msg) builds and writes the line only
//    while the process-wide switch is on (one atomic load otherwise);
//  - class form, for classes owning a TavoLogger reachable as `m4gic_logger_n4me`:
//    TAVO_LOG_CLASS(msg) always builds the line; the logger's own switch decides the write.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "std_utils.hh"

namespace Tavo::Adapter::TavoLog {

// Width of the heading rules.
inline constexpr int line_width = 120;

// The process-wide switch; off at start. Announces the change on the log itself.
void set_enabled(const bool& enabled);
bool get_enabled();

// Write `msg` in colour `col`. These do not test the switch: callers do.
void log(const std::string& msg, Utils::Color col = Utils::Color::WHITE);
void logH1(const std::string& msg, Utils::Color col = Utils::Color::WHITE);
void logH2(const std::string& msg, Utils::Color col = Utils::Color::WHITE);
void logH3(const std::string& msg, Utils::Color col = Utils::Color::WHITE);

// Rule, message, rule, with no line break at the end.
std::string decorate_three_lines(const std::string& msg, char decoration);
// The message (cut to 110 bytes plus "..." when 110 bytes or longer) between two rules.
std::string decorate_centered(const std::string& msg, char decoration);

// The write itself: colour, text, reset, line break; flushed; one writer at a time.
void _log(const std::string& msg, Utils::Color col);

// Per-object logger of classes that log in class form. Its switch is copied from the owner
// class's `log_enabled` at construction. Every logger gets the next instance number of the
// process ("1", "2", ...), also a copy or an assigned-to logger.
class TavoLogger {
public:
    TavoLogger(const std::string& classname, const bool& enabled);
    TavoLogger(const TavoLogger& other);
    TavoLogger& operator=(const TavoLogger& other);
    ~TavoLogger() = default;

    // Writes "[PID TID] - CLASS[INSTANCE] - msg" when this logger is on.
    void log(const std::string& msg, Utils::Color col = Utils::Color::WHITE) const;
    // Writes `msg` as it is when this logger is on.
    void logRaw(const std::string& msg, Utils::Color col = Utils::Color::WHITE) const;

    void set_enabled(const bool& enabled);
    bool get_enabled() const;
    std::string get_classname() const;
    void set_instancename(const std::string& name);
    std::string get_instancename() const;

private:
    static std::string next_instance_name();

    bool _is_enabled;
    std::string _classname;
    std::string _instancename;
    // Last instance number handed out. Atomic so that loggers may be built on any thread.
    static std::atomic<int> _auto_instance_nr;
};

// "[PID TID]", the common head of every line.
std::string line_head();
// "[PID TID] - FILE::FUNCTION - MSG"
std::string function_line(std::string_view file, std::string_view function, std::string_view msg);
// "[PID TID] - CLASS[INSTANCE]::FUNCTION - MSG"
std::string class_line(const TavoLogger& logger, std::string_view function, std::string_view msg);

// Last component of a path, for __FILE__.
constexpr std::string_view file_name_of(std::string_view path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace Tavo::Adapter::TavoLog

// Function-form line, built only while the process-wide switch is on.
#define TAVO_LOG(msg)                                                                      \
    do {                                                                                   \
        if (::Tavo::Adapter::TavoLog::get_enabled()) {                                    \
            ::Tavo::Adapter::TavoLog::log(::Tavo::Adapter::TavoLog::function_line(         \
                ::Tavo::Adapter::TavoLog::file_name_of(__FILE__), __func__, (msg)));       \
        }                                                                                  \
    } while (0)

// Class-form line through the member `m4gic_logger_n4me`; always built, written when that
// logger is on.
#define TAVO_LOG_CLASS(msg)                                                                \
    m4gic_logger_n4me.logRaw(                                                              \
        ::Tavo::Adapter::TavoLog::class_line(m4gic_logger_n4me, __func__, (msg)))
