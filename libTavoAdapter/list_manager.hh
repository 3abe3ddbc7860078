// The group list database "groups.db": lists (a group's address and its moderator, the group's
// manager) and the memberships of addresses in lists. Addresses are plain text, stored exactly
// as passed and compared byte for byte.
//
// The file is opened lazily: the first operation opens or creates it, switches foreign keys on
// and creates the two tables when missing. A violated precondition is reported by one of the
// three state exceptions below; every database failure by a DBException nesting its cause.
//
// Thread-safety: every public operation may be called from many threads at once; each holds
// the store's lock for its whole run, existence tests included.
#ifndef TAVO_ADAPTER_LIST_MANAGER_HH
#define TAVO_ADAPTER_LIST_MANAGER_HH

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavo_log.hh"
#include "tavo_sqlite.hh"

namespace Tavo {

// A database failure. Thrown through std::throw_with_nested, so it nests the failure that was
// being handled; one raised outside any handler carries no cause and is thrown plain.
class DBException : public std::runtime_error {
public:
    explicit DBException(const std::string& msg) : std::runtime_error(msg) {}
    DBException(const DBException&) = default;
    ~DBException() override = default;
};

// list_add of an existing list; member_add of an existing membership.
class AlreadyExistsException : public std::runtime_error {
public:
    explicit AlreadyExistsException(const std::string& msg) : std::runtime_error(msg) {}
    AlreadyExistsException(AlreadyExistsException&&) = default;
    AlreadyExistsException(const AlreadyExistsException&) = default;
};

// An operation on a list that does not exist.
class ListDoesNotExistException : public std::runtime_error {
public:
    explicit ListDoesNotExistException(const std::string& msg) : std::runtime_error(msg) {}
    ListDoesNotExistException(ListDoesNotExistException&&) = default;
    ListDoesNotExistException(const ListDoesNotExistException&) = default;
};

// member_remove of an address that is not a member.
class MemberDoesNotExistException : public std::runtime_error {
public:
    explicit MemberDoesNotExistException(const std::string& msg) : std::runtime_error(msg) {}
    MemberDoesNotExistException(MemberDoesNotExistException&&) = default;
    MemberDoesNotExistException(const MemberDoesNotExistException&) = default;
};

class ListManagerDummy {
public:
    static bool log_enabled;

    Adapter::TavoLog::TavoLogger logger;

    // Touches no file.
    explicit ListManagerDummy(const std::string& db_path);
    ListManagerDummy(const ListManagerDummy&) = delete;
    ListManagerDummy& operator=(const ListManagerDummy&) = delete;
    ~ListManagerDummy();

    // Throws AlreadyExistsException when the list exists (its moderator stays).
    void list_add(const std::string& addr_list, const std::string& addr_mgr);
    // Deletes the list and all its memberships. Throws ListDoesNotExistException.
    void list_delete(const std::string& addr_list);
    // Throws ListDoesNotExistException, then AlreadyExistsException.
    void member_add(const std::string& addr_list, const std::string& addr_member);
    // Throws ListDoesNotExistException, then MemberDoesNotExistException.
    void member_remove(const std::string& addr_list, const std::string& addr_member);

    // Addresses of all lists, in the database's order.
    std::vector<std::string> lists();
    // Throws ListDoesNotExistException.
    std::string moderator(const std::string& addr_list);
    // Throws ListDoesNotExistException; a list without members gives an empty vector.
    std::vector<std::string> members(const std::string& addr_list);

    bool list_exists(const std::string& addr_list);
    bool member_exists(const std::string& addr_list, const std::string& addr_member);

    // The next operation opens the file again.
    void close_db();
    // Closes and removes the file; the next operation starts a new, empty database.
    void delete_db();

private:
    // REQUIRES: mtx held.
    void ensure_db_initialized();
    void db_config();
    void create_tables();

    std::recursive_mutex mtx;  // guards db and is_db_initialized; recursive: operations
                               // call list_exists and member_exists
    TavoSQLite db;
    bool is_db_initialized = false;
    Adapter::TavoLog::TavoLogger& m4gic_logger_n4me;
};

}  // namespace Tavo

#endif  // TAVO_ADAPTER_LIST_MANAGER_HH
