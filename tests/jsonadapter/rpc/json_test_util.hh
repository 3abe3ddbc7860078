// Small helpers of the JSON-RPC tests: JSON from text, the text of a failure, where the log goes.
#pragma once

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "json_spirit/json_spirit.hh"
#include "rpc/logger.hh"

namespace rpc_test {

// Logs nothing. For the static initialisation of a test program, before any logger exists.
inline bool log_nowhere() {
    Logger::setDefaultTarget(Logger::None);
    return true;
}

// Sends every line of this test program to a file of its own, at every level, and removes the
// file when the program ends (also when it only lists its tests). For the static initialisation
// of a test program; call it once.
inline std::string log_to_temporary_file(const std::string& program) {
    struct RemoveAtExit {
        std::string path;
        ~RemoveAtExit() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static const RemoveAtExit log_file{"/tmp/tavo-" + program + "-" + std::to_string(::getpid()) + ".log"};
    Logger::setDefaultTarget(Logger::File);
    Logger::start(program, log_file.path);
    return log_file.path;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline js::Value json(const std::string& text) {
    js::Value value;
    js::read_or_throw(text, value);
    return value;
}

inline std::string compact(const js::Value& value) {
    return js::write(value, js::raw_utf8);
}

// The what() of the exception `f` throws; "" when it returns.
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace rpc_test
