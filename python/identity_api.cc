/*
 * Module-level functions that act on identities and keys, plus the functions that register them.
 * Most check the Identity fields the engine call needs, raising ValueError through require. They
 * then pass the Identity's record via its conversion operators, with the thread's
 * Adapter::session(), and turn the returned status into an exception with _throw_status. Engine
 * outputs (texts, identity lists and string lists) are put into owning pointers before the status
 * is checked, then copied into Python values. The def_ functions add these functions to the
 * current scope.
 */
#include "identity_api.hh"

#include <stdexcept>

#include <boost/python/def.hpp>

#include "engine_handles.hh"
#include "fields.hh"
#include "session.hh"
#include "status.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

void require(bool present, const char* text)
{
    // std::invalid_argument, which Boost.Python's default exception translation raises as
    // ValueError.
    if (!present)
        throw std::invalid_argument(text);
}

// A status of the two import functions: TAVO_KEY_IMPORTED is their success.
void throw_import_status(TAVO_STATUS status)
{
    // Only TAVO_KEY_IMPORTED is treated as success here; every other status is handed to
    // _throw_status.
    if (status != TAVO_KEY_IMPORTED)
        _throw_status(status);
}

using ExportFunction = TAVO_STATUS (*)(TAVO_SESSION, const char*, char**, size_t*);

std::string export_with(ExportFunction export_function, const char* call, Identity& ident)
{
    // An Identity without a record throws here, before the engine is called.
    const Tavo_identity* record = ident;
    char* data = nullptr;
    size_t size = 0;
    const TAVO_STATUS status = export_function(Adapter::session(), record->fpr, &data, &size);
    // Ownership is taken before _throw_status, so the exported data is freed whether or not the
    // status raises.
    TextPtr key_data(data);
    _throw_status(status);
    return std::string(require_output(key_data.get(), call));
}

}  // namespace

void update_identity(Identity& ident)
{
    // address() reads an Identity without a record as empty, so such an Identity fails here with
    // "address needed" instead of at the conversion.
    require(!ident.address().empty(), "address needed");
    // A user id equal to TAVO_OWN_USERID raises RuntimeError; such identities are left to myself.
    if (ident.user_id() == TAVO_OWN_USERID)
        throw std::runtime_error(
            "update_identity: '" TAVO_OWN_USERID "' may only be used for own identities");
    _throw_status(::update_identity(Adapter::session(), ident));
}

void myself(Identity& ident)
{
    require(!ident.address().empty(), "address needed");
    require(!ident.username().empty(), "username needed");
    // Writes into the caller's Identity, whose record is shared with the Python object, so after
    // myself a missing user_id reads as the address.
    if (ident.user_id().empty())
        ident.user_id(ident.address());
    _throw_status(::myself(Adapter::session(), ident));
}

std::string _trustwords(Identity own, Identity partner, const Utf8Text& language, bool full)
{
    // Both fingerprints are checked before the language is chosen; an Identity without a record
    // reads as an empty fpr and fails here.
    require(!own.fpr().empty() && !partner.fpr().empty(), "fingerprint needed in Identities");
    std::string lang = language;
    // Without an explicit language, a lang shared by both Identities is used. Own de and partner
    // de give de; own de and partner en leave the text empty, and the engine receives that empty
    // text.
    if (lang.empty() && own.lang() == partner.lang())
        lang = own.lang();
    const Tavo_identity* own_record = own;
    const Tavo_identity* partner_record = partner;
    char* words = nullptr;
    size_t size = 0;
    const TAVO_STATUS status = get_trustwords(Adapter::session(), own_record, partner_record,
                                              lang.c_str(), &words, &size, full);
    // Same ownership order as export_with: the words are freed even when the status raises.
    TextPtr text(words);
    _throw_status(status);
    return std::string(require_output(text.get(), "get_trustwords"));
}

void trust_personal_key(Identity ident)
{
    require(!ident.fpr().empty(), "fingerprint needed in Identities");
    require(!ident.user_id().empty(), "user_id must be provided");
    // The Identity is taken by value but shares its record with the caller's, so any change the
    // engine makes to the record is seen through the caller's Identity too.
    _throw_status(::trust_personal_key(Adapter::session(), ident));
}

void set_identity_flags(Identity ident, unsigned flags)
{
    require(!ident.address().empty(), "address needed");
    require(!ident.user_id().empty(), "user_id needed");
    _throw_status(::set_identity_flags(Adapter::session(), ident, flags));
}

void unset_identity_flags(Identity ident, unsigned flags)
{
    require(!ident.address().empty(), "address needed");
    require(!ident.user_id().empty(), "user_id needed");
    _throw_status(::unset_identity_flags(Adapter::session(), ident, flags));
}

void key_reset_trust(Identity ident)
{
    require(!ident.fpr().empty(), "fpr needed");
    require(!ident.address().empty(), "address needed");
    require(!ident.user_id().empty(), "user_id needed");
    _throw_status(::key_reset_trust(Adapter::session(), ident));
}

py::list import_key(const std::string& key_data)
{
    identity_list* private_idents = nullptr;
    const TAVO_STATUS status =
        ::import_key(Adapter::session(), key_data.data(), key_data.size(), &private_idents);
    // Both outputs are owned before the status check. identitylist_attr returns copies, so the
    // engine's list is freed when idents goes out of scope.
    IdentityListPtr idents(private_idents);
    throw_import_status(status);
    return identitylist_attr(idents.get());
}

py::tuple import_key_with_fpr_return(const std::string& key_data)
{
    identity_list* private_idents = nullptr;
    stringlist_t* imported_fprs = nullptr;
    const TAVO_STATUS status =
        ::import_key_with_fpr_return(Adapter::session(), key_data.data(), key_data.size(),
                                     &private_idents, &imported_fprs, nullptr);
    // The result is the tuple (fingerprints, identities), in that order; the last engine argument
    // is passed as null.
    IdentityListPtr idents(private_idents);
    StringListPtr fprs(imported_fprs);
    throw_import_status(status);
    py::list fpr_list = from_stringlist(fprs.get());
    return py::make_tuple(fpr_list, identitylist_attr(idents.get()));
}

std::string export_key(Identity ident)
{
    return export_with(::export_key, "export_key", ident);
}

std::string export_secret_key(Identity ident)
{
    return export_with(::export_secret_key, "export_secret_key", ident);
}

void set_own_key(Identity& me, const Utf8Text& fpr)
{
    require(!me.address().empty(), "address needed");
    require(!me.username().empty(), "username needed");
    require(!me.user_id().empty(), "user_id needed");
    require(!fpr.empty(), "fpr needed");
    _throw_status(::set_own_key(Adapter::session(), me, fpr.c_str()));
}

void set_comm_partner_key(Identity& ident, const Utf8Text& fpr)
{
    // No field is checked here; only the conversion rejects an Identity without a record, and fpr
    // reaches the engine unnormalised.
    Tavo_identity* record = ident;
    _throw_status(::set_comm_partner_key(Adapter::session(), record, fpr.c_str()));
}

void send_ping(Identity& own, Identity& partner)
{
    require(!own.user_id().empty(), "user_id needed for own identity");
    // The own identity must carry TAVO_OWN_USERID exactly; the check before it only gives an empty
    // user id its own message.
    require(own.user_id() == TAVO_OWN_USERID, "suppesedly own identity not own");
    const Tavo_identity* own_record = own;
    const Tavo_identity* partner_record = partner;
    _throw_status(::send_ping(Adapter::session(), own_record, partner_record));
}

// Returns nothing to Python; no status is checked here.
void config_passive_mode(bool enable)
{
    ::config_passive_mode(Adapter::session(), enable);
}

void config_unencrypted_subject(bool enable)
{
    ::config_unencrypted_subject(Adapter::session(), enable);
}

void key_reset_user(const Utf8Text& user_id, const Utf8Text& fpr)
{
    require(!user_id.empty(), "user_id required");
    // An empty fpr is passed as null, the case the docstring describes as resetting every key of
    // the user.
    _throw_status(::key_reset_user(Adapter::session(), user_id.c_str(),
                                   fpr.empty() ? nullptr : fpr.c_str()));
}

void key_reset_all_own_keys()
{
    _throw_status(::key_reset_all_own_keys(Adapter::session()));
}

void def_config_functions()
{
    // The Python names drop the config_ prefix: passive_mode and unencrypted_subject.
    py::def("passive_mode", &config_passive_mode, "do not attach pub keys to all messages");
    py::def("unencrypted_subject", &config_unencrypted_subject,
            "do not encrypt the subject of messages");
    // Registered in Python as key_reset, the module-level counterpart of the method
    // Identity.key_reset; it calls key_reset_user.
    py::def("key_reset", &key_reset_user,
            "reset the default database status for the user / keypair provided\n"
            "This will effectively perform key_reset on each identity\n"
            "associated with the key and user_id, if a key is provided, and for\n"
            "each key (and all of their identities) if an fpr is not.");
    py::def("key_reset_all_own_keys", &key_reset_all_own_keys,
            "revoke and mistrust all own keys, generate new keys for all\n"
            "own identities, and opportunistically communicate key reset\n"
            "information to people we have recently contacted.");
}

void def_identity_functions()
{
    py::def("update_identity", &update_identity,
            "update_identity(ident)\n"
            "\n"
            "update identity information\n"
            "call this to complete identity information when you at least have an address\n");
    py::def("myself", &myself,
            "myself(ident)\n"
            "\n"
            "ensures that the own identity is being complete\n"
            "supply ident.address and ident.username\n");
    py::def("trust_personal_key", &trust_personal_key,
            "trust_personal_key(ident)\n"
            "\n"
            "mark a key as trusted with a person\n");
}

void def_key_functions()
{
    py::def("set_identity_flags", &set_identity_flags,
            "set_identity_flags(ident, flags)\n"
            "\n"
            "set identity flags\n");
    py::def("unset_identity_flags", &unset_identity_flags,
            "unset_identity_flags(ident, flags)\n"
            "\n"
            "unset identity flags\n");
    py::def("key_reset_trust", &key_reset_trust,
            "key_reset_trust(ident)\n"
            "\n"
            "reset trust bit or explicitly mistrusted status for an identity and its "
            "accompanying key/user_id pair\n");
    py::def("import_key", &import_key,
            "private_key_list = import_key(key_data)\n"
            "\n"
            "import key(s) from key_data\n");
    py::def("import_key_with_fpr_return", &import_key_with_fpr_return,
            "imported_keys, affected_own_identities = import_key_with_fpr_return(key_data)\n"
            "\n"
            "import key(s) from key_data\n");
    py::def("export_key", &export_key,
            "key_data = export_key(identity)\n"
            "\n"
            "export key(s) of identity\n");
    py::def("export_secret_key", &export_secret_key,
            "key_data = export_seret_key(identity)\n"
            "\n"
            "export secret key(s) of identity\n");
    py::def("set_own_key", &set_own_key,
            "set_own_key(me, fpr)\n"
            "\n"
            "mark a key as an own key, and make it the default key\n"
            "\n"
            "me         Own identity for which to add the existing key\n"
            "fpr        The fingerprint of the key to be added\n"
            "\n"
            "me->address, me->user_id and me->username must be set to valid data\n"
            "myself() is called by set_own_key() without key generation\n"
            "me->flags are ignored\n"
            "me->address must not be an alias\n"
            "me->fpr will be ignored and replaced by fpr\n");
    py::def("set_comm_partner_key", &set_comm_partner_key,
            "set_comm_partner_key(ident, fpr)\n"
            "\n"
            "Mark a key the default for a comm partner\n"
            "\n"
            "ident      partner identity this key is used for\n"
            "fpr        fingerprint of the key to set as the identity default\n");
    py::def("send_ping", &send_ping,
            "send_ping(own_identity, other_identity)\n"
            "\n"
            "send a Distribution.Ping message from the given own identity\n"
            "to the given identity, usually but not necessarily non-own.\n"
            "\n"
            "Both identities must have been updated, the own identity\n"
            "with Tavo.myself() and the second with Identity.update()\n"
            "\n"
            "own_identity    the sender identity\n"
            "other_identity  the recipient identity\n");
}

void def_trustwords()
{
    // The Python name is trustwords; the language text and the full flag follow the two
    // Identities.
    py::def("trustwords", &_trustwords,
            "text = trustwords(ident_own, ident_partner)\n"
            "\n"
            "calculate trustwords for two Identities");
}

}  // namespace Tavo::PythonAdapter
