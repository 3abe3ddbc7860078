/*
 * Tests how a session record is attached to and released from the backend through the engine's C
 * entry points. Each test builds an InitArgs with good_args, changes some of its fields, and hands
 * it to call_pgp_init; pgp_release then detaches the record. `session.cookie` shows the record's
 * state: init sets it and release clears it. Because of that, a second init on an attached record,
 * or a release on a detached one, stops the process instead of returning a status. The file also
 * checks the passphrase readers, the new-key switch, how the keys.db path is joined, and the
 * journal mode and schema SQLite reports once a session is attached.
 */
#include <cstdint>
#include <filesystem>
#include <string>

#include <sqlite3.h>
#include <gtest/gtest.h>

#include "engine_harness.hh"
#include "frame.hh"
#include "keystore/keystore.hh"
#include "state.hh"

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Fills in a layout that call_pgp_init accepts for `session` and `dir`; `directory` points into
// the caller's string, so that string must outlive the returned args.
InitArgs good_args(EngineSession& session, const std::string& dir) {
    InitArgs args;
    args.session = session.handle();
    args.directory = dir.c_str();
    return args;
}

// Each layout value is checked in the engine's argument order: with this one and every later
// one wrong, the fault must name this one.
TEST(SessionAttachDeathTest, LayoutMismatchNamesTheFirstWrongValue) {
    TempDir dir;
    const std::string path = dir.str();
    EngineSession session;
    // Pass i breaks values i to 14 together, so for i = 3 values 0 to 2 stay right and the fault
    // must name kNames[3].
    for (int i = 0; i < 15; ++i) {
        InitArgs args = good_args(session, path);
        // Value 0 is set to 47 rather than raised by one, because InitRecord below shows that a
        // larger value 0 (64) is accepted.
        for (int k = i; k < 15; ++k) args.values[k] = k == 0 ? 47 : args.values[k] + 1;
        // EXPECT_DEATH runs the call in a child process, so each pass starts from the same
        // unattached `session`.
        EXPECT_DEATH(call_pgp_init(args), std::string(InitArgs::kNames[i]) + ": ")
            << InitArgs::kNames[i];
    }
}

// Both calls also break values[12]: a wrong magic is reported ahead of it, while a null session is
// only noticed after the layout check.
TEST(SessionAttachDeathTest, MagicIsCheckedFirstAndSessionLast) {
    TempDir dir;
    const std::string path = dir.str();
    EngineSession session;
    InitArgs args = good_args(session, path);
    args.magic = 0xdeadbeee;
    args.values[12] = 48;
    EXPECT_DEATH(call_pgp_init(args), "magic: .*0xdeadbeee.*0xdeadbeef");

    InitArgs no_session = good_args(session, path);
    no_session.session = nullptr;
    no_session.values[12] = 48;
    EXPECT_DEATH(call_pgp_init(no_session), "tavo_identity_size: engine passed 48, this backend needs 56");
}

// Once the layout is right, a null session or directory is an ordinary -4 status rather than a
// fatal fault.
TEST(SessionAttach, NullArgumentsAreIllegalValuesAndChangeNothing) {
    TempDir dir;
    const std::string path = dir.str();
    EngineSession session;
    InitArgs args = good_args(session, path);
    args.session = nullptr;
    EXPECT_EQ(call_pgp_init(args), -4);

    args = good_args(session, path);
    args.directory = nullptr;
    EXPECT_EQ(call_pgp_init(args), -4);
    // The record stays detached and no keys.db is created, so the failure leaves nothing behind.
    EXPECT_EQ(session.cookie, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys.db"));
}

// Release clears the cookie, so the same record can be attached again; releasing a null session is
// a no-op returning 0.
TEST(SessionAttach, InitReleaseInitOnOneRecord) {
    TempDir dir;
    const std::string path = dir.str();
    EngineSession session;
    InitArgs args = good_args(session, path);
    args.values[0] = 64;  // a larger engine record is fine
    ASSERT_EQ(call_pgp_init(args), 0);
    EXPECT_NE(session.cookie, nullptr);
    EXPECT_EQ(pgp_release(session.handle()), 0);
    EXPECT_EQ(session.cookie, nullptr);
    ASSERT_EQ(call_pgp_init(args), 0);
    EXPECT_EQ(pgp_release(session.handle()), 0);
    EXPECT_EQ(pgp_release(nullptr), 0);
}

TEST(SessionAttachDeathTest, BrokenCallingContractStopsTheProcess) {
    TempDir dir;
    const std::string path = dir.str();
    EngineSession session;
    ASSERT_EQ(call_pgp_init(good_args(session, path)), 0);
    // The doomed second init runs in the child, so the parent is still attached and its release
    // just below still returns 0.
    EXPECT_DEATH(call_pgp_init(good_args(session, path)), "already has backend state");
    EXPECT_EQ(pgp_release(session.handle()), 0);

    EXPECT_DEATH(pgp_release(session.handle()), "state pointer is NULL");
    // backend_state is called inside an export frame, where a broken contract ends the process
    // with the frame's message.
    auto lookup = [&] {
        return Tavo::Pgp::export_frame("test_export", [&] {
            Tavo::Pgp::backend_state(reinterpret_cast<Tavo::Pgp::TavoSession*>(&session));
            return Tavo::Pgp::Outcome{};
        });
    };
    EXPECT_DEATH(lookup(), "NULL pointer");
    std::uint64_t foreign[4] = {1, 2, 3, 4};
    // A non-null cookie that does not point at backend state is caught by its magic rather than
    // being used.
    session.cookie = foreign;
    EXPECT_DEATH(lookup(), "magic");
    // Detached again before `foreign` goes out of scope.
    session.cookie = nullptr;
}

// SQLite does not create the missing parent directory, so init fails with 0x121 and an error line
// naming the full keys.db path.
TEST(SessionAttach, MissingDirectoryCannotOpenTheDatabase) {
    TempDir dir;
    const std::string missing = (dir.path() / "absent").string();
    EngineSession session;
    CaptureStderr();
    EXPECT_EQ(call_pgp_init(good_args(session, missing)), 0x121);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("Error: "), std::string::npos) << err;
    EXPECT_NE(err.find(": Opening keys DB ('" + missing + "/keys.db')\n"), std::string::npos) << err;
    EXPECT_EQ(session.cookie, nullptr);
    EXPECT_FALSE(std::filesystem::exists(missing + "/keys.db"));
}

// An empty string counts as no passphrase, while any non-empty bytes are handed back unchanged.
TEST(SessionSettings, EmptyPassphraseMeansNone) {
    EngineSession session;
    auto* record = reinterpret_cast<Tavo::Pgp::TavoSession*>(&session);
    EXPECT_FALSE(Tavo::Pgp::current_passphrase(*record));
    char empty[] = "";
    char secret[] = "p\xE4ss";  // taken as bytes, no character-set check
    session.curr_passphrase = empty;
    session.generation_passphrase = secret;
    EXPECT_FALSE(Tavo::Pgp::current_passphrase(*record));
    const auto generation = Tavo::Pgp::generation_passphrase(*record);
    ASSERT_TRUE(generation);
    EXPECT_EQ(std::string(generation->begin(), generation->end()), secret);
}

// The engine's switch is a one-byte bool that it may fill with any value: read as a byte.
TEST(SessionSettings, NewKeyPassphraseSwitchIsAnyNonZeroByte) {
    for (const std::uint8_t byte : {0, 1, 2, 0x80, 0xff}) {
        Tavo::Pgp::TavoSession record{};
        record.new_key_pass_enable = byte;
        EXPECT_EQ(Tavo::Pgp::new_key_pass_enabled(record), byte != 0) << int{byte};
    }
}

// A single '/' is added only when the directory lacks one; an empty directory gives a bare
// relative "keys.db".
TEST(SessionAttach, DatabasePathHasOneSeparator) {
    EXPECT_EQ(Tavo::Pgp::keys_db_path("/home/u/.tavo"), "/home/u/.tavo/keys.db");
    EXPECT_EQ(Tavo::Pgp::keys_db_path("/home/u/.tavo/"), "/home/u/.tavo/keys.db");
    EXPECT_EQ(Tavo::Pgp::keys_db_path(""), "keys.db");
}

// What SQLite reports about keys.db after attaching: write-ahead log and exactly our schema.
TEST_F(AttachedSession, KeysDbIsInWalModeWithTheSchema) {
    // A second, read-only connection, opened while the fixture's session is still attached.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path() / "keys.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);

    // Each row's columns are joined with '|', and a NULL column becomes the text "NULL".
    auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                row += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(row);
        }
        // sqlite3_finalize on a null statement is harmless, so this also runs when prepare failed.
        sqlite3_finalize(stmt);
        return out;
    };
    EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // The SQL is compared verbatim, whitespace included, so reformatting a CREATE statement fails
    // this test. The autoindexes come from the UNIQUE constraints and have NULL sql.
    const std::vector<std::string> expected = {
        "index|keys_index|keys|CREATE INDEX keys_index\n"
        "                   ON keys (primary_key, secret)",
        "index|sqlite_autoindex_keys_1|keys|NULL",
        "index|sqlite_autoindex_subkeys_1|subkeys|NULL",
        "index|sqlite_autoindex_userids_1|userids|NULL",
        "index|subkeys_index|subkeys|CREATE INDEX subkeys_index\n"
        "                   ON subkeys (subkey, primary_key)",
        "index|userids_index|userids|CREATE INDEX userids_index\n"
        "                   ON userids (userid COLLATE EMAIL, primary_key)",
        "table|keys|keys|CREATE TABLE keys (\n"
        "                    primary_key TEXT UNIQUE PRIMARY KEY,\n"
        "                    secret BOOLEAN,\n"
        "                    tpk BLOB\n"
        "                 )",
        "table|subkeys|subkeys|CREATE TABLE subkeys (\n"
        "                   subkey TEXT NOT NULL,\n"
        "                   primary_key TEXT NOT NULL,\n"
        "                   UNIQUE(subkey, primary_key),\n"
        "                   FOREIGN KEY (primary_key)\n"
        "                       REFERENCES keys(primary_key)\n"
        "                     ON DELETE CASCADE\n"
        "                 )",
        "table|userids|userids|CREATE TABLE userids (\n"
        "                    userid TEXT NOT NULL COLLATE EMAIL,\n"
        "                    primary_key TEXT NOT NULL,\n"
        "                    UNIQUE(userid, primary_key),\n"
        "                    FOREIGN KEY (primary_key)\n"
        "                        REFERENCES keys(primary_key)\n"
        "                      ON DELETE CASCADE\n"
        "                 )",
    };
    EXPECT_EQ(rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"), expected);
}

}  // namespace
