/*
 * Wraps the SQLite C interface for the key store: result codes become `Cause` values, a C++
 * comparison function is registered as a collation, and connections are opened and run batches of
 * SQL. Prepared statements are borrowed from a per-connection `StatementCache` through `take`,
 * which reuses a returned statement with identical SQL text or prepares a new one. A `Statement`'s
 * destructor resets it, clears its bindings and hands it back, so the cache only ever holds idle
 * statements. Blob parameters are bound without a copy, so their bytes must outlive the loan.
 */
#include "keystore/sqlite.hh"

#include <algorithm>

#include "openpgp/userid.hh"

namespace Tavo::Pgp::sql {
namespace {

// Valid text, nearly always the case, is passed on without a copy.
class CollationText {
public:
    // Invalid UTF-8 is replaced by a lossy copy held in `repaired_`, and `view_` then points into
    // that member; copying is deleted because a copy's view would still point into the original's
    // string.
    CollationText(const void* bytes, int length) : view_(static_cast<const char*>(bytes), length) {
        if (!openpgp::is_utf8(view_)) {
            repaired_ = openpgp::utf8_lossy(view_);
            view_ = repaired_;
        }
    }
    CollationText(const CollationText&) = delete;
    CollationText& operator=(const CollationText&) = delete;
    std::string_view view() const { return view_; }

private:
    std::string_view view_;
    std::string repaired_;
};

// `arg` is the comparison function pointer passed to `create_collation`; any result it gives is
// clamped to -1, 0 or 1, so 42 becomes 1.
int collation_trampoline(void* arg, int len_a, const void* a, int len_b, const void* b) {
    const auto compare = reinterpret_cast<CollationCompare>(arg);
    const CollationText text_a(a, len_a);
    const CollationText text_b(b, len_b);
    const int order = compare(text_a.view(), text_b.view());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

Cause sqlite_cause(sqlite3* db, int rc) {
    // Without a handle (an open that could not allocate one), only the generic text for `rc` is
    // available and `rc` itself is reported as the code.
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    return Cause(std::string(message ? message : "unknown SQLite error") + " (SQLite code " +
                 std::to_string(code) + ")");
}

MaybeCause create_collation(sqlite3* db, const char* name, CollationCompare compare) {
    // SQLITE_UTF8 makes SQLite hand the trampoline UTF-8 text; no destructor is given because a
    // function pointer owns nothing.
    const int rc = sqlite3_create_collation_v2(db, name, SQLITE_UTF8, reinterpret_cast<void*>(compare),
                                               collation_trampoline, nullptr);
    if (rc != SQLITE_OK) return sqlite_cause(db, rc);
    return std::nullopt;
}

Statement::~Statement() {
    if (!stmt_) return;  // moved from
    // The reset and cleared bindings mean the next borrower starts from the first row with no
    // parameters, and no pointer to a caller's unwiped blob stays in SQLite.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    home_->give_back(std::move(sql_), std::move(stmt_));
}

MaybeCause Statement::bind(std::initializer_list<Value> values) {
    // The count is checked before anything is bound: three values for a two-parameter statement
    // fail with "statement takes 2 parameters, 3 given".
    const int expected = sqlite3_bind_parameter_count(stmt_.get());
    if (static_cast<int>(values.size()) != expected) {
        return Cause("statement takes " + std::to_string(expected) + " parameters, " +
                     std::to_string(values.size()) + " given");
    }
    int index = 1;
    for (const Value& v : values) {
        int rc;
        if (const auto* text = std::get_if<std::string_view>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end right
            // after this call.
            rc = sqlite3_bind_text64(stmt_.get(), index, text->data(), text->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else if (const auto* blob = std::get_if<Blob>(&v)) {
            // Not copied: a certificate may hold secret keys, and SQLite's copy would go back to
            // the heap unwiped. The caller keeps the bytes until the loan ends.
            rc = sqlite3_bind_blob64(stmt_.get(), index, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
        } else {
            rc = sqlite3_bind_int64(stmt_.get(), index, std::get<std::int64_t>(v));
        }
        if (rc != SQLITE_OK) return sqlite_cause(db(), rc);
        ++index;
    }
    return std::nullopt;
}

Result<bool, Cause> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    // A row gives true and completion gives false; any other code becomes an error with the
    // connection's message.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_cause(db(), rc);
}

Result<std::span<const std::uint8_t>, Cause> Statement::column_blob(int col) {
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_BLOB) {
        return Cause("column " + std::to_string(col) + " is not a blob");
    }
    const void* data = sqlite3_column_blob(stmt_.get(), col);
    const int size = sqlite3_column_bytes(stmt_.get(), col);
    // A null pointer with size 0 is a valid empty blob; a null pointer with a positive size means
    // SQLite could not allocate the value.
    if (data == nullptr && size > 0) return sqlite_cause(db(), SQLITE_NOMEM);
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

Result<std::int64_t, Cause> Statement::column_int(int col) {
    if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER) {
        return Cause("column " + std::to_string(col) + " is not an integer");
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), col));
}

Result<Statement, Cause> StatementCache::take(std::string_view sql) {
    // The search runs from the back, so the most recently returned statement is reused first; it
    // is erased while on loan, so two live Statements never share one handle.
    auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return e.sql == sql; });
    if (it != entries_.rend()) {
        Entry entry = std::move(*it);
        entries_.erase(std::next(it).base());
        return Statement(std::move(entry.stmt), std::move(entry.sql), this);
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return sqlite_cause(db_, rc);
    // SQL holding only white space or a comment prepares successfully to a null handle.
    if (!stmt) return Cause("empty statement");
    return Statement(std::move(stmt), std::string(sql), this);
}

void StatementCache::give_back(std::string sql, StmtPtr stmt) noexcept {
    try {
        entries_.push_back({std::move(sql), std::move(stmt)});
        // Past `kCapacity` the oldest entry is erased, and its `StmtPtr` finalises it.
        if (entries_.size() > kCapacity) entries_.erase(entries_.begin());
    } catch (...) {
        // Could not keep it: the statement is finalised and prepared again on next use.
    }
}

Result<Connection, Cause> Connection::open(const std::string& filename, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        // SQLite can return a handle even on failure; the cause is built from it before `db`
        // closes it on return.
        Cause cause = sqlite_cause(raw, rc);
        return cause;
    }
    return Connection(std::move(db));
}

MaybeCause Connection::exec_batch(std::string_view sql) {
    const char* rest = sql.data();
    const char* end = sql.data() + sql.size();
    while (rest < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Each pass prepares one statement and moves `rest` to its tail; the rows it yields are
        // discarded, and the first failure ends the batch.
        int rc = sqlite3_prepare_v2(db_.get(), rest, static_cast<int>(end - rest), &raw, &tail);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) return sqlite_cause(db_.get(), rc);
        rest = tail;
        if (!stmt) continue;  // white space or a comment
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return sqlite_cause(db_.get(), rc);
    }
    return std::nullopt;
}

MaybeCause Connection::busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_.get(), milliseconds);
    if (rc != SQLITE_OK) return sqlite_cause(db_.get(), rc);
    return std::nullopt;
}

}  // namespace Tavo::Pgp::sql
