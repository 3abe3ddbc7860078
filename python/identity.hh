// The Python class Identity: a handle on one engine identity record (address, key, user id,
// name, language and trust data). Copies share the record, which is freed with free_identity
// when the last copy goes; __copy__, __deepcopy__ and the identity getters of records make
// independent records.
//
// An Identity may have no record (the handshake notifications of synchronisation start and stop
// carry such identities): it then reads as empty, and its setters, its engine methods and its
// conversion to a record raise ValueError.
#pragma once

#include <memory>
#include <string>

#include <boost/python/dict.hpp>

#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

class Identity {
public:
    // A new record with the four texts copied as they are (not normalised); the language goes
    // through the lang setter. Throws std::bad_alloc, or std::length_error for a lang that is
    // neither empty nor two bytes.
    Identity(const std::string& address = "", const std::string& username = "",
             const std::string& user_id = "", const std::string& fpr = "", int comm_type = 0,
             const std::string& lang = "", unsigned flags = 0);
    // Takes ownership of `ident`, which may be null.
    explicit Identity(Tavo_identity* ident);
    Identity(const Identity& second) = default;  // shares the record
    Identity& operator=(const Identity& second) = default;
    virtual ~Identity() = default;

    // The record, for engine calls. Throws std::invalid_argument when there is none.
    operator Tavo_identity*();
    operator const Tavo_identity*() const;
    // Null when there is no record.
    const Tavo_identity* get() const { return _ident.get(); }

    std::string _repr() const;
    std::string _str() const;

    std::string address() const;
    void address(const std::string& value);
    std::string fpr() const;
    void fpr(const std::string& value);
    std::string user_id() const;
    void user_id(const std::string& value);
    std::string username() const;
    // Refuses a non-empty value shorter than 5 bytes (std::length_error).
    void username(const std::string& value);
    std::string lang() const;
    // Empty clears the language; otherwise exactly two bytes (std::length_error).
    void lang(const std::string& value);
    int comm_type() const;
    void comm_type(int value);
    unsigned flags() const;
    void flags(unsigned value);

    int rating();
    TAVO_color color();
    bool is_Tavo_user();

    // An empty fpr is passed to the engine as null.
    void key_reset(const std::string& fpr);
    void key_mistrusted();
    void enable_for_sync();
    void disable_for_sync();

    Identity copy() const;
    Identity deepcopy(const boost::python::dict& memo) const;
    // The module function update_identity on this identity, with its checks.
    virtual void update();

private:
    Tavo_identity& record();

    std::shared_ptr<Tavo_identity> _ident;  // null for an identity without record
};

// Creates the class Identity in the current scope.
void def_identity_class();

}  // namespace Tavo::PythonAdapter
