// Fixture of the OpenPGP-mode tests: a fresh per-user directory for the engine's key store,
// OpenPGP mode on, and GnuPG in throw-away homes as the correspondent. Never give gpg /dev/null
// as its output: gpg removes its output file when it fails.
#pragma once

#include "engine_fixture.hh"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace openpgp_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavo-engine-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Run {
    int exit_code; // -1 when the command did not exit normally
    std::string out;
};

// Runs a shell command, standard error dropped.
inline Run run(const std::string &command) {
    Run result{-1, {}};
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        result.out.append(buffer.data(), n);
    int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A GnuPG home of its own.
class Gpg {
public:
    Gpg() {
        fs::permissions(dir_.path(), fs::perms::owner_all);
        // The fewest hash rounds for protected keys: unlocking them stays quick.
        write_file(file("gpg-agent.conf"), "s2k-count 65536\n");
    }
    ~Gpg() { run("gpgconf --homedir " + dir_.path().string() + " --kill gpg-agent"); }
    Gpg(const Gpg &) = delete;
    Gpg &operator=(const Gpg &) = delete;

    Run operator()(const std::string &args) const {
        return run("gpg --homedir " + dir_.path().string() +
                   " --batch --no-tty --pinentry-mode loopback " + args);
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

    // A new Ed25519/Cv25519 key for "Name <address>", protected by passphrase when it is not
    // empty; returns its fingerprint.
    std::string make_key(const std::string &name, const std::string &address,
                         const std::string &passphrase = "") const {
        (*this)("--passphrase '" + passphrase + "' --quick-gen-key '" + name + " <" + address +
                ">' future-default default never");
        return fingerprint(address);
    }
    std::string fingerprint(const std::string &address) const {
        std::istringstream lines((*this)("--with-colons --list-keys '<" + address + ">'").out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("fpr:", 0) == 0) return line.substr(12, 40);
        return {};
    }
    std::string export_key(const std::string &fpr, bool secret,
                           const std::string &passphrase = "") const {
        return (*this)("--passphrase '" + passphrase + "' --armor " +
                       (secret ? "--export-secret-keys " : "--export ") + fpr)
            .out;
    }
    bool has_secret_key(const std::string &fpr) const {
        const std::string listing = "\n" + (*this)("--with-colons --list-secret-keys " + fpr).out;
        return listing.find("\nsec:") != std::string::npos;
    }
    // Imports armored key data; the exit code of gpg.
    int import_key(const std::string &key_data) const {
        std::string path = file("import.asc");
        write_file(path, key_data);
        return (*this)("--import " + path).exit_code;
    }
    // gpg --decrypt of text: the status lines (--status-fd 1) and the plaintext.
    std::pair<std::string, std::string> decrypt(const std::string &text) const {
        write_file(file("in.asc"), text);
        std::filesystem::remove(file("out.txt"));
        std::string status = (*this)("--status-fd 1 --output " + file("out.txt") + " --decrypt " +
                                     file("in.asc"))
                                 .out;
        return {status, read_file(file("out.txt"))};
    }

    // An armored message to recipient's key, signed by signer's when not empty.
    std::string encrypt(const std::string &text, const std::string &recipient,
                        const std::string &signer = "") const {
        write_file(file("plain.txt"), text);
        std::filesystem::remove(file("out.asc"));
        std::string signing = signer.empty() ? "" : "--local-user " + signer + " --sign ";
        (*this)("--armor --trust-model always --recipient " + recipient + " --output " +
                file("out.asc") + " " + signing + "--encrypt " + file("plain.txt"));
        return read_file(file("out.asc"));
    }

private:
    TempDir dir_;
};

class OpenPgpTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (!fs::exists("/usr/bin/gpg")) GTEST_SKIP() << "gpg is not installed";
        tavo_test_set_per_user_directory(home_.path().c_str());
        tavo_test_set_openpgp(1);
    }

    // Imports key data through the engine; the fingerprints it reports.
    static std::vector<std::string> import(TAVO_SESSION s, const std::string &key_data,
                                           TAVO_STATUS expected = TAVO_KEY_IMPORTED) {
        identity_list *idents = nullptr;
        stringlist_t *fprs = nullptr;
        EXPECT_EQ(import_key_with_fpr_return(s, key_data.data(), key_data.size(), &idents, &fprs,
                                             nullptr),
                  expected);
        std::vector<std::string> result;
        for (stringlist_t *n = fprs; n && n->value; n = n->next) result.emplace_back(n->value);
        free_identity_list(idents);
        free_stringlist(fprs);
        return result;
    }

    TempDir home_; // the engine's per-user directory
};

} // namespace openpgp_test
