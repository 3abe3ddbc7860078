// Test support over the engine stand-in: its call log, and owning handles for its records.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_handles.hh"
#include "tavo_engine.h"
#include "tavo_engine_testing.h"

namespace engine_test {

// The arguments of every logged call of `function`, in call order, e.g. "passphrase=Y".
inline std::vector<std::string> calls_of(const std::string& function)
{
    std::unique_ptr<char, decltype(&std::free)> log(tavo_test_call_log(), &std::free);
    std::vector<std::string> found;
    std::istringstream lines(log ? log.get() : "");
    for (std::string line; std::getline(lines, line);) {
        // "<session id> <function>[ <name>=<value>]..."
        const std::size_t name_at = line.find(' ');
        if (name_at == std::string::npos)
            continue;
        const std::size_t args_at = line.find(' ', name_at + 1);
        if (line.compare(name_at + 1, args_at - name_at - 1, function) != 0)
            continue;
        found.push_back(args_at == std::string::npos ? "" : line.substr(args_at + 1));
    }
    return found;
}

// The passphrases configured so far, in order ("passphrase=" lines of config_passphrase).
inline std::vector<std::string> configured_passphrases()
{
    std::vector<std::string> passphrases;
    for (const std::string& args : calls_of("config_passphrase"))
        passphrases.push_back(args.substr(args.find('=') + 1));
    return passphrases;
}

using Tavo::MessagePtr;

// A bare engine session without callbacks.
using SessionPtr = Tavo::EngineHandle<_TavoSession, release>;
inline SessionPtr new_session()
{
    TAVO_SESSION s = nullptr;
    init(&s, nullptr, nullptr, nullptr);
    return SessionPtr(s);
}

// A fresh per-user directory for the engine (TAVO_HOME) while it lives, so that set-up code
// (the group list database) never writes below $HOME.
class TemporaryHome {
public:
    TemporaryHome()
    {
        char pattern[] = "/tmp/tavo-adapter-test-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            _path = made;
        setenv("TAVO_HOME", _path.c_str(), 1);
        tavo_test_reset();  // the engine reads the variable again
    }
    ~TemporaryHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

private:
    std::string _path;
};

}  // namespace engine_test
