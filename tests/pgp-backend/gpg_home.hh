// GnuPG as the peer of interop tests and benchmarks: a throw-away home directory and commands
// run in it. Never give gpg /dev/null as its output: gpg removes its output file when it fails.
#pragma once

#include <string>
#include <vector>

#include "engine_harness.hh"
#include "key_store_harness.hh"

namespace tavo_test {

struct CommandResult {
    int exit_code;    // -1 when the command did not exit normally
    std::string out;  // standard output; standard error is dropped
};

// Runs a shell command.
CommandResult run_command(const std::string& command);

class GpgHome {
public:
    GpgHome();   // a fresh home only its owner may read
    ~GpgHome();  // stops the home's agent; the directory goes with it
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    // "gpg --homedir <home> --batch --no-tty --pinentry-mode loopback " + args.
    std::string command(const std::string& args) const;
    CommandResult run(const std::string& args) const { return run_command(command(args)); }
    // A path inside the home for files of the test.
    std::string file(const std::string& name) const;
    // gpg's colon listing of `fpr` (secret keys with `secret`), parsed; empty when gpg fails.
    ColonListing listing(const std::string& fpr, bool secret) const;

    static bool available();

private:
    TempDir dir_;
};

// Expects the same keys (fingerprints, key IDs, times, capabilities) and user IDs.
void expect_same_listing(const ColonListing& ours, const ColonListing& expected);

// The fields of the first "[GNUPG:] <keyword> ..." status line in `out`, the keyword first;
// empty when there is none.
std::vector<std::string> gpg_status(const std::string& out, const std::string& keyword);

// Writes `text` to `path`.
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

}  // namespace tavo_test
