// The bodies of the exports that make an own key, extend it and revoke it. Each runs inside its
// export's frame; the outcome is what the frame turns into the status, and the contract is the
// export's (exports.hh). None of them stores anything unless it succeeds: the one write is the
// final Keystore::cert_save.
#pragma once

#include <ctime>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// _pgp_generate_keypair, and pgp_generate_keypair with `when` 0.
Outcome generate_keypair(TavoSession* session, TavoIdentity* identity, std::time_t when);

// pgp_renew_key.
Outcome renew_key(TavoSession* session, const char* fpr, const std::tm* expiration);

// pgp_revoke_key.
Outcome revoke_key(TavoSession* session, const char* fpr, const char* reason);

}  // namespace Tavo::Pgp
