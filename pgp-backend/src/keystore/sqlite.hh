// A thin layer over SQLite 3: connections, batches, collations, a statement cache and row reads.
//
// Failures are returned as a Cause holding SQLite's own message; the key store adds the context.
// Thread-safety: a Connection and its statements are used by one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "c_handle.hh"
#include "error.hh"

namespace Tavo::Pgp::sql {

using StmtPtr = std::unique_ptr<sqlite3_stmt, CFree<sqlite3_finalize>>;
using DbPtr = std::unique_ptr<sqlite3, CFree<sqlite3_close_v2>>;

using MaybeCause = std::optional<Cause>;

// SQLite's message for the last failure on `db` (or for `rc` when there is no connection).
Cause sqlite_cause(sqlite3* db, int rc);

// A comparison of two texts (invalid UTF-8 already replaced by U+FFFD): <0, 0, >0.
using CollationCompare = int (*)(std::string_view a, std::string_view b);

// Registers `compare` as the UTF-8 collation `name` on `db`.
MaybeCause create_collation(sqlite3* db, const char* name, CollationCompare compare);

// Bound as it lies, not copied: the bytes must stay alive and unchanged until the statement
// goes back (the end of its loan).
struct Blob {
    std::span<const std::uint8_t> bytes;
};
// A bound parameter: text, blob or 64-bit integer.
using Value = std::variant<std::string_view, Blob, std::int64_t>;

class StatementCache;

// A prepared statement on loan from its connection's cache. It goes back, reset and with its
// bindings cleared, when the loan ends.
class Statement {
public:
    Statement(StmtPtr stmt, std::string sql, StatementCache* home) noexcept
        : stmt_(std::move(stmt)), sql_(std::move(sql)), home_(home) {}
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds by position; a count that differs from the statement's parameters is an error.
    MaybeCause bind(std::initializer_list<Value> values);
    // Steps once: true at a row, false when done.
    Result<bool, Cause> step();
    // Column readers of the current row; a column of another type is an error.
    Result<std::span<const std::uint8_t>, Cause> column_blob(int col);
    Result<std::int64_t, Cause> column_int(int col);

private:
    sqlite3* db() const noexcept { return sqlite3_db_handle(stmt_.get()); }

    StmtPtr stmt_;
    std::string sql_;
    StatementCache* home_;
};

// Prepared statements of one connection, keyed by their exact text, least recently used first.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 16;

    explicit StatementCache(sqlite3* db) noexcept : db_(db) {}

    Result<Statement, Cause> take(std::string_view sql);
    void give_back(std::string sql, StmtPtr stmt) noexcept;
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::string sql;
        StmtPtr stmt;
    };
    sqlite3* db_;
    std::vector<Entry> entries_;  // back = most recently used
};

class Connection {
public:
    // Opens `filename` with `flags` (sqlite3_open_v2).
    static Result<Connection, Cause> open(const std::string& filename, int flags);

    // Runs every statement of `sql` in turn, ignoring rows.
    MaybeCause exec_batch(std::string_view sql);
    MaybeCause busy_timeout(int milliseconds);
    MaybeCause create_collation(const char* name, CollationCompare compare) {
        return sql::create_collation(db_.get(), name, compare);
    }
    // Checkpoints the write-ahead log after a commit that leaves it at `pages` pages or more.
    void wal_autocheckpoint(int pages) noexcept { sqlite3_wal_autocheckpoint(db_.get(), pages); }
    // The cached statement for exactly this text, prepared on first use.
    Result<Statement, Cause> statement(std::string_view sql) { return cache_->take(sql); }

    sqlite3* handle() const noexcept { return db_.get(); }
    std::size_t cached_statements() const noexcept { return cache_->size(); }

private:
    explicit Connection(DbPtr db) : db_(std::move(db)), cache_(std::make_unique<StatementCache>(db_.get())) {}

    DbPtr db_;
    std::unique_ptr<StatementCache> cache_;  // destroyed first: finalises before the close
};

}  // namespace Tavo::Pgp::sql
