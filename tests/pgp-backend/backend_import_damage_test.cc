// Damaged copies of stored keys never harm them. fixtures/make_damaged.py flips single bits all
// over, and cuts, a public certificate and two secret keys (protected and unprotected material)
// made by GnuPG; each copy goes into a store that holds the intact keys. Afterwards the stored
// bytes, the rows that find them and the ratings are as before, and GnuPG takes each key's
// export whole. Into an empty store, the copies leave nothing but sound certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exports.hh"
#include "gpg_home.hh"
#include "key_store_harness.hh"
#include "openpgp/cert.hh"
#include "openpgp/verify.hh"

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Copy {
    std::string name;
    std::string data;
};

// The damaged copies, made afresh by the committed script into `dir`, in name order.
std::vector<Copy> damaged_copies(const TempDir& dir) {
    const std::string fixtures = TAVO_OPENPGP_FIXTURES;
    const CommandResult made =
        run_command("python3 " + fixtures + "/make_damaged.py " + fixtures + " " + dir.str() + "/damaged");
    EXPECT_EQ(made.exit_code, 0) << made.out;
    std::vector<Copy> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "damaged")) {
        std::ifstream in(entry.path(), std::ios::binary);
        copies.push_back({entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.name < b.name; });
    return copies;
}

// The intact keys the copies are made from: fixture name and whether it holds secret material.
const std::pair<const char*, bool> kIntact[] = {{"rsa3072", false}, {"secret", true}, {"unprotected", true}};

struct StoredState {
    std::string tpk_hex;
    Tavo::Pgp::TavoCommType rating = -1;
};

class DamagedCopies : public KeyStoreTest {
protected:
    StoredState state_of(const std::string& fpr) {
        StoredState state;
        state.tpk_hex = tpk_hex(fpr);
        EXPECT_EQ(pgp_get_key_rating(session.handle(), fpr.c_str(), &state.rating), 0);
        return state;
    }
    // Every row that finds a certificate by key ID or address.
    std::vector<std::string> lookup_rows() {
        std::vector<std::string> rows = column_texts("SELECT subkey || ' ' || primary_key FROM subkeys ORDER BY 1");
        for (std::string& row : column_texts("SELECT userid || ' ' || primary_key FROM userids ORDER BY 1")) {
            rows.push_back(std::move(row));
        }
        return rows;
    }
    ImportOutcome import_quietly(const std::string& data) {
        CaptureStderr();  // the error records of unreadable keyrings
        ImportOutcome out = import(data);
        GetCapturedStderr();
        return out;
    }
};

TEST_F(DamagedCopies, NeverHarmTheStoredKeys) {
    const std::vector<Copy> copies = damaged_copies(dir);
    ASSERT_EQ(copies.size(), 460u);

    std::vector<std::string> fprs;
    std::map<std::string, StoredState> before;
    for (const auto& [name, secret] : kIntact) {
        const std::string fpr = fixture_colons(name).keys.front().fpr;
        ASSERT_EQ(import(fixture_bytes(std::string(name) + ".asc")).status, 0x220) << name;
        fprs.push_back(fpr);
        before[fpr] = state_of(fpr);
    }
    const std::vector<std::string> rows_before = lookup_rows();

    std::map<std::int32_t, int> statuses;
    int marked_changed = 0;
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.name);
        const ImportOutcome out = import_quietly(copy.data);
        ++statuses[out.status];
        marked_changed += out.changed != 0;
        // The export is made from the stored bytes alone, so equal bytes mean an equal export.
        for (const std::string& fpr : fprs) {
            const StoredState now = state_of(fpr);
            EXPECT_EQ(now.tpk_hex, before[fpr].tpk_hex) << fpr;
            EXPECT_EQ(now.rating, before[fpr].rating) << fpr;
        }
        EXPECT_EQ(lookup_rows(), rows_before) << "no key ID or address leads elsewhere";
        if (HasFailure()) break;
    }
    for (const auto& [status, count] : statuses) std::printf("status %d: %d copies\n", status, count);
    std::printf("%d copies marked a certificate changed; the stored keys stayed as they were\n", marked_changed);

    // The same store after every copy: GnuPG takes each key whole.
    if (!GpgHome::available()) GTEST_SKIP() << "gpg is not installed: the exports went unchecked";
    GpgHome home;
    for (const auto& [name, secret] : kIntact) {
        SCOPED_TRACE(name);
        const std::string fpr = fixture_colons(name).keys.front().fpr;
        char* data = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), &data, &size, secret), 0);
        const std::string file = (dir.path() / (std::string(name) + ".asc")).string();
        std::ofstream(file, std::ios::binary) << std::string(data, size);
        std::free(data);
        ASSERT_EQ(home.run("--import " + file).exit_code, 0);
        expect_same_listing(home.listing(fpr, secret), fixture_colons(name));
    }
}

TEST_F(DamagedCopies, AloneLeaveOnlySoundCertificates) {
    for (const Copy& copy : damaged_copies(dir)) import_quietly(copy.data);
    const std::vector<std::string> stored = column_texts("SELECT hex(tpk) FROM keys");
    EXPECT_GT(stored.size(), 3u) << "flipped primary keys are certificates of their own";
    std::printf("%zu certificates stored\n", stored.size());
    for (const std::string& hex : stored) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        auto cert = openpgp::parse_cert(bytes);
        ASSERT_TRUE(cert.ok());
        EXPECT_EQ(openpgp::serialize(openpgp::keep_sound(*cert)), bytes) << cert->fingerprint_hex();
    }
}

}  // namespace
