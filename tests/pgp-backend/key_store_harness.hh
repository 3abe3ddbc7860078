// Helpers for the tests of import, search, export and deletion: fixture files, gpg's colon
// listings, the import export with its out values turned into plain values, and row counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.hh"
#include "openpgp/cert.hh"

#ifndef TAVO_OPENPGP_FIXTURES
#error "TAVO_OPENPGP_FIXTURES must name the fixtures folder"
#endif

namespace tavo_test {

using Tavo::Pgp::StringListItem;
using Tavo::Pgp::TavoIdentity;
using Tavo::Pgp::TavoIdentityListItem;

// The bytes of fixtures/<file>.
std::string fixture_bytes(const std::string& file);
// The certificate of fixtures/<name>.asc.
openpgp::Cert fixture_cert(const std::string& name);

// The records of gpg's colon listing fixtures/<name>.colons.
struct ColonKey {
    std::string key_id;
    std::string created;
    std::string expires;  // empty: never
    std::string fpr;
    std::string capabilities;  // as gpg lists them, e.g. "scESC" for a primary, "e" for a subkey
};
struct ColonListing {
    std::vector<ColonKey> keys;  // primary first
    std::vector<std::string> user_ids;
};
ColonListing parse_colons(const std::string& text);
ColonListing fixture_colons(const std::string& name);

std::vector<std::uint8_t> to_bytes(const std::string& text);
std::string to_text(const std::vector<std::uint8_t>& bytes);

struct ImportedIdentity {
    std::string address;
    std::string fpr;
    std::optional<std::string> username;
    bool operator==(const ImportedIdentity&) const = default;
};

struct ImportOutcome {
    std::int32_t status;
    std::vector<std::string> imported;       // the whole list, the caller's entries included
    std::vector<ImportedIdentity> identities;  // head first
    std::uint64_t changed;
};

// Engine string lists as vectors and back (malloc'd, as the harness's engine allocates).
std::vector<std::string> take_string_list(StringListItem* head);
StringListItem* make_string_list(const std::vector<std::string>& values);

// pgp_import_keydata on `session`, with the caller's list and bitmap as given, and its out
// values turned into plain values (and freed).
ImportOutcome import_keydata(EngineSession& session, const std::string& data, std::vector<std::string> caller_list = {},
                             std::uint64_t caller_bitmap = 0);

// A session attached to a fresh key store, with the import export at hand.
class KeyStoreTest : public AttachedSession {
protected:
    ImportOutcome import(const std::string& data, std::vector<std::string> caller_list = {},
                         std::uint64_t caller_bitmap = 0);
    ImportOutcome import(const std::vector<std::uint8_t>& data) { return import(to_text(data)); }

    // A single integer from SQL run on the session's own connection.
    std::int64_t query_int(const std::string& sql);
    std::int64_t rows(const std::string& table, const std::string& fpr);
    std::vector<std::string> column_texts(const std::string& sql);
    // The stored bytes of `fpr` in upper-case hex; empty when none are stored.
    std::string tpk_hex(const std::string& fpr);
    std::vector<std::string> find(const std::string& pattern, bool private_only = false);
};

}  // namespace tavo_test
