// The server's logger: named loggers that filter by severity and hand their lines to one
// process-wide writer.
//
// The writer puts a UTC time stamp, the thread tag and a level mark in front of every output line,
// brackets the lines of a multi-line message, wraps lines longer than getMaxLineLength() bytes
// without cutting a UTF-8 character, and writes to standard error, the log file and the system
// log as the process-wide target selects. Start-up sets the target and calls start() before it
// constructs any logger; the first logger constructed otherwise starts the writer with every
// target selected.
//
// Cost of a line that is not written: a line whose severity the filter drops, or any line while
// the target is None, costs a few comparisons; the formatted variants do not format it and a
// Stream does not build its text. Callers that build expensive text themselves (JSON) ask
// enabled() first.
//
// Thread-safety: a Logger object is not locked; share one only as a function-local static or
// keep it in one object or call. The writer serialises whole messages, so the lines of one
// message are never interleaved with another's. The process-wide setters are meant for start-up,
// before other threads exist.

#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

class Logger {
public:
    enum Severity : int {
        Inherited = -1,  // constructor argument only: take the default (or the parent's) level
        Emergency = 0,
        Alert = 1,
        Crit = 2,
        Error = 3,
        Warn = 4,
        Notice = 5,
        Info = 6,
        Debug = 7,
        DebugInternal = 8,
    };

    // A bit set; any combination may be selected.
    enum Target : unsigned { None = 0, Console = 1, Syslog = 2, File = 4 };

    class Stream;

    // The prefix becomes `name` + ":". Inherited takes the process default level; any level is
    // clamped into Emergency..DebugInternal. Starts the writer if nobody has (see start()).
    explicit Logger(const std::string& name, Severity level = Inherited);
    // A child: its prefix is the parent's prefix, `name` and "::"; Inherited takes the parent's
    // level.
    Logger(const Logger& parent, const std::string& name, Severity level = Inherited);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    Severity getLevel() const { return loglevel; }
    void setLevel(Severity level);
    const std::string& getPrefix() const { return prefix; }

    // True when a line of severity `s` from this logger would reach a target.
    bool enabled(Severity s) const;

    // The text variants write `text` as it is; the formatted variants format with vsnprintf into
    // getMaxLineLength() bytes including the terminating NUL, so longer output is cut (even
    // inside a UTF-8 character).
    void log(Severity s, const std::string& text);
    void log(Severity s, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void emergency(const std::string& text) { log(Emergency, text); }
    void emergency(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void alert(const std::string& text) { log(Alert, text); }
    void alert(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void critical(const std::string& text) { log(Crit, text); }
    void critical(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const std::string& text) { log(Error, text); }
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const std::string& text) { log(Warn, text); }
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void notice(const std::string& text) { log(Notice, text); }
    void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const std::string& text) { log(Info, text); }
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void debug(const std::string& text) { log(Debug, text); }
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void debugInternal(const std::string& text) { log(DebugInternal, text); }
    void debugInternal(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Process-wide settings. At program load the target has every bit set, the default level is
    // DebugInternal and the maximal line length is 1000 bytes.
    static void setDefaultTarget(Target t);
    static Target getDefaultTarget();
    static void setDefaultLevel(Severity s);  // clamped
    static Severity getDefaultLevel();
    static void setMaxLineLength(unsigned length);  // at most 65536
    static unsigned getMaxLineLength();

    // Starts the writer once per process; later calls change nothing. Opens the system log
    // under `program_name` (daemon facility) whatever the target, and with the File target the
    // log file `filename` for appending, created with mode 0600 ("/tmp/log-" + program_name +
    // ".log" when empty). A file that cannot be opened is reported on standard error and its
    // lines are dropped. The first line of every log is "Logger has been started.".
    static void start(const std::string& program_name, const std::string& filename);

    // The calling thread's tag: thread_id(n) of the hash of its std::thread::id.
    static std::string thread_id();
    // A blank, "¶", three characters of "0123456789_ABC...XYZ" for n mod 37, (n / 37) mod 37
    // and (n / 37 / 37) mod 37, and a blank: 7 bytes.
    static std::string thread_id(std::uint64_t n);
    // "YYYY-MM-DD.hh:mm:ss" of `t` in UTC.
    static std::string gmtime(std::time_t t);
    // The system-log priority of a severity: its own number, and LOG_DEBUG for DebugInternal,
    // which the system log does not know.
    static int syslog_priority(Severity s);

private:
    Logger(std::string full_prefix, Severity level, Severity inherited);
    void vlog(Severity s, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    std::string prefix;
    Severity loglevel;
};

// One log line under construction. Appending with << collects text only when the line will be
// written; the line is emitted once, when the stream that holds it last ends. Moving a stream
// (returning it from a function) hands that duty on.
class Logger::Stream {
public:
    Stream(Logger* logger, Severity severity);
    Stream(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream& operator=(Stream&&) = delete;
    ~Stream();  // never throws; a line that cannot be written is dropped

    // True when appended text will be written (the line passed the filter).
    bool active() const { return L != nullptr; }

    mutable std::string s;  // the text so far
    Logger* L;              // null: emits nothing
    Severity sev;
};

// A stream at `s` on `logger`: `log << Logger::Debug << "x=" << x;`.
Logger::Stream operator<<(Logger& logger, Logger::Severity s);

const Logger::Stream& operator<<(const Logger::Stream& stream, const char* text);
const Logger::Stream& operator<<(const Logger::Stream& stream, const std::string& text);
const Logger::Stream& operator<<(const Logger::Stream& stream, bool b);
const Logger::Stream& operator<<(const Logger::Stream& stream, int i);
const Logger::Stream& operator<<(const Logger::Stream& stream, long l);
const Logger::Stream& operator<<(const Logger::Stream& stream, unsigned u);
const Logger::Stream& operator<<(const Logger::Stream& stream, unsigned long u);
const Logger::Stream& operator<<(const Logger::Stream& stream, double d);
const Logger::Stream& operator<<(const Logger::Stream& stream, const void* p);
const Logger::Stream& operator<<(const Logger::Stream& stream, std::thread::id id);
