// GnuPG as the peer of the interop tests: shell commands, and a throw-away gpg home directory
// whose agent is stopped when it goes.
#pragma once

#include <string>

#include "engine_harness.hh"
#include "key_store_harness.hh"

namespace tavo_test {

struct CommandResult {
    int exit_code;
    std::string out;
};

// Runs a shell command and returns its exit code and standard output; standard error is dropped.
CommandResult run(const std::string& command);

bool gpg_installed();

class GpgHome {
public:
    GpgHome();
    ~GpgHome();
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    // The gpg command line on this home (batch mode, loopback pinentry) followed by `args`.
    std::string gpg(const std::string& args) const;
    // gpg's colon listing of `fpr` (secret keys with `secret`), parsed; empty when gpg fails.
    ColonListing listing(const std::string& fpr, bool secret) const;
    const TempDir& dir() const { return home_; }

private:
    TempDir home_;
};

// Expects the same keys (fingerprints, key IDs, times, capabilities) and user IDs.
void expect_same_listing(const ColonListing& ours, const ColonListing& expected);

}  // namespace tavo_test
