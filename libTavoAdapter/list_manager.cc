/*
 * Keeps mailing lists and their memberships in a SQLite file through TavoSQLite, with each public
 * operation holding the recursive lock for its whole run. Every read or write operation reaches
 * ensure_db_initialized, either directly or through list_exists, so the first call opens the file,
 * switches foreign keys on and creates the tables. Writes check their preconditions with
 * list_exists and member_exists and throw a state exception, then run one bound statement.
 * throw_db turns any database-layer failure into a DBException that nests the cause.
 */
#include "list_manager.hh"

#include <exception>

namespace Tavo {

// Handed to each manager's logger in the constructor, so it must be set before a manager is built.
bool ListManagerDummy::log_enabled = false;

namespace {

// The schema of "groups.db"; existing files are used as they are.
constexpr const char* kCreateLists =
    "CREATE TABLE IF NOT EXISTS lists(address          TEXT     NOT NULL,"
    "moderator_address  TEXT     NOT NULL,PRIMARY KEY(address));";
// The cascade works only while foreign keys are on for the connection, which db_config switches on
// for each new connection. Without that, list_delete would leave orphaned member_of rows behind.
constexpr const char* kCreateMemberOf =
    "CREATE TABLE IF NOT EXISTS member_of(address      TEXT     NOT NULL,"
    "list_address TEXT     NOT NULL,PRIMARY KEY (address, list_address),"
    "FOREIGN KEY(list_address) REFERENCES lists(address) ON DELETE CASCADE);";

// Every address reaches SQLite as a bound parameter, never as SQL text.
constexpr const char* kCountList = "SELECT COUNT(address) AS rescount FROM lists WHERE address = ?1;";
// ?1 is the member and ?2 the list, so callers bind {addr_member, addr_list}, the reverse of their
// own parameter order; kInsertMember and kDeleteMember follow the same order.
constexpr const char* kCountMember =
    "SELECT COUNT(address) AS rescount FROM member_of WHERE (address = ?1 AND list_address = ?2);";
constexpr const char* kInsertList = "INSERT INTO lists(address, moderator_address) VALUES (?1,?2);";
constexpr const char* kDeleteList = "DELETE FROM lists WHERE lists.address = ?1;";
constexpr const char* kInsertMember = "INSERT INTO member_of(address, list_address) VALUES (?1, ?2);";
constexpr const char* kDeleteMember =
    "DELETE FROM member_of WHERE (member_of.address = ?1) AND (member_of.list_address = ?2);";
constexpr const char* kSelectLists = "SELECT address FROM lists";
constexpr const char* kSelectModerator =
    "SELECT moderator_address FROM lists WHERE lists.address = ?1;";
constexpr const char* kSelectMembers = "SELECT address FROM member_of WHERE list_address = ?1";

// Quotes a value for log and exception texts only; nothing is escaped, so its output must never be
// used as SQL.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Throws a DBException nesting the exception being handled. With none being handled it is
// thrown plain: a nested_exception holding nothing would end the process when a caller walks
// the chain (std::rethrow_if_nested calls std::terminate for it).
[[noreturn]] void throw_db(const std::string& msg) {
    if (std::current_exception()) std::throw_with_nested(DBException(msg));
    throw DBException(msg);
}

// Collects one named column from every row, keeping the rows' order; reserving rs.size() avoids
// regrowth.
std::vector<std::string> column(const ResultSet& rs, const std::string& name) {
    std::vector<std::string> out;
    out.reserve(rs.size());
    for (const RSRecord& row : rs) out.push_back(row.at(name));
    return out;
}

}  // namespace

ListManagerDummy::ListManagerDummy(const std::string& db_path)
    : logger("ListManagerDummy", log_enabled), db(db_path), m4gic_logger_n4me(logger) {
    TAVO_LOG_CLASS("called");
}

ListManagerDummy::~ListManagerDummy() {
    // Logging is wrapped because an exception escaping a destructor would terminate the process.
    try {
        TAVO_LOG_CLASS("called");
    } catch (...) {
    }
    db.close_db();
}

void ListManagerDummy::ensure_db_initialized() {
    if (!db.is_open()) {
        is_db_initialized = false;
        try {
            db.create_or_open_db();
        } catch (...) {
            db.close_db();
            throw_db("ListManagerDummy - error opening db");
        }
    }
    if (!is_db_initialized) {
        try {
            db_config();
            create_tables();
        } catch (...) {
            db.close_db();
            throw_db("ListManagerDummy - db init failed");
        }
        is_db_initialized = true;
    }
}

void ListManagerDummy::db_config() {
    try {
        db.execute("PRAGMA foreign_keys=ON");
    } catch (...) {
        throw_db("ListManagerDummy - db config failed");
    }
}

void ListManagerDummy::create_tables() {
    try {
        db.execute(kCreateLists);
        db.execute(kCreateMemberOf);
    } catch (...) {
        throw_db("ListManagerDummy - create tables failed");
    }
}

bool ListManagerDummy::list_exists(const std::string& addr_list) {
    std::lock_guard lock(mtx);
    TAVO_LOG_CLASS("list_exists(addr_list:" + q(addr_list) + ")");
    ensure_db_initialized();
    int count = 0;
    try {
        // The lists primary key should keep the count at 0 or 1, but existing files are used as
        // they are, so a larger count is still checked below.
        count = TavoSQLite::eval_sql_count(db.execute(kCountList, {addr_list}), "rescount");
    } catch (...) {
        throw_db("ListManagerDummy: list_exists(addr_list:" + q(addr_list) + ")");
    }
    if (count > 1) {
        throw_db("ListManagerDummy: list_exists(addr_list:" + q(addr_list) +
                 ") - FATAL DB CONSTRAINT ERROR: list exists more than once");
    }
    return count == 1;
}

bool ListManagerDummy::member_exists(const std::string& addr_list, const std::string& addr_member) {
    std::lock_guard lock(mtx);
    const std::string call =
        "member_exists(addr_list:" + q(addr_list) + ", addr_member:" + q(addr_member) + ")";
    TAVO_LOG_CLASS(call);
    ensure_db_initialized();
    int count = 0;
    try {
        // member_exists re-enters ensure_db_initialized while the caller already holds mtx; the
        // mutex being recursive is what makes this work.
        count = TavoSQLite::eval_sql_count(db.execute(kCountMember, {addr_member, addr_list}),
                                           "rescount");
    } catch (...) {
        throw_db(call);
    }
    if (count > 1) throw_db(call + " - FATAL DB CONSTRAINT ERROR: list exists more than once");
    return count == 1;
}

void ListManagerDummy::list_add(const std::string& addr_list, const std::string& addr_mgr) {
    std::lock_guard lock(mtx);
    const std::string call = "list_add(addr_list: " + q(addr_list) + ", addr_mgr: " + q(addr_mgr) + ")";
    TAVO_LOG_CLASS(call);
    // list_exists runs under the lock already held here, so the check and the insert cannot
    // interleave with another thread's operation on this manager. It also opens and initialises
    // the database before the insert.
    if (list_exists(addr_list)) throw AlreadyExistsException(call + " - List already exists");
    try {
        db.execute(kInsertList, {addr_list, addr_mgr});
    } catch (...) {
        throw_db("ListManagerDummy: list_add(addr_list: " + q(addr_list) + "\taddr_mgr: " +
                 q(addr_mgr) + ") - failed with exception");
    }
}

void ListManagerDummy::list_delete(const std::string& addr_list) {
    std::lock_guard lock(mtx);
    const std::string call = "list_delete(addr_list: " + q(addr_list) + ")";
    TAVO_LOG_CLASS(call);
    if (!list_exists(addr_list)) throw ListDoesNotExistException(call + " - List does not exist");
    try {
        db.execute(kDeleteList, {addr_list});  // the memberships go by the cascade
    } catch (...) {
        throw_db("ListManagerDummy: " + call + " - failed with exception");
    }
}

void ListManagerDummy::member_add(const std::string& addr_list, const std::string& addr_member) {
    std::lock_guard lock(mtx);
    const std::string call =
        "member_add(addr_list: " + q(addr_list) + ", addr_member: " + q(addr_member) + ")";
    TAVO_LOG_CLASS(call);
    // The list is checked first, so a missing list reports ListDoesNotExistException even when the
    // membership is also absent.
    if (!list_exists(addr_list)) throw ListDoesNotExistException(call + " - list does not exist");
    if (member_exists(addr_list, addr_member)) {
        throw AlreadyExistsException(call + " - member already exists");
    }
    try {
        db.execute(kInsertMember, {addr_member, addr_list});
    } catch (...) {
        throw_db("ListManagerDummy: " + call + " - failed with exception");
    }
}

void ListManagerDummy::member_remove(const std::string& addr_list, const std::string& addr_member) {
    std::lock_guard lock(mtx);
    const std::string call =
        "member_remove(addr_list: " + q(addr_list) + ", addr_member: '" + q(addr_member) + ")";
    TAVO_LOG_CLASS(call);
    // Same order as member_add: list first, then membership, each under the held lock.
    if (!list_exists(addr_list)) throw ListDoesNotExistException(call + " - list does not exist");
    if (!member_exists(addr_list, addr_member)) {
        throw MemberDoesNotExistException(call + " - member does not exist");
    }
    try {
        db.execute(kDeleteMember, {addr_member, addr_list});
    } catch (...) {
        throw_db("ListManagerDummy: member_remove(" + addr_list + ", " + addr_member +
                 ") - failed with exception");
    }
}

std::vector<std::string> ListManagerDummy::lists() {
    std::lock_guard lock(mtx);
    TAVO_LOG_CLASS("called");
    ensure_db_initialized();
    try {
        // The query has no ORDER BY, so the order is whatever SQLite returns.
        return column(db.execute(kSelectLists), "address");
    } catch (...) {
        throw_db("ListManagerDummy: lists() failed");
    }
}

std::string ListManagerDummy::moderator(const std::string& addr_list) {
    std::lock_guard lock(mtx);
    const std::string call = "moderator(list_address:" + q(addr_list) + ")";
    TAVO_LOG_CLASS(call);
    if (!list_exists(addr_list)) throw ListDoesNotExistException(call + " - List does not exist");
    try {
        std::string result;
        // The loop keeps the last row's value; with address as the primary key there is at most
        // one row, and no rows gives an empty string.
        for (const RSRecord& row : db.execute(kSelectModerator, {addr_list})) {
            result = row.at("moderator_address");
        }
        return result;
    } catch (...) {
        throw_db("ListManagerDummy: " + call + " - failed");
    }
}

std::vector<std::string> ListManagerDummy::members(const std::string& addr_list) {
    std::lock_guard lock(mtx);
    const std::string call = "members(list_address:" + q(addr_list) + ")";
    TAVO_LOG_CLASS(call);
    if (!list_exists(addr_list)) throw ListDoesNotExistException(call + " - List does not exist");
    try {
        return column(db.execute(kSelectMembers, {addr_list}), "address");
    } catch (...) {
        throw_db("ListManagerDummy: " + call);
    }
}

// is_db_initialized is left as it is here; ensure_db_initialized clears it once it sees the handle
// closed.
void ListManagerDummy::close_db() {
    std::lock_guard lock(mtx);
    TAVO_LOG_CLASS("called");
    db.close_db();
}

// No ensure_db_initialized call, so this acts on the file whether or not it was ever opened. The
// next operation creates a new database.
void ListManagerDummy::delete_db() {
    std::lock_guard lock(mtx);
    TAVO_LOG_CLASS("called");
    try {
        db.delete_db();
    } catch (...) {
        throw_db("ListManagerDummy: delete_db() failed");
    }
}

}  // namespace Tavo
