// The group list database "groups.db": schema, state exceptions, database failures and how
// they nest, and addresses that look like SQL.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "group_test_support.hh"
#include "list_manager.hh"
#include "tavo_sqlite.hh"

namespace {

using group_test::chain_thrown_by;
using group_test::Level;
using group_test::TempDir;
using Tavo::ListManagerDummy;
using Tavo::TavoSQLite;
using Strings = std::vector<std::string>;

// Tests ListManagerDummy, a store of group lists and their members in an SQLite file. Each test
// drives it through its public calls and inspects the same file through a separate TavoSQLite
// connection. The fixture gives each test a fresh temporary directory and file path. prepare_file
// seeds the file with foreign schemas or triggers before the store opens it, so that database
// errors can be provoked on purpose. chain_thrown_by runs a call and returns the thrown exception,
// together with everything nested in it, as a list of kind and text that the tests compare level
// by level.
class ListDb : public ::testing::Test {
protected:
    // Runs `sql` on the database file through a connection of its own.
    void prepare_file(const std::string& sql) {
        // A separate connection, so the seeded tables exist in the file before any store touches
        // it.
        TavoSQLite raw(path);
        raw.create_or_open_db();
        raw.execute(sql);
    }

    TempDir dir;
    // Initialised from dir, which is declared first and so is constructed before this member.
    std::string path = dir.file("groups.db");
};

TEST_F(ListDb, FirstOperationCreatesTheSchema) {
    ListManagerDummy store(path);
    // Constructing the store creates no file; its first operation opens the file and creates the
    // tables.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.lists(), Strings{});

    TavoSQLite raw(path);
    raw.create_or_open_db();
    const ResultSet schema = raw.execute("SELECT sql FROM sqlite_master ORDER BY name");
    // Ordered by name, "lists" and "member_of" sort before both "sqlite_autoindex_..." entries, so
    // rows 0 and 1 are the two tables.
    ASSERT_EQ(schema.size(), 4u);  // two tables and their primary-key indexes
    EXPECT_EQ(schema[0].at("sql"),
              "CREATE TABLE lists(address          TEXT     NOT NULL,moderator_address  TEXT     "
              "NOT NULL,PRIMARY KEY(address))");
    // The ON DELETE CASCADE on list_address is what lets list_delete remove memberships in later
    // tests.
    EXPECT_EQ(schema[1].at("sql"),
              "CREATE TABLE member_of(address      TEXT     NOT NULL,list_address TEXT     NOT "
              "NULL,PRIMARY KEY (address, list_address),FOREIGN KEY(list_address) REFERENCES "
              "lists(address) ON DELETE CASCADE)");
}

TEST_F(ListDb, ListsAndMembershipsRoundTrip) {
    ListManagerDummy store(path);
    store.list_add("g@x", "boss@x");
    // Addresses are compared case-sensitively, so G@x and g@x are two separate lists.
    store.list_add("G@x", "boss@x");  // case matters
    store.list_add("", "");           // the empty text is an address too
    store.member_add("g@x", "a@x");
    store.member_add("g@x", "g@x");   // a list's own address may be a member
    store.member_add("G@x", "a@x");

    // Byte order of the primary key: the empty address first, then uppercase G before lowercase g.
    EXPECT_EQ(store.lists(), (Strings{"", "G@x", "g@x"}));  // primary-key order
    EXPECT_EQ(store.moderator("g@x"), "boss@x");
    EXPECT_EQ(store.members("g@x"), (Strings{"a@x", "g@x"}));
    EXPECT_EQ(store.members(""), Strings{});
    EXPECT_TRUE(store.member_exists("G@x", "a@x"));
    // Membership checks are case-sensitive too: a@x is a member, A@x is not.
    EXPECT_FALSE(store.member_exists("G@x", "A@x"));

    store.member_remove("g@x", "a@x");
    EXPECT_EQ(store.members("g@x"), Strings{"g@x"});

    // Deleting a list takes its memberships with it; adding it again starts empty.
    store.list_delete("g@x");
    // The re-added list gets a new moderator, and the cascade has already removed its old member
    // g@x.
    store.list_add("g@x", "other@x");
    EXPECT_EQ(store.members("g@x"), Strings{});
    // Deleting g@x left the list G@x and its membership untouched.
    EXPECT_EQ(store.members("G@x"), Strings{"a@x"});
}

TEST_F(ListDb, AddressesThatLookLikeSqlAreStoredExactly) {
    ListManagerDummy store(path);
    const std::string quote = "o'brien@x";
    // Both values are passed to the store as data. A stray quote or statement text inside them
    // must neither break the SQL nor change it.
    const std::string injection = "x');DROP TABLE lists;--";
    store.list_add(injection, quote);
    store.member_add(injection, quote);
    store.member_add(injection, injection);
    store.list_add(quote, injection);

    EXPECT_TRUE(store.list_exists(injection));
    EXPECT_FALSE(store.list_exists("x"));
    EXPECT_EQ(store.moderator(injection), quote);
    EXPECT_EQ(store.moderator(quote), injection);
    // quote comes first because 'o' sorts before 'x'.
    EXPECT_EQ(store.members(injection), (Strings{quote, injection}));  // primary-key order
    // Duplicate detection works on these values exactly as on plain addresses.
    EXPECT_THROW(store.member_add(injection, quote), Tavo::AlreadyExistsException);
    store.member_remove(injection, quote);
    EXPECT_EQ(store.members(injection), Strings{injection});
    store.list_delete(injection);
    EXPECT_EQ(store.lists(), Strings{quote});

    TavoSQLite raw(path);
    raw.create_or_open_db();
    // Still exactly two tables, so no part of the addresses was run as SQL.
    EXPECT_EQ(raw.execute("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'")[0].at("n"), "2");
}

TEST_F(ListDb, ReopensAfterCloseAndStartsAfreshAfterDelete) {
    ListManagerDummy store(path);
    store.list_add("g", "m");
    store.member_add("g", "a");
    // Reading after close_db shows that the store reopens the file on demand.
    store.close_db();
    EXPECT_EQ(store.members("g"), Strings{"a"});
    // Foreign keys are switched on again after reopening: the cascade still works.
    store.close_db();
    // The delete runs on a freshly reopened connection. The check of member_of shows that the
    // cascade removed "a" there too.
    store.list_delete("g");
    TavoSQLite raw(path);
    raw.create_or_open_db();
    EXPECT_TRUE(raw.execute("SELECT * FROM member_of").empty());

    // delete_db removes the file; the next operation creates it again with an empty schema.
    store.delete_db();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(store.lists(), Strings{});
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Each refused operation: the exception's kind and text, and what it nests.
TEST_F(ListDb, StateExceptionsNameTheCall) {
    ListManagerDummy store(path);
    store.list_add("g", "m");
    store.member_add("g", "a");
    // One refused call and the single exception level it must throw.
    struct Case {
        std::function<void()> op;
        Level thrown;  // never nests anything
    };
    const Case cases[] = {
        {[&] { store.list_add("g", "m2"); },
         {"AlreadyExistsException", "list_add(addr_list: \"g\", addr_mgr: \"m2\") - List already exists"}},
        {[&] { store.list_delete("x"); },
         {"ListDoesNotExistException", "list_delete(addr_list: \"x\") - List does not exist"}},
        {[&] { store.member_add("x", "a"); },
         {"ListDoesNotExistException", "member_add(addr_list: \"x\", addr_member: \"a\") - list does not exist"}},
        {[&] { store.member_add("g", "a"); },
         {"AlreadyExistsException", "member_add(addr_list: \"g\", addr_member: \"a\") - member already exists"}},
        {[&] { store.member_remove("x", "b"); },
         {"ListDoesNotExistException", "member_remove(addr_list: \"x\", addr_member: '\"b\") - list does not exist"}},
        {[&] { store.member_remove("g", "b"); },
         {"MemberDoesNotExistException", "member_remove(addr_list: \"g\", addr_member: '\"b\") - member does not exist"}},
        {[&] { store.moderator("x"); },
         {"ListDoesNotExistException", "moderator(list_address:\"x\") - List does not exist"}},
        {[&] { store.members("x"); },
         {"ListDoesNotExistException", "members(list_address:\"x\") - List does not exist"}},
    };
    // Each call must throw exactly one level. The texts differ in their wording and quoting from
    // call to call, so each is compared verbatim.
    for (const Case& c : cases) {
        EXPECT_EQ(chain_thrown_by(c.op), std::vector<Level>{c.thrown});
    }
    // The refused list_add with "m2" left the stored moderator unchanged.
    EXPECT_EQ(store.moderator("g"), "m");  // a refused list_add keeps the moderator
}

// Database failures, provoked through files whose schema or triggers differ from ours (an
// existing table is used as it is).
TEST_F(ListDb, DatabaseFailuresNestTheirCause) {
    // Prefix of every error text from TavoSQLite::execute; the SQLite result code and message
    // follow it.
    const std::string sqlite_error = "TavoSQLite: execute() failed with sqlite error: ";
    struct Case {
        const char* why;
        std::string file_sql;  // run on the file before the store opens it
        std::function<void(ListManagerDummy&)> op;
        std::vector<Level> chain;
    };
    const Case cases[] = {
        {"not a database file", "", [](ListManagerDummy& s) { s.lists(); },
         {{"DBException", "ListManagerDummy - db init failed"},
          {"DBException", "ListManagerDummy - create tables failed"},
          {"runtime_error", sqlite_error + "26 - file is not a database"}}},
        {"duplicate lists", "CREATE TABLE lists(address TEXT, moderator_address TEXT);"
                            "INSERT INTO lists VALUES ('g', 'm'), ('g', 'm');",
         [](ListManagerDummy& s) { s.list_exists("g"); },
         {{"DBException", "ListManagerDummy: list_exists(addr_list:\"g\") - FATAL DB CONSTRAINT "
                          "ERROR: list exists more than once"}}},
        {"duplicate memberships", "CREATE TABLE member_of(address TEXT, list_address TEXT);"
                                  "INSERT INTO member_of VALUES ('a', 'g'), ('a', 'g');",
         [](ListManagerDummy& s) { s.member_exists("g", "a"); },
         {{"DBException", "member_exists(addr_list:\"g\", addr_member:\"a\") - FATAL DB CONSTRAINT "
                          "ERROR: list exists more than once"}}},
        {"lists without address", "CREATE TABLE lists(x TEXT);",
         [](ListManagerDummy& s) { s.lists(); },
         {{"DBException", "ListManagerDummy: lists() failed"},
          {"runtime_error", sqlite_error + "1 - no such column: address"}}},
        {"count fails", "CREATE TABLE lists(x TEXT);",
         [](ListManagerDummy& s) { s.list_exists("g"); },
         {{"DBException", "ListManagerDummy: list_exists(addr_list:\"g\")"},
          {"runtime_error", sqlite_error + "1 - no such column: address"}}},
        {"list_add fails", "CREATE TABLE lists(address TEXT);",
         [](ListManagerDummy& s) { s.list_add("g", "m"); },
         {{"DBException", "ListManagerDummy: list_add(addr_list: \"g\"\taddr_mgr: \"m\") - failed with exception"},
          {"runtime_error", sqlite_error + "1 - table lists has no column named moderator_address"}}},
        {"moderator fails", "CREATE TABLE lists(address TEXT); INSERT INTO lists VALUES ('g');",
         [](ListManagerDummy& s) { s.moderator("g"); },
         {{"DBException", "ListManagerDummy: moderator(list_address:\"g\") - failed"},
          {"runtime_error", sqlite_error + "1 - no such column: moderator_address"}}},
        {"member_add refused by a trigger",
         "CREATE TABLE lists(address TEXT PRIMARY KEY, moderator_address TEXT);"
         "INSERT INTO lists VALUES ('g', 'm');"
         "CREATE TABLE member_of(address TEXT, list_address TEXT);"
         "CREATE TRIGGER no_add BEFORE INSERT ON member_of BEGIN SELECT RAISE(ABORT, 'no'); END;",
         [](ListManagerDummy& s) { s.member_add("g", "a"); },
         {{"DBException", "ListManagerDummy: member_add(addr_list: \"g\", addr_member: \"a\") - failed with exception"},
          {"ConstraintException", sqlite_error + "19 - no"}}},
        {"member_remove refused by a trigger",
         "CREATE TABLE lists(address TEXT PRIMARY KEY, moderator_address TEXT);"
         "INSERT INTO lists VALUES ('g', 'm');"
         "CREATE TABLE member_of(address TEXT, list_address TEXT);"
         "INSERT INTO member_of VALUES ('a', 'g');"
         "CREATE TRIGGER no_rm BEFORE DELETE ON member_of BEGIN SELECT RAISE(ABORT, 'no'); END;",
         [](ListManagerDummy& s) { s.member_remove("g", "a"); },
         {{"DBException", "ListManagerDummy: member_remove(g, a) - failed with exception"},
          {"ConstraintException", sqlite_error + "19 - no"}}},
        {"list_delete refused by a trigger",
         "CREATE TABLE lists(address TEXT PRIMARY KEY, moderator_address TEXT);"
         "INSERT INTO lists VALUES ('g', 'm');"
         "CREATE TRIGGER no_del BEFORE DELETE ON lists BEGIN SELECT RAISE(ABORT, 'no'); END;",
         [](ListManagerDummy& s) { s.list_delete("g"); },
         {{"DBException", "ListManagerDummy: list_delete(addr_list: \"g\") - failed with exception"},
          {"ConstraintException", sqlite_error + "19 - no"}}},
        {"members query fails", "CREATE TABLE lists(address TEXT, moderator_address TEXT);"
                                "INSERT INTO lists VALUES ('g', 'm');"
                                "CREATE TABLE member_of(address TEXT);",
         [](ListManagerDummy& s) { s.members("g"); },
         {{"DBException", "ListManagerDummy: members(list_address:\"g\")"},
          {"runtime_error", sqlite_error + "1 - no such column: list_address"}}},
        {"membership test fails", "CREATE TABLE member_of(address TEXT);",
         [](ListManagerDummy& s) { s.member_exists("g", "a"); },
         {{"DBException", "member_exists(addr_list:\"g\", addr_member:\"a\")"},
          {"runtime_error", sqlite_error + "1 - no such column: list_address"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from a new file, so no schema carries over from the previous case.
        std::filesystem::remove(path);
        if (c.file_sql.empty()) {
            // An empty file_sql means 200 'z' bytes are written instead. SQLite rejects such a
            // file as not a database when the store tries to create its tables.
            std::ofstream(path) << std::string(200, 'z');
        } else {
            prepare_file(c.file_sql);
        }
        ListManagerDummy store(path);
        EXPECT_EQ(chain_thrown_by([&] { c.op(store); }), c.chain);
        // A refused statement leaves the store open and usable.
        if (c.chain.size() == 2 && c.chain[1].kind == "ConstraintException") {
            EXPECT_TRUE(store.list_exists("g"));
        }
    }
}

TEST_F(ListDb, UnopenableFileFailsEveryCallAndRetries) {
    // The directory "missing" does not exist, so SQLite cannot create the file.
    const std::string missing = dir.file("missing/groups.db");
    ListManagerDummy store(missing);
    const std::vector<Level> expected{
        {"DBException", "ListManagerDummy - error opening db"},
        {"runtime_error", "TavoSQLite: create_or_open_db(\"" + missing +
                              "\") - failed with sqlite3 error: 14 - unable to open database file"}};
    EXPECT_EQ(chain_thrown_by([&] { store.lists(); }), expected);
    // The failed open is not remembered: each call tries again, and the call after mkdir succeeds.
    EXPECT_EQ(chain_thrown_by([&] { store.list_add("g", "m"); }), expected);
    std::filesystem::create_directory(dir.file("missing"));
    EXPECT_NO_THROW(store.list_add("g", "m"));
}

TEST_F(ListDb, DeleteOfAMissingFileFails) {
    ListManagerDummy store(path);
    const auto chain = chain_thrown_by([&] { store.delete_db(); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], (Level{"DBException", "ListManagerDummy: delete_db() failed"}));
    // Only part of the nested text is checked; the outer level is compared in full.
    EXPECT_NE(chain[1].what.find("No such file or directory"), std::string::npos);
}

}  // namespace
