/*
 * Wraps one SQLite connection in a unique_ptr whose deleter closes it, so closing, deleting and
 * destruction all come down to `db.reset()`. `execute` splits the SQL text into statements with
 * sqlite3_prepare_v2, binds the same parameter list to each and steps it. Every row goes through
 * the static callback, which appends it to the member result set that `execute` then returns as a
 * copy. throw_sqlite_error turns error codes into exceptions and gives constraint violations their
 * own type. The static helpers format result sets as text and read a count out of one.
 */
#include "tavo_sqlite.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>

#include <sqlite3.h>


namespace Tavo {

// Passed to each new object's logger in the constructor.
bool TavoSQLite::log_enabled = false;

namespace {

// Lets every prepared statement be finalised on each exit path, including the throws inside the
// loop of execute.
struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

}  // namespace

void TavoSQLite::CloseDb::operator()(sqlite3* handle) const noexcept { sqlite3_close(handle); }

TavoSQLite::TavoSQLite(const std::string& path)
    : logger("TavoSQLite", log_enabled), db_path(path), m4gic_logger_n4me(logger) {
    TAVO_LOG_CLASS("called with db_path: " + db_path);
}

TavoSQLite::~TavoSQLite() {
    // Logging is wrapped so that no exception can leave the destructor before the connection is
    // closed.
    try {
        TAVO_LOG_CLASS("called");
    } catch (...) {
    }
    close_db();
}

void TavoSQLite::create_or_open_db() {
    TAVO_LOG_CLASS("called");
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open(db_path.c_str(), &handle);
    db.reset(handle);  // sqlite3_open hands out a handle even on most failures
    if (rc != SQLITE_OK) {
        std::ostringstream msg;
        msg << "TavoSQLite: create_or_open_db(\"" << db_path
            << "\") - failed with sqlite3 error: " << rc << " - " << sqlite3_errmsg(db.get());
        // The message was built before this point because sqlite3_errmsg needs the handle. Closing
        // afterwards leaves the object in its closed state.
        close_db();
        throw std::runtime_error(msg.str());
    }
}

void TavoSQLite::close_db() {
    try {
        TAVO_LOG_CLASS("called");
    } catch (...) {
    }
    db.reset();
}

std::string TavoSQLite::get_db_path() const {
    TAVO_LOG_CLASS("called");
    return db_path;
}

bool TavoSQLite::is_open() const { return db != nullptr; }

void TavoSQLite::delete_db() {
    TAVO_LOG_CLASS("called");
    close_db();
    if (const int rc = std::remove(db_path.c_str()); rc != 0) {
        // Saved at once, before the stream work below can overwrite errno.
        const int err = errno;
        std::ostringstream msg;
        msg << "TavoSQLite: delete_db(\"" << db_path << "\"): failed with error: " << rc << " - "
            << std::strerror(err);
        throw std::runtime_error(msg.str());
    }
}

ResultSet TavoSQLite::execute(const std::string& sql, const std::vector<std::string>& params) {
    if (!is_open()) {
        throw DBNotOpenException("TavoSQLite: execute() failed - db is not open:");
    }
    TAVO_LOG_CLASS("called");
    // Cleared first so the result holds only rows of this call. Rows from a statement that throws
    // midway stay in the member but are not returned.
    resultset.clear();

    // Runs the statements one by one, as sqlite3_exec would, but with bound parameters.
    const char* next = sql.c_str();
    while (*next != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // -1 lets SQLite read up to the terminator; `tail` points just past the statement it
        // compiled.
        const int rc = sqlite3_prepare_v2(db.get(), next, -1, &raw, &tail);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) throw_sqlite_error(rc);
        if (!stmt) break;  // only blanks or comments were left
        // For "CREATE ...; INSERT ..." the first pass compiles CREATE and leaves `next` at "
        // INSERT ...". The second pass compiles INSERT, and the loop then stops at the terminator.
        next = tail;
        step_statement(stmt.get(), params);
    }
    return resultset;
}

void TavoSQLite::step_statement(sqlite3_stmt* stmt, const std::vector<std::string>& params) {
    const int wanted = sqlite3_bind_parameter_count(stmt);
    // Extra parameters are ignored, so one list can serve statements that use fewer. Too few
    // raises SQLITE_RANGE: two params and a statement naming ?1..?3 give a count of 3 and throw.
    if (static_cast<std::size_t>(wanted) > params.size()) throw_sqlite_error(SQLITE_RANGE);
    for (int i = 0; i < wanted; ++i) {
        const std::string& value = params[static_cast<std::size_t>(i)];
        // SQLITE_STATIC: `params` outlives every step of this statement.
        const int rc = sqlite3_bind_text64(stmt, i + 1, value.data(), value.size(), SQLITE_STATIC,
                                           SQLITE_UTF8);
        if (rc != SQLITE_OK) throw_sqlite_error(rc);
    }

    const int columns = sqlite3_column_count(stmt);
    // Sized once from the column count and reused for every row.
    std::vector<char*> values(static_cast<std::size_t>(columns));
    std::vector<char*> names(static_cast<std::size_t>(columns));
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) throw_sqlite_error(rc);
        for (int c = 0; c < columns; ++c) {
            // Texts stay valid until the next step; callback() copies them.
            values[c] = const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
            names[c] = const_cast<char*>(sqlite3_column_name(stmt, c));
        }
        // `this` goes in as `obj`, matching the sqlite3_exec callback shape, so the row lands in
        // this object's resultset.
        callback(this, columns, values.data(), names.data());
    }
}

void TavoSQLite::throw_sqlite_error(int rc) {
    std::ostringstream msg;
    msg << "TavoSQLite: execute() failed with sqlite error: " << rc << " - "
        << (rc == SQLITE_RANGE ? sqlite3_errstr(rc) : sqlite3_errmsg(db.get()));
    if (rc == SQLITE_CONSTRAINT) throw ConstraintException(msg.str());
    throw std::runtime_error(msg.str());
}

int TavoSQLite::callback(void* obj, int argc, char** argv, char** azColName) {
    RSRecord row;
    for (int i = 0; i < argc; ++i) {
        // emplace keeps the first value of a column name that occurs twice
        row.emplace(azColName[i], argv[i] != nullptr ? argv[i] : "NULL");
    }
    static_cast<TavoSQLite*>(obj)->resultset.push_back(std::move(row));
    return 0;
}

std::string TavoSQLite::to_string(const RSRecord& rec) {
    std::string out;
    for (const auto& [name, value] : rec) {
        out += "[\"" + name + "\"] = \"" + value + "\"\n";
    }
    return out;
}

std::string TavoSQLite::to_string(const ResultSet& rs) {
    // An empty result gives just "ROWCOUNT: 0" and a newline. One row {a: 1} adds "ROW[0]" and the
    // line ["a"] = "1".
    std::string out = "ROWCOUNT: " + std::to_string(rs.size()) + "\n";
    for (std::size_t i = 0; i < rs.size(); ++i) {
        out += "ROW[" + std::to_string(i) + "]\n" + to_string(rs[i]);
    }
    return out;
}

int TavoSQLite::eval_sql_count(const ResultSet& rs, const std::string& countfieldname) {
    if (rs.size() != 1) {
        // No cause to nest; a nested_exception holding nothing would abort whoever walks it.
        throw std::runtime_error("ListManagerDummy: eval_sql_count() - row count != 1");
    }
    RSRecord row;
    try {
        row = rs.at(0);
    } catch (...) {
        std::throw_with_nested(
            std::runtime_error("ListManagerDummy: eval_sql_count() - cant get row nr 0"));
    }
    try {
        // stoi in base 10 reads the leading digits and ignores the rest, so "12abc" gives 12. A
        // missing column or a non-number ends up nested under the "field not existing" message.
        return std::stoi(row.at(countfieldname), nullptr, 10);
    } catch (...) {
        std::throw_with_nested(
            std::runtime_error("ListManagerDummy: eval_sql_count() - field not existing"));
    }
}

}  // namespace Tavo
