// Helpers shared by the group-management tests: a temporary directory, a readable form of an
// exception together with the exceptions nested in it, and owning handles for engine records.
#ifndef TAVO_TESTS_GROUP_TEST_SUPPORT_HH
#define TAVO_TESTS_GROUP_TEST_SUPPORT_HH

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <tavo_engine.h>

#include "engine_handles.hh"
#include "list_manager.hh"
#include "tavo_sqlite.hh"

namespace group_test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "tavo-groups-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One level of an exception chain: what kind of exception, and its text.
struct Level {
    std::string kind;
    std::string what;
    bool operator==(const Level&) const = default;
};

inline void PrintTo(const Level& level, std::ostream* os) {
    *os << level.kind << " \"" << level.what << "\"";
}

inline std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const Tavo::DBException*>(&e)) return "DBException";
    if (dynamic_cast<const Tavo::AlreadyExistsException*>(&e)) return "AlreadyExistsException";
    if (dynamic_cast<const Tavo::ListDoesNotExistException*>(&e)) return "ListDoesNotExistException";
    if (dynamic_cast<const Tavo::MemberDoesNotExistException*>(&e)) return "MemberDoesNotExistException";
    if (dynamic_cast<const Tavo::ConstraintException*>(&e)) return "ConstraintException";
    if (dynamic_cast<const Tavo::DBNotOpenException*>(&e)) return "DBNotOpenException";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
    return "exception";
}

// `e` first, then each exception nested in it.
inline std::vector<Level> chain_of(const std::exception& e) {
    std::vector<Level> out{{kind_of(e), e.what()}};
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        std::vector<Level> rest = chain_of(inner);
        out.insert(out.end(), rest.begin(), rest.end());
    } catch (...) {
        out.push_back({"non-standard", ""});
    }
    return out;
}

// The chain of what `fn` throws; empty when it throws nothing.
template <class Fn>
std::vector<Level> chain_thrown_by(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return chain_of(e);
    }
    return {};
}

using Tavo::IdentityListPtr;
using Tavo::IdentityPtr;
using SessionPtr = Tavo::EngineHandle<std::remove_pointer_t<TAVO_SESSION>, release>;

inline IdentityPtr identity(const char* address) {
    return IdentityPtr(new_identity(address, nullptr, nullptr, nullptr));
}

// A list holding an identity for each address, in order; the empty head for none.
inline IdentityListPtr identity_list_of(std::initializer_list<const char*> addresses) {
    IdentityListPtr list(new_identity_list(nullptr));
    for (const char* address : addresses) identity_list_add(list.get(), identity(address).release());
    return list;
}

// The addresses of the identities in `list`, in order.
inline std::vector<std::string> addresses_of(const identity_list* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        if (list->ident != nullptr) out.emplace_back(list->ident->address ? list->ident->address : "(null)");
    }
    return out;
}

inline SessionPtr new_session() {
    TAVO_SESSION session = nullptr;
    if (init(&session, nullptr, nullptr, nullptr) != TAVO_STATUS_OK) {
        throw std::runtime_error("engine init failed");
    }
    return SessionPtr(session);
}

}  // namespace group_test

#endif  // TAVO_TESTS_GROUP_TEST_SUPPORT_HH
