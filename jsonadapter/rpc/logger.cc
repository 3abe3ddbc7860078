#include "logger.hh"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kLevelname[] = {"»»EMERGENCY", "»»ALERT", "»»CRITICAL", "»ERROR", "»Warning",
                                      "»Notice",     "»Info",   "°",          "·"};
constexpr std::string_view kMultilineBracketFirst = "⎡ ";
constexpr std::string_view kMultilineBracketMid = "⎢ ";
constexpr std::string_view kMultilineBracketLast = "⎣ ";
constexpr std::string_view kMultilineWrap = "↩";
constexpr std::string_view kMultilineWrapContinue = "↪";
constexpr std::string_view kThreadAlphabet = "0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kMaxLineLengthLimit = 65536;
// Formatted messages up to this length are formatted on the stack.
constexpr unsigned kStackFormatBuffer = 1000;

// The writer's process-wide state. The settings are atomics with constant initialisation, so
// loggers used during static initialisation of other units see them set. The rest is created on
// first use and never destroyed: detached connection threads may still log while the process
// exits.
struct LoggerS {
    static std::atomic<unsigned> target;
    static std::atomic<int> loglevel;
    static std::atomic<unsigned> max_line_length;
    static std::atomic<bool> initialized;

    struct Files {
        std::recursive_mutex mut;  // serialises writing, start and the closing of the file
        std::string ident;         // the system log keeps a pointer to its text
        std::string filename;
        int logfile = -1;  // guarded by mut
    };

    static Files& files() {
        static Files* const state = new Files;
        return *state;
    }

    static void start(const std::string& program_name, const std::string& filename);
    // Writes the text `prefix` + `text`; the two are kept apart so that a long text is not copied
    // to put the logger's prefix in front of it.
    static void log(int severity, std::string_view prefix, std::string_view text);
};

std::atomic<unsigned> LoggerS::target{Logger::Console | Logger::Syslog | Logger::File};
std::atomic<int> LoggerS::loglevel{Logger::DebugInternal};
std::atomic<unsigned> LoggerS::max_line_length{1000};
std::atomic<bool> LoggerS::initialized{false};

// Closes the log file when the process ends, after writing the shutdown line.
struct LogfileCloser {
    constexpr LogfileCloser() = default;
    ~LogfileCloser() {
        if (!LoggerS::initialized.load()) return;
        LoggerS::Files& files = LoggerS::files();
        std::lock_guard<std::recursive_mutex> lock(files.mut);
        if (files.logfile >= 0) {
            static constexpr char kShutdown[] = "---<shutdown>---\n";
            [[maybe_unused]] ssize_t ignored = ::write(files.logfile, kShutdown, sizeof kShutdown - 1);
            ::close(files.logfile);
            files.logfile = -1;
        }
    }
};
LogfileCloser logfile_closer;

int clamp_severity(int s) {
    return std::clamp(s, static_cast<int>(Logger::Emergency), static_cast<int>(Logger::DebugInternal));
}

// Writes everything, retrying after interruptions and short writes; other failures are ignored.
void write_all(int fd, std::vector<iovec>& iov) {
    std::size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, &iov[first], count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        while (first < iov.size() && static_cast<std::size_t>(n) >= iov[first].iov_len) {
            n -= static_cast<ssize_t>(iov[first].iov_len);
            ++first;
        }
        if (first < iov.size()) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
            iov[first].iov_len -= static_cast<std::size_t>(n);
        }
    }
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The text of a message: the logger's prefix followed by the logged text, in two parts.
class MessageText {
public:
    MessageText(std::string_view prefix, std::string_view text) : prefix_(prefix), text_(text) {}

    std::size_t size() const { return prefix_.size() + text_.size(); }
    unsigned char at(std::size_t i) const {
        return static_cast<unsigned char>(i < prefix_.size() ? prefix_[i] : text_[i - prefix_.size()]);
    }
    // The position of the next line feed from `from` on, or size().
    std::size_t line_end(std::size_t from) const {
        if (from < prefix_.size()) {
            const std::size_t found = prefix_.find('\n', from);
            if (found != std::string_view::npos) return found;
            from = prefix_.size();
        }
        const std::size_t found = text_.find('\n', from - prefix_.size());
        return found == std::string_view::npos ? size() : found + prefix_.size();
    }
    // Adds the bytes [from, to) to `iov`.
    void add(std::vector<iovec>& iov, std::size_t from, std::size_t to) const {
        if (from < prefix_.size()) {
            const std::size_t end = std::min(to, prefix_.size());
            iov.push_back(view(prefix_.substr(from, end - from)));
            from = end;
        }
        if (from < to) iov.push_back(view(text_.substr(from - prefix_.size(), to - from)));
    }
    std::string joined() const { return std::string(prefix_) + std::string(text_); }

    static iovec view(std::string_view bytes) { return iovec{const_cast<char*>(bytes.data()), bytes.size()}; }

private:
    std::string_view prefix_;
    std::string_view text_;
};

// Calls emit(from, to, wrapped_before, wrapped_after) for every output line of `text`: the text
// is split at line feeds (a final line feed adds no empty line), and a line longer than `max`
// bytes is cut into pieces that end before the first byte of a UTF-8 character, unless that would
// take the cut back 8 bytes or empty the piece.
template <class Emit>
void for_each_line(const MessageText& text, std::size_t max, Emit&& emit) {
    max = std::max<std::size_t>(max, 1);  // a piece must make progress
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.line_end(begin);
        if (end - begin <= max) {
            emit(begin, end, false, false);
        } else {
            std::size_t from = begin;
            while (from < end) {
                std::size_t cut = from + std::min(max, end - from);
                const std::size_t first_cut = cut;
                int steps = 0;
                while (cut < end && steps < 8 && cut > from && is_continuation(text.at(cut))) {
                    --cut;
                    ++steps;
                }
                if (steps == 8 || cut == from) cut = first_cut;
                emit(from, cut, from > begin, cut < end);
                from = cut;
            }
        }
        begin = end + 1;
    }
}

// Writes one message to `fd`: every line behind `line_prefix`, the lines of a multi-line message
// in brackets. The message's bytes are written from where they are, not copied.
void write_message(int fd, std::string_view line_prefix, const MessageText& text, std::size_t max) {
    static constexpr std::string_view kLineFeed = "\n";
    std::size_t lines = 0;
    for_each_line(text, max, [&lines](std::size_t, std::size_t, bool, bool) { ++lines; });

    std::vector<iovec> iov;
    if (lines <= 1) {
        // A single line is written as it was given, a final line feed included.
        iov.reserve(4);
        iov.push_back(MessageText::view(line_prefix));
        text.add(iov, 0, text.size());
        iov.push_back(MessageText::view(kLineFeed));
    } else {
        iov.reserve(lines * 7);
        std::size_t index = 0;
        for_each_line(text, max, [&](std::size_t from, std::size_t to, bool wrapped_before, bool wrapped_after) {
            iov.push_back(MessageText::view(line_prefix));
            iov.push_back(MessageText::view(index == 0           ? kMultilineBracketFirst
                                            : index + 1 == lines ? kMultilineBracketLast
                                                                 : kMultilineBracketMid));
            if (wrapped_before) iov.push_back(MessageText::view(kMultilineWrapContinue));
            text.add(iov, from, to);
            if (wrapped_after) iov.push_back(MessageText::view(kMultilineWrap));
            iov.push_back(MessageText::view(kLineFeed));
            ++index;
        });
    }
    write_all(fd, iov);
}

void LoggerS::start(const std::string& program_name, const std::string& filename) {
    Files& f = files();
    f.ident = program_name;
    ::openlog(f.ident.c_str(), 0, LOG_DAEMON);
    if ((target.load() & Logger::File) != 0) {
        f.filename = filename.empty() ? "/tmp/log-" + program_name + ".log" : filename;
        // Log lines can carry what users sent: only the owner may read them.
        f.logfile = ::open(f.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (f.logfile < 0) std::perror("Could not open log file! ");
    }
    initialized.store(true);
}

void LoggerS::log(int severity, std::string_view prefix, std::string_view text) {
    severity = clamp_severity(severity);
    const unsigned targets = target.load(std::memory_order_relaxed);
    if (targets == Logger::None) return;
    const MessageText message(prefix, text);
    Files& f = files();
    std::lock_guard<std::recursive_mutex> lock(f.mut);

    if ((targets & (Logger::Console | Logger::File)) != 0) {
        std::string line_prefix = Logger::gmtime(std::time(nullptr));
        line_prefix += Logger::thread_id();
        line_prefix += kLevelname[severity];
        line_prefix += " :";
        const std::size_t max = max_line_length.load(std::memory_order_relaxed);
        if ((targets & Logger::Console) != 0) write_message(STDERR_FILENO, line_prefix, message, max);
        if ((targets & Logger::File) != 0 && f.logfile >= 0) write_message(f.logfile, line_prefix, message, max);
    }
    if ((targets & Logger::Syslog) != 0)
        ::syslog(Logger::syslog_priority(static_cast<Logger::Severity>(severity)), "%s", message.joined().c_str());
}

// The writer's own logger, for its start message.
Logger& getLogger() {
    std::lock_guard<std::recursive_mutex> lock(LoggerS::files().mut);
    static Logger* const internal = new Logger("#", Logger::Debug);
    return *internal;
}

Logger::Severity clamp_level(int level) {
    return static_cast<Logger::Severity>(clamp_severity(level));
}

}  // namespace

Logger::Logger(std::string full_prefix, Severity level, Severity inherited)
    : prefix(std::move(full_prefix)), loglevel(clamp_level(level == Inherited ? inherited : level)) {}

Logger::Logger(const std::string& name, Severity level) : Logger(name + ":", level, getDefaultLevel()) {
    start(name, "");
}

Logger::Logger(const Logger& parent, const std::string& name, Severity level)
    : Logger(parent.prefix + name + "::", level, parent.loglevel) {
    start(parent.prefix + name + ":", "");
}

void Logger::setLevel(Severity level) {
    loglevel = clamp_level(level);
}

bool Logger::enabled(Severity s) const {
    return s <= loglevel && s <= LoggerS::loglevel.load(std::memory_order_relaxed) &&
           LoggerS::target.load(std::memory_order_relaxed) != None;
}

void Logger::log(Severity s, const std::string& text) {
    if (!enabled(s)) return;
    LoggerS::log(s, prefix, text);
}

void Logger::vlog(Severity s, const char* format, va_list args) {
    if (!enabled(s)) return;
    const unsigned max = getMaxLineLength();
    char on_stack[kStackFormatBuffer + 1];
    std::unique_ptr<char[]> on_heap;
    char* buffer = on_stack;
    if (max > kStackFormatBuffer) {
        on_heap.reset(new char[max + 1]);
        buffer = on_heap.get();
    }
    buffer[0] = '\0';
    std::vsnprintf(buffer, max, format, args);
    LoggerS::log(s, prefix, buffer);
}

void Logger::log(Severity s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(s, format, args);
    va_end(args);
}

#define TAVO_LOGGER_FORMATTED(function, severity)    \
    void Logger::function(const char* format, ...) { \
        va_list args;                                \
        va_start(args, format);                      \
        vlog(severity, format, args);                \
        va_end(args);                                \
    }

TAVO_LOGGER_FORMATTED(emergency, Emergency)
TAVO_LOGGER_FORMATTED(alert, Alert)
TAVO_LOGGER_FORMATTED(critical, Crit)
TAVO_LOGGER_FORMATTED(error, Error)
TAVO_LOGGER_FORMATTED(warning, Warn)
TAVO_LOGGER_FORMATTED(notice, Notice)
TAVO_LOGGER_FORMATTED(info, Info)
TAVO_LOGGER_FORMATTED(debug, Debug)
TAVO_LOGGER_FORMATTED(debugInternal, DebugInternal)

#undef TAVO_LOGGER_FORMATTED

void Logger::setDefaultTarget(Target t) {
    LoggerS::target.store(t);
}
Logger::Target Logger::getDefaultTarget() {
    return static_cast<Target>(LoggerS::target.load());
}
void Logger::setDefaultLevel(Severity s) {
    LoggerS::loglevel.store(clamp_level(s));
}
Logger::Severity Logger::getDefaultLevel() {
    return static_cast<Severity>(LoggerS::loglevel.load());
}
void Logger::setMaxLineLength(unsigned length) {
    LoggerS::max_line_length.store(std::min(length, kMaxLineLengthLimit));
}
unsigned Logger::getMaxLineLength() {
    return LoggerS::max_line_length.load();
}

void Logger::start(const std::string& program_name, const std::string& filename) {
    if (LoggerS::initialized.load()) return;
    {
        std::lock_guard<std::recursive_mutex> lock(LoggerS::files().mut);
        if (LoggerS::initialized.load()) return;
        LoggerS::start(program_name, filename);
    }
    getLogger().debug("Logger has been started.");
}

std::string Logger::thread_id() {
    thread_local const std::string tag = thread_id(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return tag;
}

std::string Logger::thread_id(std::uint64_t n) {
    const std::uint64_t base = kThreadAlphabet.size();
    std::string tag = " ¶";
    tag += kThreadAlphabet[n % base];
    tag += kThreadAlphabet[(n / base) % base];
    tag += kThreadAlphabet[(n / base / base) % base];
    tag += ' ';
    return tag;
}

std::string Logger::gmtime(std::time_t t) {
    struct tm broken_down {};
    if (::gmtime_r(&t, &broken_down) == nullptr) broken_down = tm{};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d.%02d:%02d:%02d", broken_down.tm_year + 1900,
                  broken_down.tm_mon + 1, broken_down.tm_mday, broken_down.tm_hour, broken_down.tm_min,
                  broken_down.tm_sec);
    return text;
}

int Logger::syslog_priority(Severity s) {
    const int severity = clamp_severity(s);
    return severity == DebugInternal ? LOG_DEBUG : severity;
}

// ---- streams ----

Logger::Stream::Stream(Logger* logger, Severity severity) : L(logger), sev(severity) {}

Logger::Stream::Stream(Stream&& other) noexcept : s(std::move(other.s)), L(other.L), sev(other.sev) {
    other.L = nullptr;
}

Logger::Stream::~Stream() {
    if (L == nullptr) return;
    try {
        L->log(sev, s);
    } catch (...) {
        // A log line is never worth an exception (this may run during unwinding).
    }
}

Logger::Stream operator<<(Logger& logger, Logger::Severity s) {
    return Logger::Stream(logger.enabled(s) ? &logger : nullptr, s);
}

namespace {

template <class T>
const Logger::Stream& append_streamed(const Logger::Stream& stream, const T& value) {
    if (stream.active()) {
        std::ostringstream formatted;
        formatted << value;
        stream.s += formatted.str();
    }
    return stream;
}

}  // namespace

const Logger::Stream& operator<<(const Logger::Stream& stream, const char* text) {
    if (stream.active()) stream.s += text;
    return stream;
}

const Logger::Stream& operator<<(const Logger::Stream& stream, const std::string& text) {
    if (stream.active()) stream.s += text;
    return stream;
}

const Logger::Stream& operator<<(const Logger::Stream& stream, bool b) {
    if (stream.active()) stream.s += b ? "true" : "false";
    return stream;
}

const Logger::Stream& operator<<(const Logger::Stream& stream, int i) {
    return append_streamed(stream, i);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, long l) {
    return append_streamed(stream, l);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, unsigned u) {
    return append_streamed(stream, u);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, unsigned long u) {
    return append_streamed(stream, u);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, double d) {
    return append_streamed(stream, d);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, const void* p) {
    return append_streamed(stream, p);
}
const Logger::Stream& operator<<(const Logger::Stream& stream, std::thread::id id) {
    return append_streamed(stream, id);
}
