// A process killed in the middle of a large import leaves "keys.db" intact: every certificate
// saved before the kill is whole, nothing half-written remains, and the import can be redone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cert_builder.hh"
#include "engine_harness.hh"
#include "exports.hh"
#include "keystore/keystore.hh"
#include "state.hh"

namespace {

using namespace tavo_test;

constexpr std::uint32_t kCertificates = 3000;
constexpr std::uint32_t kCreated = 1704067200;

std::string signed_keyring() {
    tavo_test::SigSpec certification, binding;
    certification.created = binding.created = kCreated;
    certification.flags = 0x03;
    binding.flags = 0x0C;
    std::string ring;
    for (std::uint32_t i = 0; i < kCertificates; ++i) {
        tavo_test::CertBuilder builder(tavo_test::ed25519_key(kCreated));
        builder.user_id("User " + std::to_string(i) + " <user" + std::to_string(i) + "@example.org>", {certification})
            .subkey(tavo_test::ed25519_key(kCreated), {binding});
        const auto bytes = openpgp::serialize(builder.cert());
        ring.append(bytes.begin(), bytes.end());
    }
    return ring;
}

// The number of stored certificates, read through a connection of its own; -1 while the file
// or its table does not exist yet.
std::int64_t stored_count(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM keys", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

std::string single_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
}

void attach(EngineSession& session, const std::string& directory) {
    InitArgs args;
    args.session = session.handle();
    args.directory = directory.c_str();
    ASSERT_EQ(call_pgp_init(args), 0);
}

TEST(ImportKill, DatabaseIntactAfterKillInTheMiddle) {
    const std::string ring = signed_keyring();
    TempDir dir;
    const std::string directory = dir.str();
    const std::string db_path = Tavo::Pgp::keys_db_path(directory);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EngineSession session;
        InitArgs args;
        args.session = session.handle();
        args.directory = directory.c_str();
        if (call_pgp_init(args) != 0) _exit(2);
        pgp_import_keydata(session.handle(), ring.data(), ring.size(), nullptr, nullptr, nullptr);
        _exit(0);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored_count(db_path) < kCertificates / 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before the kill: make the keyring larger";

    EngineSession session;
    attach(session, directory);
    sqlite3* db = Tavo::Pgp::backend_state(session.handle()).keystore.connection().handle();
    EXPECT_EQ(single_text(db, "PRAGMA integrity_check"), "ok");
    const std::int64_t saved = std::stoll(single_text(db, "SELECT count(*) FROM keys"));
    EXPECT_GE(saved, kCertificates / 10);
    EXPECT_LT(saved, kCertificates);
    // Every certificate stored is whole: its key and address rows came with it.
    EXPECT_EQ(single_text(db, "SELECT count(*) FROM subkeys"), std::to_string(2 * saved));
    EXPECT_EQ(single_text(db, "SELECT count(*) FROM userids"), std::to_string(saved));

    EXPECT_EQ(pgp_import_keydata(session.handle(), ring.data(), ring.size(), nullptr, nullptr, nullptr), 0x220);
    EXPECT_EQ(single_text(db, "SELECT count(*) FROM keys"), std::to_string(kCertificates));
    EXPECT_EQ(single_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(pgp_release(session.handle()), 0);
}

}  // namespace
