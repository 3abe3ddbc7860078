#include "gpg_home.hh"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace tavo_test {

CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) result.out.append(buf.data(), n);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

GpgHome::GpgHome() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all); }

GpgHome::~GpgHome() { run_command("gpgconf --homedir " + dir_.str() + " --kill gpg-agent"); }

std::string GpgHome::command(const std::string& args) const {
    return "gpg --homedir " + dir_.str() + " --batch --no-tty --pinentry-mode loopback " + args;
}

std::string GpgHome::file(const std::string& name) const { return (dir_.path() / name).string(); }

bool GpgHome::available() { return run_command("gpg --version").exit_code == 0; }

std::vector<std::string> gpg_status(const std::string& out, const std::string& keyword) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() >= 2 && f[0] == "[GNUPG:]" && f[1] == keyword) return {f.begin() + 1, f.end()};
    }
    return {};
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavo_test
