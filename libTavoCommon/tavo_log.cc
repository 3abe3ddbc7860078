#include "tavo_log.hh"

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace Tavo::Adapter::TavoLog {

namespace {

// Held while a text is written; a leaf lock.
std::mutex mtx;
// The process-wide switch.
std::atomic<bool> is_enabled{false};

}  // namespace

void set_enabled(const bool& enabled)
{
    // A test followed by a store, not one atomic step: concurrent callers may both announce.
    if (enabled && !is_enabled.load()) {
        is_enabled.store(true);
        TAVO_LOG("TavoLog enabled...");
    } else if (!enabled && is_enabled.load()) {
        // Announce before switching off, so that the line is still written.
        TAVO_LOG("TavoLog disabled...");
        is_enabled.store(false);
    }
}

bool get_enabled()
{
    return is_enabled.load();
}

void _log(const std::string& msg, Utils::Color col)
{
    // Built outside the lock; the stream write itself may fail silently.
    std::string text = Utils::to_termcol(col);
    text += msg;
    text += Utils::to_termcol(Utils::Color::RESET);
    text += '\n';
    std::lock_guard<std::mutex> lock(mtx);
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

void log(const std::string& msg, Utils::Color col)
{
    _log(msg, col);
}

void logH1(const std::string& msg, Utils::Color col)
{
    log(decorate_three_lines(msg, '='), col);
}

void logH2(const std::string& msg, Utils::Color col)
{
    log("\n" + decorate_centered(msg, '='), col);
}

void logH3(const std::string& msg, Utils::Color col)
{
    log(decorate_centered(msg, '-'), col);
}

std::string decorate_three_lines(const std::string& msg, char decoration)
{
    const std::string rule(line_width, decoration);
    return rule + "\n" + msg + "\n" + rule;
}

std::string decorate_centered(const std::string& msg, char decoration)
{
    constexpr std::size_t max_len = line_width - 10;
    std::string shown = msg;
    // A message of exactly max_len bytes gets "..." as well, although nothing is cut off.
    if (shown.size() >= max_len) {
        shown = shown.substr(0, max_len) + "...";
    }
    const std::string rule((line_width - shown.size()) / 2, decoration);
    return rule + " " + shown + " " + rule;
}

// ---- TavoLogger ----

std::atomic<int> TavoLogger::_auto_instance_nr{0};

std::string TavoLogger::next_instance_name()
{
    return std::to_string(++_auto_instance_nr);
}

TavoLogger::TavoLogger(const std::string& classname, const bool& enabled)
    : _is_enabled(enabled), _classname(classname), _instancename(next_instance_name())
{
}

TavoLogger::TavoLogger(const TavoLogger& other)
    : _is_enabled(other._is_enabled),
      _classname(other._classname),
      _instancename(next_instance_name())
{
}

TavoLogger& TavoLogger::operator=(const TavoLogger& other)
{
    _is_enabled = other._is_enabled;
    _classname = other._classname;
    // Each assignment also gets a fresh number, as every logger names one owner.
    _instancename = next_instance_name();
    return *this;
}

void TavoLogger::log(const std::string& msg, Utils::Color col) const
{
    logRaw(line_head() + " - " + _classname + "[" + _instancename + "] - " + msg, col);
}

void TavoLogger::logRaw(const std::string& msg, Utils::Color col) const
{
    if (_is_enabled) {
        _log(msg, col);
    }
}

void TavoLogger::set_enabled(const bool& enabled)
{
    _is_enabled = enabled;
}

bool TavoLogger::get_enabled() const
{
    return _is_enabled;
}

std::string TavoLogger::get_classname() const
{
    return _classname;
}

void TavoLogger::set_instancename(const std::string& name)
{
    _instancename = name;
}

std::string TavoLogger::get_instancename() const
{
    return _instancename;
}

// ---- line forms ----

std::string line_head()
{
    std::ostringstream head;
    head << "[" << ::getpid() << " " << std::this_thread::get_id() << "]";
    return head.str();
}

std::string function_line(std::string_view file, std::string_view function, std::string_view msg)
{
    std::string line = line_head();
    line += " - ";
    line += file;
    line += "::";
    line += function;
    line += " - ";
    line += msg;
    return line;
}

std::string class_line(const TavoLogger& logger, std::string_view function, std::string_view msg)
{
    std::string line = line_head();
    line += " - ";
    line += logger.get_classname();
    line += "[";
    line += logger.get_instancename();
    line += "]::";
    line += function;
    line += " - ";
    line += msg;
    return line;
}

}  // namespace Tavo::Adapter::TavoLog
