// The SQLite layer under the group list database.
#include <gtest/gtest.h>

#include <string>

#include "group_test_support.hh"
#include "tavo_sqlite.hh"

namespace {

using group_test::chain_thrown_by;
using group_test::Level;
using group_test::TempDir;
using Tavo::TavoSQLite;

// Each test gets its own temporary directory holding an opened database with table t, keyed on k.
class SQLiteLayer : public ::testing::Test {
protected:
    void SetUp() override {
        db.create_or_open_db();
        db.execute("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT);");
    }

    // Declared before db so its path exists when db is built; members are destroyed in reverse
    // order, so the directory is removed after db.
    TempDir dir;
    TavoSQLite db{dir.file("t.db")};
};

// All values come back as text, so an integer reads as "7" and SQL NULL as "NULL".
TEST_F(SQLiteLayer, RowsComeBackAsTextWithNullSpelledOut) {
    EXPECT_TRUE(db.execute("INSERT INTO t VALUES ('a', 'x'), ('b', NULL);").empty());
    // Rows of both statements are appended in order: two from t, then one from the literal, three
    // in all.
    const ResultSet rows = db.execute("SELECT k, v FROM t ORDER BY k; SELECT 7 AS n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (RSRecord{{"k", "a"}, {"v", "x"}}));
    EXPECT_EQ(rows[1], (RSRecord{{"k", "b"}, {"v", "NULL"}}));
    EXPECT_EQ(rows[2], (RSRecord{{"n", "7"}}));
    // A query matching nothing gives the same empty set as a statement without rows.
    EXPECT_TRUE(db.execute("SELECT k FROM t WHERE k = 'none'").empty());
    // A column name that occurs twice keeps its first value.
    EXPECT_EQ(db.execute("SELECT 1 AS c, 2 AS c").at(0), (RSRecord{{"c", "1"}}));
}

// The key holds a quote, a semicolon and a DROP statement and the value an apostrophe; bound
// through ?1 and ?2, both are stored and matched unchanged.
TEST_F(SQLiteLayer, BoundValuesNeverBecomeSql) {
    const std::string hostile = "x');DROP TABLE t;--";
    db.execute("INSERT INTO t VALUES (?1, ?2);", {hostile, "o'brien@x"});
    const ResultSet rows = db.execute("SELECT v FROM t WHERE k = ?1", {hostile});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("v"), "o'brien@x");
    // Table t still being listed shows the DROP text in the key was never run.
    EXPECT_EQ(db.execute("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 't'")[0].at("n"), "1");
    // A parameter left without a value is an error, not a silent NULL.
    EXPECT_THROW(db.execute("SELECT ?1, ?2", {"only one"}), std::runtime_error);
}

// Each failure is one exception with no nested cause, naming the SQLite code and message; code 19
// gets ConstraintException, while a syntax error (code 1) stays a runtime_error.
TEST_F(SQLiteLayer, FailuresNameTheSqliteCode) {
    db.execute("INSERT INTO t VALUES ('a', 'x');");
    EXPECT_EQ(chain_thrown_by([&] { db.execute("INSERT INTO t VALUES ('a', 'y');"); }),
              (std::vector<Level>{{"ConstraintException",
                                   "TavoSQLite: execute() failed with sqlite error: 19 - "
                                   "UNIQUE constraint failed: t.k"}}));
    EXPECT_EQ(chain_thrown_by([&] { db.execute("SELEC 1"); }),
              (std::vector<Level>{{"runtime_error",
                                   "TavoSQLite: execute() failed with sqlite error: 1 - "
                                   "near \"SELEC\": syntax error"}}));
}

// Closing keeps the file, so the reopened database still has table t, empty.
TEST_F(SQLiteLayer, ClosedObjectRefusesStatementsUntilReopened) {
    db.close_db();
    db.close_db();  // harmless twice
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(chain_thrown_by([&] { db.execute("SELECT 1"); }),
              (std::vector<Level>{{"DBNotOpenException", "TavoSQLite: execute() failed - db is not open:"}}));
    db.create_or_open_db();
    EXPECT_EQ(db.execute("SELECT COUNT(*) AS n FROM t")[0].at("n"), "0");
}

// A second delete_db on the missing file throws with code -1 and the system's text; reopening then
// creates an empty database without tables.
TEST_F(SQLiteLayer, DeleteRemovesTheFileAndReportsAMissingOne) {
    db.delete_db();
    EXPECT_FALSE(db.is_open());
    EXPECT_FALSE(std::filesystem::exists(dir.file("t.db")));
    const auto chain = chain_thrown_by([&] { db.delete_db(); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].what, "TavoSQLite: delete_db(\"" + dir.file("t.db") +
                                 "\"): failed with error: -1 - No such file or directory");
    db.create_or_open_db();  // a fresh, empty file
    EXPECT_TRUE(db.execute("SELECT name FROM sqlite_master").empty());
}

// With no parent directory, opening fails with SQLite code 14 and leaves the object closed with
// its path kept.
TEST(SQLiteLayerOpen, MissingDirectoryLeavesTheObjectClosed) {
    TempDir dir;
    const std::string path = dir.file("missing/t.db");
    TavoSQLite db(path);
    EXPECT_EQ(chain_thrown_by([&] { db.create_or_open_db(); }),
              (std::vector<Level>{{"runtime_error",
                                   "TavoSQLite: create_or_open_db(\"" + path +
                                       "\") - failed with sqlite3 error: 14 - unable to open "
                                       "database file"}}));
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(db.get_db_path(), path);
}

// Only exactly one row whose named field parses as an integer succeeds; a NULL or a missing column
// throws a runtime_error that nests the library's own exception.
TEST(SQLiteLayerCount, ReadsOneRowOrExplainsWhyNot) {
    const std::string row_count = "ListManagerDummy: eval_sql_count() - row count != 1";
    const std::string no_field = "ListManagerDummy: eval_sql_count() - field not existing";
    struct Case {
        ResultSet rs;
        int value;                  // when no error
        std::vector<Level> error;   // outermost first
        const char* why;
    };
    const Case cases[] = {
        {{{{"n", "3"}}}, 3, {}, "one row"},
        {{}, 0, {{"runtime_error", row_count}}, "no row, no cause"},
        {{{{"n", "1"}}, {{"n", "2"}}}, 0, {{"runtime_error", row_count}}, "two rows"},
        {{{{"n", "NULL"}}}, 0, {{"runtime_error", no_field}, {"exception", "stoi"}}, "NULL"},
        {{{{"m", "1"}}}, 0, {{"runtime_error", no_field}, {"exception", "map::at"}}, "no column"},
    };
    for (const Case& c : cases) {
        // Stays 0 when the call throws, so it is compared only in the success cases.
        int value = 0;
        const auto chain = chain_thrown_by([&] { value = TavoSQLite::eval_sql_count(c.rs, "n"); });
        if (c.error.empty()) {
            EXPECT_TRUE(chain.empty()) << c.why;
            EXPECT_EQ(value, c.value) << c.why;
            continue;
        }
        // The nested cause comes from the standard library; only its presence is fixed.
        ASSERT_EQ(chain.size(), c.error.size()) << c.why;
        EXPECT_EQ(chain[0], c.error[0]) << c.why;
    }
}

// An empty set prints just the row count; each row adds a ROW[i] line and one ["name"] = "value"
// line per column.
TEST(SQLiteLayerText, RendersRowsForLogs) {
    EXPECT_EQ(TavoSQLite::to_string(ResultSet{}), "ROWCOUNT: 0\n");
    EXPECT_EQ(TavoSQLite::to_string(ResultSet{{{"a", "1"}, {"b", "x"}}}),
              "ROWCOUNT: 1\nROW[0]\n[\"a\"] = \"1\"\n[\"b\"] = \"x\"\n");
}

}  // namespace
