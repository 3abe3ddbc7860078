// GnuPG reads what pgp_export_keydata writes: the certificates imported from gpg's own exports
// go back to gpg in a throw-away home directory, which must list the same keys, user IDs and
// expiry times, and still need the passphrase for the secret key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "exports.hh"
#include "gpg_home.hh"
#include "key_store_harness.hh"
#include "openpgp/armor.hh"

namespace {

using namespace tavo_test;

class GpgInterop : public KeyStoreTest {
protected:
    void SetUp() override {
        KeyStoreTest::SetUp();
        if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed";
    }

    // A gpg command line on the test's home, and a shell command run.
    std::string gpg(const std::string& args) { return home.command(args); }
    static CommandResult run(const std::string& command) { return run_command(command); }

    // Our export of `fpr`, written to a file for gpg.
    std::string exported(const std::string& fpr, bool secret) {
        char* data = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), &data, &size, secret), 0);
        const std::string text = data ? std::string(data, size) : std::string();
        std::free(data);
        const std::string file = (dir.path() / (fpr + (secret ? ".sec" : ".pub"))).string();
        std::ofstream(file, std::ios::binary) << text;
        files_text[file] = text;
        return file;
    }

    GpgHome home;
    std::map<std::string, std::string> files_text;
};

std::string grouped(const std::string& fpr) {
    std::string out;
    for (std::size_t i = 0; i < fpr.size(); i += 4) {
        if (i > 0) out += i == fpr.size() / 2 ? "  " : " ";
        out += fpr.substr(i, 4);
    }
    return out;
}

TEST_F(GpgInterop, GpgImportsOurPublicExports) {
    const struct {
        const char* name;
        bool user_id_headers;  // false: SHA-1 self-signatures made after 2023-02-01 get none
    } cases[] = {{"rsa3072", true}, {"ed25519", true},        {"dsa-elg", true},     {"expired", true},
                 {"sha1", false},   {"revoked-subkey", true}, {"auth-subkey", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ColonListing expected = fixture_colons(c.name);
        const std::string fpr = expected.keys.front().fpr;
        ASSERT_EQ(import(fixture_bytes(std::string(c.name) + ".asc")).status, 0x220);
        const std::string file = exported(fpr, false);

        auto armored = openpgp::armor_decode(to_bytes(files_text[file]));
        ASSERT_TRUE(armored.ok());
        EXPECT_EQ(armored->label, "PUBLIC KEY BLOCK");
        openpgp::ArmorHeaders headers = {{"Comment", grouped(fpr)}};
        if (c.user_id_headers) {
            for (const std::string& uid : expected.user_ids) headers.emplace_back("Comment", uid);
        }
        EXPECT_EQ(armored->headers, headers);

        ASSERT_EQ(run(gpg("--import " + file)).exit_code, 0);
        expect_same_listing(home.listing(fpr, false), expected);
    }
}

TEST_F(GpgInterop, GpgImportsOurSecretExportStillProtected) {
    const ColonListing expected = fixture_colons("secret");
    const std::string fpr = expected.keys.front().fpr;
    const std::string passphrase = "fixture-passphrase";
    ASSERT_EQ(import(fixture_bytes("secret.asc")).status, 0x220);
    const std::string file = exported(fpr, true);
    EXPECT_TRUE(files_text[file].starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\nComment: " + grouped(fpr) +
                                            "\nComment: Judy Secret <judy@example.org>\n\n"));

    ASSERT_EQ(run(gpg("--import " + file)).exit_code, 0);
    const CommandResult listing =
        run(gpg("--with-colons --fixed-list-mode --with-subkey-fingerprints --list-secret-keys " + fpr));
    ASSERT_EQ(listing.exit_code, 0);
    expect_same_listing(parse_colons(listing.out), expected);
    EXPECT_EQ(listing.out.rfind("sec:", 0), 0u) << "a secret key, not only a public one";

    const std::string data = (dir.path() / "data.txt").string();
    std::ofstream(data) << "signed text\n";
    EXPECT_NE(run(gpg("--passphrase wrong -u " + fpr + " -o " + data + ".sig --detach-sign " + data)).exit_code, 0)
        << "the secret key material is still protected";
    EXPECT_EQ(run(gpg("--passphrase " + passphrase + " -u " + fpr + " -o " + data + ".sig2 --detach-sign " + data))
                  .exit_code,
              0);
}

// A user ID holding an armor header line, which our exports repeat in a Comment header: the key
// imports from gpg's binary and armored forms and from our own public and secret exports, and
// goes to gpg and back unchanged.
TEST_F(GpgInterop, UserIdHoldingAnArmorHeaderLine) {
    const ColonListing listing = fixture_colons("armor-marker");
    const std::string fpr = listing.keys.front().fpr;
    const std::string marker = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    const std::string gpg_armored = fixture_bytes("armor-marker.asc");
    auto decoded = openpgp::armor_decode(to_bytes(gpg_armored));
    ASSERT_TRUE(decoded.ok());
    const std::string gpg_binary = to_text(decoded->data);
    ASSERT_NE(gpg_binary.find(marker), std::string::npos);

    ASSERT_EQ(import(gpg_binary).status, 0x220);
    const std::string stored = tpk_hex(fpr);
    const std::string public_file = exported(fpr, false);
    const std::string secret_file = exported(fpr, true);
    for (const std::string& file : {public_file, secret_file}) {
        EXPECT_NE(files_text[file].find("\nComment: " + marker + " <marker@"), std::string::npos) << files_text[file];
    }

    const struct {
        const char* form;
        std::string data;
        bool secret;
    } forms[] = {
        {"gpg's binary export", gpg_binary, true},
        {"gpg's armored export", gpg_armored, true},
        {"our public export", files_text[public_file], false},
        {"our secret export", files_text[secret_file], true},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        ASSERT_EQ(pgp_delete_keypair(session.handle(), fpr.c_str()), 0);
        const ImportOutcome out = import(f.data);
        EXPECT_EQ(out.status, 0x220);
        EXPECT_EQ(out.imported, std::vector<std::string>{fpr});
        EXPECT_EQ(rows("subkeys", fpr), 2);
        EXPECT_EQ(rows("userids", fpr), 1);
        EXPECT_EQ(query_int("SELECT secret FROM keys WHERE primary_key = '" + fpr + "'"), f.secret ? 1 : 0);
        if (f.secret) {
            EXPECT_EQ(tpk_hex(fpr), stored);
        }
    }

    ASSERT_EQ(run(gpg("--import " + public_file)).exit_code, 0);
    expect_same_listing(home.listing(fpr, false), listing);
    ASSERT_EQ(run(gpg("--import " + secret_file)).exit_code, 0);
    expect_same_listing(home.listing(fpr, true), listing);
    const std::string back = (dir.path() / "back.asc").string();
    ASSERT_EQ(run(gpg("--armor --output " + back + " --export-secret-keys " + fpr)).exit_code, 0);
    std::ifstream in(back, std::ios::binary);
    const std::string returned(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(pgp_delete_keypair(session.handle(), fpr.c_str()), 0);
    EXPECT_EQ(import(returned).status, 0x220);
    EXPECT_EQ(tpk_hex(fpr), stored) << "gpg's export of our export is what gpg made first";
}

}  // namespace
