// The bodies of the exports that import, find, export and delete stored certificates. Each
// runs inside its export's frame; the outcome is what the frame turns into the status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// pgp_import_keydata: certificates (with or without secret key material) and key revocations,
// binary or armored, possibly several armored blocks. Always ends in a BackendError:
// KeyImported, NoKeyImported, SomeKeysImported or the failure. The out values are written
// whatever the outcome, once the arguments have passed their checks.
Outcome import_keys(TavoSession* session, const char* keydata, std::size_t size,
                    TavoIdentityListItem** private_idents, StringListItem** imported_keys,
                    std::uint64_t* changed_key_index);

// pgp_find_keys (private_only false) and pgp_find_private_keys (true).
Outcome list_keys(TavoSession* session, const char* pattern, StringListItem** keylistp, bool private_only);

// pgp_export_keydata: the stored certificate as armored text, public or with its secret key
// material as stored.
Outcome export_keydata(TavoSession* session, const char* fpr, char** keydatap, std::size_t* keydata_lenp,
                       bool secret);

// pgp_delete_keypair.
Outcome delete_keypair(TavoSession* session, const char* fpr);

// pgp_contains_priv_key: whether secret key material is stored for the fingerprint.
Outcome contains_priv_key(TavoSession* session, const char* fpr, bool* has_privatep);

}  // namespace Tavo::Pgp
