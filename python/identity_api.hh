// Module functions over identities and keys: completing identities, trust, identity flags, key
// import, export and reset, pings, and two engine settings.
//
// Each checks its arguments first (std::invalid_argument, Python ValueError, unless noted), so
// that a refused call reaches no engine function, not even the creation of the thread's engine
// session; then it makes one engine call with the calling thread's session and passes the
// status to _throw_status. An Identity taken by value still shares the caller's record, so what
// the engine writes into it is visible to the caller.
#pragma once

#include <string>

#include <boost/python/list.hpp>
#include <boost/python/tuple.hpp>

#include "identity.hh"
#include "text.hh"

namespace Tavo::PythonAdapter {

// Needs an address; refuses the own user id with std::runtime_error.
void update_identity(Identity& ident);
// Needs an address and a username; an empty user id becomes the address before the call.
void myself(Identity& ident);
// Needs both fingerprints. An empty `lang` becomes the identities' language when they share one.
std::string _trustwords(Identity own, Identity partner, const Utf8Text& lang, bool full);
void trust_personal_key(Identity ident);
void set_identity_flags(Identity ident, unsigned flags);
void unset_identity_flags(Identity ident, unsigned flags);
void key_reset_trust(Identity ident);

// Key data is binary or armored: any bytes are taken as they are. TAVO_KEY_IMPORTED counts as
// success. The identities whose private keys were imported.
boost::python::list import_key(const std::string& key_data);
// (imported fingerprints, identities whose private keys were imported).
boost::python::tuple import_key_with_fpr_return(const std::string& key_data);
// The identity's fingerprint goes to the engine unchecked.
std::string export_key(Identity ident);
std::string export_secret_key(Identity ident);

void set_own_key(Identity& me, const Utf8Text& fpr);
void set_comm_partner_key(Identity& ident, const Utf8Text& fpr);
// `own` must carry the own user id.
void send_ping(Identity& own, Identity& partner);

// No status comes back from these two.
void config_passive_mode(bool enable);
void config_unencrypted_subject(bool enable);
// An empty fpr resets every key of the user (the engine gets null).
void key_reset_user(const Utf8Text& user_id, const Utf8Text& fpr);
void key_reset_all_own_keys();

// Each registers its functions in the current scope, in the module's order.
void def_config_functions();    // passive_mode ... key_reset_all_own_keys
void def_identity_functions();  // update_identity, myself, trust_personal_key
void def_key_functions();       // set_identity_flags ... send_ping
void def_trustwords();

}  // namespace Tavo::PythonAdapter
