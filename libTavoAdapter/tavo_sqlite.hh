// A thin owner of one SQLite database file: opens it on request, runs statements and hands
// every result row back as a map from column name to text.
//
// Outside values never enter SQL text: `execute` binds them as parameters ("?1", "?2", ...).
//
// Thread-safety: none. One object keeps its last result in a member; its owner serialises
// every call.
#ifndef TAVO_ADAPTER_TAVO_SQLITE_HH
#define TAVO_ADAPTER_TAVO_SQLITE_HH

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavo_log.hh"

struct sqlite3;
struct sqlite3_stmt;

// One result row: column name -> value as text; SQL NULL arrives as the text "NULL".
using RSRecord = std::map<std::string, std::string>;
// Rows in the order SQLite delivered them.
using ResultSet = std::vector<RSRecord>;

namespace Tavo {

// `execute` on a closed object.
class DBNotOpenException : public std::runtime_error {
public:
    explicit DBNotOpenException(const std::string& msg) : std::runtime_error(msg) {}
    DBNotOpenException(DBNotOpenException&&) = default;
    DBNotOpenException(const DBNotOpenException&) = default;
    ~DBNotOpenException() override = default;
};

// A statement ended with SQLITE_CONSTRAINT (unique, primary or foreign key).
class ConstraintException : public std::runtime_error {
public:
    explicit ConstraintException(const std::string& msg) : std::runtime_error(msg) {}
    ConstraintException(ConstraintException&&) = default;
    ConstraintException(const ConstraintException&) = default;
    ~ConstraintException() override = default;
};

class TavoSQLite {
public:
    static bool log_enabled;

    Adapter::TavoLog::TavoLogger logger;

    // Stores the path; the file is not touched until create_or_open_db().
    explicit TavoSQLite(const std::string& db_path);
    TavoSQLite(const TavoSQLite&) = delete;
    TavoSQLite& operator=(const TavoSQLite&) = delete;
    ~TavoSQLite();

    // Opens the file read-write, creating it when missing. Throws std::runtime_error and
    // stays closed on failure. REQUIRES: !is_open().
    void create_or_open_db();
    // Harmless when already closed.
    void close_db();
    std::string get_db_path() const;
    bool is_open() const;
    // Closes, then removes the file; stays closed whether or not the removal worked.
    void delete_db();

    // Runs `sql` (one statement or several) and returns a copy of all rows it produced.
    // Every statement binds `params` by position to its parameters "?1".."?N"; a statement
    // that names more parameters than given fails. Throws DBNotOpenException when closed,
    // ConstraintException for SQLITE_CONSTRAINT and std::runtime_error for any other error.
    ResultSet execute(const std::string& sql, const std::vector<std::string>& params = {});

    static std::string to_string(const RSRecord& rec);
    static std::string to_string(const ResultSet& rs);
    // The integer in column `countfieldname` of a one-row result; throws (nested) otherwise.
    static int eval_sql_count(const ResultSet& rs, const std::string& countfieldname);
    // Appends one row (column values and names, `argc` of each) to the TavoSQLite `obj`.
    static int callback(void* obj, int argc, char** argv, char** azColName);

private:
    struct CloseDb {
        void operator()(sqlite3* handle) const noexcept;  // sqlite3_close
    };

    void step_statement(sqlite3_stmt* stmt, const std::vector<std::string>& params);
    [[noreturn]] void throw_sqlite_error(int rc);

    std::unique_ptr<sqlite3, CloseDb> db;  // null while closed
    std::string db_path;
    ResultSet resultset;  // rows of the most recent execute()
    Adapter::TavoLog::TavoLogger& m4gic_logger_n4me;
};

}  // namespace Tavo

#endif  // TAVO_ADAPTER_TAVO_SQLITE_HH
