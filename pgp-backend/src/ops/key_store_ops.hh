// The bodies of the exports that import, find, export and delete stored certificates. Each
// runs inside its export's frame; the outcome is what the frame turns into the status, and the
// contract is the export's (exports.hh).
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// pgp_import_keydata.
Outcome import_keys(TavoSession* session, const char* keydata, std::size_t size,
                    TavoIdentityListItem** private_idents, StringListItem** imported_keys,
                    std::uint64_t* changed_key_index);

// pgp_find_keys (private_only false) and pgp_find_private_keys (true).
Outcome list_keys(TavoSession* session, const char* pattern, StringListItem** keylistp, bool private_only);

// pgp_export_keydata.
Outcome export_keydata(TavoSession* session, const char* fpr, char** keydatap, std::size_t* keydata_lenp,
                       bool secret);

// pgp_delete_keypair.
Outcome delete_keypair(TavoSession* session, const char* fpr);

// pgp_contains_priv_key.
Outcome contains_priv_key(TavoSession* session, const char* fpr, bool* has_privatep);

}  // namespace Tavo::Pgp
