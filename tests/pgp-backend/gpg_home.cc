/*
 * Runs shell commands for the GnuPG interop tests and keeps a private gpg home for each GpgHome.
 * command builds the gpg line on that home, and run and listing go through run_command. listing
 * hands gpg's colon output to parse_colons. The free helpers read back status lines, files and
 * listings, and write test files.
 */
#include "gpg_home.hh"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace tavo_test {

CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    // Standard error is sent to /dev/null by the shell, so only standard output comes back through
    // the pipe.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    // When the pipe cannot be opened, the exit code stays -1 and the output stays empty.
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf;
    // Reads in 4 KiB pieces until fread returns 0, at end of output or on error.
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) result.out.append(buf.data(), n);
    const int status = pclose(pipe);
    // A command killed by a signal, or that otherwise did not exit, reports -1, the same as a
    // failed popen.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Limits the directory to its owner alone (0700), replacing its permissions before gpg first uses
// it.
GpgHome::GpgHome() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all); }

// The destructor body runs before dir_ is destroyed, so the agent is stopped while its home still
// exists.
GpgHome::~GpgHome() { run_command("gpgconf --homedir " + dir_.str() + " --kill gpg-agent"); }

std::string GpgHome::command(const std::string& args) const {
    return "gpg --homedir " + dir_.str() + " --batch --no-tty --pinentry-mode loopback " + args;
}

std::string GpgHome::file(const std::string& name) const { return (dir_.path() / name).string(); }

ColonListing GpgHome::listing(const std::string& fpr, bool secret) const {
    const CommandResult listed = run(std::string("--with-colons --fixed-list-mode --with-subkey-fingerprints ") +
                                     (secret ? "--list-secret-keys " : "--list-keys ") + fpr);
    return listed.exit_code == 0 ? parse_colons(listed.out) : ColonListing{};
}

void expect_same_listing(const ColonListing& ours, const ColonListing& expected) {
    // On a count mismatch, ASSERT returns from this function, so the loop never indexes past
    // either vector.
    ASSERT_EQ(ours.keys.size(), expected.keys.size());
    for (std::size_t i = 0; i < ours.keys.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i));
        EXPECT_EQ(ours.keys[i].fpr, expected.keys[i].fpr);
        EXPECT_EQ(ours.keys[i].key_id, expected.keys[i].key_id);
        EXPECT_EQ(ours.keys[i].created, expected.keys[i].created);
        EXPECT_EQ(ours.keys[i].expires, expected.keys[i].expires);
        EXPECT_EQ(ours.keys[i].capabilities, expected.keys[i].capabilities);
    }
    EXPECT_EQ(ours.user_ids, expected.user_ids);
}

bool GpgHome::available() { return run_command("gpg --version").exit_code == 0; }

std::vector<std::string> gpg_status(const std::string& out, const std::string& keyword) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        // Fields are split on whitespace; the returned vector starts at the keyword and drops the
        // "[GNUPG:]" tag.
        if (f.size() >= 2 && f[0] == "[GNUPG:]" && f[1] == keyword) return {f.begin() + 1, f.end()};
    }
    return {};
}

// Binary mode, so the text is written byte for byte with no newline translation.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavo_test
